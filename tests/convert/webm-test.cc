// The in-process VP9/WebM encoder: companding, the memory writer, and files checked by the core's
// WebM loader and by ffprobe, mkvinfo, ffmpeg and vpxdec.
#include "convert/savewebm.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"
#include "vorn/mem-file-writer.hh"
#include "vorn/streambuf.hh"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sstream>

using vorn::convert::compand_12;
using vorn::convert::compand_code;
using vorn::convert::cube_enc_opts;
using vorn::convert::savewebm_mem;
using vorn::test::tool_output;

namespace {

// Inputs below 1024 keep their value, and each octave above gets 512 codes however wide it is. The
// octave 1024 to 2047 packs 1024 inputs into codes 1024 to 1535, and 2048 to 4095 packs 2048
// inputs into 1536 to 2047. Six octaves up to 65535 give 1024 + 6 * 512 = 4096 codes, which fills
// 12 bits exactly.
TEST(Companding, MapsOctavesTo512Codes)
{
    // The values come in pairs on both sides of an octave border, where an error of one in the
    // offset or the shift would show.
    const std::uint16_t in[] = {0, 1023, 1024, 2047, 2048, 4095, 4096, 65535};
    const std::uint16_t want[] = {0, 1023, 1024, 1535, 1536, 2047, 2048, 4095};
    for (std::size_t i = 0; i < std::size(in); ++i)
        EXPECT_EQ(compand_code(in[i]), want[i]) << in[i];
    unsigned prev = 0;
    // The table checks the borders, this loop the whole range: a code above 4095 would not fit 12
    // bits, and a falling code would reverse the order of two brightnesses.
    for (unsigned v = 0; v < 65536; ++v) {
        unsigned c = compand_code(static_cast<std::uint16_t>(v));
        ASSERT_LT(c, 4096u) << v;
        ASSERT_GE(c, prev) << v;
        prev = c;
    }
    // The buffer form computes the codes its own way: it must agree for every value.
    std::vector<std::uint16_t> all(65536);
    // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 65535 to 0 and
    // never reach the end.
    for (unsigned v = 0; v < 65536; ++v)
        all[v] = static_cast<std::uint16_t>(v);
    // The buffer is companded in place, so afterwards the index still tells the input value and
    // the element holds its code.
    compand_12(all.data(), all.size());
    for (unsigned v = 0; v < 65536; ++v)
        ASSERT_EQ(all[v], compand_code(static_cast<std::uint16_t>(v))) << v;
}

// The 16-bit encoder overwrites the caller's voxels with their codes. A caller that needs the
// originals must keep a copy, as the round trip below does.
TEST(Companding, EncodingLeavesSixteenBitBufferCompandedAndEightBitUnchanged)
{
    std::vector<std::uint16_t> v16 = {1023, 1024, 2047, 2048, 4095, 4096, 65535, 7};
    savewebm_mem(reinterpret_cast<unsigned short*>(v16.data()), 4, 2, 1, {});
    EXPECT_EQ(v16, (std::vector<std::uint16_t>{1023, 1024, 1535, 1536, 2047, 2048, 4095, 7}));
    std::vector<unsigned char> v8 = {0, 255, 1, 200, 3, 4, 5, 6};
    auto copy = v8;
    savewebm_mem(v8.data(), 4, 2, 1, {});
    EXPECT_EQ(v8, copy);
}

// Random writes and backward seeks across the 4 KiB blocks and the 2 MiB border of the small
// blocks give the same bytes as a string written the same way.
TEST(MemFileWriter, WritesAndSeeksLikeAString)
{
    auto rng = vorn::test::seeded_rng();
    vorn::mem_file_writer buf;
    std::ostream out(&buf);
    std::string ref;
    std::uint64_t pos = 0;
    // The target lies 300000 bytes past 2 MiB, so the loop cannot end before the data has crossed
    // that border.
    const std::size_t target = 2097152 + 300000;
    while (ref.size() < target) {
        // About a third of the chunks may reach 69999 bytes and so span many 4 KiB blocks; the
        // others stay below 5000 and cross at most two block borders. A length of zero can occur
        // and must change nothing.
        std::size_t n = rng() % 3 == 0 ? rng() % 70000 : rng() % 5000;
        std::string chunk(n, '\0');
        for (auto& c : chunk)
            c = static_cast<char>(rng());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        // The reference grows first, so that the replacement swaps n bytes for n bytes. With 100
        // bytes, position 90 and a chunk of 30, it grows to 120 and bytes 90 to 119 are replaced;
        // a write that ends inside keeps the length.
        if (ref.size() < pos + n)
            ref.resize(pos + n);
        ref.replace(pos, n, chunk);
        pos += n;
        ASSERT_EQ(static_cast<std::uint64_t>(out.tellp()), pos);
        if (rng() % 4 == 0) { // go back and patch, as the WebM writer does
            // The + 1 makes the end itself a possible target, the last position to which a seek is
            // allowed.
            pos = rng() % (ref.size() + 1);
            out.seekp(static_cast<std::streamoff>(pos));
        } else if (rng() % 8 == 0) {
            pos = ref.size();
            out.seekp(0, std::ios::end);
        }
    }
    // A single character takes another way through the stream buffer than a block write. It may
    // land inside the data, so the reference grows only if the position is at the end.
    out.put('x');
    if (ref.size() < pos + 1)
        ref.resize(pos + 1);
    ref[pos] = 'x';
    ASSERT_TRUE(out.good());
    // A seek beyond the end fails instead of leaving a hole.
    out.seekp(static_cast<std::streamoff>(ref.size() + 1));
    EXPECT_TRUE(out.fail());
    EXPECT_EQ(buf.size(), ref.size());
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of over
    // 2 MB.
    EXPECT_TRUE(vorn::test::read_all(buf.take()) == ref);
}

// One cube to encode: bits is 8 or 16, d may be 0 for a cube without slices, and passes goes to
// the encoder options unchanged, negative values included.
struct round_trip_case {
    unsigned bits, w, h, d;
    int passes;
};

// Makes a smooth wave with slight noise, x running fastest, then y, then z. The wave stays within
// 0.1 to 0.9 and the noise within 0.01 of it, so an 8-bit cube holds values from 23 to 232 and no
// large area is clipped flat.
std::vector<std::uint16_t> test_cube(const round_trip_case& c, std::mt19937& rng)
{
    std::vector<std::uint16_t> v(std::size_t{c.w} * c.h * c.d);
    const unsigned max = (1u << c.bits) - 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        unsigned x = static_cast<unsigned>(i % c.w), y = static_cast<unsigned>(i / c.w % c.h);
        unsigned z = static_cast<unsigned>(i / (std::size_t{c.w} * c.h));
        double smooth = 0.5 + 0.4 * std::sin(x * 0.2 + z * 0.7) * std::cos(y * 0.15);
        double noise = static_cast<double>(rng() % 21) / 1000.0 - 0.01;
        v[i] = static_cast<std::uint16_t>(std::lround(std::clamp(smooth + noise, 0.0, 1.0) * max));
    }
    return v;
}

