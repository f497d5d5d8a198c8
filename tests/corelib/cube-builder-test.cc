// Cube builder tests: the region geometry, regions assembled from NRRD cube files, failures,
// sharing between builders, replaced and cancelled requests, and destruction.
// ctest-labels: tsan
#include "vorn-test/http-test-server.hh"
#include "vorn/cube-builder.hh"
#include "vorn/detail/cube-region.hh"
#include "vorn/nrrd-output.hh"

#include <boost/asio/thread_pool.hpp>
#include <cmath>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vorn::test;
using vorn::cube_builder;
using vorn::cube_info;
using vorn::cube_type;
using vorn::cube_region_PRIV::region;
using u3 = std::array<std::uint32_t, 3>;

cube_info volume(u3 sizes, u3 cube_sizes)
{
    cube_info info;
    info.sizes = sizes;
    info.cube_sizes = cube_sizes;
    info.is_pattern = true;
    info.location = "file:///nowhere/<04u$x>.nrrd";
    return info;
}

TEST(CubeRegion, AroundAPosition)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const u3 c400{400, 400, 400}, c800{800, 800, 800};
    struct row {
        const char* what;
        std::array<double, 3> pos;
        bool wide, clip;
        const u3* cur;
        bool stored;
        u3 offset, counts;
        // Unless a row says otherwise: 1000 voxels along each axis in cubes of 100.
        u3 sizes{1000, 1000, 1000}, cube_sizes{100, 100, 100};
    } rows[] = {
        // clang-format off
        // what; pos, wide, clip, cur, stored, offset, counts; then any other volume
        {"centred",
         {500, 500, 500},    false, false, nullptr, true,  {400, 400, 400}, {2, 2, 2}},
        {"wide, rounded up",
         {500, 500, 500},    true,  true,  nullptr, true,  {400, 400, 400}, {3, 3, 3}},
        {"still well inside",
         {550, 450, 500},    false, false, &c400,   false, {},              {}},
        {"moved out",
         {575, 500, 500},    false, false, &c400,   true,  {500, 400, 400}, {2, 2, 2}},
        {"same offset after the shift",
         {2000, 2000, 2000}, false, false, &c800,   false, {},              {}},
        {"shift past the end",
         {2000, 500, 500},   false, false, nullptr, true,  {800, 400, 400}, {2, 2, 2}},
        {"shift before the start",
         {-500, 500, 500},   false, false, nullptr, true,  {0, 400, 400},   {2, 2, 2}},
        {"clip: whole region before",
         {-150, 500, 500},   false, true,  nullptr, false, {},              {}},
        {"clip: partly before",
         {-40, 500, 500},    false, true,  nullptr, true,  {0, 400, 400},   {1, 2, 2}},
        {"clip: beyond the end",
         {1100, 500, 500},   false, true,  nullptr, false, {},              {}},
        {"clip: at the end",
         {960, 500, 500},    false, true,  nullptr, true,  {900, 400, 400}, {1, 2, 2}},
        {"fewer cubes than the window",
         {75, 500, 500},     true,  false, nullptr, true,  {0, 400, 400},   {2, 3, 3},
         {150, 1000, 1000}, {100, 100, 100}},
        {"one cube, shifted",
         {40, 500, 500},     false, false, nullptr, true,  {0, 400, 400},   {1, 2, 2},
         {80, 1000, 1000}, {100, 100, 100}},
        {"one cube, clipped",
         {40, 500, 500},     false, true,  nullptr, true,  {0, 400, 400},   {1, 2, 2},
         {80, 1000, 1000}, {100, 100, 100}},
        {"not a number",
         {nan, 500, 500},    false, false, nullptr, false, {},              {}},
        {"cube size 0",
         {500, 500, 500},    false, false, nullptr, false, {},              {},
         {1000, 1000, 1000}, {0, 100, 100}},
        // clang-format on
    };
    for (const auto& r : rows) {
        auto got = vorn::cube_region_PRIV::region_around(volume(r.sizes, r.cube_sizes), r.pos,
                                                         r.wide, r.cur, r.clip);
        ASSERT_EQ(got.has_value(), r.stored) << r.what;
        if (got) {
            EXPECT_EQ(got->offset, r.offset) << r.what;
            EXPECT_EQ(got->counts, r.counts) << r.what;
        }
    }

    // The transform maps world to voxels: origin (10, 20, 30), two world units per voxel.
    cube_info info = volume({1000, 1000, 1000}, {100, 100, 100});
    info.xform.origin = {10, 20, 30};
    info.xform.direction = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    ASSERT_TRUE(info.xform.update_direction_inv());
    auto got =
        vorn::cube_region_PRIV::region_around(info, {1010, 1020, 1030}, false, nullptr, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->offset, (u3{400, 400, 400}));
}

