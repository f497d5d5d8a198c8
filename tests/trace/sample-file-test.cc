// Sample files and float compression: exact bytes, sets back to back, cut and malformed files,
// and files exchanged with an independent reader and writer (python3's zlib, gzip, struct).
#include "trace/float-buffer.hh"
#include "trace/samples.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>

namespace vorn::trace {
namespace {

// Literal concatenation needs VORN_TEST_SOURCE_DIR to expand to a quoted string.
const std::string peer = VORN_TEST_SOURCE_DIR "/tests/trace/sample-file-peer.py";

// The payload need not be compressed floats: saving and loading treat it as plain bytes, so short
// text can stand in for a patch.
Sample raw_sample(std::int32_t label, std::string bytes)
{
    return Sample{std::vector<char>(bytes.begin(), bytes.end()), label};
}

std::string saved(const std::vector<Sample>& s)
{
    std::ostringstream out;
    EXPECT_TRUE(save_samples(s, out));
    return out.str();
}

// Each step gives a distinct patch. Dividing by a power of two loses no precision, so the tests
// can compare floats for equality without a tolerance.
std::vector<float> ramp(float step)
{
    std::vector<float> v(patch_floats);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i) / 65536 * step; // exact in 32 bits
    return v;
}

TEST(SampleFile, ExactBytes)
{
    // An empty set is not an empty file: its count of zero still takes one byte.
    EXPECT_EQ(saved({}), std::string(1, '\0'));
    const std::string big(200, 'a');
    // Numbers take seven bits per byte, low bits first, with the top bit set while more follow:
    // 200 is C8 01 (0x48 + 1 * 128). Labels interleave the signs, so -1, 0 and 1 become 1, 0 and
    // 2. The tail needs its explicit length of 6 because it starts with zero bytes.
    std::string want = "\x03\x01\xC8\x01" + big + std::string("\x00\x00\x02\x02xy", 6);
    EXPECT_EQ(saved({raw_sample(-1, big), raw_sample(0, ""), raw_sample(1, "xy")}), want);

    std::istringstream in(want);
    std::vector<Sample> back;
    ASSERT_TRUE(load_samples(back, in));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].label, -1);
    EXPECT_EQ(std::string(back[0].data.begin(), back[0].data.end()), big);
    EXPECT_EQ(back[1].label, 0);
    EXPECT_TRUE(back[1].data.empty());
    EXPECT_EQ(back[2].label, 1);
    EXPECT_EQ(std::string(back[2].data.begin(), back[2].data.end()), "xy");
}

TEST(SampleFile, SetsBackToBackAndEmptyInput)
{
    // Sets larger than the reader's 4,096-byte blocks, so that records straddle blocks and the
    // first read runs past the end of the first set.
    std::vector<Sample> a{raw_sample(5, std::string(5000, 'x')), raw_sample(-7, "q")};
    std::vector<Sample> b{raw_sample(1, std::string(3000, 'y'))};
    // The first set takes 5,007 of the 8,011 bytes, so the second block read also takes in all of
    // the second set; the next load must still find it.
    std::stringstream io(saved(a) + saved(b));
    std::vector<Sample> got;
    ASSERT_TRUE(load_samples(got, io));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), 5000u);
    EXPECT_EQ(got[1].label, -7);
    ASSERT_TRUE(load_samples(got, io));
    // One sample, not three: a load replaces what the vector held.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, b[0].data);
    ASSERT_TRUE(load_samples(got, io)); // the end: an empty set
    EXPECT_TRUE(got.empty());
}

