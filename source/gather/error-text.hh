// The text of the failure a likely holds, for replies and log lines: an exception's what(), else
// the error code's message.
#pragma once

#include "vorn/likely.hh"

#include <exception>
#include <string>

namespace vorn::gather_PRIV {

template <class T>
std::string error_text(const likely<T>& l)
{
    try {
        return l.error().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace vorn::gather_PRIV
