// Record shapes shared by the record tests, the record fuzz target and the record benchmark:
// a node attribute, a property with its text, and a patch node with a parent column.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vorn::test {

// A node attribute: a position and a word of flags.
struct attr {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint32_t misc = 0;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.x) && c(r.y) && c(r.z) && c(r.misc);
    }
    bool operator==(const attr&) const = default;
};

// A property: the node it belongs to and its text.
struct prop {
    std::uint32_t node = 0;
    std::string text;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.node) && c(r.text);
    }
    bool operator==(const prop&) const = default;
};

// A node of a patch with its parent column.
struct patch_node {
    attr a;
    std::uint32_t parent = 0;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.a) && c(r.parent);
    }
    bool operator==(const patch_node&) const = default;
};

} // namespace vorn::test
