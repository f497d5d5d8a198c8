// The demo volume of 'make run': the neurites the generator draws, and the stack the program
// writes, checked with tiffinfo, with a TIFF reader written in python3 and with the converter's
// own preparation.
#include "demo/demo-volume.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vorn::test::run_tool;
using vorn::test::tool_output;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// Reads a classic TIFF stack of uncompressed 16-bit strips without libtiff. Prints the voxels at
// the x,y,z arguments, then a checksum of every page: the sum over rows of (row number + 1) times
// the row's sum, rows numbered across pages.
const char* const reader = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
e = '<' if data[:2] == b'II' else '>'
def tags(off):
    n = struct.unpack_from(e + 'H', data, off)[0]
    t = {}
    for i in range(n):
        tag, typ, cnt, val = struct.unpack_from(e + 'HHII', data, off + 2 + 12 * i)
        if typ == 3 and cnt == 1:
            val = struct.unpack_from(e + 'H', data, off + 2 + 12 * i + 8)[0]
        if cnt > 1 or tag in (273, 279):
            size = {3: 2, 4: 4}[typ]
            fmt = e + ('H' if typ == 3 else 'I') * cnt
            val = list(struct.unpack_from(fmt, data, val if cnt * size > 4 else off + 2 + 12 * i + 8))
        t[tag] = val
    return t, struct.unpack_from(e + 'I', data, off + 2 + 12 * n)[0]
pages = []
off = struct.unpack_from(e + 'I', data, 4)[0]
while off:
    t, off = tags(off)
    assert t[259] == 1 and t[258] == 16 and t.get(277, 1) == 1
    pages.append(t)
def row(z, y):
    t = pages[z]; w = t[256]; rps = t[278]
    start = t[273][y // rps] + (y % rps) * w * 2
    return struct.unpack_from(e + str(w) + 'H', data, start)
out = []
for a in sys.argv[2:]:
    x, y, z = map(int, a.split(','))
    out.append(str(row(z, y)[x]))
total, n = 0, 0
for z in range(len(pages)):
    for y in range(pages[z][257]):
        n += 1
        total += n * sum(row(z, y))
out.append(str(total))
print(' '.join(out))
)";

TEST(DemoVolume, NeuritesOnNoise)
{
    const auto v = vorn::demo::make_demo_volume();
    ASSERT_EQ(v.voxels.size(), 384u * 384 * 192);
    ASSERT_EQ(v.neurites.size(), 40u);
    for (const auto& n : v.neurites) {
        EXPECT_GE(n.centre.size(), 120u); // at least 60 voxels long
        for (double r : n.radius) {
            EXPECT_GE(r, 1.5);
            EXPECT_LE(r, 4.0);
        }
    }
    std::size_t bright = 0, below = 0;
    for (auto s : v.voxels) {
        bright += s >= 10000;
        below += s < 300;
    }
    EXPECT_EQ(below, 0u);
    // Tubes, not a flooded volume: between 0.2 % and 10 % of the voxels.
    EXPECT_GT(bright, v.voxels.size() / 500);
    EXPECT_LT(bright, v.voxels.size() / 10);
}

TEST(DemoVolume, StackReadByOtherTools)
{
    vorn::test::temp_dir dir;
    const fs::path stack = dir / "demo.tif";
    auto res = run_tool(VORN_DEMO_VOLUME_BIN, {stack.string()});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_FALSE(fs::exists(stack.string() + ".part"));

    const std::string info = tool_output("tiffinfo", {stack.string()});
    EXPECT_EQ(count(info, "TIFF Directory at offset"), 192u);
    EXPECT_EQ(count(info, "Image Width: 384 Image Length: 384"), 192u);
    EXPECT_EQ(count(info, "Bits/Sample: 16"), 192u);
    EXPECT_EQ(count(info, "Samples/Pixel: 1"), 192u);

    // The voxels on the middle of some neurites' centre lines, and two corners, as the model has
    // them; the checksum covers every row of every page.
    const auto v = vorn::demo::make_demo_volume();
    std::vector<std::string> args = {"-c", reader, stack.string()};
    std::vector<std::array<std::uint32_t, 3>> points = {{0, 0, 0}, {383, 383, 191}};
    for (std::size_t i = 0; i < v.neurites.size() && points.size() < 8; ++i) {
        const auto& c = v.neurites[i].centre[v.neurites[i].centre.size() / 2];
        if (c[0] >= 0.5 && c[0] < 383.5 && c[1] >= 0.5 && c[1] < 383.5 && c[2] >= 0.5 &&
            c[2] < 191.5)
            points.push_back({static_cast<std::uint32_t>(c[0] + 0.5),
                              static_cast<std::uint32_t>(c[1] + 0.5),
                              static_cast<std::uint32_t>(c[2] + 0.5)});
    }
    ASSERT_GT(points.size(), 4u);
    std::ostringstream expected;
    for (const auto& p : points) {
        args.push_back(std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                       std::to_string(p[2]));
        expected << v.at(p[0], p[1], p[2]) << ' ';
    }
    for (std::size_t i = 2; i < points.size(); ++i)
        EXPECT_GE(v.at(points[i][0], points[i][1], points[i][2]), 10000u);
    unsigned long long total = 0, n = 0;
    for (std::size_t r = 0; r < std::size_t{384} * 192; ++r) {
        unsigned long long row = 0;
        for (std::size_t x = 0; x < 384; ++x)
            row += v.voxels[r * 384 + x];
        total += ++n * row;
    }
    expected << total << '\n';
    EXPECT_EQ(tool_output("python3", args), expected.str());

    // The converter's preparation takes the stack as 'make run' gives it.
    auto cfg = dir.write("cfg", "[client]\nserver=h:1\nuser=u\npassword=pw\n");
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    res = run_tool(VORN_CONVERT_BIN,
                   {"-r", "1:1:1", "-f", stack.string(), "-s", "128:128:64", "--downsample-ratio=1",
                    "-c", cfg.string(), "-w", (dir / "work").string(), "demo"},
                   {.input = "n\n"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("Input images: 16 bit, 1 channel, 384*384*192 voxels"),
              std::string::npos)
        << res.err;
}

} // namespace
