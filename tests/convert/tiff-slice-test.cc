// TIFF slice reading: one pixel array stored in every layout the reader supports comes back
// through read_block and for_each_tiff_tile; every block is decoded once and recycled behind the
// tiles; unsupported pages fail with their messages.
#include "convert/tiff-slice.hh"
#include "tiff-test-util.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;
using vorn::test::make_page;

// One way to store a page. The entries below set either rows_per_strip, for strips, or both tile
// sizes, for tiles, and leave the others 0; the test copies all three into the page unchanged.
struct layout {
    const char* name;
    std::uint32_t rows_per_strip, tile_w, tile_h;
};

// On the 37x23 page of the test these give 23 strips, 4 strips with only 2 rows in the last, one
// strip, 3x2 tiles cut at the right and bottom edges, and one tile larger than the whole page.
const layout layouts[] = {
    {"strips of 1 row", 1, 0, 0},
    {"strips of 7 rows", 7, 0, 0},
    {"one strip, 2^32-1", 0xffffffff, 0, 0},
    {"tiles 16x16", 0, 16, 16},
    {"tiles 256x256", 0, 256, 256},
};

struct kind {
    std::uint16_t photometric, spp;
};

// Photometric types paired with a sample count that fits them. expected_planes ignores the
// photometric type, so MINISWHITE samples must come back as stored, not inverted.
const kind kinds[] = {{PHOTOMETRIC_MINISBLACK, 1},
                      {PHOTOMETRIC_MINISWHITE, 1},
                      {PHOTOMETRIC_RGB, 3},
                      {PHOTOMETRIC_SEPARATED, 4}};

// Every plane of the slice through read_block, block by block; checks that nothing outside a
// block's in-image part is written.
std::vector<std::uint32_t> read_by_blocks(TIFF* tif, const tiff_page& p)
{
    // The geometry has to be filled in before read_tiff_slice, which compares it with the page and
    // throws when they differ.
    tiff_block_reader r;
    r.width = p.width;
    r.length = p.height;
    r.spp = p.spp;
    r.bps = p.bits;
    std::vector<std::uint32_t> out(std::size_t{p.width} * p.height * p.spp);
    std::vector<unsigned char> scratch;
    // The argument carries only a type: decltype turns it into T, so the run-time bit depth
    // selects one of two compile-time instantiations at the end of the function.
    auto each = [&](auto sample) {
        using T = decltype(sample);
        // This call sets block_w, block_h and the read_block function, so nothing below may use
        // them earlier.
        read_tiff_slice<T>(r, tif);
        if (!TIFFIsTiled(tif)) {
            EXPECT_LE(r.block_h, p.height); // also for one strip of 2^32-1 rows
        }
        // Distance between two planes in the block buffer. It counts the full block even where the
        // page edge cuts it, so plane s starts at s * plane.
        std::size_t plane = std::size_t{r.block_w} * r.block_h;
        const T sentinel = 0x5a;
        std::vector<T> block(plane * r.spp);
        for (std::uint32_t y = 0; y < p.height; y += r.block_h)
            for (std::uint32_t x = 0; x < p.width; x += r.block_w) {
                // The buffer is reused, so it must be refilled before each read; samples left over
                // from the previous block would otherwise look like writes outside the image.
                std::fill(block.begin(), block.end(), sentinel);
                r.read_block(r, tif, scratch, x, y, block.data());
                for (unsigned s = 0; s < r.spp; ++s)
                    for (std::uint32_t j = 0; j < r.block_h; ++j)
                        for (std::uint32_t k = 0; k < r.block_w; ++k) {
                            // With 16x16 blocks, sample (k 3, j 2) of plane 1 is at 256 + 2 * 16 +
                            // 3 = 291. The reader delivers separate planes here even when the file
                            // interleaves its samples.
                            T v = block[s * plane + std::size_t{j} * r.block_w + k];
                            // A 16-wide block at x 32 of a 37-wide page has 5 columns in the
                            // image; columns 5 to 15 must still hold the sentinel. Inside the
                            // image the sentinel value is an ordinary sample and is judged later
                            // against the expected planes.
                            if (x + k < p.width && y + j < p.height)
                                out[(std::size_t{s} * p.height + y + j) * p.width + x + k] = v;
                            else if (v != sentinel)
                                ADD_FAILURE()
                                    << "written outside the image at " << x + k << "," << y + j;
                        }
            }
    };
    // Depths 1, 2 and 4 take the unsigned char path too, because the reader widens them to 8 bits.
    if (p.bits == 16)
        each(static_cast<unsigned short>(0));
    else
        each(static_cast<unsigned char>(0));
    return out;
}