// ffprobe's "key=value" lines of one section kind, in order.
std::vector<std::map<std::string, std::string>> probe(const std::string& path,
                                                      const std::string& what)
{
    std::istringstream in(tool_output("ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                                  what, "-of", "default", path}));
    std::vector<std::map<std::string, std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "[STREAM]" starts a new map. The closing "[/STREAM]" matches neither
        // branch, as it has no equals sign, and pairs before the first section are dropped.
        if (line.size() > 2 && line[0] == '[' && line[1] != '/')
            out.emplace_back();
        else if (auto eq = line.find('='); eq != std::string::npos && !out.empty())
            out.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class RoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, FileDecodesNearTheInput)
{
    const auto c = GetParam();
    auto rng = vorn::test::seeded_rng();
    const auto input = test_cube(c, rng);
    cube_enc_opts opts;
    opts.passes = c.passes;
    vorn::mem_file file;
    // The 16-bit encode turns this copy into 12-bit codes, while input keeps the original voxels.
    // The loader's output is compared with input, the raw decoded luma with the codes.
    std::vector<std::uint16_t> codes = input;
    if (c.bits == 8) {
        std::vector<unsigned char> v8(input.begin(), input.end());
        file = savewebm_mem(v8.data(), c.w, c.h, c.d, opts);
    } else {
        file = savewebm_mem(reinterpret_cast<unsigned short*>(codes.data()), c.w, c.h, c.d, opts);
    }
    vorn::test::temp_dir dir;
    const std::string path = dir.write("cube.webm", vorn::test::read_all(file)).string();

    const std::string info = tool_output("mkvinfo", {"-a", path});
    EXPECT_NE(info.find("Codec ID: V_VP9"), std::string::npos) << info;
    EXPECT_NE(info.find("Writing application: Vorn (libvpx-v"), std::string::npos) << info;
    const bool tagged = info.find("Name: Vorn16to12\n|   + String: 1\n") != std::string::npos;
    EXPECT_EQ(tagged, c.bits == 16) << info;
    EXPECT_EQ(info.find("Cues") != std::string::npos, c.d > 0) << info;
    // An empty cube has to stop here also because the mean errors below divide by the number of
    // voxels.
    if (c.d == 0) {
        // ffprobe refuses a file without clusters; mkvinfo shows the track and no frame.
        EXPECT_EQ(info.find("Cluster"), std::string::npos) << info;
        return;
    }

    const auto streams = probe(path, "stream=codec_name,profile,pix_fmt,nb_read_frames");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "vp9");
    EXPECT_EQ(streams[0].at("profile"), c.bits == 8 ? "Profile 0" : "Profile 2");
    EXPECT_EQ(streams[0].at("pix_fmt"), c.bits == 8 ? "yuv420p" : "yuv420p12le");
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(c.d));
    const auto packets = probe(path, "packet=pts_time,flags");
    ASSERT_EQ(packets.size(), c.d);
    // Slices are 0.05 s apart, so slice 6 is at 0.3 s. The "K" flag marks a key frame: every slice
    // can be decoded without its neighbours.
    for (unsigned z = 0; z < c.d; ++z) {
        EXPECT_NEAR(std::stod(packets[z].at("pts_time")), z * 0.05, 1e-9) << z;
        EXPECT_EQ(packets[z].at("flags").substr(0, 1), "K") << z;
    }
    // vpxdec decodes every frame and prints the MD5 of the decoded images.
    const std::string md5 = tool_output("vpxdec", {"--md5", path});
    // The first character that is no hex digit must be at index 32, right after a full MD5.
    EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), 32u) << md5;

    // The core's loader gives back voxels within the encoder's loss.
    auto sb = vorn::make_streambuf(vorn::mem_file(file));
    auto loader = vorn::make_cube_loader("cube.webm", *sb);
    ASSERT_TRUE(loader);
    ASSERT_EQ(loader->sizes(), (std::array<std::uint32_t, 3>{c.w, c.h, c.d}));
    const unsigned bytes = c.bits / 8;
    std::vector<char> out(input.size() * bytes);
    // The strides are in bytes and leave no padding: a 16-bit cube of 33 x 17 has rows of 66 bytes
    // and slices of 1122. That is why one index i serves both input and out.
    loader->load(out.data(), c.w * bytes, std::uint64_t{c.w} * c.h * bytes);
    double worst = 0, sum = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        double got;
        if (bytes == 1) {
            got = static_cast<unsigned char>(out[i]);
        } else {
            std::uint16_t v;
            std::memcpy(&v, out.data() + 2 * i, 2);
            got = v;
        }
        double err = std::abs(got - input[i]) / ((1u << c.bits) - 1);
        worst = std::max(worst, err);
        sum += err;
    }
    // Relative to the full scale: cq 24 for 8 bits, cq 6 on 12-bit codes for 16 bits.
    EXPECT_LT(sum / static_cast<double>(input.size()), 0.02);
    // For 8 bits the mean error may be about 5 levels of 255, and a single voxel may be off by 38.
    EXPECT_LT(worst, 0.15);

    if (c.bits == 16) {
        // The decoded 12-bit codes are the companded input, not a scaled copy of it.
        std::string luma =
            tool_output("ffmpeg", {"-v", "error", "-i", path, "-vf", "extractplanes=y", "-f",
                                   "rawvideo", "-pix_fmt", "gray12le", "-"});
        ASSERT_EQ(luma.size(), codes.size() * 2);
        double code_err = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            std::uint16_t v;
            std::memcpy(&v, luma.data() + 2 * i, 2);
            code_err += std::abs(double(v) - double(codes[i]));
        }
        // The bound is about 1% of the 12-bit range. Plain scaling would miss it by far: 32768
        // compands to 3584 but scales to 2048.
        EXPECT_LT(code_err / static_cast<double>(codes.size()), 40.0);
    }
}

// Odd sizes matter because 4:2:0 chroma planes have half the width and height, rounded up: 33 luma
// columns need 17 chroma columns.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTrip,
    testing::Values(round_trip_case{8, 33, 17, 7, 1}, round_trip_case{8, 32, 16, 1, 2},
                    round_trip_case{8, 31, 9, 0, 1}, round_trip_case{16, 33, 17, 7, 1},
                    round_trip_case{16, 31, 16, 1, 2}, round_trip_case{16, 33, 8, 7, -1},
                    round_trip_case{16, 32, 8, 0, 1}),
    [](const testing::TestParamInfo<round_trip_case>& param) {
        const auto& c = param.param;
        // Test names may not contain a minus sign, so -1 becomes "m1", as in
        // "bits16_w33_d7_passesm1". The height is not part of the name, so two cases that differ
        // only in h would clash.
        std::string passes =
            c.passes < 0 ? "m" + std::to_string(-c.passes) : std::to_string(c.passes);
        return "bits" + std::to_string(c.bits) + "_w" + std::to_string(c.w) + "_d" +
               std::to_string(c.d) + "_passes" + passes;
    });

} // namespace
