// vorn-convert --to-tiled and --hash as a user runs them: the copy as tiffinfo and tiffdump
// show it, its pixels as tiffcp rewrites them, checksums as python's zlib computes them, the
// lines of --hash and the usage errors.
#include "tiff-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace vorn::convert::test;
using vorn::test::run_tool;
using vorn::test::tool_output;

// These tests run the built program as a separate process and judge its files with tools that
// share no code with its checksum or its command line. Pages are made in memory and written as
// TIFF; python_checksum works from the page in memory, so it does not depend on what a file holds.
// strip_data brings an input and its copy into one common layout, which lets their pixels be
// compared as text although tiles, planes and compression differ.
const std::string convert_bin = VORN_CONVERT_BIN;

// python3's zlib.crc32 of the checksum's byte stream of the page, as "0x%08x".
std::string python_checksum(const vorn::test::temp_dir& dir, const tiff_page& p)
{
    // Each call overwrites the same file, so the result has to be taken before the next call.
    auto stream = dir.write("stream.bin", checksum_stream(p));
    std::string out =
        tool_output("python3", {"-c",
                                "import sys, zlib; print('0x%08x' % zlib.crc32(open(sys.argv[1], "
                                "'rb').read()), end='')",
                                stream.string()});
    return out;
}

// The pixel data of tiffinfo -d after tiffcp rewrote the file as plain contiguous strips
// (uncompressed first: tiffcp reads compressed separate-plane strips only in order).
std::string strip_data(const vorn::test::temp_dir& dir, const std::string& file)
{
    fs::path raw = dir / "raw.tif", plain = dir / "plain.tif";
    // Earlier calls in the same directory leave both files behind. Without them, the dump can only
    // come from this call.
    fs::remove(raw);
    fs::remove(plain);
    tool_output("tiffcp", {"-c", "none", file, raw.string()});
    // Strips of 16 rows with contiguous samples, whatever the source had, so equal pixels give
    // equal dumps.
    tool_output("tiffcp",
                {"-s", "-r", "16", "-c", "none", "-p", "contig", raw.string(), plain.string()});
    std::string info = tool_output("tiffinfo", {"-d", plain.string()});
    auto at = info.find("Strip 0:");
    // The tags in front of the first strip differ between input and copy, for instance in the
    // description, and are cut off. Without a strip the text starts differently, which the caller
    // asserts against, so two failed dumps cannot pass as equal pixels.
    return at == std::string::npos ? "no strips in:\n" + info : info.substr(at);
}

TEST(ConvertTiffCli, ToTiledCopyAsTheTiffToolsSeeIt)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    // 1000 × 700 fits no tile size used below exactly, so the tiled copies have partly filled
    // tiles at the edges.
    tiff_page p = random_page(1000, 700, 8, 3, rng);
    p.photometric = PHOTOMETRIC_RGB;
    p.rows_per_strip = 7;
    p.compression = COMPRESSION_ADOBE_DEFLATE;
    p.description = "abc";
    std::string in = dir / "in.tif";
    vorn::test::write_tiff(in, {p});
    const std::string checksum = python_checksum(dir, p);
    const std::string in_data = strip_data(dir, in);
    ASSERT_EQ(in_data.rfind("Strip 0:", 0), 0u) << in_data;

    // One number sets both tile sides, two set width and length, and a width of 0 asks for strips
    // of the given height. The default tile of 1024 is wider than the 1000 columns, so that row
    // skips the pixel comparison.
    struct row {
        std::vector<std::string> option;
        std::vector<std::string> info; // lines tiffinfo shows
        bool tiffcp;                   // tiffcp rewrites tiles only up to the image width
    } rows[] = {
        {{"--to-tiled"}, {"Tile Width: 1024 Tile Length: 1024"}, false},
        {{"--to-tiled=256"}, {"Tile Width: 256 Tile Length: 256"}, true},
        {{"--to-tiled=512:128"}, {"Tile Width: 512 Tile Length: 128"}, true},
        {{"--to-tiled=0:64"}, {"Rows/Strip: 64"}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.option[0]);
        std::string out = dir / "out.tif";
        auto args = r.option;
        args.insert(args.end(), {in, out});
        auto res = run_tool(convert_bin, args);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, "");
        std::string info = tool_output("tiffinfo", {out});
        for (const auto& line : r.info)
            EXPECT_NE(info.find(line), std::string::npos) << info;
        for (const char* line : {"Planar Configuration: separate image planes",
                                 "Software: Vorn 1.1.0.11", "Image Width: 1000 Image Length: 700",
                                 "Compression Scheme: AdobeDeflate", "Samples/Pixel: 3"})
            EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
        // The copy's description starts with the input's block size, here strips as wide as the
        // image and 7 rows high, then the checksum, and keeps the old description on the lines
        // below.
        EXPECT_NE(info.find("ImageDescription: 1000:7:" + checksum + "\nabc\n"), std::string::npos)
            << info;
        std::string dump = tool_output("tiffdump", {out});
        EXPECT_NE(dump.find("<BigTIFF>"), std::string::npos) << dump;
        if (r.option[0] == "--to-tiled") {
            // One 1024² tile per plane.
            EXPECT_NE(dump.find("TileOffsets (324) LONG8 (16) 3<"), std::string::npos) << dump;
        }
        if (r.tiffcp) {
            EXPECT_EQ(strip_data(dir, out), in_data);
        }
        // The checksum depends on the pixels and not on their layout: a copy in separate planes
        // and its input in strips print the same value, in the order of the arguments.
        auto hash = run_tool(convert_bin, {"--hash", out, in});
        EXPECT_EQ(hash.status, 0) << hash.err;
        EXPECT_EQ(hash.out, checksum + ": " + out + "\n" + checksum + ": " + in + "\n");
    }

    // Only 8 and 16 bits have tiled copies.
    tiff_page four = random_page(30, 20, 4, 1, rng);
    vorn::test::write_tiff(dir / "four.tif", {four});
    auto res = run_tool(convert_bin, {"--to-tiled", dir / "four.tif", dir / "four-copy.tif"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "fatal: failed to convert\n");
    // Neither the copy nor its temporary file may remain after a failure.
    EXPECT_FALSE(fs::exists(dir / "four-copy.tif"));
    EXPECT_FALSE(fs::exists(dir / "four-copy.tif-temp"));
}