TEST(CubeRegion, AtAnOffset)
{
    cube_info info = volume({1000, 250, 1000}, {100, 100, 100});
    struct row {
        u3 offset;
        bool wide;
        u3 counts;
    } rows[] = {
        {{0, 0, 0}, false, {2, 2, 2}},    {{0, 0, 0}, true, {3, 3, 3}},
        {{900, 0, 0}, false, {1, 2, 2}},  {{1200, 0, 0}, false, {0, 2, 2}},
        {{850, 150, 0}, true, {2, 1, 3}}, {{0, 250, 0}, false, {2, 0, 2}},
    };
    for (const auto& r : rows) {
        region got = vorn::cube_region_PRIV::region_at(info, r.offset, r.wide);
        EXPECT_EQ(got.offset, r.offset);
        EXPECT_EQ(got.counts, r.counts) << r.offset[0] << "," << r.offset[1];
    }
    EXPECT_THROW(
        vorn::cube_region_PRIV::region_at(volume({10, 10, 10}, {0, 5, 5}), {0, 0, 0}, false),
        std::invalid_argument);
}

// The voxel value at a global position of the test volumes.
std::uint16_t voxel_at(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return static_cast<std::uint16_t>(1 + x + 16 * y + 256 * z);
}

// Writes the cube files of a volume as gzip NRRD files named by the pattern
// z<z>_y<y>_x<x>.nrrd under dir; the last cubes along an axis are cut at the volume's end.
void write_volume(const fs::path& dir, u3 sizes, u3 cs)
{
    fs::create_directories(dir);
    for (std::uint32_t oz = 0; oz < sizes[2]; oz += cs[2])
        for (std::uint32_t oy = 0; oy < sizes[1]; oy += cs[1])
            for (std::uint32_t ox = 0; ox < sizes[0]; ox += cs[0]) {
                u3 n{std::min(cs[0], sizes[0] - ox), std::min(cs[1], sizes[1] - oy),
                     std::min(cs[2], sizes[2] - oz)};
                std::vector<std::uint16_t> v;
                for (std::uint32_t z = 0; z < n[2]; ++z)
                    for (std::uint32_t y = 0; y < n[1]; ++y)
                        for (std::uint32_t x = 0; x < n[0]; ++x)
                            v.push_back(voxel_at(ox + x, oy + y, oz + z));
                char name[64];
                std::snprintf(name, sizeof name, "z%04u_y%04u_x%04u.nrrd", oz, oy, ox);
                vorn::nrrd_output::save_impl((dir / name).string(), v.data(), cube_type::u16, n[0],
                                             n[1], n[2]);
            }
}

// The volume's entry, its files under base (a URL of the directory).
cube_info entry(const std::string& base, u3 sizes, u3 cs)
{
    cube_info info = volume(sizes, cs);
    info.location = base + "/z<04u$z>_y<04u$y>_x<04u$x>.nrrd";
    return info;
}

// Checks an assembled cube against the volume: voxels inside it equal the volume's, the rest
// (beyond the volume's far edges) are zero.
void expect_region(const vorn::cube& c, u3 offset, u3 sizes, u3 dims)
{
    ASSERT_TRUE(c);
    auto v = c.view();
    ASSERT_EQ(v.type(), cube_type::u16);
    ASSERT_EQ(v.sizes(), dims);
    int bad = 0;
    for (std::uint32_t z = 0; z < dims[2]; ++z)
        for (std::uint32_t y = 0; y < dims[1]; ++y)
            for (std::uint32_t x = 0; x < dims[0]; ++x) {
                std::uint16_t got;
                std::memcpy(&got, v.data() + z * v.zstride() + y * v.ystride() + 2 * x, 2);
                u3 g{offset[0] + x, offset[1] + y, offset[2] + z};
                bool inside = g[0] < sizes[0] && g[1] < sizes[1] && g[2] < sizes[2];
                std::uint16_t want = inside ? voxel_at(g[0], g[1], g[2]) : 0;
                if (got != want && ++bad < 5)
                    ADD_FAILURE() << "voxel " << x << "," << y << "," << z << ": " << got
                                  << " != " << want;
            }
}

struct builder_wait {
    std::error_code ec;
    int progress = -2;
};

