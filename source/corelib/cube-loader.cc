/*
 * Chooses a loader by file name suffix, ignoring case, and holds what the loaders share. A loader
 * first records type and sizes through set_info; load_cube then allocates a cube of that shape and
 * has load fill it using the cube's strides.
 */
#include "vorn/cube-loader.hh"

#include "detail/cube-loaders.hh"
#include "vorn/utility.hh"

#include <system_error>

namespace vorn {
namespace {

bool iends_with(std::string_view name, std::string_view ext)
{
    return name.size() >= ext.size() && iequals(name.substr(name.size() - ext.size()), ext);
}

} // namespace

cube_loader::~cube_loader() = default;

void cube_loader::set_info(cube_type type, std::array<std::uint32_t, 3> sizes)
{
    vorn_assert(!_valid);
    std::uint64_t bytes = voxel_bytes(type);
    for (auto s : sizes) {
        // Dividing the limit avoids overflow in the product. A zero size skips the division and
        // makes the total 0, which passes.
        if (s != 0 && bytes > max_cube_bytes / s)
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "cube too large");
        bytes *= s;
    }
    _type = type;
    _sizes = sizes;
    // Set last, so a rejected size leaves the loader without info.
    _valid = true;
}

cube cube_loader::load_cube()
{
    cube c(type(), {sizes()[0], sizes()[1], sizes()[2]});
    auto v = c.view();
    load(v.data(), v.ystride(), v.zstride());
    return c;
}

std::unique_ptr<cube_loader> make_cube_loader(std::string_view name, Streambuf& file)
{
    auto n = name.size();
    // The length test demands a stem: ".nrrd" alone is refused.
    if (n > 5 && iends_with(name, ".nrrd"))
        return make_nrrd_loader(file);
    if (n > 5 && (iends_with(name, ".tiff") || iends_with(name, ".tif")))
        return make_tiff_loader(file);
    if (n > 7 && iends_with(name, ".v3draw"))
        return make_v3d_loader(file, false);
    if (n > 7 && iends_with(name, ".v3dpbd"))
        return make_v3d_loader(file, true);
    if (n > 5 && iends_with(name, ".webm"))
        return make_webm_loader(file);
    if (n > 5 && iends_with(name, ".hevc"))
        return make_hevc_loader(file);
    // Catches names such as "a.tif", too short for the test above.
    if (n == 5 && iends_with(name, ".tif"))
        return make_tiff_loader(file);
    return nullptr;
}

} // namespace vorn
