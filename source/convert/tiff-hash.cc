/*
 * Streams a slice through the block cache as one-row tiles and feeds each row to the CRC, so
 * memory holds blocks rather than the whole image; the bit depth picks the sample type, and a
 * failure ends as an empty optional.
 */
#include "convert/tiff-hash.hh"

#include "convert/tiff-crc.hh"
#include "convert/tiff-slice.hh"

#include <cstdio>
#include <exception>
#include <optional>
#include <ostream>
#include <vector>

namespace vorn::convert {
namespace {

template <class T>
std::optional<std::uint32_t> hash_rows(TIFF* tif, tiff_block_reader& reader)
{
    read_tiff_slice<T>(reader, tif);
    std::vector<unsigned char> scratch;
    block_cache<T> cache(reader, tif, scratch);
    std::vector<T> row(std::size_t{reader.width} * reader.spp);
    crc_run crc;
    // The size goes in first, so a 2×3 and a 3×2 image with the same samples differ.
    crc.add_u32(reader.width);
    crc.add_u32(reader.length);
    for (std::uint32_t y = 0; y < reader.length; ++y) {
        // With a tile height of 1, plane s starts at s * width in row.
        if (!gather_tile(cache, reader, 0, y, reader.width, 1, row.data()))
            return std::nullopt;
        for (std::uint32_t s = 0; s < reader.spp; ++s)
            crc.add_samples(row.data() + std::size_t{s} * reader.width, reader.width);
    }
    return crc.crc;
}

std::optional<std::uint32_t> hash_file(TIFF* tif)
{
    tiff_block_reader reader;
    if (!read_geometry(tif, reader))
        return std::nullopt;
    if (reader.bps == 8)
        return hash_rows<unsigned char>(tif, reader);
    if (reader.bps == 16)
        return hash_rows<unsigned short>(tif, reader);
    return std::nullopt;
}

} // namespace

bool hash_tiff(const char* name, std::ostream& out, std::ostream& err)
{
    // Empty means failure, which keeps a real checksum of 0 apart from the 0 printed for a failed
    // file.
    std::optional<std::uint32_t> crc;
    if (TIFF* tif = TIFFOpen(name, "r")) {
        try {
            crc = hash_file(tif);
        } catch (const std::exception&) {
            // One file's failure ends only that file's hash.
        }
        TIFFClose(tif);
    }
    if (!crc)
        err << "error: " << name << "\n" << std::flush;
    char line[16];
    std::snprintf(line, sizeof line, "0x%08lx", static_cast<unsigned long>(crc.value_or(0)));
    out << line << ": " << name << "\n";
    return crc.has_value();
}

} // namespace vorn::convert
