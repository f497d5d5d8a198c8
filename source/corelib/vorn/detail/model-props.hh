// Property texts of the model: key=value or a bare key; the key ends at the first "=".
#pragma once

#include "vorn/delta.hh"

#include <string_view>

namespace vorn::model_PRIV {

// Not empty and not beginning with "=".
constexpr bool valid_prop_text(std::string_view text) noexcept
{
    return !text.empty() && text.front() != '=';
}

// Compares the keys of two property texts byte by byte as signed 8-bit values; the end of the
// text and a "=" both end the key and compare as "=". Negative, zero or positive.
constexpr int compare_prop_keys(std::string_view a, std::string_view b) noexcept
{
    constexpr int end_of_key = '=';
    for (std::size_t i = 0;; ++i) {
        int ca = i < a.size() && a[i] != '=' ? static_cast<signed char>(a[i]) : end_of_key;
        int cb = i < b.size() && b[i] != '=' ? static_cast<signed char>(b[i]) : end_of_key;
        if (ca != cb)
            return ca - cb;
        if (ca == end_of_key)
            return 0;
    }
}

// Property order: node ascending, then key; two properties of one node with one key are not
// in order.
constexpr bool prop_before(const prop_entry& a, const prop_entry& b) noexcept
{
    if (a.node != b.node)
        return a.node < b.node;
    return compare_prop_keys(a.text, b.text) < 0;
}

} // namespace vorn::model_PRIV