// Every plane through for_each_tiff_tile with tiles of tw × th.
std::vector<std::uint32_t> read_by_tiles(TIFF* tif, const tiff_page& p, std::uint32_t tw,
                                         std::uint32_t th, unsigned& calls)
{
    // The fill value is above 255, so with 8-bit samples a pixel that no tile delivered cannot
    // pass for a real one.
    std::vector<std::uint32_t> out(std::size_t{p.width} * p.height * p.spp, 0xdead);
    calls = 0;
    bool ok = for_each_tiff_tile(
        tif, tw, th,
        [&](std::uint32_t x0, std::uint32_t y0, std::int32_t w, std::int32_t h, const void* data) {
            ++calls;
            // Tiles at the right and bottom edges are still reported with their full size, so the
            // callback has to clip for itself, as the loops below do. With 7-wide tiles on 37
            // columns the last tile starts at 35 and has 2 columns in the page.
            EXPECT_EQ(w, static_cast<std::int32_t>(tw));
            EXPECT_EQ(h, static_cast<std::int32_t>(th));
            for (unsigned s = 0; s < p.spp; ++s)
                for (std::uint32_t j = 0; j < th && y0 + j < p.height; ++j)
                    for (std::uint32_t k = 0; k < tw && x0 + k < p.width; ++k) {
                        // Planes inside a tile are th rows apart, whatever part lies in the page.
                        // In a 7x5 tile, k 3, j 2 of plane 1 is at (5 + 2) * 7 + 3 = 52.
                        std::size_t i = (std::size_t{s} * th + j) * tw + k;
                        out[(std::size_t{s} * p.height + y0 + j) * p.width + x0 + k] =
                            p.bits == 16 ? static_cast<const unsigned short*>(data)[i]
                                         : static_cast<const unsigned char*>(data)[i];
                    }
            // True asks for the next tile; false would end the walk and make for_each_tiff_tile
            // return false.
            return true;
        });
    EXPECT_TRUE(ok);
    return out;
}

// Runs 4 kinds, 5 depths, 5 layouts, 2 planar settings and 4 codecs, so 800 files are written and
// read. A further loop over any property multiplies that number.
TEST(TiffSlice, EveryLayoutReadsBackTheSamePixels)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    // For example, 37 one-bit samples take 5 bytes and leave 3 bits unused, so a reader that did
    // not start each row on a new byte would shift all rows after the first.
    const std::uint32_t w = 37, h = 23; // neither a multiple of a block nor of a byte
    // All four codecs are lossless, which is what allows an exact comparison with the samples.
    const std::uint16_t compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW,
                                          COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS};
    for (const kind& kd : kinds)
        for (std::uint16_t bits : {1, 2, 4, 8, 16}) {
            // The samples are drawn once per kind and depth, outside the layout loops, so every
            // layout is held against the same expected planes.
            tiff_page base = random_page(w, h, bits, kd.spp, rng);
            base.photometric = kd.photometric;
            // Computed from the samples in memory, without going through a file. Low depths are
            // widened, so a 4-bit 9 is expected as 9 * 17 = 153.
            const auto want = expected_planes(base);
            for (const layout& lay : layouts)
                for (std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE})
                    for (std::uint16_t comp : compressions) {
                        tiff_page p = base;
                        p.rows_per_strip = lay.rows_per_strip;
                        p.tile_width = lay.tile_w;
                        p.tile_height = lay.tile_h;
                        p.planar = planar;
                        p.compression = comp;
                        std::string what = std::string(lay.name) + " bits " + std::to_string(bits) +
                                           " spp " + std::to_string(kd.spp) + " photometric " +
                                           std::to_string(kd.photometric) + " planar " +
                                           std::to_string(planar) + " compression " +
                                           std::to_string(comp);
                        SCOPED_TRACE(what);
                        std::string path = dir / "page.tif";
                        vorn::test::write_tiff(path, {p});
                        Tiff tif = open_tiff(path);
                        ASSERT_TRUE(tif);
                        ASSERT_EQ(read_by_blocks(tif.get(), p), want);
                        // Tile reading takes only 8 and 16 bits. For the packed depths it has to
                        // return false before the first callback, and the tile comparisons below
                        // are skipped.
                        if (bits != 8 && bits != 16) {
                            unsigned calls = 0;
                            // The comma expression counts the call and returns true, so a false
                            // result can only come from for_each_tiff_tile itself.
                            EXPECT_FALSE(for_each_tiff_tile(
                                tif.get(), 8, 8, [&](auto...) { return ++calls, true; }));
                            EXPECT_EQ(calls, 0u);
                            continue;
                        }
                        // The block size becomes one of the tile sizes below. A width of 0 is
                        // replaced by the page width, and the height is cut to the page, so a
                        // strip of 2^32-1 rows does not lead to a tile buffer of that height.
                        auto [bw, bh] = tiff_block_size(tif.get());
                        // Expected callback counts, rounded up in both directions: 7x5 tiles on
                        // 37x23 need 6 * 5 = 30, and one 64x40 tile covers everything. A count of
                        // 0 means it depends on the layout and is not checked.
                        struct {
                            std::uint32_t w, h;
                            unsigned calls;
                        } tiles[] = {{1, 1, w * h},
                                     {7, 5, 6 * 5},
                                     {bw ? bw : w, std::min(bh, h), 0},
                                     {64, 40, 1}};
                        for (auto& t : tiles) {
                            unsigned calls = 0;
                            EXPECT_EQ(read_by_tiles(tif.get(), p, t.w, t.h, calls), want)
                                << t.w << "x" << t.h;
                            if (t.calls) {
                                EXPECT_EQ(calls, t.calls) << t.w << "x" << t.h;
                            }
                        }
                    }
        }
}

