/*
 * Writes the catalog text into memory, section by section, and hands it over as a mem_file. One
 * lambda serves both overview sections, which differ only in name, file and range.
 */
#include "convert/catalog-writer.hh"

#include "convert/mem-str.hh"

#include <stdexcept>

namespace vorn::convert {

mem_file write_catalog(const catalog_values& v)
{
    mem_file_out out;
    const auto& r = v.resolution;
    const auto& f = v.factors;
    auto overview = [&](const char* section, const char* file, double range) {
        // direction is a diagonal 3 × 3 matrix of voxel sizes: a resolution of 0.5 with a factor
        // of 8 gives 4.
        out << "[CH00_" << section << "]\n"
            << "location=ch00-" << file << ".webm\n"
            << "origin=0 0 0\n"
            << "direction=" << r[0] * f[0] << " 0 0 0 " << r[1] * f[1] << " 0 0 0 " << r[2] * f[2]
            << "\n"
            << "size=" << v.ds_sizes[0] << " " << v.ds_sizes[1] << " " << v.ds_sizes[2] << "\n"
            << "range=0 " << range << "\n";
    };
    // A max_value of 0.4 gives the range 0 to 0.6; the mean overview's range is fixed and does not
    // follow max_value.
    overview("MIP", "mip", 1.5 * v.max_value);
    if (v.mean_volume)
        overview("AVG", "avg", 1.5);
    out << "[CH00_WEBM]\n"
        << "pattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
        << "size=" << v.sizes[0] << " " << v.sizes[1] << " " << v.sizes[2] << "\n"
        << "cubesize=" << v.cube_size[0] << " " << v.cube_size[1] << " " << v.cube_size[2] << "\n"
        << "origin=0 0 0\n"
        << "direction=" << r[0] << " 0 0 0 " << r[1] << " 0 0 0 " << r[2] << "\n"
        << "range=0 " << 1.5 * v.max_value << "\n";
    if (!out)
        throw std::runtime_error("Failed to write catalog.");
    return out.take("failed to write catalog");
}

} // namespace vorn::convert
