/*
 * Turns the strips or tiles of a TIFF page into planes of 8- or 16-bit samples and regroups them
 * into tiles of any size. read_tiff_slice validates the page and stores a block procedure, chosen
 * by bits, planar layout and storage, in the reader record. block_cache calls that procedure on a
 * miss, and gather_tile copies the overlapping parts of the cached blocks into one output tile.
 * The geometry fields must be read before read_tiff_slice, and that must run before a cache is
 * used. Tile rows must be visited from top to bottom, because the cache gives the buffers of
 * passed blocks to new ones.
 */
#include "convert/tiff-slice.hh"

#include "vorn/print.hh"
#include "vorn/tiff-page.hh"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace vorn::convert {
namespace {

// TIFFGetField writes through an untyped variadic pointer, so V must be exactly the tag's type: 32
// bits for the image width, 16 for the bits per sample.
template <class V>
bool get_field(TIFF* tif, ttag_t tag, V& value)
{
    return TIFFGetField(tif, tag, &value) == 1;
}

[[noreturn]] void not_supported(const char* what, unsigned value)
{
    throw std::runtime_error(std::string(what) + std::to_string(value) + " not supported.\n");
}

// Reads sample plane `sample` of the block of (x, y), at most size bytes, to at. A strip that
// fails to decode reads as zero_bytes of zeros.
template <bool Tiled>
void read_encoded(TIFF* tif, std::uint32_t x, std::uint32_t y, std::uint16_t sample,
                  unsigned char* at, tmsize_t size, std::size_t zero_bytes)
{
    if constexpr (Tiled) {
        // The sample index selects a tile only in files with separate planes; libtiff ignores it
        // for contiguous ones.
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, sample), at, size) < 0)
            throw std::runtime_error("Failed to read tile.\n");
    } else {
        tstrip_t strip = TIFFComputeStrip(tif, y, sample);
        if (TIFFReadEncodedStrip(tif, strip, at, size) < 0) {
            // The slice goes on with zeros, but never silently: a copy or a checksum of
            // this slice does not hold the file's pixels.
            std::memset(at, 0, zero_bytes);
            std::cerr << "Failed to read strip. (strip " << strip << ")\n";
            vorn::print("Failed to read strip.\n");
        }
    }
}

// Reads the raw block of (x, y) into the scratch: one read (contiguous) or one per sample.
template <bool Tiled, bool Separate>
void read_raw(const tiff_block_reader& r, TIFF* tif, std::vector<unsigned char>& scratch,
              std::uint32_t x, std::uint32_t y)
{
    // The scratch only grows and is shared by all blocks, so after a short last strip it may still
    // hold older bytes past the rows that strip filled.
    if (scratch.size() < r.scratch_bytes)
        scratch.resize(r.scratch_bytes, 0);
    // A contiguous block brings all its samples in one read; separate planes land block_bytes
    // apart, which is why scratch_bytes is spp times as large for them.
    unsigned reads = Separate ? r.spp : 1;
    for (unsigned s = 0; s < reads; ++s)
        read_encoded<Tiled>(tif, x, y, static_cast<std::uint16_t>(s),
                            scratch.data() + s * r.block_bytes,
                            static_cast<tmsize_t>(r.block_bytes), r.block_bytes);
}

// One sample of a packed row: field i of `bits` bits, most significant bits first, scaled to
// the full 8-bit range.
template <unsigned Bits>
unsigned char packed(const unsigned char* row, std::size_t i)
{
    // The factor is 255 divided by the largest field value (1, 3 or 15), so full scale maps to
    // 255: a 2-bit 2 becomes 170.
    constexpr unsigned scale = Bits == 1 ? 255 : Bits == 2 ? 85 : 17;
    std::size_t bit = i * Bits;
    // Fields of 1, 2 or 4 bits never cross a byte. For 4 bits and i = 3, bit is 12: byte 1 shifted
    // by 0, its low half.
    unsigned v = (row[bit / 8] >> (8 - Bits - bit % 8)) & ((1u << Bits) - 1);
    return static_cast<unsigned char>(v * scale);
}