builder_wait wait_builder(cube_builder& b)
{
    auto p = std::make_shared<std::promise<builder_wait>>();
    auto f = p->get_future();
    b.async_wait([p](std::error_code ec, int progress) { p->set_value({ec, progress}); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "builder wait timed out";
        return {};
    }
    return f.get();
}

// Runs the client cycle until the batch is complete with at least `want` results; returns every
// result and the last error.
std::vector<cube_builder::Result> collect(cube_builder& b, std::error_code* last_ec = nullptr,
                                          std::vector<int>* progress = nullptr,
                                          std::size_t want = 1)
{
    std::vector<cube_builder::Result> out;
    for (;;) {
        builder_wait w = wait_builder(b);
        if (w.progress == -2)
            return out;
        if (last_ec && w.ec)
            *last_ec = w.ec;
        if (progress)
            progress->push_back(w.progress);
        for (auto r = b.get(); r.cube || !r.location.empty(); r = b.get())
            out.push_back(std::move(r));
        if (w.progress == 1001 && out.size() >= want)
            return out;
    }
}

class CubeBuilder : public ::testing::Test {
protected:
    temp_dir cubes;
    fs::path dir = cubes.path();
    std::string base = "file://" + dir.string();
    running_context rc;
    boost::asio::thread_pool pool{1};
};

TEST_F(CubeBuilder, AssemblesARegionOfEightFiles)
{
    const u3 sizes{7, 6, 4}, cs{4, 3, 2};
    write_volume(dir, sizes, cs);
    cube_info info = entry(base, sizes, cs);
    cube_builder b(rc.ex(), pool);
    b.build(5, info, u3{0, 0, 0}, false);
    std::array<std::uint32_t, 6> box{};
    ASSERT_TRUE(b.get_bbox(box));
    EXPECT_EQ(box, (std::array<std::uint32_t, 6>{0, 0, 0, 8, 6, 4}));
    std::error_code ec;
    std::vector<int> progress;
    auto results = collect(b, &ec, &progress);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(progress.back(), 1001);
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1], progress[i]);
    EXPECT_EQ(results[0].chan, 5u);
    EXPECT_EQ(results[0].offset, (u3{0, 0, 0}));
    EXPECT_EQ(results[0].location, info.location);
    // The x = 7 column lies beyond the volume: no file writes it, and it is zero.
    expect_region(results[0].cube, {0, 0, 0}, sizes, {8, 6, 4});
    EXPECT_FALSE(b.get_bbox(box));

    // A region at an offset inside the grid, from the position form.
    const u3 big{16, 12, 8};
    fs::create_directories(dir / "big");
    write_volume(dir / "big", big, cs);
    cube_info info2 = entry(base + "/big", big, cs);
    ASSERT_TRUE(b.build(6, info2, {9.5, 5.25, 4.0}, false, nullptr, false));
    auto results2 = collect(b);
    ASSERT_EQ(results2.size(), 1u);
    EXPECT_EQ(results2[0].offset, (u3{4, 3, 2}));
    expect_region(results2[0].cube, {4, 3, 2}, big, {8, 6, 4});
}

TEST_F(CubeBuilder, BadPartsFailTheResult)
{
    const u3 sizes{8, 6, 4}, cs{4, 3, 2};
    struct row {
        const char* what;
        std::function<void(const fs::path&)> damage;
    } rows[] = {
        {"not a cube file",
         [](const fs::path& d) { std::ofstream(d / "z0002_y0003_x0004.nrrd") << "garbage"; }},
        {"larger than its place",
         [](const fs::path& d) {
             std::vector<std::uint16_t> v(5 * 3 * 2, 7);
             vorn::nrrd_output::save_impl((d / "z0000_y0003_x0000.nrrd").string(), v.data(),
                                          cube_type::u16, 5, 3, 2);
         }},
        {"another voxel type",
         [](const fs::path& d) {
             std::vector<std::uint8_t> v(4 * 3 * 2, 7);
             vorn::nrrd_output::save_impl((d / "z0002_y0000_x0000.nrrd").string(), v.data(),
                                          cube_type::u8, 4, 3, 2);
         }},
        {"a missing file", [](const fs::path& d) { fs::remove(d / "z0002_y0003_x0000.nrrd"); }},
    };
    int n = 0;
    for (const auto& r : rows) {
        // A directory per case: the downloads of earlier cases stay in the cache.
        std::string sub = "case" + std::to_string(n++);
        fs::create_directories(dir / sub);
        write_volume(dir / sub, sizes, cs);
        r.damage(dir / sub);
        cube_builder b(rc.ex(), pool);
        b.build(1, entry(base + "/" + sub, sizes, cs), u3{0, 0, 0}, false);
        std::error_code ec;
        auto results = collect(b, &ec);
        ASSERT_EQ(results.size(), 1u) << r.what;
        EXPECT_FALSE(results[0].cube) << r.what;
        EXPECT_EQ(ec, std::make_error_code(std::io_errc::stream)) << r.what;
    }
}