// Row by row the tile rows move down; blocks are decoded once and the ones behind are
// recycled, so the cache never holds more blocks than one tile row overlaps.
TEST(TiffSlice, BlocksDecodeOnceAndOnlyTheTileRowStaysAlive)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    const std::uint32_t w = 70, h = 61;
    struct row {
        std::uint32_t rps, tw, th;
    } stores[] = {{1, 0, 0}, {7, 0, 0}, {0, 16, 16}};
    for (const auto& st : stores)
        for (auto [tile_w, tile_h] :
             {std::pair<std::uint32_t, std::uint32_t>{7, 5}, {1, 1}, {33, 20}}) {
            SCOPED_TRACE(std::to_string(st.rps) + "/" + std::to_string(st.tw) + " tiles " +
                         std::to_string(tile_w) + "x" + std::to_string(tile_h));
            // Two samples per pixel give the tiles a second plane, the one the comparison below
            // looks at.
            tiff_page p = random_page(w, h, 8, 2, rng);
            p.rows_per_strip = st.rps;
            p.tile_width = p.tile_height = st.tw;
            std::string path = dir / "page.tif";
            vorn::test::write_tiff(path, {p});
            Tiff tif = open_tiff(path);
            tiff_block_reader r;
            // Here the geometry comes from the file instead of being set by hand. It must precede
            // read_tiff_slice, which checks it and completes the record with the block size and
            // reader.
            ASSERT_TRUE(read_geometry(tif.get(), r));
            read_tiff_slice<unsigned char>(r, tif.get());
            std::vector<unsigned char> scratch;
            std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> decoded;
            // The cache reports each block it decodes to this callback with the block's origin, so
            // the map ends up holding one decode count per block.
            block_cache<unsigned char> cache(
                r, tif.get(), scratch,
                [&](std::uint32_t x, std::uint32_t y, std::int32_t, std::int32_t, const void*) {
                    ++decoded[{x, y}];
                    return true;
                });
            std::vector<unsigned char> tile(std::size_t{tile_w} * tile_h * 2);
            // Blocks side by side across the page, rounded up: for 16-wide tiles (70 + 15) / 16 =
            // 5.
            const std::uint64_t per_row = (w + r.block_w - 1) / r.block_w;
            std::uint64_t most = 0;
            const auto want = expected_planes(p);
            // The walk has to go downwards. Blocks behind the current tile row may already be
            // recycled, and returning to them would mean a second decode, which the counts at the
            // end forbid.
            for (std::uint32_t y0 = 0; y0 < h; y0 += tile_h) {
                for (std::uint32_t x0 = 0; x0 < w; x0 += tile_w) {
                    ASSERT_TRUE(gather_tile(cache, r, x0, y0, tile_w, tile_h, tile.data()));
                    for (std::uint32_t j = 0; j < tile_h && y0 + j < h; ++j)
                        for (std::uint32_t k = 0; k < tile_w && x0 + k < w; ++k)
                            ASSERT_EQ(tile[(std::size_t{tile_h} + j) * tile_w + k],
                                      want[(std::size_t{h} + y0 + j) * w + x0 + k]);
                }
                // A buffer is allocated only when every live block overlaps the current tile
                // row; otherwise the oldest is recycled.
                std::uint64_t last = std::min<std::uint64_t>(y0 + tile_h, h) - 1;
                // With strips of 7 rows and tiles of 20, rows 20 to 39 touch strips 2 to 5, so 4
                // blocks. The bound is a running maximum: the last tile row touches one strip, yet
                // buffers from earlier rows may still be held.
                most = std::max(most, (last / r.block_h - y0 / r.block_h + 1) * per_row);
                EXPECT_LE(cache.live(), most) << "tile row " << y0;
            }
            const std::uint64_t blocks = per_row * ((h + r.block_h - 1) / r.block_h);
            // The size shows that no block was left out, for example 5 * 4 = 20 for 16x16 tiles,
            // and the loop after it that none was decoded twice.
            EXPECT_EQ(decoded.size(), blocks);
            for (const auto& [origin, n] : decoded)
                EXPECT_EQ(n, 1u) << origin.first << "," << origin.second;
        }
}

