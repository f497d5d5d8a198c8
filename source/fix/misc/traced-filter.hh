// A predicate over positions that tells whether the automatic tracer has finished every cube of
// a window of the channel's cube grid around the position. The tracer records each finished
// cube as a log entry "traced=X:Y:Z" (the voxel offset of the cube's first voxel).
#pragma once

#include "vorn/catalog.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_set>

namespace vorn::fix {

// A cube-grid key: three numbers compared on all three.
template <class T>
struct GridKey {
    T x{}, y{}, z{};
    friend bool operator==(const GridKey&, const GridKey&) = default;
};

// x ^ (y + 11) ^ (z + 23) with the key's own wrap-around, widened with its signedness.
struct GridKeyHash {
    template <class T>
    std::size_t operator()(const GridKey<T>& k) const noexcept
    {
        using U = std::make_unsigned_t<T>;
        const U h = static_cast<U>(static_cast<U>(k.x) ^ static_cast<U>(static_cast<U>(k.y) + 11u) ^
                                   static_cast<U>(static_cast<U>(k.z) + 23u));
        if constexpr (std::is_signed_v<T>)
            return static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<T>(h)));
        else
            return static_cast<std::size_t>(h);
    }
};

using position_filter = std::function<bool(double x, double y, double z)>;

// The filter's state: the traced cubes, and the grid indices for which a query has already
// found an untraced cube (a later query there answers at once). Used by one thread at a time.
struct AutorecCompleteChecker {
    affine_xform xform;
    std::array<std::uint32_t, 3> cube_size{};
    std::int32_t radius{};
    std::unordered_set<GridKey<std::uint32_t>, GridKeyHash> traced;
    std::unordered_set<GridKey<std::int32_t>, GridKeyHash> not_complete;

    // True when every cube of the window around the position is traced: per axis, the even,
    // non-negative grid indices from g - radius - 3 to g + radius + 1. False for a position
    // whose voxel coordinate is not finite or outside the 32-bit range.
    bool operator()(double x, double y, double z);
};

// Reads the "traced" log entries of the model (the caller holds its read lock); the filter
// keeps no reference to the model. An entry without Y or Z takes them from the previous
// entry (0 for the first).
position_filter make_traced_cube_filter(const affine_xform& xform,
                                        const std::array<std::uint32_t, 3>& cube_size,
                                        const edge_model& m, std::int32_t radius);

} // namespace vorn::fix
