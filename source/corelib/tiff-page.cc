/*
 * Reads the layout tags of a TIFF's current directory into one record and throws at the first tag
 * that is missing or outside the accepted set. The order matters, because the photometric cases
 * compare a sample count that must already have been read. A record that is returned has passed
 * all the checks.
 */
#include "vorn/tiff-page.hh"

#include "vorn/error.hh"

namespace vorn {
namespace {

// T must be exactly the type libtiff stores for the tag: the pointer goes through a variadic call
// that converts nothing, so a wrong width would overrun value or fill only part of it.
template <typename T>
bool get_field(TIFF* tif, ttag_t tag, T& value)
{
    return TIFFGetField(tif, tag, &value) == 1;
}

} // namespace

tiff_page_kind check_tiff_page(TIFF* tif)
{
    tiff_page_kind k;
    if (!get_field(tif, TIFFTAG_IMAGEWIDTH, k.width) ||
        !get_field(tif, TIFFTAG_IMAGELENGTH, k.length))
        throw_runtime_error("No width/length information in file: ");
    if (k.width == 0 || k.length == 0)
        throw_runtime_error("Zero width/length: ");
    if (!get_field(tif, TIFFTAG_SAMPLESPERPIXEL, k.spp))
        throw_runtime_error("Failed to read SAMPLESPERPIXEL.");
    if (k.spp == 0)
        throw_runtime_error("Zero sample per pixel");
    if (!get_field(tif, TIFFTAG_PHOTOMETRIC, k.photometric))
        throw_runtime_error("Failed to read PHOTOMETRIC.");
    switch (k.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_SEPARATED:
        break;
    // An RGB page with a fourth sample, such as alpha, is refused.
    case PHOTOMETRIC_RGB:
        if (k.spp != 3)
            throw_runtime_error("Wrong spp for RGB image");
        break;
    case PHOTOMETRIC_PALETTE:
        if (k.spp != 1)
            throw_runtime_error("Wrong spp for PALETTE image");
        break;
    default:
        throw_runtime_error("Unsupported photometric");
    }
    if (!get_field(tif, TIFFTAG_PLANARCONFIG, k.planar))
        throw_runtime_error("Failed to read PLANARCONFIG.");
    if (k.planar != PLANARCONFIG_CONTIG && k.planar != PLANARCONFIG_SEPARATE)
        throw_runtime_error("Unsupported planar config");
    if (!get_field(tif, TIFFTAG_BITSPERSAMPLE, k.bits))
        throw_runtime_error("Failed to read BITSPERSAMPLE.");
    if (k.bits != 1 && k.bits != 2 && k.bits != 4 && k.bits != 8 && k.bits != 16)
        throw_runtime_error("Unsupported bits per sample");
    return k;
}

} // namespace vorn