TEST_F(CubeBuilder, WholeFileRequests)
{
    std::vector<std::uint16_t> v;
    for (std::uint32_t z = 0; z < 3; ++z)
        for (std::uint32_t y = 0; y < 5; ++y)
            for (std::uint32_t x = 0; x < 6; ++x)
                v.push_back(voxel_at(x, y, z));
    vorn::nrrd_output::save_impl((dir / "whole.nrrd").string(), v.data(), cube_type::u16, 6, 5, 3);
    std::vector<double> d(8, 1.5);
    vorn::nrrd_output::save_impl((dir / "double.nrrd").string(), d.data(), cube_type::f64, 2, 2, 2);
    cube_info whole = volume({6, 5, 3}, {6, 5, 3});
    whole.is_pattern = false;
    whole.location = base + "/whole.nrrd";
    cube_info dbl = whole;
    dbl.location = base + "/double.nrrd";

    cube_builder b(rc.ex(), pool);
    b.build(2, whole);
    auto results = collect(b);
    ASSERT_EQ(results.size(), 1u);
    expect_region(results[0].cube, {0, 0, 0}, {6, 5, 3}, {6, 5, 3});

    b.build(3, dbl);
    std::error_code ec;
    results = collect(b, &ec);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].cube);
    EXPECT_EQ(ec, std::make_error_code(std::io_errc::stream));
}

TEST_F(CubeBuilder, WholeFileAndRegionPendingTogether)
{
    const u3 sizes{8, 6, 4}, cs{4, 3, 2};
    write_volume(dir, sizes, cs);
    cube_info whole = volume({4, 3, 2}, {4, 3, 2});
    whole.is_pattern = false;
    whole.location = base + "/z0002_y0003_x0004.nrrd";
    cube_builder b(rc.ex(), pool);
    b.build(1, entry(base, sizes, cs), u3{0, 0, 0}, false);
    b.build(2, whole);
    std::vector<int> progress;
    auto results = collect(b, nullptr, &progress, 2);
    ASSERT_EQ(results.size(), 2u);
    // Two jobs; which one the load thread made first depends on when it saw the requests.
    if (results[0].chan != 2u)
        std::swap(results[0], results[1]);
    EXPECT_EQ(results[0].chan, 2u);
    EXPECT_EQ(results[1].chan, 1u);
    expect_region(results[0].cube, {4, 3, 2}, {8, 6, 4}, {4, 3, 2});
    expect_region(results[1].cube, {0, 0, 0}, sizes, {8, 6, 4});
    EXPECT_EQ(progress.back(), 1001);
    for (int p : progress)
        EXPECT_TRUE(p >= 0 && p <= 1001) << p;
}

TEST_F(CubeBuilder, ARegionOfNoCubesCompletesAtOnce)
{
    cube_builder b(rc.ex(), pool);
    b.build(4, entry(base, {8, 6, 4}, {4, 3, 2}), u3{100, 0, 0}, false);
    std::error_code ec;
    std::vector<int> progress;
    auto results = collect(b, &ec, &progress);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].cube);
    EXPECT_FALSE(ec);
    EXPECT_EQ(progress.back(), 1001);
}

TEST_F(CubeBuilder, WaitsAndEmptyResults)
{
    cube_builder b(rc.ex(), pool);
    EXPECT_FALSE(b.get().cube);
    EXPECT_TRUE(b.do_get().location.empty());
    // A newer wait replaces an older one, which is destroyed uncalled.
    auto first = std::make_shared<int>(0);
    std::weak_ptr<int> watch = first;
    b.async_wait([first](std::error_code, int) { ++*first; });
    first.reset();
    b.async_wait([](std::error_code, int) {});
    EXPECT_TRUE(watch.expired());
    b.update_login("nobody", "nothing");
}

// Each test serves the same volume, written under the server's root as "v".
class CubeBuilderRemote : public CubeBuilder {
protected:
    static constexpr u3 sizes{8, 6, 4}, cs{4, 3, 2};
    test_server srv;

