// The real vorn-convert program: its single-cube modes, messages, exit statuses and output
// files, checked with the core's loaders, mkvinfo and gzip.
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"
#include "vorn/nrrd-output.hh"
#include "vorn/streambuf.hh"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using vorn::cube_type;
using vorn::test::run_result;
using vorn::test::run_tool;

// Runs the converter as a separate process for each case and judges it by exit status, the two
// output streams and the files it leaves. Inputs are small cubes with computed voxels, saved as
// NRRD in a temporary directory that belongs to one test. The expected statuses are 0 for success
// and 1 for failure, with "error: " before a usage message and "fatal: " before a failure in the
// work itself.
const std::string convert_bin = VORN_CONVERT_BIN;

run_result convert(const std::vector<std::string>& args)
{
    return run_tool(convert_bin, args);
}

// Saves v as a w*h*d cube and returns its path. The vector is passed on as a bare pointer, so the
// caller must see that type matches T and that v holds at least w*h*d values.
template <class T>
std::string save_cube(const vorn::test::temp_dir& dir, const std::string& name, cube_type type,
                      const std::vector<T>& v, unsigned w, unsigned h, unsigned d)
{
    auto path = (dir / name).string();
    vorn::nrrd_output::save_impl(path, v.data(), type, w, h, d);
    return path;
}

// Counts up from offset by step and wraps at the width of T: with step 3 and 8 bits, index 85
// gives 255 and index 86 gives 258 & 255 = 2. T must be narrower than unsigned, or the shift that
// builds the mask would reach the full width.
template <class T>
std::vector<T> ramp(std::size_t n, unsigned step, unsigned offset = 0)
{
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<T>((i * step + offset) & ((1u << (8 * sizeof(T))) - 1));
    return v;
}

