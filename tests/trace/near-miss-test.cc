// The near-miss pass against a plain transcription that builds every batch by scanning all
// edges, on random models with shared vertices, long segments and batches that overlap.
#include "trace-model.hh"
#include "trace/near-miss.hh"
#include "vorn-test/seed.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>

namespace vorn::trace {
namespace {

using vorn::test::chain_node;

std::set<node_id> transcribed(const edge_model& m)
{
    struct segment {
        edge_model::edge_id edge;
        node_id node;
        double a[3], b[3], length;
        bool outer;
    };
    auto norm = [](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); };
    auto distance = [&](const double* p, const segment& s) {
        const double d = norm(p[0] - s.a[0], p[1] - s.a[1], p[2] - s.a[2]);
        if (d - s.length >= 5.0)
            return 5.0;
        if (s.length < 0.01)
            return d;
        double t = 0;
        for (int i = 0; i < 3; ++i)
            t += (s.b[i] - s.a[i]) * (p[i] - s.a[i]);
        t /= s.length;
        if (t < 0)
            return d;
        if (t <= s.length)
            return std::sqrt(std::max(0.0, d * d - t * t));
        return norm(p[0] - s.b[0], p[1] - s.b[1], p[2] - s.b[2]);
    };
    const auto order = near_miss_order(m);
    std::set<node_id> visited, chosen;
    std::vector<std::pair<edge_model::edge_id, std::size_t>> stack;
    for (auto id : order)
        stack.emplace_back(id, m._edges.at(id).nodes.size());
    while (!stack.empty()) {
        auto& [id, n] = stack.back();
        const auto& e = m._edges.at(id);
        std::size_t i = n;
        while (i > 0 && visited.count(e.nodes[i - 1]))
            --i;
        if (i == 0) {
            stack.pop_back();
            continue;
        }
        n = --i;
        const auto P = e.points[i].ipos;
        std::vector<segment> batch;
        for (auto fid : order) {
            const auto& f = m._edges.at(fid);
            for (std::size_t k = 0; k < f.points.size(); ++k) {
                const auto& q = f.points[k].ipos;
                bool in = true, outer = false;
                for (int c = 0; c < 3; ++c) {
                    const std::int64_t d = std::abs(std::int64_t{q[c]} - P[c]);
                    in = in && d <= 65536;
                    outer = outer || d > 61440;
                }
                if (!in)
                    continue;
                const auto& pa = f.points[k];
                const auto& pb = f.points[std::min(k + 1, f.points.size() - 1)];
                segment s{fid, f.nodes[k], {pa.x(), pa.y(), pa.z()}, {pb.x(), pb.y(), pb.z()},
                          0,   outer};
                s.length = norm(s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]);
                batch.push_back(s);
            }
        }
        for (const segment& r : batch) {
            if (r.outer || visited.count(r.node))
                continue;
            visited.insert(r.node);
            double best = std::numeric_limits<double>::infinity();
            for (const segment& s : batch)
                if (s.edge != r.edge)
                    best = std::min(best, distance(r.a, s));
            if (best < 3.0)
                chosen.insert(r.node);
        }
    }
    return chosen;
}

// Random walks in a box of the given side around the origin; a jump of up to `jump` units
// every so often makes long segments; some chains start or end on an earlier chain's vertex.
// With `odd`, about one point in ten has an infinite or undefined coordinate.
void random_model(edge_model& m, std::mt19937& rng, int chains, double side, double stride,
                  double jump, bool odd = false)
{
    std::uniform_real_distribution<double> start(-side / 2, side / 2), step(-stride, stride),
        leap(-jump, jump);
    std::uniform_int_distribution<int> length(2, 60), kind(0, 9);
    std::vector<std::vector<chain_node>> all;
    node_id next = 1;
    for (int c = 0; c < chains; ++c) {
        std::vector<chain_node> chain;
        double p[3] = {start(rng), start(rng), start(rng)};
        if (!all.empty() && kind(rng) < 3) {
            const chain_node& v = all[static_cast<std::size_t>(rng() % all.size())].back();
            chain.push_back(v);
            for (int a = 0; a < 3; ++a)
                p[a] = v.attr.ipos[a] / 1024.0;
        }
        const int n = length(rng);
        while (static_cast<int>(chain.size()) < n) {
            for (double& x : p)
                x += kind(rng) == 0 && jump > 0 ? leap(rng) : step(rng);
            node_attr a{{node_attr::double_to_ipos(p[0]), node_attr::double_to_ipos(p[1]),
                         node_attr::double_to_ipos(p[2])},
                        misc_attr{0x10000}};
            if (odd && kind(rng) == 0) {
                const std::int32_t codes[] = {node_attr::pos_inf, node_attr::neg_inf,
                                              node_attr::not_a_number};
                a.ipos[rng() % 3] = codes[rng() % 3];
            }
            chain.push_back({next++, a});
        }
        all.push_back(std::move(chain));
    }
    vorn::test::build_model(m, all);
}

