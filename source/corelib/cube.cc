/*
 * Classifies voxel types and manages the storage of a cube, a single block with the head in front
 * and the voxels at data_offset. alloc checks the size before it reserves memory, and destroy
 * undoes alloc.
 */
#include "vorn/cube.hh"

#include "vorn/assert.hh"

#include <limits>
#include <new>
#include <stdexcept>

namespace vorn {

bool is_valid_cube_type(cube_type type) noexcept
{
    switch (type) {
    case cube_type::u8:
    case cube_type::u16:
    case cube_type::u32:
    case cube_type::u64:
    case cube_type::i8:
    case cube_type::i16:
    case cube_type::i32:
    case cube_type::i64:
    case cube_type::f32:
    case cube_type::f64:
        return true;
    case cube_type::unknown:
        break;
    }
    return false;
}

// Leaves out the 64-bit integers and f64, which are valid all the same.
bool is_common_cube_type(cube_type type) noexcept
{
    switch (type) {
    case cube_type::u8:
    case cube_type::u16:
    case cube_type::u32:
    case cube_type::i8:
    case cube_type::i16:
    case cube_type::i32:
    case cube_type::f32:
        return true;
    default:
        return false;
    }
}

namespace cube_PRIV {

// The caller receives the one counted reference. The voxels are not initialised.
Head* alloc(cube_type type, std::array<unsigned, 3> sizes)
{
    vorn_assert(type != cube_type::unknown);
    std::uint64_t ystride = cube_ystride(type, sizes[0]);
    // ystride < 2^36 and the row count < 2^64; test the product and the head against size_t.
    constexpr std::uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() - data_offset;
    std::uint64_t rows = std::uint64_t{sizes[1]} * sizes[2];
    // With no rows the division is skipped and the block has no voxel data.
    if (rows != 0 && ystride > limit / rows)
        throw std::runtime_error("cube too large");
    std::size_t words = (data_offset + ystride * rows) / sizeof(std::uint64_t);
    auto* storage = new std::uint64_t[words];
    auto* head = new (storage) Head;
    head->refcount.store(1, std::memory_order_relaxed);
    head->type = type;
    head->sizes = {sizes[0], sizes[1], sizes[2]};
    head->ystride = ystride;
    return head;
}

void destroy(Head* head) noexcept
{
    if (!head)
        return;
    // The head was built by placement new, so its destructor is called by hand before the array is
    // freed under the type it was allocated with.
    head->~Head();
    delete[] reinterpret_cast<std::uint64_t*>(head);
}

} // namespace cube_PRIV
} // namespace vorn