TEST(SampleFile, CutAndMalformedFiles)
{
    // 308 bytes: the count, three bytes of label and size (300 is AC 02), 300 of data, then a
    // four-byte second record. Cutting at 3 therefore splits the size, and dropping 4 removes
    // exactly the last record.
    const std::string whole = saved({raw_sample(1, std::string(300, 'z')), raw_sample(2, "ab")});
    struct row {
        const char* name;
        std::string bytes;
    };
    // The huge size decodes to 2^56 - 1 with ten bytes behind it; the overlong number runs past
    // the ten bytes that 64 bits can need.
    const row rows[] = {
        {"inside the count", "\x80"},
        {"after the count", whole.substr(0, 1)},
        {"inside a size", whole.substr(0, 3)},
        {"inside the data", whole.substr(0, 100)},
        {"a record short", whole.substr(0, whole.size() - 4)},
        {"a byte short", whole.substr(0, whole.size() - 1)},
        // A count of 2^60 followed by nothing must not size any allocation.
        {"huge count", "\x80\x80\x80\x80\x80\x80\x80\x80\x10"},
        {"huge size", "\x01\x02\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F" + std::string(10, 'c')},
        {"overlong number", std::string(11, '\xFF') + "\x01"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::istringstream in(r.bytes);
        std::vector<Sample> got;
        // Only runtime_error is caught, so a length_error or bad_alloc from an oversized
        // allocation would fail the test.
        try {
            load_samples(got, in);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to read: truncated sample file");
        }
    }
}

TEST(SampleFile, FailedWrite)
{
    // Never opened, so every write to it fails; saving must throw here, not return false.
    std::ofstream closed;
    EXPECT_THROW(save_samples({raw_sample(1, "ab")}, closed), std::runtime_error);
}

TEST(FloatCompression, RoundTripAndSizes)
{
    const auto floats = ramp(1.0f);
    Sample s{compress_floats(floats.data(), patch_bytes), 0};
    // The spare float gives the request for one float too many valid memory to write to.
    std::vector<float> back(patch_floats + 1);
    ASSERT_TRUE(decompress_floats(back.data(), patch_bytes, s));
    EXPECT_TRUE(std::equal(floats.begin(), floats.end(), back.begin()));
    EXPECT_FALSE(decompress_floats(back.data(), patch_bytes - 4, s)); // one float short
    EXPECT_FALSE(decompress_floats(back.data(), patch_bytes + 4, s)); // one float long

    // Intact data of another length returns false, as above; damaged, cut or empty data throws.
    Sample cut{std::vector<char>(s.data.begin(), s.data.begin() + s.data.size() / 2), 0};
    EXPECT_THROW(decompress_floats(back.data(), patch_bytes, cut), std::system_error);
    Sample bad = s;
    bad.data[20] ^= 0x55;
    bad.data[21] ^= 0x55;
    EXPECT_THROW(decompress_floats(back.data(), patch_bytes, bad), std::system_error);
    EXPECT_THROW(decompress_floats(back.data(), patch_bytes, raw_sample(0, "")), std::system_error);
}

TEST(FloatCompression, FilesAgainstAnIndependentPeer)
{
    vorn::test::temp_dir dir;
    // Ours, read by the peer.
    std::vector<Sample> set;
    for (int k = 0; k < 3; ++k) {
        auto f = ramp(static_cast<float>(k + 1));
        set.push_back({compress_floats(f.data(), patch_bytes), k - 1});
    }
    {
        // The enclosing block closes the stream, flushing the file before the peer opens it.
        std::ofstream out(dir / "ours.samp", std::ios::binary);
        save_samples(set, out);
    }
    EXPECT_EQ(vorn::test::tool_output("python3", {peer, "read", (dir / "ours.samp").string()}),
              "-1 same\n0 same\n1 same\n");

    // The peer's, read by us.
    vorn::test::tool_output("python3", {peer, "write", (dir / "peer.samp").string()});
    std::ifstream in(dir / "peer.samp", std::ios::binary);
    std::vector<Sample> got;
    ASSERT_TRUE(load_samples(got, in));
    ASSERT_EQ(got.size(), 3u);
    std::vector<float> buf(patch_floats);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(got[k].label, k - 1);
        ASSERT_TRUE(decompress_floats(buf.data(), patch_bytes, got[k]));
        // Every record has its own step, so swapped or repeated records would show up here.
        EXPECT_EQ(buf, ramp(static_cast<float>(k + 1))) << "record " << k;
    }
}

} // namespace
} // namespace vorn::trace