    CubeBuilderRemote() { write_volume(srv.root / "v", sizes, cs); }

    // The volume's entry, its files fetched through the server path `path` (e.g. "/hold/x/v").
    cube_info served(const std::string& path) { return entry(srv.url(path), sizes, cs); }
};

TEST_F(CubeBuilderRemote, TwoBuildersShareOneCube)
{
    // The files of the first column (x = 0) come at once, those of the second only when both
    // builders are known to hold jobs for the region: the cube cannot be complete before.
    cube_info info = served("/hold/x<04u$x>/v");
    cube_builder a(rc.ex(), pool), b(rc.ex(), pool);
    a.build(1, info, u3{0, 0, 0}, false);
    b.build(2, info, u3{0, 0, 0}, false);
    srv.release("x0000");
    // A progress report of b means that its job counts parts of the shared region.
    EXPECT_LT(wait_builder(b).progress, 1001);
    srv.release("x0004");
    auto ra = collect(a), rb = collect(b);
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    ASSERT_TRUE(ra[0].cube);
    EXPECT_EQ(ra[0].cube.head(), rb[0].cube.head()) << "one cube for both";
    expect_region(ra[0].cube, {0, 0, 0}, sizes, {8, 6, 4});
    EXPECT_EQ(srv.log().size(), 8u) << "each file fetched once";
}

TEST_F(CubeBuilderRemote, ReplacedAndCancelledRequestsGiveNoResult)
{
    cube_builder b(rc.ex(), pool);
    // The old region's files are held; the new one replaces it meanwhile.
    b.build(1, served("/hold/old/v"), u3{0, 0, 0}, false);
    srv.wait_log(1);
    cube_info fresh = served("/v");
    b.build(2, fresh, u3{0, 0, 0}, false);
    srv.release("old");
    auto results = collect(b);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].chan, 2u);
    EXPECT_EQ(results[0].location, fresh.location);
    expect_region(results[0].cube, {0, 0, 0}, sizes, {8, 6, 4});

    // A cancelled load produces nothing; the next request is answered alone.
    b.build(3, served("/hold/cancel/v"), u3{0, 0, 0}, false);
    srv.wait_log(srv.log().size() + 1);
    b.cancel();
    std::array<std::uint32_t, 6> box{};
    EXPECT_FALSE(b.get_bbox(box));
    srv.release("cancel");
    cube_info whole = volume({4, 3, 2}, {4, 3, 2});
    whole.location = srv.url("/v/z0000_y0000_x0000.nrrd");
    b.build(4, whole);
    // The dropped load may still report the end of its (now empty) batch first.
    results = collect(b, nullptr, nullptr, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].chan, 4u);
    expect_region(results[0].cube, {0, 0, 0}, {4, 3, 2}, {4, 3, 2});
}

// Fails only under a sanitizer or by hanging: builders go while their downloads wait.
TEST_F(CubeBuilderRemote, DestructionDoesNotHang)
{
    {
        // The load thread waits for a download that the server holds back.
        cube_builder b(rc.ex(), pool);
        b.build(1, served("/hold/never/v"), u3{0, 0, 0}, false);
        srv.wait_log(1);
    }
    {
        // The executor no longer runs: the completion of the downloader's wait can never come.
        cube_builder b(rc.ex(), pool);
        b.build(1, served("/hold/later/v"), u3{0, 0, 0}, false);
        srv.wait_log(3);
        rc.stop();
        srv.release("later");
    }
    srv.release("never");
}

} // namespace

TEST_F(CubeBuilderRemote, AFileMissingAtFirstIsFetchedOnTheNextRequest)
{
    // The first request fails for want of one file; once the file is there, asking again for
    // the same region loads it.
    const fs::path missing = srv.root / "v" / "z0002_y0003_x0004.nrrd";
    const fs::path kept = srv.root / "kept.nrrd";
    fs::rename(missing, kept);
    cube_info info = served("/v");
    cube_builder b(rc.ex(), pool);
    b.build(1, info, u3{0, 0, 0}, false);
    std::error_code ec;
    auto first = collect(b, &ec);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].cube);
    EXPECT_TRUE(ec);

    fs::rename(kept, missing);
    b.build(1, info, u3{0, 0, 0}, false);
    auto again = collect(b);
    ASSERT_EQ(again.size(), 1u);
    expect_region(again[0].cube, {0, 0, 0}, sizes, {8, 6, 4});
}
