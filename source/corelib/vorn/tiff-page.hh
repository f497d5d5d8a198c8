// The check that the current directory of a TIFF file is a page of a kind Vorn reads: grey
// (either polarity), RGB, palette or separated samples, contiguous or in separate planes, of 1,
// 2, 4, 8 or 16 bits. The cube loader and the converter's slice reader share it.
#pragma once

#include <cstdint>
#include <tiffio.h>

namespace vorn {

struct tiff_page_kind {
    std::uint32_t width = 0, length = 0;
    std::uint16_t spp = 0, photometric = 0, planar = 0, bits = 0;
};

// Reads and checks the page's fields in this order: width and length, samples per pixel,
// photometric interpretation (RGB with exactly 3 samples, palette with 1), planar configuration,
// bits per sample. Throws std::runtime_error with the message of the first failed check.
tiff_page_kind check_tiff_page(TIFF* tif);

} // namespace vorn
