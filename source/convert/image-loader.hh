// An image-loader plug-in: a shared library that serves a volume in blocks through ten plain
// entry points, with a ready-made downsampled volume beside it.
#pragma once

#include "convert/block-loader.hh"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn::convert {

// The loaded library and the context it opened. Loading and unloading write their progress
// lines on the given stream; every query is a plain call into the library.
class image_loader_module : public block_source {
public:
    // Loads the library under name as given (a file name or a path), resolves the ten entry
    // points and opens the context with arg ("new ctx: " and arg on err). Throws
    // std::runtime_error "cannot load plug-in: " and the reason when the library or one of the
    // entry points is missing, or when the library opens no context; a library that was loaded
    // is released again (with the unloading lines when it had been asked for a context).
    image_loader_module(const std::string& name, const std::string& arg, std::ostream& err);
    // Unloads: "free ctx", the context freed, "free mod", the library released, "free end".
    ~image_loader_module() override;
    image_loader_module(const image_loader_module&) = delete;
    image_loader_module& operator=(const image_loader_module&) = delete;

    // The absolute path of the library the loader found.
    const std::string& path() const { return _path; }

    int pixel_type() const;
    std::array<double, 3> resolutions() const;
    std::array<std::uint32_t, 3> sizes() const;
    std::array<std::uint32_t, 3> block_sizes() const;
    std::array<double, 3> resolutions_downsample() const;
    std::array<std::uint32_t, 3> sizes_downsample() const;
    // Fills the block whose first voxel is origin; strides in bytes. Called from several
    // threads at once with no lock held.
    void load_voxels(const std::array<std::uint32_t, 3>& origin, void* buffer,
                     std::uint64_t row_stride, std::uint64_t slice_stride) const override;
    void load_voxels_downsample(void* buffer, std::uint64_t row_stride,
                                std::uint64_t slice_stride) const;

private:
    struct entry_points {
        void* (*context_new)(const char*);
        void (*context_free)(void*);
        int (*get_pixel_type)(void*);
        void (*get_resolutions)(void*, double*);
        void (*get_sizes)(void*, std::uint32_t*);
        void (*get_block_sizes)(void*, std::uint32_t*);
        void (*load_voxels)(void*, const std::uint32_t*, void*, std::uint64_t, std::uint64_t);
        void (*get_resolutions_downsample)(void*, double*);
        void (*get_sizes_downsample)(void*, std::uint32_t*);
        void (*load_voxels_downsample)(void*, void*, std::uint64_t, std::uint64_t);
    };
    void unload() noexcept;

    void* _lib = nullptr;
    void* _ctx = nullptr;
    entry_points _fn{};
    std::ostream* _err;
    std::string _path;
};

// The size in bytes of a buffer of a × b × c samples of the given width; throws
// std::runtime_error "plug-in buffer too large" when it does not fit in 64 bits or in memory.
std::uint64_t plugin_buffer_bytes(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                  std::uint64_t sample_bytes);

} // namespace vorn::convert
