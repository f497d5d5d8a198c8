// The renderer's GL objects: offscreen targets, the pick target, mesh buffers and the
// screenshot handed to a script. The drawing itself is done by the Session (renderer.cc).
#pragma once

#include <array>
#include <cstdint>
#include <epoxy/gl.h>
#include <future>
#include <memory>
#include <vector>

namespace vorn::show {

// Full-resolution targets leave 49 to 64 spare pixels: (n + 64) rounded down to 16.
constexpr int padded_size(int n) noexcept
{
    return (n + 64) / 16 * 16;
}

// True while a padded extent still serves a device extent n: growing by up to its padding or
// shrinking by up to 128 minus it keeps the targets.
constexpr bool padding_fits(int padded, int n) noexcept
{
    return padded >= n && padded <= n + 128;
}

// A framebuffer with a depth-stencil and an RGBA8 colour texture.
struct RenderTarget {
    GLuint fbo = 0;
    GLuint depth = 0;
    GLuint color = 0;

    // Throws std::runtime_error "err check fbo <status>" when the framebuffer is incomplete.
    void create(int width, int height);
    // Specifies both textures again at the new size.
    void resize(int width, int height);
    void destroy();
};

// The target that picking draws into: depth-stencil, the hit's kind (unsigned) and its
// vertex position code (signed), size x size pixels.
struct PickTarget {
    GLuint fbo = 0;
    GLuint depth = 0;
    GLuint ids = 0;
    GLuint pos = 0;
    int size = 0;

    void create(int n);
    void destroy();
};

// One mesh: its data until it is uploaded, then its GL buffers.
struct MeshVertex {
    std::array<std::int32_t, 3> pos; // 1/1024 units
    std::uint32_t normal;            // packed 10-10-10 normal, x in the high bits; 1: NaN vertex
};
static_assert(sizeof(MeshVertex) == 16);

struct MeshBuffers {
    GLuint vao = 0;
    GLuint vbo = 0;
    GLuint ibo = 0;
    std::uint32_t count = 0;
    std::array<float, 4> color{};
    bool dirty = true;
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices;
};

// A frame read back for a script: 30-bit RGB words (red in bits 20-29, green 10-19, blue
// 0-9), rows bottom-up, stride in bytes.
struct Surface {
    std::unique_ptr<std::uint8_t[]> data;
    int width = 0;
    int height = 0;
    int stride = 0;

    std::uint32_t pixel(int x, int y) const noexcept
    {
        std::uint32_t v;
        __builtin_memcpy(&v, data.get() + std::size_t(y) * stride + 4 * std::size_t(x), 4);
        return v;
    }
};

// A pending screenshot: served by the next paint.
struct ScreenshotRequest {
    std::promise<Surface> promise;
    bool raw = false;
    bool pending = false;
};

// Uniform locations of one program.
struct GraphProgram {
    GLuint prog = 0;
    GLint pos_offset = -1, colors = -1, edge_id = -1, mProj = -1, thickness = -1, mView = -1;
};
struct VolumeProgram {
    GLuint prog = 0;
    GLint tex3d_cube = -1, xfunc_cube = -1, mrTexViewProj = -1, zparsCube = -1, color_volume = -1;
};
struct MeshProgram {
    GLuint prog = 0;
    GLint pos_offset = -1, mView = -1, mProj = -1, color = -1;
};
struct SortProgram {
    GLuint prog = 0;
    std::array<GLint, 6> tex{-1, -1, -1, -1, -1, -1};
    GLint volume_scale = -1, offset = -1;
};

} // namespace vorn::show
