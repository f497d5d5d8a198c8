// The voxel path search, the straight line and the Connect request's attempt rule.
#include "fix-fixture.hh"
#include "fix/misc/detail/path-ends.hh"
#include "fix/misc/path-search.hh"
#include "vorn-test/seed.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;
using path_PRIV::cube_geometry;
using path_PRIV::seed;

Position at_point(double x, double y, double z, std::uint32_t edge = 0, std::uint32_t index = 0)
{
    return {edge,
            index,
            node_attr::double_to_ipos(x),
            node_attr::double_to_ipos(y),
            node_attr::double_to_ipos(z),
            1};
}

// A 13 x 12 x 10 cube (rows padded past the width) with voxels of 1 x 1.5 x 2 um: dark, with a
// bright tube along x at y = 6, z = 5 and then along y at x = 10 up to y = 10.
struct tube_fixture {
    affine_xform xform = make_xform({1, 1.5, 2}, {-3, 2, 1});
    std::array<std::uint32_t, 3> offset{2, 0, 1};
    static bool in_tube(long x, long y, long z)
    {
        return z == 5 && ((y == 6 && x >= 1 && x <= 10) || (x == 10 && y >= 6 && y <= 10));
    }
    cube make(cube_type t) const
    {
        const unsigned bright = t == cube_type::u16 ? 60000 : 240;
        return make_cube(t, {13, 12, 10}, [&](unsigned x, unsigned y, unsigned z) {
            return in_tube(x, y, z) ? bright : 3u;
        });
    }
    // The model position of the centre of voxel (x, y, z) of the cube.
    std::array<double, 3> centre(double x, double y, double z) const
    {
        return {xform.origin[0] + (offset[0] + x + 0.5) * 1,
                xform.origin[1] + (offset[1] + y + 0.5) * 1.5,
                xform.origin[2] + (offset[2] + z + 0.5) * 2};
    }
    Position pos(double x, double y, double z) const
    {
        auto c = centre(x, y, z);
        return at_point(c[0], c[1], c[2]);
    }
};

TEST(PathSearch, RepeatedRequestsCycleTheStrategies)
{
    const Position a = at_point(1, 2, 3), b = at_point(4, 5, 6);
    std::shared_ptr<ConnectSt> st;
    std::vector<std::uint32_t> attempts;
    for (int i = 0; i < 4; ++i) {
        auto prev = st;
        st = next_connect(st, a, b);
        attempts.push_back(st->attempt);
        if (prev) {
            EXPECT_EQ(prev->cancel.load(), 1);
        }
        EXPECT_EQ(st->cancel.load(), 0);
    }
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // Any field of either position, its set word included, starts over.
    Position unset = b;
    unset.set = 0;
    EXPECT_EQ(next_connect(st, a, unset)->attempt, 0u);
    Position moved = a;
    moved.index = 1;
    EXPECT_EQ(next_connect(st, moved, b)->attempt, 0u);

    // Strategies 0, 1 and 3 follow the tube; strategy 2 is the straight line.
    tube_fixture f;
    model_builder mb;
    PathSearch job{&mb.m,    f.pos(1, 6, 5), f.pos(10, 10, 5),
                   0,        nullptr,        f.make(cube_type::u8),
                   &f.xform, f.offset,       {0, 1}};
    for (std::uint32_t attempt : {0u, 1u, 2u, 3u}) {
        job.attempt = attempt;
        const path_delta d = find_path(job);
        ASSERT_GE(d.nodes.size(), 2u) << attempt;
        EXPECT_EQ(d.left, link_id{});
        EXPECT_EQ(d.right, link_id{});
        bool all_in_tube = true;
        for (const auto& n : d.nodes) {
            EXPECT_EQ(n.misc.word(), misc_attr::proofread_bit);
            const cube_geometry g(job.cube, f.xform, f.offset);
            const std::uint64_t v = g.voxel_of(n);
            const long x = v % g.row, y = v / g.row % g.height, z = v / g.row / g.height;
            all_in_tube = all_in_tube && tube_fixture::in_tube(x, y, z);
        }
        EXPECT_EQ(all_in_tube, attempt != 2) << attempt;
    }
}