TEST(TiffSlice, SelectedTilesAndRefusals)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    tiff_page p = random_page(40, 30, 16, 1, rng);
    p.rows_per_strip = 4;
    std::string path = dir / "page.tif";
    vorn::test::write_tiff(path, {p});
    Tiff tif = open_tiff(path);

    // The third origin lies just beyond the last pixel of the 40x30 page. It must be passed over
    // without a callback and without making the call fail.
    const tile_origin selected[] = {{8, 0}, {0, 16}, {40, 30}};
    std::vector<tile_origin> seen;
    EXPECT_TRUE(for_each_tiff_tile(
        tif.get(), 8, 16,
        [&](std::uint32_t x, std::uint32_t y, std::int32_t, std::int32_t, const void* data) {
            auto* v = static_cast<const unsigned short*>(data);
            EXPECT_EQ(v[0], p.at(x, y));
            seen.push_back({x, y});
            return true;
        },
        selected));
    EXPECT_EQ(seen, (std::vector<tile_origin>{{8, 0}, {0, 16}}));

    unsigned calls = 0;
    // The page would take 5 * 4 = 20 tiles of 8x8, but a callback that returns false ends the walk
    // after the first one, and the result is false.
    EXPECT_FALSE(for_each_tiff_tile(tif.get(), 8, 8, [&](auto...) { return ++calls, false; }));
    EXPECT_EQ(calls, 1u);
}

