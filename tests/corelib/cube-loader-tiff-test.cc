/*
 * Describes TIFF pages in memory, writes them to a file, loads it as a cube and checks that page z
 * became slice z. pattern_page() makes the samples, fixture::write() stores them, and
 * expect_pages() compares voxel() with expected(), which works out the conversion anew from the
 * same page. The first page settles the cube's type and size, and later pages are converted to it
 * or refused. Strips, tiles, compression and planar layout vary between tests but must not change
 * the voxels. The last tests give the loader wrong, cut and damaged files.
 */
#include "cube-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tiff-fixture.hh"
#include "vorn/cube-loader.hh"

#include <gtest/gtest.h>
#include <regex>

using vorn::cube;
using vorn::cube_type;
using vorn::test::error_of;
using vorn::test::make_page;
using vorn::test::tiff_page;

namespace {

// Types other than u8 are read as 16-bit, so this suits the u8 and u16 cubes the TIFF tests
// expect.
std::uint32_t voxel(const cube& c, unsigned x, unsigned y, unsigned z)
{
    auto v = c.view();
    // The strides count bytes and may include row padding, so a row is found through them and not
    // through the width.
    const char* p = v.data() + z * v.zstride() + y * v.ystride();
    if (v.type() == cube_type::u8)
        return static_cast<unsigned char>(p[x]);
    std::uint16_t w;
    // Copying the bytes avoids reading a 16-bit number through a char pointer.
    std::memcpy(&w, p + 2 * x, 2);
    return w;
}

// A page whose sample s of pixel (x, y) is a pattern that depends on all three.
tiff_page pattern_page(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t spp = 1,
                       unsigned salt = 0)
{
    auto p = make_page(w, h, bits, spp);
    std::uint32_t mask = bits == 16 ? 0xffff : (1u << bits) - 1;
    // Unequal factors make mix-ups visible. At 8 bits and salt 0, pixel (1, 0) is 7, pixel (0, 1)
    // is 131 and sample 1 of pixel (0, 0) is 50. A salt of 1 turns pixel (0, 0) into 1000 & 255 =
    // 232, which tells the pages apart.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned s = 0; s < spp; ++s)
                p.at(x, y, s) = (x * 7 + y * 131 + s * 50 + salt * 1000 + x * y) & mask;
    return p;
}

unsigned count(const std::string& text, const std::string& what)
{
    unsigned n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Holds the directory for the length of a test. Calls of write() without a name share the path
// f.tif, so a file has to be loaded before the next such call; tests that need two files at once
// pass names.
struct fixture {
    vorn::test::temp_dir dir;
    std::string write(const std::vector<tiff_page>& pages, const std::string& name = "f.tif")
    {
        vorn::test::write_tiff(dir / name, pages);
        return dir / name;
    }
};

// Expected voxel of a sample value in a cube of the first page's type.
std::uint32_t expected(const tiff_page& p, std::uint32_t v, cube_type t)
{
    // The sample is an index into the red table, whose entries are 16 bits wide; a u8 cube keeps
    // their low byte.
    if (p.photometric == PHOTOMETRIC_PALETTE)
        return t == cube_type::u16 ? p.red[v] : p.red[v] & 0xff;
    if (t == cube_type::u16)
        return v;
    // The factor is 255 / (2^bits - 1), which is 255, 85 or 17, so the largest sample becomes 255
    // at each of these depths.
    switch (p.bits) {
    case 1:
        return v * 255;
    case 2:
        return v * 85;
    case 4:
        return v * 17;
    // An 8-bit sample stays as it is, and a 16-bit one loses its high byte: 0x1234 gives 0x34.
    default:
        return v & 0xff;
    }
}

// Sample 0 is compared, which is red on RGB pages. A failed ASSERT leaves this helper but not the
// calling test.
void expect_pages(const cube& c, const std::vector<tiff_page>& pages)
{
    auto t = c.view().type();
    ASSERT_EQ(c.view().depth(), pages.size());
    for (unsigned z = 0; z < pages.size(); ++z) {
        auto p = pages[z];
        ASSERT_EQ(c.view().width(), p.width);
        ASSERT_EQ(c.view().height(), p.height);
        // Counts the wrong voxels of a page, and is raised only on a mismatch. Five are reported,
        // which is enough to fail the test without flooding the log.
        unsigned bad = 0;
        for (std::uint32_t y = 0; y < p.height; ++y)
            for (std::uint32_t x = 0; x < p.width; ++x)
                if (voxel(c, x, y, z) != expected(p, p.at(x, y, 0), t) && bad++ < 5)
                    ADD_FAILURE() << "page " << z << " at " << x << "," << y << ": "
                                  << voxel(c, x, y, z) << " != " << expected(p, p.at(x, y, 0), t);
    }
}

} // namespace

TEST(TiffLoader, GreyPagesBecomeSlices)
{
    fixture f;
    std::vector<tiff_page> pages = {pattern_page(100, 50, 8, 1, 0), pattern_page(100, 50, 8, 1, 1),
                                    pattern_page(100, 50, 8, 1, 2)};
    // Fifty rows in strips of 7 leave a last strip of a single row.
    pages[1].rows_per_strip = 7;
    pages[2].compression = COMPRESSION_LZW;
    auto path = f.write(pages);
    // The independent reader sees the same three pages.
    auto info = vorn::test::tool_output("tiffinfo", {path});
    EXPECT_EQ(count(info, "Image Width: 100 Image Length: 50"), 3u);
    // One page has this strip size and one has LZW, which proves that the writer applied the
    // settings to the right number of pages.
    EXPECT_EQ(count(info, "Rows/Strip: 7"), 1u);
    EXPECT_EQ(count(info, "LZW"), 1u);
    auto c = vorn::test::load_file(path);
    EXPECT_EQ(c.view().type(), cube_type::u8);
    EXPECT_EQ(c.view().sizes(), (std::array<std::uint32_t, 3>{100, 50, 3}));
    expect_pages(c, pages);
}

TEST(TiffLoader, SixteenBitSamplesAreKept)
{
    fixture f;
    auto p = pattern_page(37, 11, 16);
    p.at(0, 0) = 65535;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    auto c = vorn::test::load_file(f.write({p}));
    EXPECT_EQ(c.view().type(), cube_type::u16);
    EXPECT_EQ(c.view().depth(), 1u);
    expect_pages(c, {p});
    EXPECT_EQ(voxel(c, 0, 0, 0), 65535u);
}

TEST(TiffLoader, PalettePagesGiveTheRedEntry)
{
    fixture f;
    for (std::uint16_t bits : {1, 2, 4, 8, 16}) {
        auto p = pattern_page(23, 9, bits);
        std::size_t n = std::size_t{1} << bits;
        p.photometric = PHOTOMETRIC_PALETTE;
        // A palette needs an entry for each possible sample, 2^bits of them. Green and blue are
        // constants that differ from the red values at the start of the table, so a wrong channel
        // shows.
        p.red.resize(n);
        p.green.assign(n, 1);
        p.blue.assign(n, 2);
        for (std::size_t i = 0; i < n; ++i)
            p.red[i] = static_cast<std::uint16_t>(65535 - i * 3);
        // One depth goes through the tile path. The 23 columns need two tiles, the second used for
        // 7 columns.
        if (bits == 4) {
            p.tile_width = 16;
            p.tile_height = 16;
        }
        auto c = vorn::test::load_file(f.write({p}));
        EXPECT_EQ(c.view().type(), cube_type::u16) << bits;
        expect_pages(c, {p});
    }
}

TEST(TiffLoader, RgbGivesRedInBothPlanarConfigurations)
{
    fixture f;
    auto contig = pattern_page(40, 30, 8, 3);
    contig.photometric = PHOTOMETRIC_RGB;
    contig.rows_per_strip = 8;
    // Copied after the samples and strips are set, so the two files differ in planar layout alone
    // and must give equal cubes.
    auto separate = contig;
    separate.planar = PLANARCONFIG_SEPARATE;
    auto a = vorn::test::load_file(f.write({contig}, "a.tif"));
    auto b = vorn::test::load_file(f.write({separate}, "b.tif"));
    EXPECT_NE(vorn::test::tool_output("tiffinfo", {f.dir / "b.tif"})
                  .find("Planar Configuration: separate image planes"),
              std::string::npos);
    expect_pages(a, {contig});
    EXPECT_EQ(vorn::test::packed_voxels(a), vorn::test::packed_voxels(b));

    // Two samples of a grey page: the first is used.
    auto two = pattern_page(10, 4, 16, 2);
    expect_pages(vorn::test::load_file(f.write({two}, "c.tif")), {two});
}

TEST(TiffLoader, SubByteSamplesAreScaled)
{
    fixture f;
    for (std::uint16_t bits : {1, 2, 4}) {
        // 10 pixels wide: a 1-bit row takes 2 bytes, so the second row starts at byte 2.
        auto p = pattern_page(10, 6, bits);
        // Six rows in strips of 4 leave a short second strip, so a packed row must also be found
        // in a strip that is not full.
        p.rows_per_strip = 4;
        auto c = vorn::test::load_file(f.write({p}));
        EXPECT_EQ(c.view().type(), cube_type::u8);
        expect_pages(c, {p});
    }
    auto p = make_page(3, 1, 4);
    p.at(0, 0) = 7;
    p.at(1, 0) = 15;
    auto c = vorn::test::load_file(f.write({p}));
    // Literal results check the scaling without help from expected(): 7 * 17 = 119, 15 * 17 = 255
    // and, below, 2 * 85 = 170.
    EXPECT_EQ(voxel(c, 0, 0, 0), 119u);
    EXPECT_EQ(voxel(c, 1, 0, 0), 255u);
    auto q = make_page(2, 1, 2);
    q.at(0, 0) = 2;
    EXPECT_EQ(voxel(vorn::test::load_file(f.write({q})), 0, 0, 0), 170u);
}

// A 100x70 page takes 2x2 tiles of 64x64. The last one holds 36 columns and 6 rows of the image,
// and the rest must not reach the cube. Separate planes store such a grid for each sample.
TEST(TiffLoader, TilesAreClippedToTheImage)
{
    fixture f;
    for (std::uint16_t bits : {8, 16}) {
        for (auto planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
            auto p = pattern_page(100, 70, bits, planar == PLANARCONFIG_SEPARATE ? 3 : 1);
            if (p.spp == 3)
                p.photometric = PHOTOMETRIC_RGB;
            p.planar = static_cast<std::uint16_t>(planar);
            p.tile_width = 64;
            p.tile_height = 64;
            auto path = f.write({p, p});
            auto dump = vorn::test::tool_output("tiffdump", {path});
            EXPECT_NE(dump.find("TileWidth (322) SHORT (3) 1<64>"), std::string::npos) << dump;
            auto c = vorn::test::load_file(path);
            expect_pages(c, {p, p});
        }
    }
}

// The first page fixes type and size. A 16-bit page can be cut down to u8, but an 8-bit page is
// refused in a u16 cube.
TEST(TiffLoader, LaterPagesMustSuitTheFirst)
{
    fixture f;
    auto p8 = pattern_page(12, 5, 8);
    auto p16 = pattern_page(12, 5, 16);
    // A 16-bit page in an 8-bit cube gives its low bytes.
    auto c = vorn::test::load_file(f.write({p8, p16}));
    EXPECT_EQ(c.view().type(), cube_type::u8);
    expect_pages(c, {p8, p16});

    struct row {
        std::vector<tiff_page> pages;
        const char* message;
    };
    auto ycbcr = pattern_page(12, 5, 8, 3);
    ycbcr.photometric = PHOTOMETRIC_YCBCR;
    auto wide = pattern_page(13, 5, 8);
    for (const auto& [pages, message] : {
             row{{p16, p8}, "Bits per sample 8 not supported.\n"},
             row{{p8, ycbcr}, "Photometric type 6 not supported.\n"},
             row{{p8, wide}, "Page size 13x5 differs from the first page's 12x5.\n"},
         }) {
        auto path = f.write(pages);
        // The whole load is wrapped, because these faults lie in the second page. The texts must
        // match to the final line feed.
        EXPECT_EQ(error_of([&] { vorn::test::load_file(path); }), message);
    }
}

TEST(TiffLoader, FirstPageFaults)
{
    fixture f;
    auto rgb4 = pattern_page(4, 4, 8, 4);
    rgb4.photometric = PHOTOMETRIC_RGB;
    auto pal3 = pattern_page(4, 4, 8, 3);
    pal3.photometric = PHOTOMETRIC_PALETTE;
    pal3.red.assign(256, 0);
    pal3.green.assign(256, 0);
    pal3.blue.assign(256, 0);
    auto ycbcr = pattern_page(4, 4, 8, 3);
    ycbcr.photometric = PHOTOMETRIC_YCBCR;
    auto bits12 = pattern_page(4, 4, 8);
    struct row {
        tiff_page page;
        const char* message;
    };
    for (const auto& [page, message] : {
             row{rgb4, "Wrong spp for RGB image"},
             row{pal3, "Wrong spp for PALETTE image"},
             row{ycbcr, "Unsupported photometric"},
         }) {
        auto path = f.write({page});
        auto sb = vorn::make_streambuf(path.c_str());
        // A fault in the first page must show while the loader is made, before voxels are asked
        // for.
        EXPECT_EQ(error_of([&] { vorn::make_cube_loader("f.tif", *sb); }), message);
    }
    // The second input ends before the offset of the first directory. The third is a complete
    // big-endian header whose offset 8 leads to a directory with no entries.
    for (std::string junk : {std::string("not a tiff at all"), std::string("II*\0", 4),
                             std::string("MM\0*\0\0\0\x08\0\0", 10)}) {
        auto sb = vorn::test::bytes_streambuf(junk);
        try {
            vorn::make_cube_loader("f.tif", *sb);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
            // Searching backwards from position 0 can match there only, so this tests that the
            // text begins with "TIFF".
            EXPECT_TRUE(std::string(e.what()).rfind("TIFF", 0) == 0) << e.what();
        }
    }
}

TEST(TiffLoader, DamagedFilesFailInAnOrderlyWay)
{
    fixture f;
    // Strips with deflate and tiles with LZW are mixed in one file, so that cuts and damage reach
    // both ways of reading.
    auto a = pattern_page(64, 40, 16);
    a.rows_per_strip = 5;
    a.compression = COMPRESSION_ADOBE_DEFLATE;
    auto b = pattern_page(64, 40, 16);
    b.tile_width = 32;
    b.tile_height = 32;
    b.compression = COMPRESSION_LZW;
    const auto good = vorn::test::read_file(f.write({a, b, a}));
    ASSERT_NO_THROW(vorn::test::load_bytes("f.tif", good));
    auto rng = vorn::test::seeded_rng();
    // A cut file is refused (EINVAL), or (when the cut leaves whole pages) a cube of fewer pages.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 150) {
        // There are at most 150 cuts, starting with an empty file.
        auto r = vorn::test::try_load("f.tif", good.substr(0, cut));
        if (r.cube) {
            EXPECT_EQ(r.cube->view().width(), 64u) << "cut at " << cut;
            EXPECT_EQ(r.cube->view().height(), 40u) << "cut at " << cut;
            // Less than three, because a cut file may not pass for the complete one.
            EXPECT_LT(r.cube->view().depth(), 3u) << "cut at " << cut;
        } else {
            EXPECT_EQ(r.code, std::errc::invalid_argument) << "cut at " << cut << ": " << r.error;
        }
    }
    // Damaged bytes give a runtime error (a refused file or a failed read), or some cube.
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        for (int k = 0; k < 4; ++k)
            bad[rng() % bad.size()] = static_cast<char>(rng());
        auto r = vorn::test::try_load("f.tif", bad);
        // The error code is left open here, unlike for cut files, since damage may also show up
        // later, as a failed read of voxels.
        EXPECT_TRUE(r.cube || r.runtime_error) << r.error;
    }
}
