// ctest-labels: tsan
// The downsampling accumulator: tiles from several threads in random order against a brute-force
// MIP, sum and count, with saves beside them; the tile masks; and the downsample file, read here on
// its own terms.
#include "convert/dshelper.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using vorn::convert::dshelper;
using vorn::convert::make_dshelper;

namespace {

struct geometry {
    std::uint32_t w, h, s;
    std::uint16_t channels;
    std::uint32_t fx, fy, fz, tw, th;
    std::uint32_t ow() const { return (w + fx - 1) / fx; }
    std::uint32_t oh() const { return (h + fy - 1) / fy; }
    std::uint32_t planes() const { return (s + fz - 1) / fz; }
    unsigned nc() const { return std::min<unsigned>(channels, 4); }
};

template <class T>
std::shared_ptr<dshelper> make(const geometry& g)
{
    auto d = make_dshelper<T>();
    d->width = g.w;
    d->height = g.h;
    d->channels = g.channels;
    d->fx = g.fx;
    d->fy = g.fy;
    d->fz = g.fz;
    d->out_width = g.ow();
    d->out_height = g.oh();
    d->_initialized = true;
    return d;
}

// A volume: voxel (c, x, y, z).
template <class T>
struct volume {
    geometry g;
    std::vector<T> v;
    T at(unsigned c, std::uint32_t x, std::uint32_t y, std::uint32_t z) const
    {
        return v[((std::size_t{z} * g.channels + c) * g.h + y) * g.w + x];
    }
    // The channel-planar tile buffer at (x, y) of slice z; outside the slice filled with junk
    // that must not be read.
    std::vector<T> tile(std::uint32_t z, std::uint32_t x, std::uint32_t y) const
    {
        std::vector<T> t(std::size_t{g.channels} * g.tw * g.th, static_cast<T>(~T{0}));
        for (unsigned c = 0; c < g.channels; ++c)
            for (std::uint32_t j = 0; j < g.th && y + j < g.h; ++j)
                for (std::uint32_t i = 0; i < g.tw && x + i < g.w; ++i)
                    t[(std::size_t{c} * g.th + j) * g.tw + i] = at(c, x + i, y + j, z);
        return t;
    }
};

// The downsample file as its layout says.
template <class T>
struct parsed_file {
    std::uint64_t version = 0;
    struct plane {
        std::vector<std::uint32_t> count;
        std::vector<std::vector<T>> mip;
        std::vector<std::vector<std::uint64_t>> sum;
    };
    std::vector<plane> planes;
    struct record {
        std::uint32_t len, nx;
        std::string mask;
    };
    std::vector<record> records;
};

template <class T>
parsed_file<T> parse(const std::string& f, const geometry& g)
{
    parsed_file<T> out;
    std::size_t pos = 0;
    auto take = [&](void* dst, std::size_t n) {
        if (pos + n > f.size())
            throw std::runtime_error("short file");
        std::memcpy(dst, f.data() + pos, n);
        pos += n;
    };
    take(&out.version, 8);
    const std::size_t n = std::size_t{g.ow()} * g.oh();
    for (std::uint32_t k = 0; k < g.planes(); ++k) {
        typename parsed_file<T>::plane p;
        p.count.resize(n);
        take(p.count.data(), n * 4);
        p.mip.resize(g.nc());
        p.sum.resize(g.nc());
        for (unsigned c = 0; c < g.nc(); ++c) {
            p.mip[c].resize(n);
            take(p.mip[c].data(), n * sizeof(T));
            p.sum[c].resize(n);
            take(p.sum[c].data(), n * 8);
        }
        out.planes.push_back(std::move(p));
        for (std::uint32_t z = k * g.fz; z < std::min((k + 1) * g.fz, g.s); ++z) {
            typename parsed_file<T>::record r;
            take(&r.len, 4);
            take(&r.nx, 4);
            r.mask.resize(r.len);
            take(r.mask.data(), r.len);
            out.records.push_back(std::move(r));
        }
    }
    EXPECT_EQ(pos, f.size());
    return out;
}

template <class T>
void random_volume_matches_brute_force(std::mt19937& rng)
{
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    geometry g{};
    g.fx = pick(2, 4);
    g.fy = pick(1, 3);
    g.fz = pick(1, 3);
    g.w = g.fx * pick(2, 5) + pick(1, g.fx - 1); // not a multiple of fx
    g.h = pick(3, 17);
    g.s = pick(1, 7);
    g.channels = static_cast<std::uint16_t>(pick(1, 5));
    g.tw = pick(1, 3) * 4;
    g.th = pick(2, 9);
    SCOPED_TRACE(testing::Message()
                 << "w " << g.w << " h " << g.h << " s " << g.s << " ch " << g.channels << " f "
                 << g.fx << "," << g.fy << "," << g.fz << " tile " << g.tw << "x" << g.th);
    volume<T> vol{g, {}};
    vol.v.resize(std::size_t{g.w} * g.h * g.s * g.channels);
    for (auto& x : vol.v)
        x = static_cast<T>(rng());

    struct tile_pos {
        std::uint32_t z, x, y;
    };
    std::vector<tile_pos> tiles;
    for (std::uint32_t z = 0; z < g.s; ++z)
        for (std::uint32_t y = 0; y < g.h; y += g.th)
            for (std::uint32_t x = 0; x < g.w; x += g.tw)
                tiles.push_back({z, x, y});
    const std::size_t distinct = tiles.size();
    for (std::size_t i = 0; i < distinct; i += 3)
        tiles.push_back(tiles[i]); // some tiles come twice
    std::shuffle(tiles.begin(), tiles.end(), rng);

    auto ds = make<T>(g);
    // The first tile of every slice first, so that every save below covers all slices.
    for (std::uint32_t z = 0; z < g.s; ++z) {
        auto buf = vol.tile(z, 0, 0);
        ds->add_tile(z, 0, 0, g.tw, g.th, buf.data());
    }
    vorn::test::temp_dir dir;
    std::atomic<int> feeding{8};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < tiles.size(); i += 8) {
                auto buf = vol.tile(tiles[i].z, tiles[i].x, tiles[i].y);
                ds->add_tile(tiles[i].z, tiles[i].x, tiles[i].y, g.tw, g.th, buf.data());
                if (i % 5 == 0)
                    (void)ds->max_value(); // beside the merges
            }
            --feeding;
        });
    // Saves, encodes and queries beside the merges: every saved plane holds exactly the
    // voxels of the tiles its masks mark.
    int saves = 0;
    bool consistent = true;
    do {
        ds->save_downsample(dir / "live", saves % 2 == 0);
        ++saves;
        auto live = parse<T>(vorn::test::read_file(dir / "live"), g);
        for (std::uint32_t k = 0; k < g.planes(); ++k) {
            std::uint64_t counted = 0, marked = 0;
            for (auto c : live.planes[k].count)
                counted += c;
            for (std::uint32_t z = k * g.fz; z < std::min((k + 1) * g.fz, g.s); ++z) {
                const auto& r = live.records[z];
                for (std::uint32_t i = 0; r.nx != 0 && i < r.nx * ((g.h + g.th - 1) / g.th); ++i)
                    if ((static_cast<unsigned char>(r.mask[i / 8]) >> (i % 8)) & 1) {
                        std::uint32_t tx = i % r.nx * g.tw, ty = i / r.nx * g.th;
                        marked +=
                            std::uint64_t{std::min(g.tw, g.w - tx)} * std::min(g.th, g.h - ty);
                    }
            }
            consistent = consistent && counted == marked;
        }
        std::promise<std::vector<std::uint16_t>> avg;
        auto v = ds->encode_volumes(avg, {}, ~std::uint64_t{0}, 0, 0).first;
        EXPECT_LE(v, distinct);
        (void)ds->missing_tiles(g.s - 1, g.tw, g.th);
    } while (feeding.load() > 0);
    EXPECT_TRUE(consistent) << "after " << saves << " saves";
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ds->version.load(), distinct);
    for (std::uint32_t z = 0; z < g.s; ++z)
        EXPECT_TRUE(ds->slice_complete(z)) << z;

    ds->save_downsample(dir / "downsample", true);
    auto file = parse<T>(vorn::test::read_file(dir / "downsample"), g);
    EXPECT_EQ(file.version, distinct);
    const double full = sizeof(T) == 1 ? 255.0 : 65535.0;
    T best = 0;
    for (unsigned a = 0; a < g.nc(); ++a) {
        std::promise<std::vector<std::uint16_t>> avg;
        auto fut = avg.get_future();
        auto [v, mip] = ds->encode_volumes(avg, {}, distinct, 0, a);
        EXPECT_EQ(v, distinct);
        EXPECT_FALSE(mip);
        const auto mean = fut.get();
        ASSERT_EQ(mean.size(), std::size_t{g.ow()} * g.oh() * g.planes());
        for (std::uint32_t k = 0; k < g.planes(); ++k)
            for (std::uint32_t oy = 0; oy < g.oh(); ++oy)
                for (std::uint32_t ox = 0; ox < g.ow(); ++ox) {
                    T mx = 0;
                    std::uint64_t sum = 0;
                    std::uint32_t count = 0;
                    for (std::uint32_t z = k * g.fz; z < std::min((k + 1) * g.fz, g.s); ++z)
                        for (std::uint32_t y = oy * g.fy; y < std::min((oy + 1) * g.fy, g.h); ++y)
                            for (std::uint32_t x = ox * g.fx; x < std::min((ox + 1) * g.fx, g.w);
                                 ++x) {
                                mx = std::max(mx, vol.at(a, x, y, z));
                                sum += vol.at(a, x, y, z);
                                ++count;
                            }
                    best = std::max(best, mx);
                    const std::size_t i = std::size_t{oy} * g.ow() + ox;
                    ASSERT_EQ(file.planes[k].mip[a][i], mx) << k << " " << ox << " " << oy;
                    ASSERT_EQ(file.planes[k].sum[a][i], sum) << k << " " << ox << " " << oy;
                    ASSERT_EQ(file.planes[k].count[i], count) << k << " " << ox << " " << oy;
                    auto want = static_cast<std::uint16_t>(
                        std::round(65279 * std::sqrt(static_cast<double>(sum) / full / count)));
                    ASSERT_EQ(mean[std::size_t{k} * g.ow() * g.oh() + i], want);
                }
    }
    EXPECT_DOUBLE_EQ(ds->max_value(), best / full);
}

