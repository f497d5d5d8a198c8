// The preparation of a conversion: the choice of overview factors and cube sizes, the summary
// and its warnings, and whole preparations of generated TIFF stacks (the state written, the
// overview samples taken, the errors of inconsistent input), read back by the run's loader.
#include "convert/conversion-helper.hh"
#include "convert/prepare.hh"
#include "tiff-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tiff-fixture.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace vorn::convert;
using vorn::test::make_page;
using vorn::test::tiff_page;
using vorn::test::write_tiff;
using u3 = std::array<std::uint32_t, 3>;

TEST(Prepare, FactorsAndCubeSizes)
{
    // The first three values are the input, given holds the caller's factors and the rest is
    // expected. A given of zeros leaves the choice to choose_factors. A plane of 694*694 = 481636
    // pixels is kept whole, while 695*695 = 483025 is already reduced, and along x alone, since
    // 348*695 is enough. In the fourth row the reduced voxels stay nearly cubic: 29*0.3 = 8.7
    // against 9*1 = 9.
    struct factor_row {
        std::uint32_t w, h;
        std::array<double, 3> res;
        u3 given, factors;
        std::uint32_t pw, ph;
    } factor_rows[] = {
        {694, 694, {1, 1, 1}, {}, {1, 1, 1}, 694, 694},
        {695, 695, {1, 1, 1}, {}, {2, 1, 1}, 348, 695},
        {1000, 1000, {1, 1, 1}, {}, {2, 2, 1}, 500, 500},
        {20000, 20000, {0.3, 0.3, 1}, {}, {29, 29, 9}, 690, 690},
        {1000, 10, {1, 1, 1}, {3, 4, 5}, {3, 4, 5}, 334, 3},
    };
    for (const auto& r : factor_rows) {
        auto c = choose_factors(r.w, r.h, r.res, r.given);
        EXPECT_EQ(c.factors, r.factors) << r.w << "x" << r.h;
        // Reduced sizes round up, so a partial block at the edge still gets a pixel: 1000/3 gives
        // 334 and 10/4 gives 3.
        EXPECT_EQ(c.width, r.pw) << r.w << "x" << r.h;
        EXPECT_EQ(c.height, r.ph) << r.w << "x" << r.h;
    }
    // A side of the cube is either the whole side of the volume or a multiple of 8, as in 152 =
    // 19*8 and 1256 = 157*8. Resolution counts too: 384*0.3 = 115.2 µm across is close to 112*1 µm
    // deep. A thin volume gets wider cubes instead, 1256 across for a depth of 5.
    struct cube_row {
        u3 sizes;
        std::array<double, 3> res;
        u3 cube;
    } cube_rows[] = {
        {{200, 200, 100}, {1, 1, 1}, {200, 200, 100}},
        {{200, 200, 3}, {1, 1, 1}, {200, 200, 3}},
        {{1000, 1000, 300}, {1, 1, 1}, {256, 256, 152}},
        {{20000, 20000, 10000}, {0.3, 0.3, 1}, {384, 384, 112}},
        {{5000, 5000, 5}, {1, 1, 1}, {1256, 1256, 5}},
    };
    for (const auto& r : cube_rows)
        EXPECT_EQ(choose_cube_size(r.sizes[0], r.sizes[1], r.sizes[2], r.res), r.cube)
            << r.sizes[0] << "x" << r.sizes[1] << "x" << r.sizes[2];
}

TEST(Prepare, SummaryAndWarnings)
{
    summary_values v;
    v.bps = 8;
    v.spp = 1;
    v.sizes = {1000, 800, 64};
    v.resolution = {0.3, 0.3, 1};
    v.factors = {2, 2, 1};
    v.ds_sizes = {500, 400, 64};
    v.cube_size = {256, 256, 64};
    // Physical sizes are voxels times resolution, so 1000*0.3 = 300 and 256*0.3 = 76.8. The cube
    // of 256*256*64 bytes is exactly 4 MiB, which draws no warning; the comparison of the whole
    // text proves that.
    const std::string lines =
        "Input images: 8 bit, 1 channel, 1000*800*64 voxels (300*240*64 µm³)\n"
        "Output cubes: 8 bit, 256*256*64 voxels (76.8*76.8*64 µm³)\n"
        "Downsampled volume [MIP/MEAN]: 500*400*64 voxels (factors 2:2:1)\n";
    EXPECT_EQ(summary_text(v), lines);
    v.cube_size = {256, 256, 63};
    // One slice less gives 63/64 of 4 MiB = 3.9375 MiB and brings the warning. Taking the rest of
    // the text from WARN on also checks that nothing follows it. If there were no warning, substr
    // would throw at npos and the test would fail.
    EXPECT_EQ(summary_text(v).substr(summary_text(v).find("WARN")),
              "WARN: Output cubes might be too small! (3.9375 MiB per cube)\n");
    // 512*512*160 bytes are 40 MiB, and 27 such cubes are 1080 MiB = 1.05469 GiB. The second
    // channel, set below, changes the input line but does not enter this figure.
    v.cube_size = {512, 512, 160};
    v.spp = 2;
    std::string big = summary_text(v);
    EXPECT_NE(big.find("Input images: 8 bit, 2 channels, "), std::string::npos);
    EXPECT_EQ(big.substr(big.find("WARN")),
              "WARN: Output cubes might be too big! (1.05469 GiB for 3*3*3 cubes)\n");
}