// Decodes into the scratch, then unpacks row by row into one plane per sample. The origin must lie
// inside the image, or the unsigned differences below wrap.
template <unsigned Bits, bool Separate, bool Tiled>
void read_block_impl(const tiff_block_reader& r, TIFF* tif, std::vector<unsigned char>& scratch,
                     std::uint32_t x, std::uint32_t y, void* dst_v)
{
    using T = std::conditional_t<Bits == 16, unsigned short, unsigned char>;
    read_raw<Tiled, Separate>(r, tif, scratch, x, y);
    T* dst = static_cast<T*>(dst_v);
    // Clips the block to the image: width 100, block_w 64 and x = 64 leave 36 columns.
    std::uint32_t n = std::min(r.block_w, r.width - x);
    std::uint32_t m = std::min(r.block_h, r.length - y);
    // Planes and rows keep the full block stride even when clipped, since copy_block indexes the
    // result by block_w and block_h.
    std::size_t plane = std::size_t{r.block_w} * r.block_h;
    std::size_t fields = Separate ? r.block_w : std::size_t{r.block_w} * r.spp;
    // Raw rows are padded to whole bytes: 10 pixels of three 1-bit samples take 30 bits, so 4
    // bytes.
    std::size_t row_bytes = (fields * Bits + 7) / 8;
    for (unsigned s = 0; s < r.spp; ++s) {
        const unsigned char* raw = scratch.data() + (Separate ? s * r.block_bytes : 0);
        T* out = dst + s * plane;
        for (std::uint32_t j = 0; j < m; ++j) {
            const unsigned char* row = raw + j * row_bytes;
            T* o = out + std::size_t{j} * r.block_w;
            if constexpr (Bits == 8 || Bits == 16) {
                if constexpr (Separate) {
                    std::memcpy(o, row, std::size_t{n} * sizeof(T));
                } else {
                    // Contiguous samples are interleaved, so sample s of pixel k is at k * spp +
                    // s; memcpy avoids any alignment demand on the byte pointer.
                    for (std::uint32_t k = 0; k < n; ++k)
                        std::memcpy(o + k, row + (std::size_t{k} * r.spp + s) * sizeof(T),
                                    sizeof(T));
                }
            } else {
                for (std::uint32_t k = 0; k < n; ++k)
                    o[k] = packed<Bits>(row, Separate ? k : std::size_t{k} * r.spp + s);
            }
        }
    }
}

// Reads a block of 8- or 16-bit samples, one sample per read, straight into dst: its raw
// rows are the block's rows. A tile that reaches past the image's right or bottom edge goes
// through the scratch, since its raw rows hold samples outside the image.
template <unsigned Bits, bool Tiled>
void read_block_direct(const tiff_block_reader& r, TIFF* tif, std::vector<unsigned char>& scratch,
                       std::uint32_t x, std::uint32_t y, void* dst_v)
{
    using T = std::conditional_t<Bits == 16, unsigned short, unsigned char>;
    if constexpr (Tiled) {
        // Comparing with the remaining width and length avoids the overflow that x + block_w could
        // have.
        if (r.block_w > r.width - x || r.block_h > r.length - y) {
            read_block_impl<Bits, true, true>(r, tif, scratch, x, y, dst_v);
            return;
        }
    }
    // A short last strip fills only its own rows; a failed one reads as zeros there.
    const std::size_t plane_bytes = std::size_t{r.block_w} * r.block_h * sizeof(T);
    const std::size_t rows_bytes =
        std::size_t{std::min(r.block_h, r.length - y)} * r.block_w * sizeof(T);
    auto* dst = static_cast<unsigned char*>(dst_v);
    for (unsigned s = 0; s < r.spp; ++s)
        read_encoded<Tiled>(tif, x, y, static_cast<std::uint16_t>(s), dst + s * plane_bytes,
                            static_cast<tmsize_t>(plane_bytes), rows_bytes);
}

template <unsigned Bits>
read_block_fn pick(bool separate, bool tiled)
{
    // Only whole-byte samples that are not interleaved already have the output layout; the
    // narrower ones must be unpacked through the scratch.
    if (separate && (Bits == 8 || Bits == 16))
        return tiled ? read_block_direct<Bits, true> : read_block_direct<Bits, false>;
    if (separate)
        return tiled ? read_block_impl<Bits, true, true> : read_block_impl<Bits, true, false>;
    return tiled ? read_block_impl<Bits, false, true> : read_block_impl<Bits, false, false>;
}

