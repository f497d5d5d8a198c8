// The implementation of Boost.Asio and its SSL layer, built as one shared library
// (BOOST_ASIO_SEPARATE_COMPILATION with BOOST_ASIO_DYN_LINK).
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