// A page whose samples are its index plus one, so that every page's contribution is known.
tiff_page flat_page(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint32_t value)
{
    auto p = make_page(w, h, bits);
    for (auto& s : p.samples)
        s = value;
    return p;
}

TEST(Prepare, StacksOfEveryLayout)
{
    for (std::uint16_t bits : {8, 16}) {
        vorn::test::temp_dir dir;
        std::string a = (dir / "a.tif").string(), b = (dir / "b.tif").string(),
                    c = (dir / "c.tif").string();
        // Strips, tiles and the default layout of make_page are mixed in one stack, so a single
        // preparation has to read blocks of different shapes.
        auto strips = flat_page(48, 32, bits, 3);
        strips.rows_per_strip = 8;
        write_tiff(a, {strips});
        std::vector<tiff_page> five;
        // The values run from 10 to 14, below the 200 or 4095 of the last file, so the brightest
        // sample of the stack is known to come from c.
        for (std::uint32_t k = 0; k < 5; ++k) {
            five.push_back(flat_page(48, 32, bits, 10 + k));
            five.back().tile_width = five.back().tile_height = 16;
        }
        write_tiff(b, five);
        write_tiff(c, {flat_page(48, 32, bits, bits == 8 ? 200 : 4095)});
        // An independent reader sees five tiled pages.
        std::string info = vorn::test::tool_output("tiffinfo", {b});
        std::size_t pages = 0;
        // Each search starts one character after the last match, otherwise it would find the same
        // heading for ever.
        for (std::size_t at = 0;
             (at = info.find("TIFF Directory at offset", at)) != std::string::npos; ++at)
            ++pages;
        EXPECT_EQ(pages, 5u) << info;
        EXPECT_NE(info.find("Tile Width: 16 Tile Length: 16"), std::string::npos) << info;

        PrepareArgs args;
        // List order is slice order: a is slice 0, BLACK slice 1, the five pages of b slices 2 to
        // 6 and c slice 7, eight in all.
        args.files = {a, "BLACK", b, c};
        args.resolution = {0.5, 0.5, 2};
        args.ratio = 1;
        // Neither directory exists yet, so prepare has to create the parent as well.
        const fs::path work = dir / "deep" / "work";
        testing::internal::CaptureStderr();
        args.prepare(work, 3);
        std::string err = testing::internal::GetCapturedStderr();
        const std::string bps = std::to_string(bits);
        EXPECT_NE(err.find("Input images: " + bps +
                           " bit, 1 channel, 48*32*8 voxels (24*16*16 µm³)\n"
                           "Output cubes: " +
                           bps +
                           " bit, 48*32*8 voxels (24*16*16 µm³)\n"
                           "Downsampled volume [MIP/MEAN]: 48*32*8 voxels (factors 1:1:1)\n"
                           "WARN: Output cubes might be too small! ("),
                  std::string::npos)
            << err;
        // There is one file line per slice, with the page inside its file before the colon. The
        // lines carry no slice number, so their order gives it, and BLACK needs a line of its own
        // to keep later slices in place.
        EXPECT_EQ(vorn::test::read_file(work / "state"),
                  "sizes 48:32:8\nspp 1\nbps " + bps +
                      "\ncubesizes 48:32:8\nresolution 0.5:0.5:2\ndownsample 1:1:1\nfile 0:" + a +
                      "\nfile 0:BLACK\nfile 0:" + b + "\nfile 1:" + b + "\nfile 2:" + b +
                      "\nfile 3:" + b + "\nfile 4:" + b + "\nfile 0:" + c + "\n");

        // The run reads it back: with ratio 1 every page is in the overview already, so only
        // the slice without a file is still to visit.
        conversion_helper run;
        std::ostringstream log;
        run.load_state(work, log);
        EXPECT_EQ(log.str(), "loading state...  DONE\n");
        EXPECT_EQ(run.slice_need, (std::map<std::uint32_t, int>{{1, 1}}));
        // The overview's maximum is a fraction of the full range of the sample type, here 200/255
        // or 4095/65535.
        const double full = bits == 8 ? 255 : 65535;
        EXPECT_DOUBLE_EQ(run.ds->max_value(), (bits == 8 ? 200 : 4095) / full);
        // The queue holds all eight slices, including the seven that slice_need no longer lists.
        EXPECT_EQ(run.slice_queue.size(), 8u);
    }
}

