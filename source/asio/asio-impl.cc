// The implementation of Boost.Asio and its SSL layer, built as one shared library
// (BOOST_ASIO_SEPARATE_COMPILATION with BOOST_ASIO_DYN_LINK).
// <utility> comes before Boost's headers, as in vorn/asio.hh; sorting would put it after them.
// clang-format off
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
// clang-format on
