// Boost.Asio's SSL layer, included the same way as vorn/asio.hh.
#pragma once

#include "vorn/asio.hh"

#include <boost/asio/ssl.hpp>
