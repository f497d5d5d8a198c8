// Writes TIFF fixtures with libtiff: pages of any sample layout the cube loader reads, given as
// sample values, packed here into strips or tiles.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tiffio.h>
#include <vector>

namespace vorn::test {

// Turns pages of plain sample values into a TIFF file, one directory for each page. A page is
// sized by make_page, filled through at(), given its layout fields and then handed to write_tiff,
// which sets the tags, cuts the page into tiles or strips and has pack_row build the bytes of each
// block row. Samples stay interleaved in memory whatever the planar setting; separate planes are
// picked out only while packing. The sample vector must hold width × height × spp values, so
// changing those fields later means resizing it.
struct tiff_page {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8;
    std::uint16_t spp = 1;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint32_t rows_per_strip = 0;              // 0: all rows in one strip
    std::uint32_t tile_width = 0, tile_height = 0; // both set: tiled
    std::vector<std::uint16_t> red, green, blue;   // colormap of palette pages
    std::string description;                       // ImageDescription when not empty
    // Samples: (y × width + x) × spp + s.
    std::vector<std::uint32_t> samples;

    // No bounds check. With width 4 and spp 3, at(1, 2, 1) is index (2 × 4 + 1) × 3 + 1 = 28.
    std::uint32_t& at(std::uint32_t x, std::uint32_t y, unsigned s = 0)
    {
        return samples[(std::size_t{y} * width + x) * spp + s];
    }
};

inline tiff_page make_page(std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                           std::uint16_t spp = 1)
{
    tiff_page p;
    p.width = w;
    p.height = h;
    p.bits = bits;
    p.spp = spp;
    p.samples.assign(std::size_t{w} * h * spp, 0);
    return p;
}

namespace tiff_fixture_PRIV {

// Packs `cols` samples of one block row (the given sample, or all of them interleaved).
inline void pack_row(const tiff_page& p, std::uint32_t x0, std::uint32_t y, std::uint32_t cols,
                     int plane, std::vector<unsigned char>& out, std::size_t row_bytes)
{
    // Rows are appended, so the caller builds a block by repeated calls. The new bytes must start
    // at zero because samples below 8 bits are ORed in.
    std::size_t start = out.size();
    out.resize(start + row_bytes, 0);
    // A negative plane means all samples interleaved; otherwise k counts the samples of that plane
    // alone.
    unsigned per = plane < 0 ? p.spp : 1;
    std::size_t k = 0;
    for (std::uint32_t x = 0; x < cols; ++x)
        for (unsigned s = 0; s < per; ++s, ++k) {
            std::uint32_t v = 0;
            // Tiles can reach past the page: at width 20 and tile width 16, columns 20 to 31 of
            // the second tile are filled with zeros.
            if (x0 + x < p.width && y < p.height)
                v = p.samples[(std::size_t{y} * p.width + x0 + x) * p.spp +
                              (plane < 0 ? s : static_cast<unsigned>(plane))];
            if (p.bits == 16) {
                // Native byte order, which matches the file that TIFFOpen creates in mode "w".
                std::uint16_t w = static_cast<std::uint16_t>(v);
                std::memcpy(&out[start + 2 * k], &w, 2);
            } else if (p.bits == 8) {
                out[start + k] = static_cast<unsigned char>(v);
            } else {
                // The first sample takes the highest bits. With 4 bits, sample 1 has bit = 4 and
                // shift 0, the low half of byte 0. This needs a depth of 1, 2 or 4 and values that
                // fit it, or neighbours are overwritten.
                std::size_t bit = k * p.bits;
                out[start + bit / 8] |= static_cast<unsigned char>(v << (8 - p.bits - bit % 8));
            }
        }
}

} // namespace tiff_fixture_PRIV

inline void write_tiff(const std::string& path, const std::vector<tiff_page>& pages)
{
    using namespace tiff_fixture_PRIV;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        throw std::runtime_error("cannot create " + path);
    for (const auto& p : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        if (!p.description.empty())
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
        // libtiff assumes 2 × 2 subsampling by default, while the packing stores full chroma for
        // every pixel.
        if (p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
        // Samples beyond the single gray or palette channel are declared as extra ones, such as
        // one for gray with spp 2.
        if (p.spp > 1 && p.photometric != PHOTOMETRIC_RGB && p.photometric != PHOTOMETRIC_YCBCR &&
            p.photometric != PHOTOMETRIC_SEPARATED) {
            std::vector<std::uint16_t> extra(p.spp - 1u, EXTRASAMPLE_UNSPECIFIED);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, p.spp - 1, extra.data());
        }
        // libtiff reads 2^bits entries from each colour array, so 4-bit pages need 16 in each.
        if (p.photometric == PHOTOMETRIC_PALETTE)
            TIFFSetField(tif, TIFFTAG_COLORMAP, p.red.data(), p.green.data(), p.blue.data());
        bool tiled = p.tile_width && p.tile_height;
        unsigned planes = p.planar == PLANARCONFIG_SEPARATE ? p.spp : 1;
        if (tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile_width);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile_height);
            std::size_t row_bytes =
                (std::size_t{p.tile_width} * (planes > 1 ? 1 : p.spp) * p.bits + 7) / 8;
            for (unsigned s = 0; s < planes; ++s)
                for (std::uint32_t y0 = 0; y0 < p.height; y0 += p.tile_height)
                    for (std::uint32_t x0 = 0; x0 < p.width; x0 += p.tile_width) {
                        std::vector<unsigned char> block;
                        for (std::uint32_t j = 0; j < p.tile_height; ++j)
                            pack_row(p, x0, y0 + j, p.tile_width, planes > 1 ? int(s) : -1, block,
                                     row_bytes);
                        TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, s), block.data(),
                                             static_cast<tmsize_t>(block.size()));
                    }
        } else {
            std::uint32_t rps = p.rows_per_strip ? p.rows_per_strip : p.height;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
            // Rounded up to whole bytes, as each row starts on a byte: 10 one-bit samples take (10
            // + 7) / 8 = 2.
            std::size_t row_bytes =
                (std::size_t{p.width} * (planes > 1 ? 1 : p.spp) * p.bits + 7) / 8;
            for (unsigned s = 0; s < planes; ++s)
                for (std::uint32_t y0 = 0; y0 < p.height; y0 += rps) {
                    std::vector<unsigned char> block;
                    // The last strip is cut short, not padded: height 10 with 4 rows per strip
                    // gives 4, 4 and 2.
                    for (std::uint32_t j = 0; j < rps && y0 + j < p.height; ++j)
                        pack_row(p, 0, y0 + j, p.width, planes > 1 ? int(s) : -1, block, row_bytes);
                    TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, s), block.data(),
                                          static_cast<tmsize_t>(block.size()));
                }
        }
        // Ends this page's directory and starts an empty one, so every page sets all its tags
        // again.
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

} // namespace vorn::test
