// The one way our code includes Boost.Asio.
//
// Boost 1.74's Asio headers use std::exchange and friends without including <utility>, which
// g++ 12 no longer pulls in indirectly under C++20; including it first here keeps every
// translation unit building. Asio itself is compiled once, into libVornAsio (see asio-impl.cc).
#pragma once

// Sorting the includes would put <utility> after Boost's.
// clang-format off
#include <utility>

#include <boost/asio.hpp>
// clang-format on