TEST(ConvertCli, HelpVersionAndUsageErrors)
{
    auto version = convert({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("convert (Vorn) 1.1.0.11\n", 0), 0u) << version.out;
    // The unknown option after --help must not turn the help into an error.
    auto help = convert({"--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;

    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // The cubes named here are not created by the test: each row must fail on its arguments,
    // before a missing file could be reported.
    const row rows[] = {
        {{"--compress", "in.nrrd"}, "argument <output-file> missing"},
        {{"--compress"}, "argument <input-cube> missing"},
        {{"--compare", "a.nrrd"}, "argument <cube-b> missing"},
        {{"--cq-level", "x", "--compress", "a", "b"}, "Please give an integer.\n"},
        {{"--cpu-used=", "--compress", "a", "b"}, "Please give an integer.\n"},
        {{"--compress=1", "a", "b"}, "unrecognized option `--compress=1'"},
        {{"--frobnicate", "a", "b"}, "--frobnicate"},
    };
    for (const auto& r : rows) {
        auto res = convert(r.args);
        EXPECT_EQ(res.status, 1) << r.message;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(res.err.rfind("error: ", 0), 0u) << res.err;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_NE(res.err.find(" --help"), std::string::npos) << res.err;
    }
}

TEST(ConvertCli, CompressWritesWebmThatLoadsBack)
{
    vorn::test::temp_dir dir;
    // A width of 19 is not a multiple of 8, so the size check below also shows that the loader
    // gives back the exact width.
    const unsigned w = 19, h = 8, d = 3;
    for (cube_type type : {cube_type::u8, cube_type::u16}) {
        std::string in =
            type == cube_type::u8
                ? save_cube(dir, "in8.nrrd", type, ramp<unsigned char>(w * h * d, 3), w, h, d)
                : save_cube(dir, "in16.nrrd", type, ramp<unsigned short>(w * h * d, 97, 5000), w, h,
                            d);
        // Both passes use the same name, so the 16-bit pass also replaces an existing output.
        std::string out = (dir / "out.webm").string();
        auto res = convert({"--compress", "--cq-level", "2", in, out});
        ASSERT_EQ(res.status, 0) << res.err;
        auto info = vorn::test::tool_output("mkvinfo", {"-a", out});
        // The marker must be present for 16-bit input and absent for 8-bit input, hence the
        // comparison of two truth values.
        EXPECT_EQ(info.find("Vorn16to12") != std::string::npos, type == cube_type::u16) << info;
        auto sb = vorn::make_streambuf(out.c_str());
        auto loader = vorn::make_cube_loader(out, *sb);
        ASSERT_TRUE(loader);
        EXPECT_EQ(loader->type(), type);
        EXPECT_EQ(loader->sizes(), (std::array<std::uint32_t, 3>{w, h, d}));
    }
    // Only the inputs and the output: no temporary file is left behind.
    EXPECT_EQ(vorn::test::names_below(dir.path()),
              (std::set<std::string>{"in8.nrrd", "in16.nrrd", "out.webm"}));
}

// A failure before or during the encoding leaves no partial output, and an old output as it was.
TEST(ConvertCli, FailedCompressLeavesNoPartialFile)
{
    vorn::test::temp_dir dir;
    std::string f32 =
        save_cube(dir, "f.nrrd", cube_type::f32, std::vector<float>(8, 1.5f), 2, 2, 2);
    std::string u8 = save_cube(dir, "b.nrrd", cube_type::u8, ramp<unsigned char>(8, 1), 2, 2, 2);
    std::string out = (dir / "out.webm").string();
    auto res = convert({"--compress", f32, out});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "fatal: Only 8/16 bit unsigned images supported.\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    // From here on an output exists, so a failed run can be seen to keep its contents.
    vorn::test::write_file(out, "old contents");
    res = convert({"--compress", "--filter", "sh -c 'cat >/dev/null; echo 5; printf ab'", u8, out});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "fatal: error validate chk\n");
    EXPECT_EQ(vorn::test::read_file(out), "old contents");
    res = convert({"--compress", u8, (dir / "missing" / "out.webm").string()});
    EXPECT_EQ(res.err, "fatal: Failed to open output file.\n");
    EXPECT_EQ(vorn::test::names_below(dir.path()),
              (std::set<std::string>{"f.nrrd", "b.nrrd", "out.webm"}));
}

TEST(ConvertCli, InputErrors)
{
    vorn::test::temp_dir dir;
    auto odd = dir.write("cube.xyz", "whatever");
    // The file exists but is no known cube format. In compare mode the second cube does not exist,
    // so the message also shows that the first one is examined first.
    for (const char* mode : {"--compress", "--to-nrrd", "--compare"}) {
        auto res = convert({mode, odd.string(), (dir / "o.nrrd").string()});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "fatal: Cannot read file: " + odd.string() + "\n");
    }
    auto res = convert({"--to-nrrd", (dir / "none.nrrd").string(), (dir / "o.nrrd").string()});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err.rfind("fatal: ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "o.nrrd"));
}

// to-nrrd writes the voxels without the padding of the cube's rows: a float cube 3 wide has rows
// of 12 bytes, padded to 16 in memory.
TEST(ConvertCli, ToNrrdWritesGzipBodyOfTheRawVoxels)
{
    vorn::test::temp_dir dir;
    const unsigned w = 3, h = 2, d = 2;
    std::vector<float> v(w * h * d);
    // Quarters from -1 to 1.75 are exact in binary floating point, so the bytes can be compared
    // directly later.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(i) * 0.25f - 1.0f;
    std::string in = save_cube(dir, "f.nrrd", cube_type::f32, v, w, h, d);
    std::string out = (dir / "out.nrrd").string();
    auto res = convert({"--to-nrrd", in, out});
    ASSERT_EQ(res.status, 0) << res.err;
    std::string file = vorn::test::read_file(out);
    auto body_at = file.find("\n\n");
    ASSERT_NE(body_at, std::string::npos);
    // The first blank line ends the header. Keeping one of its two line feeds lets the last header
    // line match with its own line feed; the body starts after both.
    std::string header = file.substr(0, body_at + 1);
    for (const char* line : {"NRRD0004\n", "# Created by Vorn 1.1.0.11\n", "type: float\n",
                             "encoding: gzip\n", "dimension: 3\n", "sizes: 3 2 2\n"})
        EXPECT_NE(header.find(line), std::string::npos) << line << header;
    auto gz = dir.write("body.gz", file.substr(body_at + 2));
    std::string raw = vorn::test::tool_output("gzip", {"-dc", gz.string()});
    // 12 floats make 48 bytes; rows padded to 16 bytes would make 64.
    ASSERT_EQ(raw.size(), v.size() * 4);
    EXPECT_EQ(std::memcmp(raw.data(), v.data(), raw.size()), 0);
}

TEST(ConvertCli, CompareHistograms)
{
    vorn::test::temp_dir dir;
    const unsigned n = 4 * 3 * 2;
    // The values run from 1 to 116, so taking 1 from each never wraps below 0.
    auto a8 = ramp<unsigned char>(n, 5, 1);
    auto b8 = a8;
    for (auto& x : b8)
        --x;
    auto a16 = ramp<unsigned short>(n, 1000, 10);
    auto b16 = a16, c16 = a16;
    for (auto& x : b16)
        --x;
    for (auto& x : c16)
        x = static_cast<unsigned short>(x + 40000);
    auto a8p = save_cube(dir, "a8.nrrd", cube_type::u8, a8, 4, 3, 2);
    auto b8p = save_cube(dir, "b8.nrrd", cube_type::u8, b8, 4, 3, 2);
    auto a16p = save_cube(dir, "a16.nrrd", cube_type::u16, a16, 4, 3, 2);
    auto b16p = save_cube(dir, "b16.nrrd", cube_type::u16, b16, 4, 3, 2);
    auto c16p = save_cube(dir, "c16.nrrd", cube_type::u16, c16, 4, 3, 2);
    // The same values with depth 1: the cube covers 12 of the 24, and differs from a16 in size
    // alone.
    auto small = save_cube(dir, "s16.nrrd", cube_type::u16, a16, 4, 3, 1);
    struct row {
        std::string a, b, out;
    };
    // Each line is a difference, second cube minus first, and the number of voxels that have it.
    // In 8 bits it wraps to an unsigned value, so -1 shows as 255. In 16 bits it wraps to a signed
    // one, so 40000 shows as 40000 - 65536 = -25536.
    const row rows[] = {
        {a8p, a8p, "0 24\n"},    {a16p, a16p, "0 24\n"},      {a8p, b8p, "255 24\n"},
        {a16p, b16p, "-1 24\n"}, {a16p, c16p, "-25536 24\n"}, {b16p, a16p, "1 24\n"},
    };
    for (const auto& r : rows) {
        auto res = convert({"--compare", r.a, r.b});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, r.out) << r.a << " " << r.b;
    }
    // One cube of another size and one of another type. Nothing may reach standard output, so a
    // refused comparison cannot be taken for a histogram.
    for (const auto& other : {small, a8p}) {
        auto res = convert({"--compare", a16p, other});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "fatal: cubes differ in type or size\n");
    }
}

} // namespace