TEST(Dshelper, RandomVolumesFromEightThreadsMatchBruteForce)
{
    auto rng = vorn::test::seeded_rng();
    for (int trial = 0; trial < 6; ++trial) {
        random_volume_matches_brute_force<unsigned char>(rng);
        random_volume_matches_brute_force<unsigned short>(rng);
    }
}

// The plain accumulation, voxel by voxel, that the folds of add_tile must reproduce exactly.
template <class T>
struct reference_planes {
    geometry g;
    std::vector<typename parsed_file<T>::plane> planes;
    std::set<std::array<std::uint32_t, 3>> seen;

    explicit reference_planes(const geometry& geo) : g(geo)
    {
        const std::size_t n = std::size_t{g.ow()} * g.oh();
        planes.resize(g.planes());
        for (auto& p : planes) {
            p.count.assign(n, 0);
            p.mip.assign(g.nc(), std::vector<T>(n, 0));
            p.sum.assign(g.nc(), std::vector<std::uint64_t>(n, 0));
        }
    }
    void add_tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, const T* data)
    {
        if (!seen.insert({z, x, y}).second)
            return;
        auto& p = planes[z / g.fz];
        for (unsigned c = 0; c < g.nc(); ++c)
            for (std::uint32_t j = 0; j < g.th && y + j < g.h; ++j)
                for (std::uint32_t i = 0; i < g.tw && x + i < g.w; ++i) {
                    const T v = data[(std::size_t{c} * g.th + j) * g.tw + i];
                    const std::size_t o = std::size_t{(y + j) / g.fy} * g.ow() + (x + i) / g.fx;
                    p.mip[c][o] = std::max(p.mip[c][o], v);
                    p.sum[c][o] += v;
                    if (c == 0)
                        ++p.count[o];
                }
    }
};