TEST(Prepare, SampledBands)
{
    // Ratio 0 still samples one row of blocks; ratio 1 on 100 rows in strips of 64 takes the
    // first strip only; a strip taller than the page is the whole page.
    struct row {
        std::uint32_t height, rows_per_strip;
        double ratio;
        std::size_t missing; // strips the overview still lacks
    } rows[] = {{64, 16, 0, 3}, {100, 64, 1, 1}, {64, 16, 0.5, 2}, {30, 100, 0, 0}};
    for (const auto& r : rows) {
        vorn::test::temp_dir dir;
        auto page = flat_page(24, r.height, 8, 1);
        page.rows_per_strip = r.rows_per_strip;
        write_tiff((dir / "a.tif").string(), {page, page});
        PrepareArgs args;
        args.files = {(dir / "a.tif").string()};
        args.resolution = {1, 1, 1};
        prepare_helper h;
        h.factors = {1, 1, 1};
        args.ratio = r.ratio;
        h.scan_slices(args, 2);
        EXPECT_EQ(h.depth, 2u);
        // Both pages must lack the same number of strips. The block height is clipped to the page,
        // so 100 rows per strip on 30 rows counts as one block of 30.
        for (std::uint32_t z = 0; z < 2; ++z)
            EXPECT_EQ(h.ds->missing_tiles(z, 24, std::min(r.rows_per_strip, r.height)).size(),
                      r.missing)
                << r.height << " " << r.ratio;
    }
}

TEST(Prepare, InconsistentInputFails)
{
    vorn::test::temp_dir dir;
    auto path = [&](const char* name) { return (dir / name).string(); };
    write_tiff(path("one.tif"), {make_page(16, 16, 8)});
    write_tiff(path("rgb.tif"), {[] {
                   auto p = make_page(16, 16, 8, 3);
                   p.photometric = PHOTOMETRIC_RGB;
                   return p;
               }()});
    // The first page matches one.tif and only the second is wider, so the mismatch shows up only
    // when pages after a file's first are checked too.
    write_tiff(path("wide.tif"), {make_page(16, 16, 8), make_page(32, 16, 8)});
    write_tiff(path("deep.tif"), {make_page(16, 16, 16)});
    // An 8 bit palette page needs three colour maps of 2^8 = 256 entries. The 3 in the expected
    // message is the value of PHOTOMETRIC_PALETTE.
    write_tiff(path("palette.tif"), {[] {
                   auto p = make_page(16, 16, 8);
                   p.photometric = PHOTOMETRIC_PALETTE;
                   p.red = p.green = p.blue = std::vector<std::uint16_t>(256, 0);
                   return p;
               }()});
    // The 41 in the width message counts from zero: one.tif and its 40 inserted copies take 0 to
    // 40. The last row matters because the state file is read by lines, and a name with a line
    // feed would spill into a second one.
    struct row {
        std::vector<std::string> files;
        std::string message;
    } rows[] = {
        {{path("one.tif"), path("rgb.tif")}, "Inconsistant number of spp among slices."},
        {{path("one.tif"), path("deep.tif")},
         "Inconsistant number of bits per channel among slices."},
        {{path("one.tif"), path("wide.tif")},
         "Inconsistant width/height among slices: 41: " + path("wide.tif")},
        {{path("one.tif"), path("none.tif")},
         "Error opening TIFF file: '" + path("none.tif") + "'. Abort."},
        {{path("palette.tif"), path("palette.tif")}, "Photometric type 3 not supported.\n"},
        {{path("one.tif"), "x\ntoken forged"},
         "File name holds a line feed: 'x\ntoken forged'. Abort."},
    };
    for (const auto& r : rows) {
        PrepareArgs args;
        args.files = r.files;
        args.resolution = {1, 1, 1};
        // Many sampling threads and a long stack: a failure must still end every thread.
        for (int i = 0; i < 40; ++i)
            args.files.insert(args.files.begin() + 1, path("one.tif"));
        // Here the whole list is replaced, so no page of one.tif is left among the palette pages
        // and the photometric error is the one reported, whichever file is read first.
        if (r.message.rfind("Photometric", 0) == 0)
            args.files = std::vector<std::string>(40, path("palette.tif"));
        const fs::path work = dir / "work";
        testing::internal::CaptureStderr();
        try {
            args.prepare(work, 4);
            ADD_FAILURE() << "prepared: " << r.message;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
        // Capture has to end on both paths, after the catch, because GoogleTest allows one stderr
        // capture at a time and the next row starts another. The text itself is dropped.
        testing::internal::GetCapturedStderr();
        // A failed preparation must leave no state behind, as a later run would load it. All rows
        // share one work directory, so a file left by an earlier row would show here too.
        EXPECT_FALSE(fs::exists(work / "state")) << r.message;
    }
}

} // namespace