read_block_fn pick_bits(unsigned bits, bool separate, bool tiled)
{
    switch (bits) {
    case 1:
        return pick<1>(separate, tiled);
    case 2:
        return pick<2>(separate, tiled);
    case 4:
        return pick<4>(separate, tiled);
    case 8:
        return pick<8>(separate, tiled);
    // Stands for 16 bits alone: read_tiff_slice refuses every other depth before it asks for a
    // procedure.
    default:
        return pick<16>(separate, tiled);
    }
}

} // namespace

void read_tiff_info(TIFF* tif, std::uint32_t& width, std::uint32_t& length, std::uint16_t& samples,
                    std::uint16_t& bits)
{
    tiff_page_kind page = check_tiff_page(tif);
    width = page.width;
    length = page.length;
    // A palette page stands for its colour map: three 16-bit samples per pixel.
    bool palette = page.photometric == PHOTOMETRIC_PALETTE;
    // This describes the expanded colours, not the stored indices; read_tiff_slice itself refuses
    // palette pages.
    samples = palette ? 3 : page.spp;
    bits = palette ? 16 : page.bits;
}

std::pair<std::uint32_t, std::uint32_t> tiff_block_size(TIFF* tif)
{
    if (TIFFIsTiled(tif)) {
        std::uint32_t tw = 0, th = 0;
        if (!get_field(tif, TIFFTAG_TILEWIDTH, tw) || !get_field(tif, TIFFTAG_TILELENGTH, th))
            throw std::runtime_error("Failed to get tile width/length information.\n");
        return {tw, th};
    }
    // The value is returned as stored, so it may exceed the image length; read_tiff_slice clamps
    // its own copy.
    std::uint32_t rps = 0;
    if (!get_field(tif, TIFFTAG_ROWSPERSTRIP, rps))
        throw std::runtime_error("Failed to get rows/strip information.");
    return {0, rps};
}

bool read_geometry(TIFF* tif, tiff_block_reader& reader)
{
    // Stops at the first missing field, so after a false the record may be partly filled.
    return get_field(tif, TIFFTAG_IMAGEWIDTH, reader.width) &&
           get_field(tif, TIFFTAG_IMAGELENGTH, reader.length) &&
           get_field(tif, TIFFTAG_BITSPERSAMPLE, reader.bps) &&
           get_field(tif, TIFFTAG_SAMPLESPERPIXEL, reader.spp);
}