// Both voxel types, rows wider than the cube, anisotropic voxels: every node of the path lies in
// the tube, the path runs from the start to the end, and the edges' nodes give the ends.
TEST(PathSearch, FollowsTheTubeAndAttachesToTheEdges)
{
    tube_fixture f;
    model_builder mb;
    // Edge 100 .. 115 along the tube's x leg (voxels x = 1 .. 8, two points a voxel), vertex 200
    // at the tube's far end.
    std::vector<node_attr> pts;
    for (int i = 0; i < 16; ++i) {
        auto c = f.centre(1 + i * 0.5, 6, 5);
        pts.push_back(pt(c[0], c[1], c[2]));
    }
    mb.chain(100, pts);
    auto far = f.centre(10, 10, 5);
    mb.chain(200, {pt(far[0], far[1], far[2]), pt(far[0] + 30, far[1], far[2])});
    const auto e = mb.edge_of(101);
    ASSERT_NE(e, 0u);
    for (cube_type t : {cube_type::u8, cube_type::u16}) {
        for (std::uint32_t attempt : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "type " << int(t) << " attempt " << attempt);
            Position start{e, 3 * 128 + 64, pts[3].ipos[0], pts[3].ipos[1], pts[3].ipos[2], 1};
            Position end = f.pos(10, 10, 5);
            end.index = 200;
            PathSearch job{&mb.m,     start,    end,      attempt, nullptr,
                           f.make(t), &f.xform, f.offset, {0, 1}};
            const path_delta d = find_path(job);
            ASSERT_GE(d.nodes.size(), 2u);
            const cube_geometry g(job.cube, f.xform, f.offset);
            for (const auto& n : d.nodes) {
                const std::uint64_t v = g.voxel_of(n);
                EXPECT_TRUE(
                    tube_fixture::in_tube(v % g.row, v / g.row % g.height, v / g.row / g.height))
                    << n;
                EXPECT_EQ(n.misc.word(), misc_attr::proofread_bit);
            }
            EXPECT_EQ(d.right, (link_id{200, 0}));
            if (attempt == 1)
                EXPECT_EQ(d.left, (link_id{103, 104}));
            else // one of the edge's points 0 .. 8
                EXPECT_TRUE(d.left.second == 0 && d.left.first >= 100 && d.left.first <= 108)
                    << d.left;
            // The ends lie near the points they attach to (thinning moves them a little).
            const node_attr& first = pts.at(d.left.first - 100);
            EXPECT_LT(std::hypot(d.nodes.front().x() - first.x(), d.nodes.front().y() - first.y(),
                                 d.nodes.front().z() - first.z()),
                      2);
            EXPECT_LT(std::hypot(d.nodes.back().x() - far[0], d.nodes.back().y() - far[1],
                                 d.nodes.back().z() - far[2]),
                      2);
        }
    }
}

TEST(PathSearch, SeedsAndAttachPlaces)
{
    tube_fixture f;
    model_builder mb;
    std::vector<node_attr> pts;
    for (int i = 0; i < 16; ++i) {
        auto c = f.centre(i < 12 ? i : 30, 6, 5); // points 12 .. 15 lie outside the cube
        pts.push_back(pt(c[0], c[1], c[2]));
    }
    mb.chain(100, pts);
    const auto e = mb.edge_of(101);
    const cube_geometry g(f.make(cube_type::u8), f.xform, f.offset);
    auto tags = [&](std::uint32_t index, bool on_edges) {
        std::vector<std::uint32_t> out;
        const auto seeds = path_PRIV::side_seeds(mb.m, g, {e, index, 0, 0, 0, 1}, on_edges);
        for (const seed& s : seeds.value())
            out.push_back(s.tag);
        return out;
    };
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(tags(2 * 128, true), (V{1, 2, 3, 4, 5, 6, 7, 8}));      // points 0 .. 7
    EXPECT_EQ(tags(10 * 128 + 5, true), (V{6, 7, 8, 9, 10, 11, 12})); // 5 .. 15, 12 on outside
    EXPECT_EQ(tags(21 * 128, true), V{});                             // past the end: none
    const Position own{e, 2 * 128, pts[0].ipos[0], pts[0].ipos[1], pts[0].ipos[2], 1};
    EXPECT_EQ(path_PRIV::side_seeds(mb.m, g, own, false).value().size(), 1u);
    EXPECT_FALSE(path_PRIV::side_seeds(mb.m, g, {e + 7, 0, 0, 0, 0, 1}, true));

    struct row {
        Position p;
        std::int64_t marker;
        std::optional<link_id> want;
    };
    const row rows[] = {
        {{e, 3 * 128 + 64}, -1, link_id{103, 104}}, // between points 3 and 4
        {{e, 3 * 128 + 64}, -7, link_id{105, 0}},   // found through edge point 5
        {{e, 3 * 128}, -1, link_id{103, 0}},
        {{0, 100}, -1, link_id{100, 0}},       // a vertex
        {{0, 0}, -1, link_id{}},               // a free position
        {{e, 15 * 128 + 1}, -1, std::nullopt}, // the next point does not exist
        {{e, 0}, -18, std::nullopt},
        {{e + 7, 0}, -1, std::nullopt}, // the edge is gone
    };
    for (const auto& r : rows)
        EXPECT_EQ(path_PRIV::attach_place(mb.m, r.p, r.marker), r.want)
            << r.p.edge << " " << r.p.index << " " << r.marker;
}