// Refuses huge pages to the whole process while it lives.
struct huge_pages_refused {
    huge_pages_refused() { EXPECT_EQ(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0); }
    ~huge_pages_refused() { ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); }
};

// Feeds every tile of a random volume (some twice, in random order) to add_tile and to the
// reference, and compares the saved planes with the reference's, voxel for voxel.
template <class T>
void folds_match_reference(const geometry& g, std::mt19937& rng, T lowest)
{
    SCOPED_TRACE(testing::Message() << (sizeof(T) * 8) << " bit, w " << g.w << " h " << g.h << " s "
                                    << g.s << " ch " << g.channels << " f " << g.fx << "," << g.fy
                                    << "," << g.fz << " tile " << g.tw << "x" << g.th);
    volume<T> vol{g, {}};
    vol.v.resize(std::size_t{g.w} * g.h * g.s * g.channels);
    std::uniform_int_distribution<unsigned> value(lowest, std::numeric_limits<T>::max());
    for (auto& x : vol.v)
        x = static_cast<T>(value(rng));
    std::vector<std::array<std::uint32_t, 3>> tiles;
    for (std::uint32_t z = 0; z < g.s; ++z)
        for (std::uint32_t y = 0; y < g.h; y += g.th)
            for (std::uint32_t x = 0; x < g.w; x += g.tw)
                tiles.push_back({z, x, y});
    for (std::size_t i = 0, n = tiles.size(); i < n; i += 2)
        tiles.push_back(tiles[i]);
    std::shuffle(tiles.begin(), tiles.end(), rng);

    auto ds = make<T>(g);
    reference_planes<T> ref(g);
    for (const auto& [z, x, y] : tiles) {
        const auto buf = vol.tile(z, x, y);
        ds->add_tile(z, x, y, g.tw, g.th, buf.data());
        ref.add_tile(z, x, y, buf.data());
    }
    vorn::test::temp_dir dir;
    ds->set_slice_count(g.s);
    ds->save_downsample(dir / "downsample", true);
    const auto file = parse<T>(vorn::test::read_file(dir / "downsample"), g);
    ASSERT_EQ(file.planes.size(), ref.planes.size());
    for (std::size_t k = 0; k < ref.planes.size(); ++k) {
        EXPECT_EQ(file.planes[k].count, ref.planes[k].count) << "plane " << k;
        EXPECT_EQ(file.planes[k].mip, ref.planes[k].mip) << "plane " << k;
        EXPECT_EQ(file.planes[k].sum, ref.planes[k].sum) << "plane " << k;
    }
    // The largest value and the AVG volume of the last channel read the planes as they are kept.
    const double full = sizeof(T) == 1 ? 255.0 : 65535.0;
    T best = 0;
    std::vector<std::uint16_t> want;
    for (const auto& p : ref.planes) {
        for (const auto& m : p.mip)
            best = std::max(best, *std::max_element(m.begin(), m.end()));
        for (std::size_t i = 0; i < p.count.size(); ++i)
            want.push_back(p.count[i] == 0
                               ? 65535
                               : static_cast<std::uint16_t>(std::round(
                                     65279 * std::sqrt(p.sum.back()[i] / full / p.count[i]))));
    }
    EXPECT_DOUBLE_EQ(ds->max_value(), best / full);
    std::promise<std::vector<std::uint16_t>> avg;
    auto mean = avg.get_future();
    (void)ds->encode_volumes(avg, {}, ds->version.load(), 0, g.nc() - 1);
    EXPECT_EQ(mean.get(), want);
    // Loaded into a fresh object, the file saves as the same bytes.
    auto again = make<T>(g);
    again->load_downsample(dir / "downsample", g.s);
    again->save_downsample(dir / "again", true);
    EXPECT_EQ(vorn::test::read_file(dir / "again"), vorn::test::read_file(dir / "downsample"));
}

