// Decoding a delta whose type is known only at run time: the payload of the type is read from a
// stream and handed to a generic function.
#pragma once

#include "vorn/delta.hh"
#include "vorn/error.hh"

#include <cstdint>
#include <streambuf>

namespace vorn::gather_PRIV {

// Reads the delta of `type` from `in` and returns f(delta). Throws std::runtime_error "invalid
// delta type" (0), "invalid delta type2" (any other type outside the eight) and "failed to load
// delta".
template <typename F>
decltype(auto) with_delta(std::uint16_t type, std::streambuf& in, F&& f)
{
    auto go = [&]<delta_type T>() -> decltype(auto) {
        delta<T> d;
        if (!delta_traits<void, T>::load(d, in))
            throw_runtime_error("failed to load delta");
        return f(d);
    };
    switch (static_cast<delta_type>(type)) {
    case delta_type::invalid:
        throw_runtime_error("invalid delta type");
    case delta_type::add_edge_:
        return go.template operator()<delta_type::add_edge_>();
    case delta_type::add_prop_:
        return go.template operator()<delta_type::add_prop_>();
    case delta_type::chg_prop_:
        return go.template operator()<delta_type::chg_prop_>();
    case delta_type::add_patch_:
        return go.template operator()<delta_type::add_patch_>();
    case delta_type::del_patch_:
        return go.template operator()<delta_type::del_patch_>();
    case delta_type::proofread_:
        return go.template operator()<delta_type::proofread_>();
    case delta_type::reset_proofread_0_:
        return go.template operator()<delta_type::reset_proofread_0_>();
    case delta_type::reset_proofread_:
        return go.template operator()<delta_type::reset_proofread_>();
    }
    throw_runtime_error("invalid delta type2");
}

} // namespace vorn::gather_PRIV