// Expects width, length, spp and bps already set in reader and fills in the rest. The procedure is
// stored last, after all checks have passed.
template <class T>
void read_tiff_slice(tiff_block_reader& reader, TIFF* tif)
{
    std::uint16_t photometric = 0, planar = 0;
    if (!get_field(tif, TIFFTAG_PHOTOMETRIC, photometric))
        throw std::runtime_error("Failed to read PHOTOMETRIC.\n");
    if (!get_field(tif, TIFFTAG_PLANARCONFIG, planar))
        throw std::runtime_error("Failed to read PLANARCONFIG.\n");
    bool tiled = TIFFIsTiled(tif);
    // Palette pages would need their colour map expanded; they are refused like any other
    // photometric interpretation without a block procedure.
    if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK &&
        photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_SEPARATED)
        not_supported("Photometric type ", photometric);
    bool bits_ok = sizeof(T) == 1
                       ? (reader.bps == 1 || reader.bps == 2 || reader.bps == 4 || reader.bps == 8)
                       : reader.bps == 16;
    if (!bits_ok)
        not_supported("Bits per sample ", reader.bps);
    bool separate;
    // With a single sample, contiguous and separate data have the same layout, so such a page can
    // take the direct path without interleaving.
    if (planar == PLANARCONFIG_CONTIG)
        separate = reader.spp == 1;
    else if (planar == PLANARCONFIG_SEPARATE)
        separate = true;
    else
        not_supported("Planar configuration ", planar);
    // The procedures size their reads from the record; a page of another geometry would make
    // them read past the decoded block.
    tiff_block_reader page;
    if (!read_geometry(tif, page) || page.width != reader.width || page.length != reader.length ||
        page.spp != reader.spp || page.bps != reader.bps)
        throw std::runtime_error("Page geometry differs from the slice's.\n");
    // Later steps divide by the block size, which for strips is the image width, and gather_tile
    // and the cache key rely on a non-empty image.
    if (reader.width == 0 || reader.length == 0 || reader.spp == 0)
        throw std::runtime_error("Zero width/length: ");
    if (tiled) {
        reader.block_bytes = static_cast<std::uint64_t>(TIFFTileSize64(tif));
        if (!get_field(tif, TIFFTAG_TILEWIDTH, reader.block_w) ||
            !get_field(tif, TIFFTAG_TILELENGTH, reader.block_h) || reader.block_w == 0 ||
            reader.block_h == 0)
            throw std::runtime_error("Failed to get tile width/length information.\n");
    } else {
        reader.block_bytes = static_cast<std::uint64_t>(TIFFStripSize64(tif));
        // A strip spans the whole width, so its blocks all have x = 0.
        reader.block_w = reader.width;
        if (!get_field(tif, TIFFTAG_ROWSPERSTRIP, reader.block_h) || reader.block_h == 0)
            throw std::runtime_error("Failed to get rows/strip information.");
        // One strip may claim more rows than the image has (up to 2^32-1): the block is the
        // image then.
        reader.block_h = std::min(reader.block_h, reader.length);
    }
    // libtiff reports a size it cannot compute as 0.
    if (reader.block_bytes == 0)
        throw std::runtime_error(tiled ? "Failed to read tile.\n" : "Failed to read strip.\n");
    // A 64×64 tile of three 8-bit samples needs 12288 bytes either way: 3 reads of 4096 when
    // separate, one read of 12288 when contiguous.
    reader.scratch_bytes = separate ? reader.block_bytes * reader.spp : reader.block_bytes;
    reader.read_block = pick_bits(reader.bps, separate, tiled);
}

// The header only declares the template, so other sources link against these two instances.
template void read_tiff_slice<unsigned char>(tiff_block_reader&, TIFF*);
template void read_tiff_slice<unsigned short>(tiff_block_reader&, TIFF*);

// Returns a cached block or reads it into a new or recycled buffer. A recycled block keeps its map
// entry with a null buffer, so asking for it again yields null instead of a second decode.
template <class T>
const T* block_cache<T>::get(std::uint32_t x, std::uint32_t y, std::uint32_t y_cur)
{
    // Unique because x is below the width: with width 100, (64, 128) gives 12864.
    std::uint64_t key = std::uint64_t{y} * _reader.width + x;
    auto it = _blocks.find(key);
    if (it != _blocks.end()) {
        assert(it->second.yval == y);
        return it->second.buf.get();
    }
    // References to unordered_map elements survive rehashing and entries are never erased, so the
    // heap can hold their addresses.
    entry& e = _blocks[key];
    e.yval = y;
    // The heap top is the live block with the smallest y. Its buffer is free once the tile row
    // starts below its last row: with block_h 64 and yval 0, y_cur 63 allocates and 64 recycles.
    // The 64-bit sum cannot wrap.
    if (_heap.empty() || y_cur < std::uint64_t{_heap.top()->yval} + _reader.block_h) {
        std::size_t n = std::size_t{_reader.block_w} * _reader.block_h * _reader.spp;
        e.buf = std::make_unique<T[]>(n);
    } else {
        e.buf = std::move(_heap.top()->buf);
        _heap.pop();
    }
    _reader.read_block(_reader, _tif, _scratch, x, y, e.buf.get());
    if (_callback && !_callback(x, y, static_cast<std::int32_t>(_reader.block_w),
                                static_cast<std::int32_t>(_reader.block_h), e.buf.get()))
        return nullptr;
    // Pushed only after the block was read and accepted, so an unfinished entry's buffer is never
    // handed on.
    _heap.push(&e);
    return e.buf.get();
}

template class block_cache<unsigned char>;
template class block_cache<unsigned short>;