TEST(Dshelper, FoldsMatchPlainReference)
{
    auto rng = vorn::test::seeded_rng();
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    // Wide odd tiles, so that the vector loops have remainders and output columns straddle
    // tiles; x factors 1 to 4 take the fixed-width folds, the larger ones the general one.
    for (int trial = 0; trial < 24; ++trial) {
        geometry g{};
        g.fx = pick(1, 7);
        g.fy = pick(1, 9);
        g.fz = pick(1, 3);
        g.w = pick(1, 300);
        g.h = pick(1, 40);
        g.s = pick(1, 5);
        g.channels = static_cast<std::uint16_t>(pick(1, 5));
        g.tw = std::min(pick(1, 3) == 1 ? g.w : pick(1, 97), g.w);
        g.th = pick(1, 13);
        if (trial % 2 == 0)
            folds_match_reference<unsigned char>(g, rng, 0);
        else
            folds_match_reference<unsigned short>(g, rng, 0);
    }
    // An output row of 70,000 input rows of values near the top: its column sums pass 32 bits.
    const geometry tall{5, 70'001, 1, 1, 2, 70'000, 1, 4, 70'001};
    folds_match_reference<unsigned short>(tall, rng, 65'000);
    // Factors 8 and 16 in x, which take the fold of multiples of 8 columns; tiles of odd width
    // cut output columns, and runs of 8 or 9 full ones leave a remainder for the scalar loop.
    for (std::uint32_t fx : {8u, 16u}) {
        const geometry eights{20 * fx + 5, 20, 3, 2, fx, 3, 2, 9 * fx + 3, 7};
        folds_match_reference<unsigned char>(eights, rng, 0);
        folds_match_reference<unsigned short>(eights, rng, 0);
    }
    // Planes of more than a page per buffer, so that they lie in mappings of their own and
    // their rows are made writable a band of tiles at a time; two channels, three planes.
    const geometry large{600, 300, 5, 2, 2, 1, 2, 128, 64};
    folds_match_reference<unsigned char>(large, rng, 0);
    folds_match_reference<unsigned short>(large, rng, 0);
    // Planes of several megabytes, kept a band of rows at a time: tiles straddle the bands.
    const geometry banded{1024, 400, 1, 1, 1, 1, 1, 160, 96};
    folds_match_reference<unsigned short>(banded, rng, 0);
    // The same where the kernel refuses huge pages: the mappings' pages come 4 KiB at a time.
    {
        huge_pages_refused refused;
        folds_match_reference<unsigned short>(banded, rng, 0);
    }
}

// Output voxels without samples are 65535 in the AVG volume (also in a plane never filled);
// the full scale is 65279. The MIP volume is encoded once the version is ahead.
TEST(Dshelper, AverageMarksNoDataAndScalesFull)
{
    const geometry g{8, 4, 3, 1, 4, 2, 2, 4, 4};
    auto ds = make<unsigned char>(g);
    std::vector<unsigned char> full(16, 255);
    ds->add_tile(2, 0, 0, 4, 4, full.data()); // plane 1 only; plane 0 never filled
    std::promise<std::vector<std::uint16_t>> avg;
    auto fut = avg.get_future();
    auto [v, mip] = ds->encode_volumes(avg, {}, 0, 0, 0);
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(mip);
    EXPECT_GT(mip.size(), 0u);
    auto mean = fut.get();
    const std::vector<std::uint16_t> want = {65535, 65535, 65535, 65535,  // plane 0
                                             65279, 65535, 65279, 65535}; // plane 1
    EXPECT_EQ(mean, want);
    EXPECT_DOUBLE_EQ(ds->max_value(), 1.0);

    std::promise<std::vector<std::uint16_t>> none;
    auto none_fut = none.get_future();
    auto [v2, mip2] = ds->encode_volumes(none, {}, 1, 1, 0);
    EXPECT_EQ(v2, 1u);
    EXPECT_FALSE(mip2);
    EXPECT_TRUE(none_fut.get().empty());
}

// A block of the brightest samples: its count and sum each just fit a narrower width or
// exceed it; either way the file holds them exactly, the average is full scale, and the state
// loads back as it was saved. A count or sum in the file too wide for what these factors
// allow is refused.
TEST(Dshelper, BlockCountsAndSumsOfEveryWidth)
{
    struct row {
        std::uint32_t fx, fy, w, h;
        bool refuses_count, refuses_sum; // one more than the block holds
    } rows[] = {
        {255, 1, 255, 2, true, false},      // 255 voxels
        {256, 1, 256, 2, false, false},     // 256
        {65535, 1, 65535, 2, true, false},  // 65535
        {65537, 1, 65537, 2, false, true},  // 65537 × 65535 = 2^32 - 1
        {300, 250, 600, 250, false, false}, // 75000 × 65535 > 2^32
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.fx << "x" << r.fy);
        const geometry g{r.w, r.h, 1, 1, r.fx, r.fy, 1, r.w, r.h};
        auto ds = make<unsigned short>(g);
        std::vector<unsigned short> tile(std::size_t{r.w} * r.h, 65535);
        ds->add_tile(0, 0, 0, r.w, r.h, tile.data());
        vorn::test::temp_dir dir;
        ds->save_downsample(dir / "a", true);
        const std::string a = vorn::test::read_file(dir / "a");
        const auto file = parse<unsigned short>(a, g);
        const std::uint64_t block = std::uint64_t{r.fx} * r.fy;
        const std::size_t n = std::size_t{g.ow()} * g.oh();
        ASSERT_EQ(n, 2u);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(file.planes[0].sum[0][i], block * 65535);
            EXPECT_EQ(file.planes[0].count[i], block);
        }
        std::promise<std::vector<std::uint16_t>> avg;
        auto fut = avg.get_future();
        (void)ds->encode_volumes(avg, {}, ~std::uint64_t{0}, 0, 0);
        for (auto m : fut.get())
            EXPECT_EQ(m, 65279);

        auto copy = make<unsigned short>(g);
        copy->load_downsample(dir / "a", 1);
        copy->save_downsample(dir / "b", true);
        EXPECT_TRUE(vorn::test::read_file(dir / "b") == a);

        auto load_with = [&](std::size_t off, std::uint64_t value, std::size_t bytes) {
            std::string bad = a;
            std::memcpy(bad.data() + off, &value, bytes);
            vorn::test::write_file(dir / "bad", bad);
            make<unsigned short>(g)->load_downsample(dir / "bad", 1);
        };
        if (r.refuses_count)
            EXPECT_THROW(load_with(8, block + 1, 4), std::runtime_error);
        else
            EXPECT_NO_THROW(load_with(8, block + 1, 4));
        if (r.refuses_sum)
            EXPECT_THROW(load_with(8 + n * 6, block * 65535 + 1, 8), std::runtime_error);
        else
            EXPECT_NO_THROW(load_with(8 + n * 6, block * 65535 + 1, 8));
    }
}