TEST(ConvertTiffCli, HashPrintsOneLinePerNameInOrder)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto zero = vorn::test::make_page(1, 1, 8);
    vorn::test::write_tiff(dir / "zero.tif", {zero});
    // 33 × 17 in tiles of 16 takes 3 × 2 tiles per plane, and the last column and row of tiles
    // hold a single column or row of pixels. The padding must not enter the checksum.
    tiff_page wide = random_page(33, 17, 16, 2, rng);
    wide.tile_width = wide.tile_height = 16;
    wide.planar = PLANARCONFIG_SEPARATE;
    vorn::test::write_tiff(dir / "wide.tif", {wide});
    vorn::test::write_tiff(dir / "one.tif", {random_page(9, 3, 1, 1, rng)});
    vorn::test::write_tiff(dir / "four.tif", {random_page(9, 3, 4, 1, rng)});

    // The 9 bytes of a 1 x 1 zero image: width, length, the one sample.
    std::string nine = tool_output(
        "python3",
        {"-c", "import zlib; print('0x%08x' % zlib.crc32(bytes([1,0,0,0,1,0,0,0,0])), end='')"});
    std::vector<std::string> names = {"zero.tif", "missing.tif", "one.tif", "wide.tif", "four.tif"};
    vorn::test::run_options opts;
    // The program runs inside the directory, so the bare names resolve there and are printed just
    // as given.
    opts.dir = dir.path();
    std::vector<std::string> args = {"--hash"};
    args.insert(args.end(), names.begin(), names.end());
    auto res = run_tool(convert_bin, args, opts);
    EXPECT_EQ(res.status, 1) << "a failed file is not success";
    // A file that fails keeps its place in the output with a checksum of zero, and the files
    // behind it are still read.
    EXPECT_EQ(res.out, nine + ": zero.tif\n0x00000000: missing.tif\n0x00000000: one.tif\n" +
                           python_checksum(dir, wide) + ": wide.tif\n0x00000000: four.tif\n");
    EXPECT_NE(res.err.find("error: missing.tif\n"), std::string::npos) << res.err;
    // The two error lines are adjacent although wide.tif stands between the names, since a good
    // file writes nothing to the error stream.
    EXPECT_NE(res.err.find("error: one.tif\nerror: four.tif\n"), std::string::npos) << res.err;

    auto ok = run_tool(convert_bin, {"--hash", "zero.tif", "wide.tif"}, opts);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
}

TEST(ConvertTiffCli, UsageErrors)
{
    // The first six rows fail on the option's value, either as text that is not one or two whole
    // numbers or as a side that is no multiple of 16, such as 20 or the 8 in 32:8. The others lack
    // an argument or give --hash a value it does not take.
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"--to-tiled=x", "a", "b"}, "Please give 2 integers separated by ':'.\n"},
        {{"--to-tiled=16:", "a", "b"}, "Please give 2 integers separated by ':'.\n"},
        {{"--to-tiled=16:32x", "a", "b"}, "Please give 2 integers separated by ':'.\n"},
        {{"--to-tiled=", "a", "b"}, "Please give 2 integers separated by ':'.\n"},
        {{"--to-tiled=20", "a", "b"}, "Tile width and length must be multiples of 16.\n"},
        {{"--to-tiled=32:8", "a", "b"}, "Tile width and length must be multiples of 16.\n"},
        {{"--to-tiled", "a"}, "argument <output-tiff> missing"},
        {{"--to-tiled"}, "argument <input-tiff> missing"},
        {{"--hash"}, "argument <tiff-file> missing"},
        {{"--hash=1", "a"}, "unrecognized option `--hash=1'"},
    };
    for (const auto& r : rows) {
        auto res = run_tool(convert_bin, r.args);
        EXPECT_EQ(res.status, 1) << r.message;
        // rfind from position 0 tests for a prefix. The message itself is searched for anywhere,
        // so text around it does not matter.
        EXPECT_EQ(res.err.rfind("error: ", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
    }
    // Strips may have any height.
    vorn::test::temp_dir dir;
    vorn::test::write_tiff(dir / "in.tif", {vorn::test::make_page(5, 9, 8)});
    // A height of 5 would be refused for tiles, but a width of 0 means strips; the 9 rows become
    // strips of 5 and 4.
    auto res = run_tool(convert_bin, {"--to-tiled=0:5", dir / "in.tif", dir / "out.tif"});
    EXPECT_EQ(res.status, 0) << res.err;
}

} // namespace
