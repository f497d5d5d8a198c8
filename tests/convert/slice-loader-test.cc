// The loaders of a conversion: cubes gathered from TIFF slices and from plug-in blocks through
// the cache, the sweeps that feed the overview and write tiled copies (checked with tiffinfo
// and the checksum), and whole-file reads.
#include "conversion-fixture.hh"
#include "convert/block-loader.hh"
#include "convert/tiff-hash.hh"
#include "tiff-test-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <zlib.h>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;

std::string error_of(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::uint32_t expected_crc(const vorn::test::tiff_page& p)
{
    std::string s = checksum_stream(p);
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(SliceLoader, CubesFromSlicesThroughTheCache)
{
    // Three pages of 40 × 32 and a slice without a file, in cubes of 16 × 16 × 4: a cube at the
    // edge keeps zeros outside the volume, the blank slice stays 0, 8-bit samples enter as
    // v × 257, a tile two cubes share is read once, and tiles read from the input feed the
    // overview.
    struct row {
        std::uint16_t bits;
        std::uint32_t rows_per_strip, tile; // tile 0: strips
    } rows[] = {{16, 8, 0}, {16, 0, 32}, {8, 5, 0}, {8, 0, 16}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.bits << " bits, strips " << r.rows_per_strip << ", tiles " << r.tile);
        vorn::test::temp_dir dir;
        auto rng = vorn::test::seeded_rng();
        auto pages = random_stack(40, 32, 3, r.bits, rng);
        for (auto& p : pages) {
            p.rows_per_strip = r.rows_per_strip;
            p.tile_width = p.tile_height = r.tile;
        }
        vorn::test::write_tiff((dir / "s.tif").string(), pages);
        auto work = prepare_work(dir, {(dir / "s.tif").string(), "BLACK"}, {16, 16, 4});
        manual_conversion c(work, 2);
        auto& h = *c.h;
        const std::uint32_t bw = r.tile ? r.tile : 40;
        const std::uint32_t bh = r.tile ? r.tile : std::min(r.rows_per_strip, 32u);
        std::set<std::array<std::uint32_t, 3>> seen;
        for (const job_id id : {job_id{0, 0, 0}, job_id{16, 16, 0}, job_id{32, 16, 0}}) {
            job_st job;
            job.data = std::make_unique<std::uint16_t[]>(16 * 16 * 4);
            std::uint64_t want_tiles = 0, want_cached = 0;
            for (std::uint32_t z = 0; z < 4; ++z) {
                auto it = h.open_slices.find(z);
                auto* f = it == h.open_slices.end() ? h.open_slice(z, false) : it->second.get();
                f->busy = true;
                h.handle_slice_work(id, z, *f, job);
                f->busy = false;
                if (z == 3)
                    continue;
                for (std::uint32_t ty = id.y - id.y % bh; ty < std::min(id.y + 16, 32u); ty += bh)
                    for (std::uint32_t tx = id.x - id.x % bw; tx < std::min(id.x + 16, 40u);
                         tx += bw) {
                        ++want_tiles;
                        want_cached += !seen.insert({z, tx, ty}).second;
                    }
            }
            EXPECT_EQ(job.stats.tiles, want_tiles);
            EXPECT_EQ(job.stats.cached, want_cached);
            std::size_t wrong = 0;
            for (std::uint32_t z = 0; z < 4; ++z)
                for (std::uint32_t y = 0; y < 16; ++y)
                    for (std::uint32_t x = 0; x < 16; ++x) {
                        std::uint32_t gx = id.x + x, gy = id.y + y, want = 0;
                        if (z < 3 && gx < 40 && gy < 32)
                            want = pages[z].at(gx, gy) * (r.bits == 8 ? 257 : 1);
                        wrong += job.data[x + 16 * (y + 16 * z)] != want;
                    }
            EXPECT_EQ(wrong, 0u) << id.x << "/" << id.y;
        }
        // Strips the loads read are in the overview now (tiled inputs too: no copy is made).
        for (std::uint32_t z = 0; z < 3; ++z)
            for (const auto& t : h.ds->missing_tiles(z, bw, bh))
                EXPECT_FALSE(seen.count({z, t[0], t[1]})) << z << " " << t[0] << "/" << t[1];

        h.state.bps = 17;
        job_st job;
        auto* f = h.open_slices.at(0).get();
        f->busy = true;
        EXPECT_EQ(error_of([&] { h.handle_slice_work({0, 0, 0}, 0, *f, job); }), "unsuported bps");
        f->busy = false;
    }
}

TEST(SliceLoader, TiledCopyPaths)
{
    EXPECT_EQ(tiled_copy_path("", "/in/a.tif", 0), "/in/a-tiled.tif");
    EXPECT_EQ(tiled_copy_path("", "/in/a.tif", 3), "/in/a-tiled-3.tif");
    EXPECT_EQ(tiled_copy_path("/t", "/in/a.b.tiff", 0), "/t/a.b-tiled.tiff");
    EXPECT_EQ(tiled_copy_path("", "a", 1), "a-tiled-1");
}

TEST(SliceLoader, SweepsMakeTiledCopies)
{
    // a.tif holds four pages, b.tif one. The sweeps, in their random order, write a tiled copy
    // of every page and complete the overview. Beside the inputs, an input goes only once
    // every page of it has its copy; in a directory of their own the inputs stay.
    for (bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside the inputs" : "in a directory");
        vorn::test::temp_dir dir;
        auto rng = vorn::test::seeded_rng();
        auto pages = random_stack(40, 32, 5, 16, rng);
        for (auto& p : pages)
            p.rows_per_strip = 8;
        pages[3].description = "page three";
        const std::string a = (dir / "a.tif").string(), b = (dir / "b.tif").string();
        vorn::test::write_tiff(a, {pages[0], pages[1], pages[2], pages[3]});
        vorn::test::write_tiff(b, {pages[4]});
        // The program's checksum of each input's first page, before the inputs may go.
        auto hash_of = [](const std::string& file) {
            std::string out = vorn::test::tool_output(VORN_CONVERT_BIN, {"--hash", file});
            return out.substr(0, out.find(':'));
        };
        const std::string hash_a = hash_of(a), hash_b = hash_of(b);
        auto work = prepare_work(dir, {a, b}, {16, 16, 8});
        const fs::path tiles = beside ? fs::path() : dir / "tiles";
        if (!beside)
            fs::create_directory(tiles);
        const fs::path where = beside ? dir.path() : tiles;
        {
            manual_conversion c(work, 4, tiles);
            auto& h = *c.h;
            EXPECT_EQ(h.slice_need.size(), 5u);
            for (const auto& [z, need] : h.slice_need)
                EXPECT_GE(need, 100) << z;
            h.schedule();
            testing::internal::CaptureStderr();
            for (int round = 0; round < 100 && !h.slice_need.empty(); ++round) {
                // One sweep, then its completion (which starts the next ones).
                c.main_ctx.run_one();
                c.main_ctx.restart();
                h.io.poll();
                h.io.restart();
                bool a_done = true;
                for (std::uint32_t z = 0; z < 4; ++z)
                    a_done = a_done && !h.state.slices[z].tiled.empty();
                EXPECT_EQ(fs::exists(a), !beside || !a_done) << round;
            }
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(h.slice_need.empty());
            EXPECT_EQ(fs::exists(a), !beside);
            EXPECT_EQ(fs::exists(b), !beside);
            for (std::uint32_t z = 0; z < 5; ++z)
                EXPECT_TRUE(h.ds->slice_complete(z)) << z;

            // A load after the switch reads the copy.
            job_st job;
            job.data = std::make_unique<std::uint16_t[]>(16 * 16 * 8);
            auto* f = h.open_slices.count(3) ? h.open_slices.at(3).get() : h.open_slice(3, false);
            f->busy = true;
            h.handle_slice_work({16, 16, 0}, 3, *f, job);
            EXPECT_EQ(job.data[5 + 16 * (7 + 16 * 3)], pages[3].at(21, 23));
        }
        const std::map<std::string, std::uint32_t> copies = {{"a-tiled.tif", 0},
                                                             {"a-tiled-1.tif", 1},
                                                             {"a-tiled-2.tif", 2},
                                                             {"a-tiled-3.tif", 3},
                                                             {"b-tiled.tif", 4}};
        for (const auto& [name, z] : copies) {
            const auto path = (where / name).string();
            std::string info = vorn::test::tool_output("tiffinfo", {path});
            EXPECT_NE(info.find("Tile Width: "), std::string::npos) << info;
            char head[64];
            std::snprintf(head, sizeof head, "40:8:0x%08x", expected_crc(pages[z]));
            EXPECT_NE(info.find(head), std::string::npos) << name << "\n" << info;
            std::ostringstream out, err;
            EXPECT_TRUE(hash_tiff(path.c_str(), out, err));
            char line[64];
            std::snprintf(line, sizeof line, "0x%08x: ", expected_crc(pages[z]));
            EXPECT_EQ(out.str(), line + path + "\n");
        }
        EXPECT_NE(vorn::test::tool_output("tiffinfo", {(where / "a-tiled-3.tif").string()})
                      .find("page three"),
                  std::string::npos);
        // The copies of the first pages hash like their inputs did.
        EXPECT_EQ(hash_of((where / "a-tiled.tif").string()), hash_a);
        EXPECT_EQ(hash_of((where / "b-tiled.tif").string()), hash_b);

        // The next run finds every copy, with or without the inputs.
        manual_conversion again(work, 4, tiles);
        for (std::uint32_t z = 0; z < 5; ++z)
            EXPECT_FALSE(again.h->state.slices[z].tiled.empty()) << z;
    }
}

TEST(SliceLoader, SweepOfAnExistingCopyReadsItsTileInfo)
{
    // The overview of a 40 × 32 page in strips of 8 rows still lacks strips; a tiled copy
    // found on disk tells the tile size the overview takes through its description.
    struct row {
        const char* description; // null: none
        bool completes;
        const char* message;
    } rows[] = {{"40:8:0x00000000\nown text", true, ""},
                {"40:8", true, ""},
                {nullptr, false, "!!!!!!!!!!!!!!!!!!! missing tileinfo 1\n"},
                {"tiles 40:8", false, "!!!!!!!!!!!!!!!!!!! missing tileinfo 2\n"},
                {"0:8", false, "!!!!!!!!!!!!!!!!!!! missing tileinfo 2\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.description ? r.description : "no description");
        vorn::test::temp_dir dir;
        auto rng = vorn::test::seeded_rng();
        auto pages = random_stack(40, 32, 1, 16, rng);
        pages[0].rows_per_strip = 8;
        vorn::test::write_tiff((dir / "s.tif").string(), pages);
        auto work = prepare_work(dir, {(dir / "s.tif").string()}, {16, 16, 1});
        auto copy = pages[0];
        copy.rows_per_strip = 0;
        copy.tile_width = copy.tile_height = 16;
        copy.description = r.description ? r.description : "";
        fs::create_directory(dir / "tiles");
        vorn::test::write_tiff((dir / "tiles" / "s-tiled.tif").string(), {copy});
        manual_conversion c(work, 2, dir / "tiles");
        auto& h = *c.h;
        EXPECT_EQ(h.slice_need, (std::map<std::uint32_t, int>{{0, 1}}));
        testing::internal::CaptureStderr();
        h.handle_slice_sweep_work(0, *h.open_slice(0, true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(h.ds->slice_complete(0), r.completes);
    }
}

TEST(SliceLoader, FailedTiledCopyLeavesNoFile)
{
    // A page the copy writer refuses (2 bits per sample) is reported; no copy, no temporary
    // file, and the slice goes on being read from its input.
    vorn::test::temp_dir dir;
    auto page = vorn::test::make_page(32, 16, 2);
    vorn::test::write_tiff((dir / "s.tif").string(), {page});
    auto work = prepare_work(dir, {(dir / "s.tif").string()}, {16, 16, 1});
    manual_conversion c(work, 2, fs::path());
    auto& h = *c.h;
    testing::internal::CaptureStderr();
    auto* f = h.open_slice(0, true);
    h.handle_slice_sweep_work(0, *f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "! failed to convert to tile: " + (dir / "s.tif").string() + "\n");
    EXPECT_TRUE(f->tiled_path.empty());
    EXPECT_FALSE(fs::exists(dir / "s-tiled.tif"));
    EXPECT_FALSE(fs::exists(dir / "s-tiled.tif-temp"));
    EXPECT_TRUE(fs::exists(dir / "s.tif"));
}

TEST(SliceLoader, WholeFileReads)
{
    vorn::test::temp_dir dir;
    std::mutex lock;
    auto path = dir.write("f", std::string("abc\0\n\r\nz", 8));
    auto bytes = read_whole_file(path, lock);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("abc\0\n\r\nz", 8));
    EXPECT_TRUE(read_whole_file(dir.write("empty", ""), lock).empty());
    EXPECT_EQ(error_of([&] { read_whole_file(dir / "missing", lock); }),
              "error open: " + (dir / "missing").string());
    // A file that holds less than its size tells (as sysfs files do) is a short read.
    const fs::path sys = "/sys/kernel/mm/transparent_hugepage/enabled";
    if (fs::exists(sys)) {
        EXPECT_EQ(error_of([&] { read_whole_file(sys, lock); }), "error read");
    }
}

TEST(BlockLoader, CubesFromBlocks)
{
    // A 50 × 40 × 12 volume in blocks of 32 × 16 × 4, cubes of 24 × 24 × 8: blocks straddle
    // cubes and are loaded once; the edge cube holds zeros outside; 8-bit samples enter as
    // v × 257.
    for (unsigned bytes : {1u, 2u}) {
        SCOPED_TRACE(bytes);
        block_geometry g{{50, 40, 12}, {24, 24, 8}, {32, 16, 4}, bytes};
        gradient_source src(g.sizes, g.block, bytes);
        cache_helper cache(std::uint64_t{1} << 30);
        for (std::uint32_t cz = 0; cz < 12; cz += 8)
            for (std::uint32_t cy = 0; cy < 40; cy += 24)
                for (std::uint32_t cx = 0; cx < 50; cx += 24) {
                    job_id id{cx, cy, cz};
                    std::vector<std::uint16_t> cube(24 * 24 * 8);
                    job_stats stats;
                    for (std::uint32_t zz = cz; zz < std::min(cz + 8, 12u); zz += 4)
                        handle_block_work(src, cache, g, id, zz, cube.data(), stats);
                    std::size_t wrong = 0;
                    for (std::uint32_t z = 0; z < 8; ++z)
                        for (std::uint32_t y = 0; y < 24; ++y)
                            for (std::uint32_t x = 0; x < 24; ++x) {
                                std::uint32_t want = 0;
                                if (cx + x < 50 && cy + y < 40 && cz + z < 12)
                                    want = gradient_source::value(cx + x, cy + y, cz + z, bytes) *
                                           (bytes == 1 ? 257 : 1);
                                wrong += cube[x + 24 * (y + 24 * z)] != want;
                            }
                    EXPECT_EQ(wrong, 0u) << cx << "/" << cy << "/" << cz;
                }
        // Every block of the volume once: 2 × 3 × 3.
        EXPECT_EQ(src.loads.size(), 18u);
        for (const auto& [origin, n] : src.loads)
            EXPECT_EQ(n, 1) << origin[0] << "/" << origin[1] << "/" << origin[2];
    }
}

} // namespace
