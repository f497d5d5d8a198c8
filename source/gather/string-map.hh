// Hash maps keyed by strings that are also searched by string views, so look-ups by a received
// name copy nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn {

struct gather_string_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept
    {
        return std::hash<std::string_view>{}(s);
    }
};

template <typename T>
using gather_string_map = std::unordered_map<std::string, T, gather_string_hash, std::equal_to<>>;

} // namespace vorn