// The cheapest path between two voxels by plain Dijkstra, with the search's costs.
double dijkstra(const cube_geometry& g, const std::vector<double>& a, std::uint64_t from,
                std::uint64_t to)
{
    std::vector<double> best(a.size(), std::numeric_limits<double>::infinity());
    using item = std::pair<double, std::uint64_t>;
    std::priority_queue<item, std::vector<item>, std::greater<>> q;
    best[from] = 0;
    q.push({0, from});
    while (!q.empty()) {
        auto [c, v] = q.top();
        q.pop();
        if (c > best[v])
            continue;
        if (v == to)
            return c;
        const long x = v % g.row, y = (v / g.row) % g.height, z = v / g.row / g.height;
        const long d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        for (int k = 0; k < 6; ++k) {
            const long nx = x + d[k][0], ny = y + d[k][1], nz = z + d[k][2];
            if (nx < 0 || ny < 0 || nz < 0 || nx >= long(g.width) || ny >= long(g.height) ||
                nz >= long(g.depth))
                continue;
            const std::uint64_t w = nx + (ny + nz * g.height) * g.row;
            const double nc = c + (1 / (a[v] + 0.007) + 1 / (a[w] + 0.007)) * g.step[k / 2] * 0.5;
            if (nc < best[w]) {
                best[w] = nc;
                q.push({nc, w});
            }
        }
    }
    return best[to];
}

// On random cubes the search finds a path of six-neighbour steps from the start voxel to the
// end voxel whose cost is not below the optimum.
TEST(PathSearch, RandomCubesAgainstDijkstra)
{
    auto rng = vorn::test::seeded_rng();
    auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<>(lo, hi)(rng); };
    auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
    int compared = 0; // both kinds of meeting (made from either side) come up among these
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const std::array<unsigned, 3> size{8 + pick(9), 8 + pick(9), 8 + pick(9)};
        const cube_type t = pick(2) ? cube_type::u8 : cube_type::u16;
        const unsigned full = t == cube_type::u8 ? 255 : 65535;
        std::vector<unsigned> vals(size[0] * size[1] * size[2]);
        for (auto& v : vals)
            v = pick(full + 1);
        cube c = make_cube(t, size, [&](unsigned x, unsigned y, unsigned z) {
            return vals[x + (y + z * size[1]) * size[0]];
        });
        const affine_xform xf =
            make_xform({uni(0.5, 2), uni(0.5, 2), uni(0.5, 2)}, {uni(-5, 5), 0, 3});
        const cube_geometry g(c, xf, {pick(4), 0, pick(4)});
        const double lo = uni(0, 0.5), hi = pick(5) == 0 ? lo : uni(lo, 1);
        auto norm = [&](unsigned raw) {
            const double v = double(raw) / full;
            return v < lo ? 0.0 : v > hi ? 255.0 : hi == lo ? 127.5 : 255 * (v - lo) / (hi - lo);
        };
        std::vector<double> a(g.row * size[1] * size[2], 0);
        for (unsigned z = 0; z < size[2]; ++z)
            for (unsigned y = 0; y < size[1]; ++y)
                for (unsigned x = 0; x < size[0]; ++x)
                    a[x + (y + z * size[1]) * g.row] = norm(vals[x + (y + z * size[1]) * size[0]]);
        auto voxel = [&] {
            return pick(size[0]) + (pick(size[1]) + pick(size[2]) * std::uint64_t{size[1]}) * g.row;
        };
        const std::uint64_t s = voxel(), e = voxel();
        if (s == e)
            continue;
        auto found = path_PRIV::search_voxels(g, {lo, hi}, {{s, 0}}, {{e, 0}}, nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->start_marker, -1);
        EXPECT_EQ(found->end_marker, -1);
        std::vector<std::uint64_t> path;
        for (const auto& n : found->points)
            path.push_back(g.voxel_of(n));
        ASSERT_EQ(path.front(), s);
        ASSERT_EQ(path.back(), e);
        double cost = 0;
        for (std::size_t i = 1; i < path.size(); ++i) {
            const std::uint64_t d =
                path[i] > path[i - 1] ? path[i] - path[i - 1] : path[i - 1] - path[i];
            const int axis = d == 1 ? 0 : d == g.row ? 1 : d == g.row * size[1] ? 2 : -1;
            ASSERT_GE(axis, 0) << "not a neighbour step";
            cost += (1 / (a[path[i]] + 0.007) + 1 / (a[path[i - 1]] + 0.007)) * g.step[axis] * 0.5;
        }
        const double best = dijkstra(g, a, s, e);
        EXPECT_TRUE(std::isfinite(cost));
        EXPECT_GE(cost, best * (1 - 1e-12));
        ++compared;
    }
    EXPECT_GT(compared, 40);
}