TEST(Dshelper, TileMasksAndMissingTiles)
{
    const geometry g{10, 8, 1, 1, 1, 1, 1, 4, 8};
    auto ds = make<unsigned char>(g);
    using origins = std::vector<std::array<std::uint32_t, 2>>;
    EXPECT_EQ(ds->missing_tiles(0, 4, 8), (origins{{0, 0}, {4, 0}, {8, 0}}));
    EXPECT_EQ(ds->missing_tiles(0, 4, 4),
              (origins{{0, 0}, {4, 0}, {8, 0}, {0, 4}, {4, 4}, {8, 4}}));
    std::vector<unsigned char> t(32, 1);
    ds->add_tile(0, 4, 0, 4, 8, t.data());
    EXPECT_EQ(ds->missing_tiles(0, 4, 8), (origins{{0, 0}, {8, 0}}));
    EXPECT_FALSE(ds->slice_complete(0));
    vorn::test::temp_dir dir;
    ds->save_downsample(dir / "ds", true);
    auto file = parse<unsigned char>(vorn::test::read_file(dir / "ds"), g);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].len, 1u);
    EXPECT_EQ(file.records[0].nx, 3u);
    EXPECT_EQ(static_cast<unsigned char>(file.records[0].mask[0]), 0xFA); // bits 3 to 7 preset
    ds->add_tile(0, 0, 0, 4, 8, t.data());
    ds->add_tile(0, 8, 0, 4, 8, t.data());
    EXPECT_TRUE(ds->slice_complete(0));
    EXPECT_TRUE(ds->missing_tiles(0, 4, 8).empty());
    EXPECT_FALSE(ds->slice_complete(1));
}