template <class T>
bool gather_tile(block_cache<T>& cache, const tiff_block_reader& r, std::uint32_t x0,
                 std::uint32_t y0, std::uint32_t tile_w, std::uint32_t tile_h, T* tile)
{
    // The tile is clipped to the image; the 64-bit sums keep an origin near 2^32 from wrapping.
    std::uint64_t x_stop = std::min<std::uint64_t>(std::uint64_t{x0} + tile_w, r.width);
    std::uint64_t y_stop = std::min<std::uint64_t>(std::uint64_t{y0} + tile_h, r.length);
    auto x_end = static_cast<std::uint32_t>(x_stop), y_end = static_cast<std::uint32_t>(y_stop);
    // Starts at the block that contains y0: block_h 64, y0 100 and tile_h 50 visit the blocks at
    // 64 and 128.
    for (std::uint64_t by = y0 - y0 % r.block_h; by < y_stop; by += r.block_h)
        for (std::uint64_t bx = x0 - x0 % r.block_w; bx < x_stop; bx += r.block_w) {
            auto bx32 = static_cast<std::uint32_t>(bx), by32 = static_cast<std::uint32_t>(by);
            // Passes the tile's y0, not the block's own y, because recycling depends on which rows
            // later tiles can still ask for.
            const T* block = cache.get(bx32, by32, y0);
            if (!block)
                return false;
            copy_block(tile, x0, y0, tile_w, tile_h, block, bx32, by32, r.block_w, r.block_h, x_end,
                       y_end, r.spp);
        }
    return true;
}

template bool gather_tile(block_cache<unsigned char>&, const tiff_block_reader&, std::uint32_t,
                          std::uint32_t, std::uint32_t, std::uint32_t, unsigned char*);
template bool gather_tile(block_cache<unsigned short>&, const tiff_block_reader&, std::uint32_t,
                          std::uint32_t, std::uint32_t, std::uint32_t, unsigned short*);

namespace {

template <class T>
bool each_tile(TIFF* tif, tiff_block_reader& reader, std::uint32_t tile_w, std::uint32_t tile_h,
               const tile_callback& callback, const tile_origin* selected)
{
    // Must come first: it sets the block geometry that the cache reads through its reference to
    // reader.
    read_tiff_slice<T>(reader, tif);
    std::vector<unsigned char> scratch;
    block_cache<T> cache(reader, tif, scratch);
    // One buffer serves all tiles. In a tile that crosses the image edge, the samples outside the
    // image are not rewritten, so the callback must use only the part inside.
    std::vector<T> tile(std::size_t{tile_w} * tile_h * reader.spp);
    auto visit = [&](std::uint32_t x0, std::uint32_t y0) {
        return gather_tile(cache, reader, x0, y0, tile_w, tile_h, tile.data()) &&
               callback(x0, y0, static_cast<std::int32_t>(tile_w),
                        static_cast<std::int32_t>(tile_h), tile.data());
    };
    // The list ends only where both coordinates match the image size; x equal to the width alone
    // does not end it.
    if (selected) {
        for (std::size_t idx = 0;
             selected[idx][0] != reader.width || selected[idx][1] != reader.length; ++idx) {
            // A step back up could ask for a block whose buffer was already recycled; tiles with
            // equal y may come in any x order.
            assert(idx == 0 || selected[idx][1] >= selected[idx - 1][1]);
            if (!visit(selected[idx][0], selected[idx][1]))
                return false;
        }
        return true;
    }
    // The 64-bit counters can step past 2^32 and still end the loop. Length 100 with tile_h 64
    // gives rows at 0 and 64.
    for (std::uint64_t y0 = 0; y0 < reader.length; y0 += tile_h)
        for (std::uint64_t x0 = 0; x0 < reader.width; x0 += tile_w)
            if (!visit(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0)))
                return false;
    return true;
}

} // namespace

bool for_each_tiff_tile(TIFF* tif, std::uint32_t tile_w, std::uint32_t tile_h,
                        const tile_callback& callback, const tile_origin* selected)
{
    tiff_block_reader reader;
    // Depths of 1, 2 and 4 bits stop here, although read_tiff_slice could widen them.
    if (!read_geometry(tif, reader) || (reader.bps != 8 && reader.bps != 16))
        return false;
    if (reader.bps == 8)
        return each_tile<unsigned char>(tif, reader, tile_w, tile_h, callback, selected);
    return each_tile<unsigned short>(tif, reader, tile_w, tile_h, callback, selected);
}

} // namespace vorn::convert
