// Offline tracing of one cube file by the test program (the shipped one has no tracing step):
// voxel coordinates in the SWC file whatever the resolution, and the file and type errors.
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube.hh"
#include "vorn/nrrd-output.hh"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using vorn::test::run_tool;

const std::string bin = VORN_TRACE_TEST_BIN;

// Saves a 32 × 32 × 8 cube that is zero except for the listed voxels. They are written as 16-bit
// values without a range check, so a non-empty list needs the u16 type and x, y < 32, z < 8.
void write_cube(const std::filesystem::path& p, vorn::cube_type type,
                const std::vector<std::array<unsigned, 3>>& bright)
{
    vorn::cube c(type, {32, 32, 8});
    auto v = c.view();
    std::memset(v.data(), 0, v.zstride() * v.depth());
    // Strides count bytes, hence 2 * x: voxel {10, 20, 5} lies 5 z strides, 20 y strides and 20
    // bytes from the start.
    for (auto [x, y, z] : bright)
        *reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride() + 2 * x) =
            65535;
    // The stream closes when the function returns, so the file is complete before the program is
    // started on it.
    std::ofstream out(p, std::ios::binary);
    vorn::nrrd_output(out, false).finish(c);
}

TEST(TraceCube, NodesInVoxelCoordinates)
{
    vorn::test::temp_dir dir;
    write_cube(dir / "c.nrrd", vorn::cube_type::u16, {{10, 20, 5}, {11, 20, 5}});
    // The unequal resolution would expose scaling: {10, 20, 5} would come out as 5, 10, 10.
    auto r = run_tool(bin, {"--cube", "0.5:0.5:2", "c.nrrd", "out.swc"}, {.dir = dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("load cube\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("output swc\n"), std::string::npos) << r.err;
    const std::string swc = vorn::test::read_file(dir / "out.swc");
    // An independent reading of the node lines: id, type, x, y, z, radius, parent.
    auto lines = run_tool("python3", {"-c",
                                      "import sys\n"
                                      "for l in open(sys.argv[1]):\n"
                                      "    f = l.split()\n"
                                      "    print(f[0], *[float(v) for v in f[2:5]], f[6])\n",
                                      (dir / "out.swc").string()});
    // Type and radius aren't printed by the script, so they aren't compared; float() makes the
    // number format irrelevant. The second voxel has to be the child of the first.
    EXPECT_EQ(lines.out, "1 10.0 20.0 5.0 -1\n2 11.0 20.0 5.0 1\n") << swc;

    // No node found: an empty file.
    write_cube(dir / "dark.nrrd", vorn::cube_type::u16, {});
    r = run_tool(bin, {"--cube", "1:1:1", "dark.nrrd", "dark.swc"}, {.dir = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(vorn::test::read_file(dir / "dark.swc"), "");
}

TEST(TraceCube, Failures)
{
    vorn::test::temp_dir dir;
    write_cube(dir / "c.nrrd", vorn::cube_type::u16, {{1, 1, 1}});
    write_cube(dir / "f64.nrrd", vorn::cube_type::f64, {});
    dir.write("c.unknown", "data");
    struct row {
        std::vector<std::string> args;
        // Only the end of standard error is compared, since progress lines may precede it.
        std::string last_line;
    };
    // /dev/full opens normally but fails on writing, which separates a failed save from a failed
    // open.
    const std::vector<row> rows = {
        {{"absent.nrrd", "o.swc"}, "fatal: Cannot open file: absent.nrrd\n"},
        {{"c.unknown", "o.swc"}, "fatal: Cannot open image: c.unknown\n"},
        {{"f64.nrrd", "o.swc"}, "fatal: Voxel type not supported\n"},
        {{"c.nrrd", "no/such/dir/o.swc"}, "fatal: Cannot open file: no/such/dir/o.swc\n"},
        {{"c.nrrd", "/dev/full"}, "fatal: Failed to save file: /dev/full\n"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args = {"--cube", "1:1:1"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto res = run_tool(bin, args, {.dir = dir.path()});
        EXPECT_EQ(res.status, 1) << r.args[0];
        // Without this, a shorter output would make the unsigned subtraction below wrap and substr
        // throw.
        ASSERT_GE(res.err.size(), r.last_line.size()) << res.err;
        EXPECT_EQ(res.err.substr(res.err.size() - r.last_line.size()), r.last_line) << res.err;
    }
    // The first three rows name this output, so an input error must not create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.swc"));
}

} // namespace
