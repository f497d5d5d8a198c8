// The common failure exit of the core library: a std::runtime_error whose message is composed
// from a fixed text and a few values, e.g. throw_runtime_error("line ", n, ": unknown key").
#pragma once

#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace vorn {

// One literal text: the message is taken as it is, without a stream.
template <std::size_t N>
[[noreturn]] void throw_runtime_error(const char (&text)[N])
{
    throw std::runtime_error(text);
}

// Every argument is written to a string stream in order, with the stream's standard formatting
// and nothing between them (a filesystem path comes out in its quoted form). A null text puts the
// stream into its failed state, so the message ends before it.
template <typename... Args>
requires(sizeof...(Args) > 0) [[noreturn]] void throw_runtime_error(const Args&... args)
{
    std::ostringstream out;
    (out << ... << args);
    throw std::runtime_error(out.str());
}

} // namespace vorn
