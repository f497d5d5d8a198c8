// Debug lines of the edge model. The replay paths write many of them, so their text is built only
// when the trace is on.
#pragma once

#include "vorn/print.hh"

#include <cstdlib>

namespace vorn::edge_model_PRIV {

inline bool trace_on()
{
    static const bool on = std::getenv("VORN_DEBUG") != nullptr;
    return on;
}

template <typename... Args>
void dbg(const Args&... args)
{
    if (trace_on())
        vorn::print(args...);
}

} // namespace vorn::edge_model_PRIV
