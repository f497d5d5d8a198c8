#include "map/decimate.hh"
#include "vorn-test/seed.hh"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace {

using namespace vorn::map;

// A job from (x, y, z, parent index) rows; ids are 1, 2, ... in row order.
JobData make_job(const std::vector<std::array<double, 4>>& rows)
{
    JobData job;
    for (std::size_t i = 0; i < rows.size(); i++) {
        vorn::swc_node n;
        n.id = static_cast<std::int64_t>(i + 1);
        n.type = 3;
        n.pos = {rows[i][0], rows[i][1], rows[i][2]};
        n.radius = 0.5 + static_cast<double>(i);
        n.par_id = static_cast<std::int64_t>(rows[i][3]);
        job.id_index[n.id] = i;
        job.nodes.push_back(n);
    }
    return job;
}

std::vector<std::int64_t> ids(const std::vector<vorn::swc_node>& nodes)
{
    std::vector<std::int64_t> v;
    for (auto& n : nodes)
        v.push_back(n.id);
    return v;
}

using ids_t = std::vector<std::int64_t>;

TEST(Decimate, CollinearMiddleNodeGoesWhenTheChordFits)
{
    JobData job = make_job({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}});
    auto out = decimate(job, 2, 0.1);
    EXPECT_EQ(ids(out), (ids_t{1, 3}));
    EXPECT_EQ(out[1].par_id, 0);
    EXPECT_EQ(out[1].radius, 2.5); // kept nodes are copied unchanged
    EXPECT_EQ(ids(decimate(job, 1.99, 10)), (ids_t{1, 2, 3}));
}

TEST(Decimate, DistanceLimitIsInclusive)
{
    JobData job = make_job({{0, 0, 0, -1}, {1, 1, 0, 0}, {2, 0, 0, 1}});
    EXPECT_EQ(ids(decimate(job, 10, 0.5)), (ids_t{1, 2, 3}));
    EXPECT_EQ(ids(decimate(job, 10, 1)), (ids_t{1, 3}));
    const double inf = std::numeric_limits<double>::infinity();
    point3 p{0, 0, 0}, b{1, 1, 0}, q{2, 0, 0};
    EXPECT_EQ(removal_cost(p, b, q, 10, 1, nullptr, 0, nullptr, 0), 1.0);
    EXPECT_EQ(removal_cost(p, b, q, 10, 0.5, nullptr, 0, nullptr, 0), inf);
    EXPECT_EQ(removal_cost(p, b, q, 1.5, 1, nullptr, 0, nullptr, 0), inf);
}

TEST(Decimate, HairpinIsKept)
{
    // The middle node projects beyond the chord of its neighbours.
    JobData job = make_job({{0, 0, 0, -1}, {5, 0, 0, 0}, {1, 0.1, 0, 1}});
    EXPECT_EQ(ids(decimate(job, 1e9, 1e9)), (ids_t{1, 2, 3}));
}

TEST(Decimate, RemovedNodesMustStayNearTheLongerChord)
{
    const double inf = std::numeric_limits<double>::infinity();
    point3 p{0, 0, 0}, b{2, 0.1, 0}, q{4, 0, 0};
    point3 near{1, 0.2, 0}, far{1, 1, 0}, behind{-1, 0, 0};
    EXPECT_NEAR(removal_cost(p, b, q, 10, 0.5, &near, 1, nullptr, 0), 0.2, 1e-12);
    EXPECT_EQ(removal_cost(p, b, q, 10, 0.5, &far, 1, nullptr, 0), inf);
    EXPECT_EQ(removal_cost(p, b, q, 10, 0.5, &near, 1, &behind, 1), inf);
    // In a chain: 2 goes first (collinear with 1 and 3); 3 could then go against the chord
    // 1-4 only if 2 stayed within h of it as well: 3 lies 0.2 from it, 2 lies 0.1.
    JobData job = make_job({{0, 0, 0, -1}, {1, 0.1, 0, 0}, {2, 0.2, 0, 1}, {3, 0, 0, 2}});
    EXPECT_EQ(ids(decimate(job, 10, 0.15)), (ids_t{1, 3, 4}));
    EXPECT_EQ(ids(decimate(job, 10, 0.25)), (ids_t{1, 4}));
}

TEST(Decimate, EqualCostsGoFromTheDeepEnd)
{
    // Both inner nodes cost the same; only one can go (the other then lies 1 from the chord,
    // beyond h). The one nearer the terminal (the start of the segment) goes.
    JobData job = make_job({{0, 0, 0, -1}, {1, 1, 0, 0}, {2, 1, 0, 1}, {3, 0, 0, 2}});
    auto out = decimate(job, 10, 0.9);
    EXPECT_EQ(ids(out), (ids_t{1, 2, 4}));
}

TEST(Decimate, NodeBetweenCoincidentNeighboursCostsNothing)
{
    const double inf = std::numeric_limits<double>::infinity();
    point3 p{1, 1, 1};
    EXPECT_EQ(removal_cost(p, {50, 50, 50}, p, 1, 0.001, nullptr, 0, nullptr, 0), 0.0);
    EXPECT_NE(removal_cost(p, {50, 50, 50}, {1, 1, 2}, 1, 0.001, nullptr, 0, nullptr, 0), 0.0);
    EXPECT_EQ(removal_cost(p, {50, 50, 50}, {1, 1, 2}, 1, 0.001, nullptr, 0, nullptr, 0), inf);
}