// A window with hi = lo gives 127.5 at the bound, 0 below and 255 above: of two routes the one
// the window lights wins.
TEST(PathSearch, WindowPicksTheRoute)
{
    // Two routes between voxels (1, 2) and (9, 2) of plane z = 2: a short one through y = 1
    // with value 100, and a longer one through y = 5 with value 200.
    auto value = [](unsigned x, unsigned y, unsigned z) -> unsigned {
        if (z != 2)
            return 0;
        if ((x == 1 || x == 9) && y >= 1 && y <= 5)
            return 200;
        if ((y == 1 || y == 5) && x >= 1 && x <= 9)
            return y == 1 ? 100 : 200;
        return 0;
    };
    const cube c = make_cube(cube_type::u8, {11, 7, 5}, value);
    const affine_xform xf = make_xform({1, 1, 1});
    const cube_geometry g(c, xf, {});
    const std::uint64_t s = 1 + (2 + 2 * 7) * g.row, e = 9 + (2 + 2 * 7) * g.row;
    struct row {
        double lo, hi;
        unsigned want_y; // the route the path takes
    };
    const row rows[] = {
        {50 / 255.0, 50 / 255.0, 1},   // both above the window: equally bright, the short way
        {0, 100 / 255.0, 1},           // both at full scale
        {100 / 255.0, 100 / 255.0, 5}, // 100 is at the bound: 127.5 against 255
        {150 / 255.0, 1, 5},           // 100 below the window: dark
    };
    for (const auto& r : rows) {
        auto found = path_PRIV::search_voxels(g, {r.lo, r.hi}, {{s, 0}}, {{e, 0}}, nullptr);
        ASSERT_TRUE(found);
        std::set<std::uint64_t> voxels;
        for (const auto& n : found->points)
            voxels.insert(g.voxel_of(n));
        EXPECT_TRUE(voxels.contains(5 + (r.want_y + 2 * 7) * g.row)) << r.lo << " " << r.hi;
    }
}