// The address space this process has mapped, in bytes.
[[maybe_unused]] std::uint64_t mapped_bytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (f) {
        if (std::fscanf(f, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A tile whose memory cannot be had is not taken as added: once memory is there again, the same
// tile is merged. The limit leaves room for the plane's small tables but not for a band of rows
// (each row is a band of its own here, of 384 KiB), nor for the mask of a slice of 16 million
// tiles (2 MiB). The address-space limit cannot be used beside a sanitizer's shadow memory.
TEST(Dshelper, TileWhoseMemoryFailedIsAddedAgain)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit and a sanitizer do not go together";
#else
    struct row {
        const char* fails;
        std::uint32_t tw, th;
    };
    for (const row& r : {row{"band", 256, 16}, row{"mask", 1, 16}}) {
        SCOPED_TRACE(r.fails);
        const geometry g{65536, 4096, 1, 1, 1, 1, 1, r.tw, r.th};
        auto ds = make<unsigned char>(g);
        std::vector<unsigned char> t(std::size_t{r.tw} * r.th, 7);
        rlimit was{};
        ASSERT_EQ(::getrlimit(RLIMIT_AS, &was), 0);
        const std::uint64_t now = mapped_bytes();
        ASSERT_GT(now, 0u);
        rlimit low = was;
        low.rlim_cur = now + (256 << 10);
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
        bool failed = false;
        try {
            ds->add_tile(0, 0, 0, r.tw, r.th, t.data());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &was), 0);
        ASSERT_TRUE(failed);
        EXPECT_EQ(ds->version.load(), 0u);
        EXPECT_FALSE(ds->slice_complete(0));
        ds->add_tile(0, 0, 0, r.tw, r.th, t.data());
        ds->add_tile(0, 0, 0, r.tw, r.th, t.data());
        EXPECT_EQ(ds->version.load(), 1u);
        EXPECT_EQ(ds->max_value(), 7 / 255.0);
    }
#endif
}

// A mask whose padding bits were lost is repaired by missing_tiles, and the next update save
// writes the repaired mask in place.
TEST(Dshelper, PaddingRepairIsSaved)
{
    const geometry g{10, 8, 2, 1, 1, 1, 1, 4, 8};
    vorn::test::temp_dir dir;
    const auto path = dir / "downsample";
    {
        auto ds = make<unsigned char>(g);
        std::vector<unsigned char> t(32, 9);
        ds->add_tile(0, 0, 0, 4, 8, t.data());
        ds->add_tile(1, 0, 0, 4, 8, t.data());
        ds->save_downsample(path, true);
    }
    std::string bytes = vorn::test::read_file(path);
    const std::size_t mask0 = 8 + 10 * 8 * (4 + 9) + 8; // version, plane 0 block, len and nx
    ASSERT_EQ(static_cast<unsigned char>(bytes[mask0]), 0xF9);
    bytes[mask0] = 0x01; // padding bits cleared
    vorn::test::write_file(path, bytes);

    auto ds = make<unsigned char>(g);
    ds->load_downsample(path, 2);
    testing::internal::CaptureStderr();
    auto missing = ds->missing_tiles(0, 4, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fixpad 0x01 0xf8\n");
    EXPECT_EQ(missing, (std::vector<std::array<std::uint32_t, 2>>{{4, 0}, {8, 0}}));
    ds->save_downsample(path, false);
    std::string after = vorn::test::read_file(path);
    ASSERT_EQ(after.size(), bytes.size());
    EXPECT_EQ(static_cast<unsigned char>(after[mask0]), 0xF9);
    bytes[mask0] = after[mask0];
    EXPECT_TRUE(after == bytes);
}

template <class T>
std::shared_ptr<dshelper> filled(const geometry& g, std::mt19937& rng)
{
    auto ds = make<T>(g);
    std::vector<T> t(std::size_t{g.tw} * g.th * g.channels);
    for (std::uint32_t z = 0; z < g.s; ++z)
        for (std::uint32_t y = 0; y < g.h; y += g.th)
            for (std::uint32_t x = 0; x < g.w; x += g.tw) {
                // Some tiles missing: always the first of the odd slices, never the last of a
                // slice (so that every slice has its mask).
                const bool last = x + g.tw >= g.w && y + g.th >= g.h;
                if ((last || rng() % 4 != 0) && !(z % 2 == 1 && x == 0 && y == 0)) {
                    for (auto& v : t)
                        v = static_cast<T>(rng());
                    ds->add_tile(z, x, y, g.tw, g.th, t.data());
                }
            }
    return ds;
}

TEST(Dshelper, SaveLoadAndUpdateInPlace)
{
    auto rng = vorn::test::seeded_rng();
    const geometry g{13, 9, 6, 2, 3, 2, 2, 4, 4};
    vorn::test::temp_dir dir;
    auto ds = filled<unsigned short>(g, rng);
    ds->save_downsample(dir / "a", true);
    const std::string a = vorn::test::read_file(dir / "a");
    // Two channels of 16 bits: blocks of W × H × 24 bytes; masks of 4 × 3 tiles in 2 bytes.
    const std::size_t plane = 5 * 5 * 24 + 2 * (8 + 2);
    EXPECT_EQ(a.size(), 8 + 3 * plane);

    auto copy = make<unsigned short>(g);
    copy->load_downsample(dir / "a", g.s);
    EXPECT_EQ(copy->version.load(), ds->version.load());
    copy->save_downsample(dir / "b", true);
    EXPECT_TRUE(vorn::test::read_file(dir / "b") == a);
    for (std::uint32_t z = 0; z < g.s; ++z)
        EXPECT_EQ(copy->missing_tiles(z, 4, 4), ds->missing_tiles(z, 4, 4)) << z;

    // One more tile in plane 1 (slices 2 and 3): only its block, its records and the version
    // change, and the size stays.
    std::vector<unsigned short> t(32, 40000);
    copy->add_tile(3, 0, 0, 4, 4, t.data());
    copy->save_downsample(dir / "b", false);
    const std::string b = vorn::test::read_file(dir / "b");
    ASSERT_EQ(b.size(), a.size());
    EXPECT_TRUE(b.compare(8 + plane, plane, a, 8 + plane, plane) != 0);
    EXPECT_TRUE(b.compare(0, 8, a, 0, 8) != 0);
    EXPECT_TRUE(b.compare(8, plane, a, 8, plane) == 0);
    EXPECT_TRUE(b.compare(8 + 2 * plane, plane, a, 8 + 2 * plane, plane) == 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "b.journal"));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.tmp"));

    // A slice's first tile after the save gives it a mask, which moves what follows: the update
    // save writes the whole file anew, as a create save would.
    auto sparse = make<unsigned short>(g);
    sparse->add_tile(0, 0, 0, 4, 4, t.data());
    sparse->add_tile(5, 0, 0, 4, 4, t.data());
    sparse->save_downsample(dir / "c", true);
    sparse->add_tile(3, 4, 4, 4, 4, t.data());
    sparse->save_downsample(dir / "c", false);
    sparse->save_downsample(dir / "d", true);
    EXPECT_TRUE(vorn::test::read_file(dir / "c") == vorn::test::read_file(dir / "d"));
    auto reloaded = make<unsigned short>(g);
    reloaded->load_downsample(dir / "c", g.s);
    EXPECT_EQ(reloaded->missing_tiles(3, 4, 4).size(), 11u);

    EXPECT_THROW(copy->save_downsample(dir / "none" / "x", true), std::runtime_error);
    EXPECT_THROW(make<unsigned short>(g)->load_downsample(dir / "none", g.s), std::runtime_error);
    vorn::test::write_file(dir / "short", a.substr(0, a.size() - 1));
    EXPECT_THROW(make<unsigned short>(g)->load_downsample(dir / "short", g.s), std::runtime_error);
}

// An update save interrupted after its journal was synced is finished by the next load; a torn
// journal is ignored. The journal: "VDSJRNL1", the number of ranges, each range as offset,
// length and bytes, an FNV-1a 64 checksum of all that, and "COMMITED".
TEST(Dshelper, LoadAppliesCompleteJournalAndIgnoresTornOne)
{
    auto rng = vorn::test::seeded_rng();
    const geometry g{8, 8, 4, 1, 2, 2, 2, 4, 4};
    vorn::test::temp_dir dir;
    auto ds = filled<unsigned char>(g, rng);
    ds->save_downsample(dir / "old", true);
    const std::string old_bytes = vorn::test::read_file(dir / "old");
    std::vector<unsigned char> t(16, 200);
    ds->add_tile(1, 0, 0, 4, 4, t.data());
    ds->save_downsample(dir / "new", true);
    const std::string new_bytes = vorn::test::read_file(dir / "new");
    ASSERT_EQ(new_bytes.size(), old_bytes.size());

    // The journal of the changed bytes, one range per differing run.
    std::string ranges;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < new_bytes.size();) {
        if (new_bytes[i] == old_bytes[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < new_bytes.size() && new_bytes[j] != old_bytes[j])
            ++j;
        std::uint64_t off = i, len = j - i;
        ranges.append(reinterpret_cast<const char*>(&off), 8);
        ranges.append(reinterpret_cast<const char*>(&len), 8);
        ranges.append(new_bytes, i, j - i);
        ++n;
        i = j;
    }
    std::string journal = "VDSJRNL1";
    journal.append(reinterpret_cast<const char*>(&n), 8);
    journal += ranges;
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : journal)
        h = (h ^ c) * 1099511628211ull;
    journal.append(reinterpret_cast<const char*>(&h), 8);
    journal += "COMMITED";

    // Half applied in place, then the crash.
    std::string torn_file = old_bytes;
    torn_file.replace(0, 8, new_bytes, 0, 8);
    vorn::test::write_file(dir / "downsample", torn_file);
    vorn::test::write_file(dir / "downsample.journal", journal);
    auto loaded = make<unsigned char>(g);
    loaded->load_downsample(dir / "downsample", g.s);
    EXPECT_FALSE(std::filesystem::exists(dir / "downsample.journal"));
    EXPECT_TRUE(vorn::test::read_file(dir / "downsample") == new_bytes);
    EXPECT_EQ(loaded->version.load(), ds->version.load());

    // A journal cut short before its end marker changes nothing.
    vorn::test::write_file(dir / "downsample", old_bytes);
    vorn::test::write_file(dir / "downsample.journal", journal.substr(0, journal.size() - 3));
    loaded = make<unsigned char>(g);
    loaded->load_downsample(dir / "downsample", g.s);
    EXPECT_TRUE(vorn::test::read_file(dir / "downsample") == old_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "downsample.journal"));
}

} // namespace