TEST(Decimate, TopologyNodesStay)
{
    // A root with one child, a branch point and terminals, no pass-through node.
    JobData job = make_job({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 1, 0, 1}, {2, -1, 0, 1}});
    EXPECT_EQ(ids(decimate(job, 1e9, 1e9)), (ids_t{1, 2, 3, 4}));
    // A root with one child ends the segment below it: nothing above the root to join.
    JobData chain = make_job({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 0, 2}});
    auto out = decimate(chain, 1e9, 1);
    EXPECT_EQ(ids(out), (ids_t{1, 4}));
    EXPECT_EQ(out[0].par_id, par_idx_null);
    EXPECT_EQ(decimate(JobData{}, 1, 1).size(), 0u);
}

// Random trees: the topology counts stay, every kept node's parent is its nearest kept ancestor,
// chords are at most d, and every removed node lies within h of the chord that replaced it.
TEST(Decimate, PropertiesOnRandomTrees)
{
    unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 60; round++) {
        std::uniform_int_distribution<int> count(1, 400);
        int n = count(rng);
        std::vector<std::array<double, 4>> rows;
        std::normal_distribution<double> step(0, 1);
        for (int i = 0; i < n; i++) {
            std::int64_t par = -1;
            if (i > 0 && rng() % 50 != 0) {
                // Mostly continue the last node (long stretches), sometimes branch.
                par = rng() % 8 == 0 ? static_cast<std::int64_t>(rng() % static_cast<unsigned>(i))
                                     : i - 1;
            }
            std::array<double, 4> r{0, 0, 0, static_cast<double>(par)};
            if (par >= 0) {
                auto& p = rows[static_cast<std::size_t>(par)];
                r = {p[0] + 1 + step(rng) * 0.3, p[1] + step(rng), p[2] + step(rng) * 0.5,
                     static_cast<double>(par)};
            }
            rows.push_back(r);
        }
        JobData job = make_job(rows);
        double d = std::uniform_real_distribution<double>(0.5, 10)(rng);
        double h = std::uniform_real_distribution<double>(0.05, 3)(rng);
        auto out = decimate(job, d, h);

        auto degrees = [](const std::vector<vorn::swc_node>& nodes) {
            std::vector<int> children(nodes.size());
            for (auto& x : nodes)
                if (x.par_id != par_idx_null)
                    children[static_cast<std::size_t>(x.par_id)]++;
            int roots = 0, branches = 0, terminals = 0;
            for (std::size_t i = 0; i < nodes.size(); i++) {
                roots += nodes[i].par_id == par_idx_null;
                branches += children[i] > 1;
                terminals += children[i] == 0;
            }
            return std::array<int, 3>{roots, branches, terminals};
        };
        ASSERT_EQ(degrees(out), degrees(job.nodes));

        std::vector<std::int64_t> out_index(job.nodes.size(), -1);
        for (std::size_t k = 0; k < out.size(); k++) {
            auto in = job.id_index.at(out[k].id);
            if (k > 0) {
                ASSERT_LT(job.id_index.at(out[k - 1].id), in); // order kept
            }
            out_index[in] = static_cast<std::int64_t>(k);
            ASSERT_EQ(out[k].pos, job.nodes[in].pos);
        }
        for (std::size_t k = 0; k < out.size(); k++) {
            auto in = job.id_index.at(out[k].id);
            // Walk up the input to the nearest kept ancestor.
            std::int64_t a = job.nodes[in].par_id;
            std::vector<std::size_t> between;
            while (a != par_idx_null && out_index[static_cast<std::size_t>(a)] < 0) {
                between.push_back(static_cast<std::size_t>(a));
                a = job.nodes[static_cast<std::size_t>(a)].par_id;
            }
            ASSERT_EQ(out[k].par_id,
                      a == par_idx_null ? par_idx_null : out_index[static_cast<std::size_t>(a)]);
            if (a == par_idx_null)
                continue;
            const auto& p = job.nodes[in].pos;
            const auto& q = job.nodes[static_cast<std::size_t>(a)].pos;
            double l2 = 0;
            for (int c = 0; c < 3; c++)
                l2 += (q[c] - p[c]) * (q[c] - p[c]);
            if (!between.empty()) {
                ASSERT_LE(l2, d * d * (1 + 1e-12));
            }
            for (auto m : between) {
                const auto& x = job.nodes[m].pos;
                // Distance from x to the segment p-q.
                double t = 0;
                for (int c = 0; c < 3; c++)
                    t += (x[c] - p[c]) * (q[c] - p[c]);
                t = l2 > 0 ? t / l2 : 0;
                ASSERT_GE(t, -1e-9);
                ASSERT_LE(t, 1 + 1e-9);
                double s = 0;
                for (int c = 0; c < 3; c++) {
                    double e = p[c] + t * (q[c] - p[c]) - x[c];
                    s += e * e;
                }
                ASSERT_LE(std::sqrt(s), h * (1 + 1e-9) + 1e-12);
            }
        }
    }
}

TEST(Decimate, LongChain)
{
    // A 10^5-node unbranched chain: removals come from an ordered queue, not a scan per removal.
    std::vector<std::array<double, 4>> rows;
    std::mt19937 rng(7);
    std::normal_distribution<double> jitter(0, 0.05);
    for (int i = 0; i < 100000; i++)
        rows.push_back({static_cast<double>(i), jitter(rng), jitter(rng), i - 1.0});
    JobData job = make_job(rows);
    auto out = decimate(job, 20, 0.2);
    EXPECT_LT(out.size(), rows.size() / 5);
    EXPECT_EQ(out.front().id, 1);
    EXPECT_EQ(out.back().id, 100000);
}

TEST(Decimate, FilterReplacesEveryJob)
{
    std::vector<JobData> jobs{make_job({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 0, 0, 1}}),
                              make_job({{0, 0, 0, -1}})};
    EXPECT_EQ(filter_decimate(5, 1, jobs), 0);
    EXPECT_EQ(jobs[0].nodes.size(), 2u);
    EXPECT_EQ(jobs[1].nodes.size(), 1u);
}

} // namespace