// Every way of finding no path gives the empty delta, and none is an inconsistency.
TEST(PathSearch, EmptyResults)
{
    tube_fixture f;
    model_builder mb;
    mb.chain(100, {pt(0, 9, 11), pt(1, 9, 11), pt(2, 9, 11)});
    const auto e = mb.edge_of(101);
    const affine_xform unit = make_xform({1, 1, 1}); // with the fixture's offset (2, 0, 1)
    const cube dark = make_cube(cube_type::u8, {128, 128, 128}, [](auto...) { return 0u; });
    std::atomic<std::uint8_t> cancelled{1};
    struct row {
        const char* what;
        PathSearch job;
        bool found; // the same request without its fault finds a path
    };
    auto job = [&](Position a, Position b, cube c, const affine_xform* x = nullptr,
                   std::uint32_t attempt = 1) {
        return PathSearch{&mb.m,    a,     b, attempt, nullptr, std::move(c), x ? x : &f.xform,
                          f.offset, {0, 1}};
    };
    std::vector<row> rows = {
        {"f32 cube", job(f.pos(1, 6, 5), f.pos(10, 10, 5), f.make(cube_type::f32)), false},
        {"one voxel", job(f.pos(1, 6, 5), f.pos(1.2, 6.3, 5.1), f.make(cube_type::u8)), false},
        {"both outside", job(f.pos(-4, 6, 5), f.pos(10, 10, 40), f.make(cube_type::u8)), false},
        {"start outside", job(f.pos(-4, 6, 5), f.pos(10, 10, 5), f.make(cube_type::u8)), false},
        {"seeds past the edge",
         job({e, 9 * 128}, f.pos(10, 10, 5), f.make(cube_type::u8), nullptr, 0), false},
        {"vanished edge", job({e + 9, 128}, f.pos(10, 10, 5), f.make(cube_type::u8), nullptr, 0),
         false},
        {"cancelled", job(at_point(12.5, 10.5, 11.5), at_point(32.5, 30.5, 31.5), dark, &unit),
         false},
        {"expansion limit",
         job(at_point(2.5, 0.5, 1.5), at_point(129.5, 127.5, 128.5), dark, &unit), false},
        {"near on the dark cube",
         job(at_point(12.5, 10.5, 11.5), at_point(32.5, 30.5, 31.5), dark, &unit), true},
        {"control", job(f.pos(1, 6, 5), f.pos(10, 10, 5), f.make(cube_type::u8)), true},
    };
    rows[6].job.cancel = &cancelled;
    testing::internal::CaptureStderr();
    for (const auto& r : rows) {
        const path_delta d = find_path(r.job);
        if (r.found) {
            EXPECT_GE(d.nodes.size(), 2u) << r.what;
        } else {
            EXPECT_EQ(d, path_delta{}) << r.what;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("WRONG"), std::string::npos) << err;
}

TEST(PathSearch, StraightLine)
{
    model_builder mb;
    std::vector<node_attr> pts;
    for (int i = 0; i < 6; ++i)
        pts.push_back(pt(i, 0, 0));
    mb.chain(100, pts);
    const auto e = mb.edge_of(101);
    const affine_xform x = make_xform({1, 1, 1});
    auto line = [&](Position a, Position b) {
        return find_path({&mb.m, a, b, 2, nullptr, {}, &x, {}, {0, 1}});
    };
    const Position a = at_point(1.25, -2, 7);
    Position b = at_point(1.25, 2, 7); // 4.0 away: lround(4 / 1.6 + 0.6) = 3 segments
    b.edge = e;
    b.index = 3 * 128 + 64;
    path_delta d = line(a, b);
    ASSERT_EQ(d.nodes.size(), 4u);
    EXPECT_EQ(d.left, link_id{});
    EXPECT_EQ(d.right, (link_id{103, 104}));
    EXPECT_EQ(d.nodes.front(), (node_attr{{a.x, a.y, a.z}, misc_attr{0x10000}}));
    EXPECT_EQ(d.nodes.back(), (node_attr{{b.x, b.y, b.z}, misc_attr{0x10000}}));
    EXPECT_EQ(d.nodes[1], pt(1.25, -2 + 4 / 3.0, 7, 0x10000));

    d = line(a, a);
    ASSERT_EQ(d.nodes.size(), 2u);
    EXPECT_EQ(d.nodes[0], d.nodes[1]);

    Position far = a;
    far.x = node_attr::pos_inf;
    EXPECT_EQ(line(a, far), path_delta{});
    far.x = node_attr::not_a_number;
    EXPECT_EQ(line(far, a), path_delta{});
    // A very long line is capped.
    Position huge = a;
    huge.y = node_attr::double_to_ipos(2e6);
    EXPECT_EQ(line(a, huge).nodes.size(), (std::size_t{1} << 20) + 1);
}

// The pool job keeps its request alive and hands the delta to the continuation.
TEST(PathSearch, RunsAsAPoolJob)
{
    tube_fixture f;
    model_builder mb;
    boost::asio::thread_pool pool(2);
    boost::asio::io_context ioc;
    auto st = next_connect(nullptr, f.pos(1, 6, 5), f.pos(10, 10, 5));
    auto fut = post_find_path(pool.get_executor(), st,
                              {&mb.m,
                               st->start,
                               st->end,
                               st->attempt,
                               nullptr,
                               f.make(cube_type::u16),
                               &f.xform,
                               f.offset,
                               {0, 1}});
    std::weak_ptr<ConnectSt> alive = st;
    st.reset();
    std::optional<path_delta> got;
    fut.async_wait(ioc.get_executor(), [&](likely<path_delta>&& r) { got = r.get(); });
    ioc.run();
    pool.join();
    ASSERT_TRUE(got);
    EXPECT_GE(got->nodes.size(), 2u);
    EXPECT_TRUE(alive.expired());
}

} // namespace
