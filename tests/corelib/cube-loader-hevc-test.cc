/*
 * Encodes generated gray samples to HEVC with ffmpeg and libx265, loads the stream as a cube and
 * compares the voxels byte for byte with the samples. Exact comparison is possible because x265()
 * encodes losslessly. Data goes from random_luma() to x265(), which leaves a raw file and the
 * stream in the test's temp_dir, and from there to the load helpers. Other cases edit the encoded
 * bytes in memory and check that the loader gives a cube or invalid_argument.
 */
#include "cube-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"

#include <gtest/gtest.h>

using vorn::cube_type;
using vorn::test::tool_output;

namespace {

// Random 16-bit little-endian samples below 2^bits, with smooth and noisy areas.
std::string random_luma(std::mt19937& rng, unsigned w, unsigned h, unsigned n, unsigned bits)
{
    std::string out(std::size_t{w} * h * n * 2, '\0');
    for (std::size_t i = 0; i < std::size_t{w} * h * n; ++i) {
        unsigned x = i % w;
        // The left third is a ramp whose row number i / w runs on through the frames, so equal
        // places differ between frames: with 64x48 frames, pixel 2 of the top row is 2 in frame 0
        // and 48 * 3 + 2 = 146 in frame 1.
        unsigned v =
            x < w / 3 ? static_cast<unsigned>(i / w) * 3 + x : static_cast<unsigned>(rng());
        // Brings both the noise and a ramp that has outgrown the sample size back into range; at
        // 12 bits, 4096 becomes 0.
        v &= (1u << bits) - 1;
        out[2 * i] = static_cast<char>(v);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

// Encodes gray samples losslessly with x265; keyint frames apart come IDR pictures, and
// B-frames reorder the pictures between them.
std::string x265(const vorn::test::temp_dir& dir, const std::string& name, const std::string& raw,
                 unsigned w, unsigned h, const std::string& in_fmt, const std::string& out_fmt,
                 unsigned keyint = 8)
{
    auto input = dir.write(name + ".raw", raw);
    auto output = dir / name;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // Equal keyint and min-keyint fix the distance between IDR pictures, and open-gop=0 makes key
    // frames IDR pictures. The tests that count IDR pictures or parameter sets depend on this.
    const std::string params =
        "lossless=1:log-level=error:bframes=3:open-gop=0:keyint=" + std::to_string(keyint) +
        ":min-keyint=" + std::to_string(keyint);
    tool_output("ffmpeg", {"-v",      "error",        "-y",   "-f",  "rawvideo", "-pix_fmt", in_fmt,
                           "-s",      size,           "-i",   input, "-pix_fmt", out_fmt,    "-c:v",
                           "libx265", "-x265-params", params, "-f",  "hevc",     output});
    return output;
}

// Makes a loader without loading voxels, so the text returned is that of a fault found during
// construction. The error code is checked here for the callers.
std::string constructor_error(const std::string& bytes)
{
    auto sb = vorn::test::bytes_streambuf(bytes);
    try {
        vorn::make_cube_loader("c.hevc", *sb);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument) << e.what();
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(HevcLoader, TwelveBitMonochromeInDisplayOrder)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto raw = random_luma(rng, 64, 48, 20, 12);
    auto path = x265(dir, "c.hevc", raw, 64, 48, "gray12le", "gray12le", 8);
    // Without B pictures, decoding order would equal display order and the voxel comparison below
    // could not tell them apart.
    auto probe = tool_output("ffprobe", {"-v", "error", "-show_streams", "-show_frames", path});
    EXPECT_NE(probe.find("pix_fmt=gray12le"), std::string::npos);
    EXPECT_NE(probe.find("pict_type=B"), std::string::npos) << "the stream has no B pictures";
    // IDR pictures (NAL unit types 19 and 20) in the middle of the stream.
    auto stream = vorn::test::read_file(path);
    unsigned idr = 0;
    // A four-byte start code ends in the three-byte one, so this search finds both forms. The
    // explicit length is needed because the pattern begins with zero bytes.
    for (std::size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        if (at + 3 < stream.size()) {
            // The type is the six bits below the top bit of the byte after the start code: 0x26 >>
            // 1 is 19.
            unsigned type = (static_cast<unsigned char>(stream[at + 3]) >> 1) & 0x3f;
            idr += type == 19 || type == 20;
        }
    // Twenty frames with a key frame at 0, 8 and 16.
    EXPECT_EQ(idr, 3u);
    auto c = vorn::test::load_file(path);
    EXPECT_EQ(c.view().type(), cube_type::u16);
    EXPECT_EQ(c.view().sizes(), (std::array<std::uint32_t, 3>{64, 48, 20}));
    EXPECT_TRUE(vorn::test::packed_voxels(c) == raw);
    EXPECT_TRUE(vorn::test::packed_voxels(c) ==
                tool_output("ffmpeg", {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                       "gray12le", "-"}));
}

// HEVC codes whole blocks, so 250 is padded to 256 and the conformance window states what to cut
// off. A loader that ignored it would give 256 columns and rows.
TEST(HevcLoader, ConformanceWindowCrops)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto raw = random_luma(rng, 250, 250, 3, 12);
    auto path = x265(dir, "c.hevc", raw, 250, 250, "gray12le", "gray12le");
    EXPECT_NE(
        tool_output("ffprobe", {"-v", "error", "-show_streams", path}).find("coded_width=256"),
        std::string::npos);
    auto c = vorn::test::load_file(path);
    EXPECT_EQ(c.view().sizes(), (std::array<std::uint32_t, 3>{250, 250, 3}));
    EXPECT_TRUE(vorn::test::packed_voxels(c) == raw);
}

TEST(HevcLoader, EndOfSequenceUnitsAreDropped)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto raw = random_luma(rng, 64, 48, 12, 12);
    auto stream =
        vorn::test::read_file(x265(dir, "c.hevc", raw, 64, 48, "gray12le", "gray12le", 4));
    // An end-of-sequence unit before every parameter set after the first, and one at the end.
    const std::string vps("\0\0\0\1\x40\x01", 6), eos("\0\0\1\x48\x01", 5);
    std::string with_eos;
    std::size_t pos = 0, n = 0;
    // Starting at 1 passes over a parameter set at the very start. pos marks the first byte not
    // yet copied, so each round copies up to the next set and adds the extra unit before it.
    for (auto at = stream.find(vps, 1); at != std::string::npos; at = stream.find(vps, at + 1)) {
        with_eos += stream.substr(pos, at - pos) + eos;
        pos = at;
        ++n;
    }
    with_eos += stream.substr(pos) + eos;
    // Twelve frames at keyint 4 make three IDR pictures, hence at least two parameter sets after
    // the first.
    ASSERT_GE(n, 2u);
    EXPECT_TRUE(vorn::test::packed_voxels(vorn::test::load_bytes("c.hevc", stream)) == raw);
    auto c = vorn::test::load_bytes("c.hevc", with_eos);
    EXPECT_EQ(c.view().depth(), 12u);
    EXPECT_TRUE(vorn::test::packed_voxels(c) == raw);
}

TEST(HevcLoader, ChromaIsLeftOutAndEightBitIsRefused)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    // A 10-bit 4:2:0 stream: the cube is its luma.
    auto luma = random_luma(rng, 32, 16, 3, 10);
    std::string yuv;
    for (int f = 0; f < 3; ++f) {
        // A frame is 1024 bytes of luma, then two chroma planes of 16x8 samples. These hold 0x0200
        // = 512, the middle of the 10-bit range, low byte first.
        yuv += luma.substr(std::size_t(f) * 32 * 16 * 2, 32 * 16 * 2);
        for (int i = 0; i < 2 * 16 * 8; ++i)
            yuv += std::string("\x00\x02", 2);
    }
    auto path = x265(dir, "y.hevc", yuv, 32, 16, "yuv420p10le", "yuv420p10le");
    EXPECT_TRUE(vorn::test::packed_voxels(vorn::test::load_file(path)) == luma);

    std::string gray8(32 * 16 * 2, '\x55');
    auto eight = x265(dir, "g.hevc", gray8, 32, 16, "gray", "gray");
    // The line feed in the pattern keeps names such as gray12le from matching.
    EXPECT_NE(
        tool_output("ffprobe", {"-v", "error", "-show_streams", eight}).find("pix_fmt=gray\n"),
        std::string::npos);
    EXPECT_NE(constructor_error(vorn::test::read_file(eight)).find("not 16bit"), std::string::npos);
}

TEST(HevcLoader, EmptyAndDamagedStreamsFailInAnOrderlyWay)
{
    // None of these inputs holds a picture, so the loader must fail while it is being made.
    // Lengths are given because a literal would otherwise end at its first zero byte.
    for (std::string junk :
         {std::string(), std::string("\0\0\1", 3), std::string("\0\0\1\x48\x01", 5),
          std::string("no start code at all"), std::string("\0\0\1\x40\x01\xff\xff\xff", 8)})
        EXPECT_NE(constructor_error(junk), "(no error)");

    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto raw = random_luma(rng, 24, 16, 6, 12);
    const auto good =
        vorn::test::read_file(x265(dir, "c.hevc", raw, 24, 16, "gray12le", "gray12le", 3));
    // A cut stream is refused (EINVAL), or gives the whole pictures before the cut.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 100) {
        // The step gives at most 100 cuts whatever the stream size, and the first cut leaves an
        // empty stream.
        auto r = vorn::test::try_load("c.hevc", good.substr(0, cut));
        if (r.cube) {
            EXPECT_EQ(r.cube->view().width(), 24u) << "cut at " << cut;
            EXPECT_EQ(r.cube->view().height(), 16u) << "cut at " << cut;
            EXPECT_LE(r.cube->view().depth(), 6u);
        } else {
            EXPECT_EQ(r.code, std::errc::invalid_argument) << "cut at " << cut << ": " << r.error;
        }
    }
    // Damaged bytes are refused the same way, or decode to some cube.
    for (int round = 0; round < 150; ++round) {
        std::string bad = good;
        for (int k = 0; k < 3; ++k)
            bad[rng() % bad.size()] = static_cast<char>(rng());
        auto r = vorn::test::try_load("c.hevc", bad);
        // The cube's size is left unchecked, since a changed byte may lie in the parameter sets
        // that state it.
        EXPECT_TRUE(r.cube || r.code == std::errc::invalid_argument) << r.error;
    }
}