// A small page with the given fields and no usable pixel layout of ours, written with libtiff
// directly (the fixture packs only the sample sizes the reader supports).
std::string write_raw(const vorn::test::temp_dir& dir, std::uint16_t photometric, std::uint16_t spp,
                      std::uint16_t bits)
{
    std::string path = dir / "raw.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // TIFFSetField is variadic and does not convert its arguments, so a value must already have
    // the type its tag expects; hence the unsigned literals.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    // A palette page needs a colour map of 2^bits entries per channel, 256 for 8 bits. One array
    // serves all three channels, and libtiff copies it, so it may go out of scope here.
    if (photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map(std::size_t{1} << bits, 0);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // The largest strip written here is 4 pixels * 4 samples * 2 rows = 32 bytes. A larger page or
    // deeper samples may need a larger buffer, since TIFFStripSize decides how much is read from
    // it.
    std::vector<unsigned char> zeros(64, 0);
    TIFFWriteEncodedStrip(tif, 0, zeros.data(), TIFFStripSize(tif));
    TIFFWriteDirectory(tif);
    TIFFClose(tif);
    return path;
}

// Turns the outcome of f into a string that can be compared: the message of a std::runtime_error,
// or "no error" when f returns. Exceptions of other types pass through and fail the test.
template <class F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(TiffSlice, UnsupportedPagesFailWithTheirMessages)
{
    vorn::test::temp_dir dir;
    struct row {
        std::uint16_t photometric, spp, bits;
        const char* info; // read_tiff_info's message, or "" when it accepts the page
        const char* slice8;
        const char* slice16;
    } rows[] = {
        {PHOTOMETRIC_RGB, 4, 8, "Wrong spp for RGB image", "", ""},
        {PHOTOMETRIC_MINISBLACK, 1, 12, "Unsupported bits per sample",
         "Bits per sample 12 not supported.\n", "Bits per sample 12 not supported.\n"},
        {PHOTOMETRIC_MASK, 1, 1, "Unsupported photometric", "Photometric type 4 not supported.\n",
         "Photometric type 4 not supported.\n"},
        {PHOTOMETRIC_PALETTE, 1, 8, "", "Photometric type 3 not supported.\n",
         "Photometric type 3 not supported.\n"},
        {PHOTOMETRIC_MINISBLACK, 1, 8, "", "no error", "Bits per sample 8 not supported.\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.photometric) + "/" + std::to_string(r.bits));
        Tiff tif = open_tiff(write_raw(dir, r.photometric, r.spp, r.bits));
        ASSERT_TRUE(tif);
        std::uint32_t w = 0, h = 0;
        std::uint16_t spp = 0, bits = 0;
        auto info = error_of([&] { read_tiff_info(tif.get(), w, h, spp, bits); });
        if (*r.info) {
            EXPECT_EQ(info, r.info);
            continue;
        }
        EXPECT_EQ(info, "no error");
        EXPECT_EQ(w, 4u);
        EXPECT_EQ(h, 2u);
        // A palette page is described by its expanded colours, three 16-bit samples, although the
        // file stores one 8-bit index per pixel.
        if (r.photometric == PHOTOMETRIC_PALETTE) {
            EXPECT_EQ(spp, 3u);
            EXPECT_EQ(bits, 16u);
        }
        // The record matches the 4x2 page, so a refusal comes from the page's format or from the
        // sample type T, not from the geometry check.
        auto slice = [&](auto sample, std::uint16_t bps) {
            tiff_block_reader rd;
            rd.width = 4;
            rd.length = 2;
            rd.spp = r.spp;
            rd.bps = bps;
            return error_of([&] { read_tiff_slice<decltype(sample)>(rd, tif.get()); });
        };
        EXPECT_EQ(slice(static_cast<unsigned char>(0), r.bits), r.slice8);
        EXPECT_EQ(slice(static_cast<unsigned short>(0), r.bits), r.slice16);
    }

    // A record of another geometry than the page would size the reads wrongly.
    Tiff tif = open_tiff(write_raw(dir, PHOTOMETRIC_MINISBLACK, 1, 8));
    tiff_block_reader rd;
    // The page is 4 pixels wide. Only the width is wrong, so the geometry check alone must cause
    // the failure.
    rd.width = 8;
    rd.length = 2;
    rd.spp = 1;
    rd.bps = 8;
    EXPECT_EQ(error_of([&] { read_tiff_slice<unsigned char>(rd, tif.get()); }),
              "Page geometry differs from the slice's.\n");
}

// Overwrites the first block's compressed bytes so that it cannot be decoded.
void spoil_first_block(const std::string& path, bool tiled)
{
    std::uint64_t offset = 0, count = 0;
    {
        // The offset arrays belong to the libtiff handle, so the first entries are copied out
        // before the handle goes at the end of this scope.
        Tiff tif = open_tiff(path);
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        TIFFGetField(tif.get(), tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
        TIFFGetField(tif.get(), tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
        offset = offsets[0];
        count = counts[0];
    }
    std::string bytes = vorn::test::read_file(path);
    // The length of the file stays the same, so its directory and the offsets of the other blocks
    // remain valid and only block 0 is damaged.
    std::memset(bytes.data() + offset, 0xff, count);
    vorn::test::write_file(path, bytes);
}

TEST(TiffSlice, BadStripCountsAsZerosAndSaysSoABadTileStops)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    tiff_page p = random_page(20, 12, 8, 1, rng);
    // The page has to be compressed: in an uncompressed strip the 0xff bytes would simply be read
    // as pixels of value 255, with no error.
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.rows_per_strip = 4;
    std::string path = dir / "strips.tif";
    vorn::test::write_tiff(path, {p});
    spoil_first_block(path, false);
    {
        Tiff tif = open_tiff(path);
        testing::internal::CaptureStderr();
        unsigned calls = 0;
        auto got = read_by_tiles(tif.get(), p, 20, 12, calls);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to read strip. (strip 0)"), std::string::npos) << err;
        auto want = expected_planes(p);
        // Strip 0 holds rows 0 to 3, so the first 4 * 20 = 80 samples are expected as zeros while
        // the other two strips keep theirs. read_by_tiles also expects the walk to succeed.
        std::fill(want.begin(), want.begin() + 4 * 20, 0);
        EXPECT_EQ(got, want);
    }
    p.tile_width = p.tile_height = 16;
    vorn::test::write_tiff(path, {p});
    spoil_first_block(path, true);
    Tiff tif = open_tiff(path);
    // Unlike a bad strip, a tile that cannot be decoded throws, so no zeros are delivered in its
    // place.
    EXPECT_EQ(
        error_of([&] { for_each_tiff_tile(tif.get(), 16, 16, [](auto...) { return true; }); }),
        "Failed to read tile.\n");
}

} // namespace
