/*
 * Collects finished cubes from the model's log into a set and answers position queries against it.
 * Building the filter parses the log once, so entries added later are not seen. A query turns the
 * position into a voxel, then into a grid index, and looks up each cube of the window by its voxel
 * offset. Failed indices are remembered, so a query changes the filter's state.
 */
#include "fix/misc/traced-filter.hh"

#include "vorn/print.hh"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vorn::fix {

namespace {

// strtoul with base 10 from p; false when it consumed no digit.
bool parse_number(const char* p, std::uint32_t& value, const char*& end)
{
    char* e = nullptr;
    const unsigned long v = std::strtoul(p, &e, 10);
    // On failure value and end stay untouched; the caller relies on this to keep its defaults for
    // Y and Z.
    if (e == p)
        return false;
    value = static_cast<std::uint32_t>(v);
    end = e;
    return true;
}

} // namespace

bool AutorecCompleteChecker::operator()(double x, double y, double z)
{
    const double d[3] = {x - xform.origin[0], y - xform.origin[1], z - xform.origin[2]};
    GridKey<std::int32_t> g;
    std::int32_t* gp[3] = {&g.x, &g.y, &g.z};
    for (int a = 0; a < 3; ++a) {
        double v = 0;
        for (int j = 0; j < 3; ++j)
            v += xform.direction_inv[3 * j + a] * d[j];
        v = std::trunc(v);
        // The negated range test rejects NaN as well, before the cast to an integer; a zero cube
        // size would divide by zero below.
        if (!(v >= -2147483648.0 && v <= 2147483647.0) || cube_size[a] == 0)
            return false;
        const auto voxel = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        *gp[a] = static_cast<std::int32_t>(voxel / cube_size[a]);
    }
    if (not_complete.contains(g))
        return false;
    // 64 bits keep the window bounds from overflowing for large indices or radii.
    const std::int64_t r = radius;
    // A radius below -2 makes the window empty, which counts as complete.
    if (r + 1 < -r - 3)
        return true;
    // For g = 5 and radius 1 the range is 1 to 7, of which 2, 4 and 6 are checked.
    for (std::int64_t ix = std::int64_t{g.x} - r - 3; ix <= g.x + r + 1; ++ix) {
        for (std::int64_t iy = std::int64_t{g.y} - r - 3; iy <= g.y + r + 1; ++iy) {
            for (std::int64_t iz = std::int64_t{g.z} - r - 3; iz <= g.z + r + 1; ++iz) {
                if (ix < 0 || iy < 0 || iz < 0 || ix % 2 != 0 || iy % 2 != 0 || iz % 2 != 0)
                    continue;
                // The log stores voxel offsets, not grid indices: index 4 with cube size 128 looks
                // up 512.
                const GridKey<std::uint32_t> key{static_cast<std::uint32_t>(ix) * cube_size[0],
                                                 static_cast<std::uint32_t>(iy) * cube_size[1],
                                                 static_cast<std::uint32_t>(iz) * cube_size[2]};
                if (!traced.contains(key)) {
                    not_complete.insert(g);
                    return false;
                }
            }
        }
    }
    return true;
}

position_filter make_traced_cube_filter(const affine_xform& xform,
                                        const std::array<std::uint32_t, 3>& cube_size,
                                        const edge_model& m, std::int32_t radius)
{
    AutorecCompleteChecker c{xform, cube_size, radius, {}, {}};
    std::uint32_t last_y = 0, last_z = 0;
    const std::size_t n = m._logs.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& text = m._logs[i];
        const std::size_t eq = text.find('=');
        const std::string_view key = std::string_view(text).substr(0, eq);
        if (key != "traced" || eq == std::string::npos || eq + 1 >= text.size())
            continue;
        const char* p = text.c_str() + eq + 1;
        // After "traced=512:256:64", an entry "traced=1024" yields 1024, 256, 64.
        std::uint32_t vx = 0, vy = last_y, vz = last_z;
        if (!parse_number(p, vx, p))
            continue;
        if (*p == ':' && parse_number(p + 1, vy, p) && *p == ':')
            parse_number(p + 1, vz, p);
        print("traced cube: ", text, "   ", i, '/', n);
        c.traced.insert({vx, vy, vz});
        last_y = vy;
        last_z = vz;
    }
    return position_filter(std::move(c));
}

} // namespace vorn::fix
