/*
 * Opens a plug-in library, binds its entry points by name, creates one context and forwards each
 * query to the library with that context. Construction goes from library to entry points to path
 * to context, and a failure releases what was acquired before it; unload frees in the reverse
 * order. The stream given for progress lines must outlive the module, since the destructor writes
 * to it.
 */
#include "convert/image-loader.hh"

#include <dlfcn.h>
#include <filesystem>
#include <limits>
#include <link.h>
#include <ostream>
#include <stdexcept>

namespace vorn::convert {

namespace {

[[noreturn]] void cannot_load(const std::string& why)
{
    throw std::runtime_error("cannot load plug-in: " + why);
}

std::string last_dl_error()
{
    // dlerror hands out a message once and then clears it, so a call with no new failure gives
    // null.
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

template <class Fn>
void resolve(void* lib, const char* name, Fn& fn)
{
    ::dlerror();
    // With any stale message dropped just before, a null result here is reported with its own
    // reason.
    void* sym = ::dlsym(lib, name);
    if (!sym)
        cannot_load(last_dl_error());
    fn = reinterpret_cast<Fn>(sym);
}

// Where the loader found the library: a bare name may have come from any directory of the
// library path, and the state file must name the very file that was prepared.
std::string loaded_path(void* lib, const std::string& name)
{
    link_map* map = nullptr;
    std::string path = name;
    // Without a link map, or with an empty name in it, the name as given is made absolute against
    // the current directory.
    if (::dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        path = map->l_name;
    return std::filesystem::absolute(path).lexically_normal().string();
}

} // namespace

image_loader_module::image_loader_module(const std::string& name, const std::string& arg,
                                         std::ostream& err)
    : _err(&err)
{
    // RTLD_NOW makes unresolved functions fail here instead of in the middle of a block load;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
    _lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!_lib)
        cannot_load(last_dl_error());
    try {
        resolve(_lib, "image_loader_context_new", _fn.context_new);
        resolve(_lib, "image_loader_context_free", _fn.context_free);
        resolve(_lib, "image_loader_context_get_pixel_type", _fn.get_pixel_type);
        resolve(_lib, "image_loader_context_get_resolutions", _fn.get_resolutions);
        resolve(_lib, "image_loader_context_get_sizes", _fn.get_sizes);
        resolve(_lib, "image_loader_context_get_block_sizes", _fn.get_block_sizes);
        resolve(_lib, "image_loader_context_load_voxels", _fn.load_voxels);
        resolve(_lib, "image_loader_context_get_resolutions_downsample",
                _fn.get_resolutions_downsample);
        resolve(_lib, "image_loader_context_get_sizes_downsample", _fn.get_sizes_downsample);
        resolve(_lib, "image_loader_context_load_voxels_downsample", _fn.load_voxels_downsample);
        _path = loaded_path(_lib, name);
    } catch (...) {
        ::dlclose(_lib);
        throw;
    }
    err << "new ctx: " << arg << "\n" << std::flush;
    _ctx = _fn.context_new(arg.c_str());
    if (!_ctx) {
        // A throwing constructor does not run its own destructor, so the library is released by
        // hand; _ctx is null here and context_free is skipped.
        unload();
        cannot_load("it opened no volume for '" + arg + "'");
    }
}

image_loader_module::~image_loader_module()
{
    unload();
}

void image_loader_module::unload() noexcept
{
    *_err << "free ctx\n";
    // The context goes first because context_free is code inside the library that dlclose may
    // unmap.
    if (_ctx)
        _fn.context_free(_ctx);
    _ctx = nullptr;
    *_err << "free mod\n";
    if (_lib)
        ::dlclose(_lib);
    _lib = nullptr;
    *_err << "free end\n" << std::flush;
}

int image_loader_module::pixel_type() const
{
    return _fn.get_pixel_type(_ctx);
}

std::array<double, 3> image_loader_module::resolutions() const
{
    // Zeroed first, so elements the plug-in leaves unwritten read as 0.
    std::array<double, 3> r{};
    _fn.get_resolutions(_ctx, r.data());
    return r;
}

std::array<std::uint32_t, 3> image_loader_module::sizes() const
{
    std::array<std::uint32_t, 3> r{};
    _fn.get_sizes(_ctx, r.data());
    return r;
}

std::array<std::uint32_t, 3> image_loader_module::block_sizes() const
{
    std::array<std::uint32_t, 3> r{};
    _fn.get_block_sizes(_ctx, r.data());
    return r;
}

std::array<double, 3> image_loader_module::resolutions_downsample() const
{
    std::array<double, 3> r{};
    _fn.get_resolutions_downsample(_ctx, r.data());
    return r;
}

std::array<std::uint32_t, 3> image_loader_module::sizes_downsample() const
{
    std::array<std::uint32_t, 3> r{};
    _fn.get_sizes_downsample(_ctx, r.data());
    return r;
}

void image_loader_module::load_voxels(const std::array<std::uint32_t, 3>& origin, void* buffer,
                                      std::uint64_t row_stride, std::uint64_t slice_stride) const
{
    _fn.load_voxels(_ctx, origin.data(), buffer, row_stride, slice_stride);
}

void image_loader_module::load_voxels_downsample(void* buffer, std::uint64_t row_stride,
                                                 std::uint64_t slice_stride) const
{
    _fn.load_voxels_downsample(_ctx, buffer, row_stride, slice_stride);
}

std::uint64_t plugin_buffer_bytes(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                  std::uint64_t sample_bytes)
{
    constexpr std::uint64_t limit = std::numeric_limits<std::size_t>::max() / 2;
    std::uint64_t n = sample_bytes;
    for (std::uint64_t f : {a, b, c}) {
        // Dividing the limit tests the product before it can wrap. With a 64-bit size_t, 2^21 ×
        // 2^21 × 2^21 samples of 2 bytes would make 2^64 and wrap to 0; instead n = 2^43 exceeds
        // limit / 2^21 at the last factor and throws. A zero factor skips the division and makes
        // the result 0.
        if (f != 0 && n > limit / f)
            throw std::runtime_error("plug-in buffer too large");
        n *= f;
    }
    return n;
}

} // namespace vorn::convert