TEST(NearMiss, MatchesPlainBatches)
{
    auto rng = vorn::test::seeded_rng();
    struct shape {
        int chains;
        double side, stride, jump;
        bool odd = false;
    } shapes[] = {
        {60, 40, 1.2, 0},       // dense: every point close to several edges
        {300, 250, 2.5, 0},     // near misses here and there, across the borders of many batches
        {80, 250, 1.2, 30},     // long segments beyond the fine grid
        {60, 150, 2, 12},       // segments just under the fine grid's limit
        {100, 60, 3.5, 0},      // segments that start more than 4 units from points they pass by
        {60, 40, 1.2, 0, true}, // points without a finite position among dense ones
    };
    for (const shape& s : shapes)
        for (int round = 0; round < 3; ++round) {
            edge_model m;
            random_model(m, rng, s.chains, s.side, s.stride, s.jump, s.odd);
            const auto chosen = near_miss_pass(m);
            const std::set<node_id> got(chosen.begin(), chosen.end());
            EXPECT_EQ(got.size(), chosen.size()); // each node once
            EXPECT_EQ(got, transcribed(m))
                << s.chains << " chains, side " << s.side << ", steps " << s.stride << ", jumps "
                << s.jump << (s.odd ? ", odd points" : "");
        }
}

// A segment counts only for the batches its start lies in: a 201-point line along x is swept
// from its far end in batches seeded at x = 200 and 139; a 12-unit segment 0.5 units beside it
// starts at x = 70, 69 units from the second seed, so x = 79 (inner, exactly 60 from the seed)
// does not see it, while x = 80, 2.06 units from the segment's end point at 82, is chosen.
TEST(NearMiss, SegmentOutsideTheBatch)
{
    auto at = [](double x, double y) {
        return node_attr{{node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), 0},
                         misc_attr{0x10000}};
    };
    std::vector<chain_node> line, beside{{1, at(70, 0.5)}, {2, at(82, 0.5)}};
    for (int x = 0; x <= 200; ++x)
        line.push_back({static_cast<node_id>(1000 + x), at(x, 0)});
    edge_model m;
    vorn::test::build_model(m, {line, beside});
    const auto chosen = near_miss_pass(m);
    const std::set<node_id> got(chosen.begin(), chosen.end());
    EXPECT_EQ(got.size(), chosen.size());
    EXPECT_EQ(got.count(1079), 0u);
    EXPECT_EQ(got.count(1080), 1u);
    EXPECT_EQ(got.count(1070), 1u);
    EXPECT_EQ(got, transcribed(m));
}

// The order of the seeds' edges against a plain sort: decreasing layer and row (128 units, the
// halves of the 64-unit cell numbers, which round toward zero) and column (64 units) of each
// edge's first point, then decreasing id: a model around the origin with many edges per key,
// and one spread over a wide box.
TEST(NearMiss, OrderOfEdges)
{
    auto rng = vorn::test::seeded_rng();
    auto plain = [](const edge_model& m) {
        auto cell = [](std::int32_t c) {
            return static_cast<std::int64_t>(std::floor(c / 65536.0));
        };
        struct keyed {
            std::array<std::int64_t, 3> key;
            edge_model::edge_id id;
        };
        std::vector<keyed> edges;
        for (const auto& [id, e] : m._edges) {
            const auto& q = e.points.front().ipos;
            edges.push_back({{cell(q[2]) / 2, cell(q[1]) / 2, cell(q[0])}, id});
        }
        std::sort(edges.begin(), edges.end(), [](const keyed& a, const keyed& b) {
            return a.key != b.key ? a.key > b.key : a.id > b.id;
        });
        std::vector<edge_model::edge_id> ids;
        for (const keyed& k : edges)
            ids.push_back(k.id);
        return ids;
    };
    for (const double side : {300.0, 20000.0}) {
        edge_model m;
        random_model(m, rng, 400, side, 2, side / 10);
        EXPECT_EQ(near_miss_order(m), plain(m)) << "side " << side;
    }
}

} // namespace
} // namespace vorn::trace
