// Cubes: three-dimensional blocks of voxels of one type, held in one heap block together with
// a small head, shared between threads and owners by an atomic reference count.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vorn {

// The value encodes the voxel: the low four bits are the bytes per voxel, and one kind bit is
// set (0x10 unsigned, 0x20 signed, 0x40 floating point). Take the voxel size as `type & 0xf`.
enum class cube_type : std::uint32_t {
    unknown = 0,
    u8 = 0x11,
    u16 = 0x12,
    u32 = 0x14,
    u64 = 0x18,
    i8 = 0x21,
    i16 = 0x22,
    i32 = 0x24,
    i64 = 0x28,
    f32 = 0x44,
    f64 = 0x48,
};

// Bytes per voxel of a type.
constexpr unsigned voxel_bytes(cube_type type) noexcept
{
    return static_cast<std::uint32_t>(type) & 0xf;
}

// True for the ten voxel types above (not for unknown or any other value).
bool is_valid_cube_type(cube_type type) noexcept;

// True for the seven types that every cube reader of the programs accepts: u8, u16, u32, i8,
// i16, i32 and f32 (not the 64-bit ones).
bool is_common_cube_type(cube_type type) noexcept;

// Row stride of a cube of this type and width: width × bytes per voxel rounded up to a multiple
// of 8.
constexpr std::uint64_t cube_ystride(cube_type type, std::uint32_t width) noexcept
{
    return (std::uint64_t{width} * voxel_bytes(type) + 7) & ~std::uint64_t{7};
}

namespace cube_PRIV {

struct Head {
    std::atomic<std::uint32_t> refcount;
    cube_type type;
    std::array<std::uint32_t, 3> sizes;
    std::uint64_t ystride;
};

// Offset of the first voxel from the head; a multiple of 8.
inline constexpr std::size_t data_offset = (sizeof(Head) + 7) & ~std::size_t{7};

// A new head with count 1 and room for height × depth rows after it; the voxels are not
// initialised. Throws std::runtime_error "cube too large" when the size does not fit memory's
// address range, std::bad_alloc when memory runs out. A type of unknown is a programming error.
Head* alloc(cube_type type, std::array<unsigned, 3> sizes);

// Frees a head whose count has reached zero, and its voxels; null does nothing.
void destroy(Head* head) noexcept;

inline void release(Head* head) noexcept
{
    if (head && head->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy(head);
}

inline void retain(Head* head) noexcept
{
    if (head)
        head->refcount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace cube_PRIV

// A light view of a cube, valid while a handle keeps the cube alive.
class cube_view {
public:
    explicit cube_view(const cube_PRIV::Head* head) noexcept : _head(head) {}

    cube_type type() const noexcept { return _head->type; }
    const std::array<std::uint32_t, 3>& sizes() const noexcept { return _head->sizes; }
    std::uint32_t width() const noexcept { return _head->sizes[0]; }
    std::uint32_t height() const noexcept { return _head->sizes[1]; }
    std::uint32_t depth() const noexcept { return _head->sizes[2]; }
    std::uint64_t ystride() const noexcept { return _head->ystride; }
    std::uint64_t zstride() const noexcept { return _head->ystride * _head->sizes[1]; }
    char* data() const noexcept
    {
        return const_cast<char*>(reinterpret_cast<const char*>(_head)) + cube_PRIV::data_offset;
    }

private:
    const cube_PRIV::Head* _head;
};

// The handle of a cube: one pointer to a head, or empty.
class cube {
public:
    cube() noexcept = default;
    cube(cube_type type, std::array<unsigned, 3> sizes) : _head(cube_PRIV::alloc(type, sizes)) {}
    cube(const cube& other) noexcept : _head(other._head) { cube_PRIV::retain(_head); }
    cube(cube&& other) noexcept : _head(std::exchange(other._head, nullptr)) {}
    ~cube() { cube_PRIV::release(_head); }

    cube& operator=(const cube& other) noexcept
    {
        cube(other).swap(*this);
        return *this;
    }
    cube& operator=(cube&& other) noexcept
    {
        cube(std::move(other)).swap(*this);
        return *this;
    }

    void reset() noexcept { cube_PRIV::release(std::exchange(_head, nullptr)); }
    void swap(cube& other) noexcept { std::swap(_head, other._head); }
    explicit operator bool() const noexcept { return _head != nullptr; }

    // Only on a handle that holds a cube.
    cube_view view() const noexcept { return cube_view(_head); }
    const cube_PRIV::Head* head() const noexcept { return _head; }

private:
    cube_PRIV::Head* _head = nullptr;
};

} // namespace vorn
