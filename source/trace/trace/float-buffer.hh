// An owned block of 32-bit floats with its element count: the carrier of image patches, scores
// and training batches between the tracer and its learned components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn::trace {

// One patch: 48 × 48 × 16 floats, x fastest, then y, then z.
inline constexpr std::size_t patch_x = 48;
inline constexpr std::size_t patch_y = 48;
inline constexpr std::size_t patch_z = 16;
inline constexpr std::size_t patch_floats = patch_x * patch_y * patch_z;
inline constexpr std::size_t patch_bytes = patch_floats * sizeof(float);

class FloatBuffer {
public:
    FloatBuffer() = default;
    // n floats, zero-filled.
    explicit FloatBuffer(std::uint64_t n)
        : _count(n), _data(n ? std::make_unique<float[]>(n) : nullptr)
    {
    }

    std::uint64_t count() const { return _count; }
    float* data() { return _data.get(); }
    const float* data() const { return _data.get(); }
    float& operator[](std::size_t i) { return _data[i]; }
    float operator[](std::size_t i) const { return _data[i]; }

private:
    std::uint64_t _count = 0;
    std::unique_ptr<float[]> _data;
};

} // namespace vorn::trace
