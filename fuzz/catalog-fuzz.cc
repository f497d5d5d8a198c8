// Fuzzes the catalog parser and the pattern substitution of the patterns it accepts, for a
// local and a network catalog.
#include "vorn/catalog.hh"

#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* url : {"/data/catalog", "https://h.example/api/catalog/r"}) {
        std::istringstream in(text);
        std::vector<vorn::cube_info> cubes;
        std::vector<vorn::mesh_info> meshes;
        try {
            vorn::parse_catalog(in, cubes, meshes, url);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& c : cubes) {
            c.xform.update_direction_inv();
            if (c.is_pattern) {
                try {
                    vorn::pattern_subst(c.location, {1, 2, 0xffffffffu});
                } catch (const std::exception&) {
                }
            }
        }
    }
    try {
        vorn::pattern_subst(text, {7, 8, 9});
    } catch (const std::exception&) {
    }
    return 0;
}
