// Node evaluation in a cube: which nodes get a patch, what the patches hold, which scores keep a
// node, and what the jobs do with the results.
#include "test-models.hh"
#include "trace-model.hh"
#include "trace/compute.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace vorn::trace {
namespace {

using vorn::test::chain_node;

// The cube spans x 100 to 195, y 200 to 279 and z 300 to 331. A patch reaches 24 voxels down and
// 23 up in x and y, 8 down and 7 up in z, so a whole patch fits only for nodes at x 124 to 172, y
// 224 to 256 and z 308 to 324. The face rows below sit on these limits and must move with either
// constant.
constexpr std::array<std::int32_t, 3> origin{100, 200, 300};
constexpr std::array<unsigned, 3> extent{96, 80, 32};

std::uint16_t voxel_value(std::int64_t x, std::int64_t y, std::int64_t z)
{
    // The value follows the channel position, not the place within the cube, so a patch cut at the
    // wrong offset or with swapped axes shows up as a mismatch. Negative positions work too, which
    // expected_patch needs for nodes near zero.
    return static_cast<std::uint16_t>((x * 2654435761u) ^ (y * 40503u) ^ (z * 977u));
}

// A u16 cube at `origin` whose voxel at channel position p holds voxel_value(p).
vorn::cube make_cube(cube_type type = cube_type::u16)
{
    vorn::cube c(type, extent);
    auto v = c.view();
    std::memset(v.data(), 0, v.zstride() * v.depth());
    // Other types stay all zero: they serve the test that expects evaluate_nodes to refuse the
    // cube.
    if (type != cube_type::u16)
        return c;
    for (unsigned z = 0; z < extent[2]; ++z)
        for (unsigned y = 0; y < extent[1]; ++y)
            for (unsigned x = 0; x < extent[0]; ++x) {
                std::uint16_t u = voxel_value(x + origin[0], y + origin[1], z + origin[2]);
                std::memcpy(v.data() + z * v.zstride() + y * v.ystride() + 2 * x, &u, 2);
            }
    return c;
}

// Positions count 1024 units to a voxel, so voxel 124 is stored as 126976.
node_attr voxel_at(std::array<int, 3> p, std::uint32_t misc = 0)
{
    return node_attr{{p[0] * 1024, p[1] * 1024, p[2] * 1024}, misc};
}

// The patch the evaluator must see for a node at voxel p: voxels / 65535, times the patch's
// intensity scale.
std::vector<float> expected_patch(std::array<int, 3> p)
{
    // The layout has x running fastest, then y, then z; 2304 is one slice of 48 × 48. The voxels
    // come from the formula, not from a cube, so even a node outside the cube has an expected
    // patch and is recognised if it is wrongly scored.
    std::vector<float> raw(patch_floats);
    for (int z = 0; z < 16; ++z)
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                raw[x + 48 * y + 2304 * z] = static_cast<float>(
                    voxel_value(p[0] - 24 + x, p[1] - 24 + y, p[2] - 8 + z) / 65535.0);
    double sum = 0;
    for (float v : raw)
        sum += std::sqrt(v);
    // The scale is one over the squared mean of the square roots. The patches are compared float
    // for float, so the types and the order of operations matter here: an equal formula that
    // rounds differently would match no node.
    const double m = sum / patch_floats;
    for (float& v : raw)
        v = static_cast<float>(v * (1.0 / (m * m)));
    return raw;
}

// One entry serves model nodes and patch nodes alike. The misc word takes effect for model nodes
// only; the test builds patch nodes without it.
struct node_spec {
    int tag; // model node id, or -index for a patch node
    std::array<int, 3> voxel;
    std::array<float, 3> scores{0, 0, 0};
    std::uint32_t misc = 0;
};

// An evaluator that recognises each patch among the expected ones and scores it by its tag.
struct scoring {
    std::map<int, std::vector<float>> patches;
    std::map<int, std::array<float, 3>> scores;
    // The caller appends an empty list before each evaluate_nodes call, because the scorer writes
    // into the last one.
    std::vector<std::vector<int>> calls; // tags seen, per evaluate call

    void install(vorn::test::test_evaluator& ev)
    {
        // The lambda holds a pointer to this object, so the object must stay in place for as long
        // as the evaluator may be called.
        ev.score = [this](const float* p) -> std::array<float, 3> {
            for (const auto& [tag, want] : patches)
                if (std::equal(want.begin(), want.end(), p)) {
                    calls.back().push_back(tag);
                    return scores.at(tag);
                }
            ADD_FAILURE() << "a patch matches no node";
            return {0, 0, 0};
        };
    }
};

// Each row builds a model and perhaps a patch, evaluates them in one cube, and then evaluates the
// model again with the same context, to show what the rejected set carries over.
TEST(EvaluateNodes, WhichNodesAreScoredAndKept)
{
    struct row {
        const char* name;
        std::vector<node_spec> nodes;
        std::vector<std::vector<int>> chains;
        std::vector<node_spec> patch_nodes; // tags -1, -2, ...
        std::vector<std::uint32_t> links;   // patch indices linked to the graph
        std::set<int> scored;
        // In ascending order, since the result is sorted before the comparison.
        std::vector<node_id> kept;
        std::set<node_id> rejected;
        std::set<std::uint32_t> marked; // patch indices that get the proofread bit
    };
    // The third score leads the larger of the other two by 1, 0, 0.5, about 0.51 and 0.4 in turn.
    // The rows expect yes and close to be kept and the rest rejected, so a lead of exactly 0.5 is
    // not enough.
    const std::array<float, 3> yes{0, 0, 1}, no{0, 0, 0}, half{0, 0, 0.5f}, close{0, 0.2f, 0.71f},
        near_a{0.6f, 0, 1};
    // In the last row model node 2 already has the proofread bit, patch node 2 is linked and patch
    // node 4 lies outside, so none of them is scored. Patch node 3 is scored but fails: it stays
    // unmarked and does not enter the rejected set, which holds model ids.
    const row rows[] = {
        {"x face at 24 in, 23 out",
         {{1, {124, 240, 316}, yes}, {2, {123, 240, 316}, yes}},
         {{1, 2}},
         {},
         {},
         {1},
         {1},
         {},
         {}},
        {"high and low faces",
         {{1, {172, 256, 324}, half},
          {2, {172, 256, 325}, yes},
          {3, {150, 224, 308}, close},
          {4, {150, 223, 308}, yes}},
         {{1, 2, 3, 4}},
         {},
         {},
         {1, 3},
         {3},
         {1},
         {}},
        {"a vertex on two edges once",
         {{1, {130, 230, 310}, close},
          {2, {131, 230, 310}, half},
          {3, {132, 230, 310}, yes},
          {4, {133, 231, 311}, near_a},
          {5, {134, 232, 312}, no}},
         {{1, 2, 3}, {3, 4, 5}},
         {},
         {},
         {1, 2, 3, 4, 5},
         {1, 3},
         {2, 4, 5},
         {}},
        {"nothing inside",
         {{1, {10, 10, 10}}, {2, {500, 500, 500}}},
         {{1, 2}},
         {},
         {},
         {},
         {},
         {},
         {}},
        {"proofread and patch nodes",
         {{1, {140, 240, 316}, yes}, {2, {141, 240, 316}, yes, 0x10000}},
         {{1, 2}},
         {{-1, {150, 250, 316}, yes},
          {-2, {151, 250, 316}, yes},
          {-3, {152, 250, 316}, no},
          {-4, {10, 250, 316}, yes}},
         {2},
         {1, -1, -3},
         {1},
         {},
         {1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        edge_model model;
        std::map<int, node_attr> attrs;
        scoring sc;
        for (const auto& n : r.nodes) {
            attrs[n.tag] = voxel_at(n.voxel, n.misc);
            sc.patches[n.tag] = expected_patch(n.voxel);
            sc.scores[n.tag] = n.scores;
        }
        std::vector<std::vector<chain_node>> chains;
        for (const auto& c : r.chains) {
            chains.emplace_back();
            // A tag named in two chains gets the same id and attributes in both, which makes it a
            // shared vertex.
            for (int t : c)
                chains.back().push_back({static_cast<node_id>(t), attrs[t]});
        }
        vorn::test::build_model(model, chains);
        delta<delta_type::add_patch_> patch;
        for (const auto& n : r.patch_nodes) {
            patch.nodes.push_back({voxel_at(n.voxel), 0});
            sc.patches[n.tag] = expected_patch(n.voxel);
            sc.scores[n.tag] = n.scores;
        }
        for (auto i : r.links)
            patch.links.push_back({i, {1, 0}});
        // Marking changes the patch in place, so the words from before the call are needed for the
        // comparison.
        const auto before = patch;

        auto ev = std::make_shared<vorn::test::test_evaluator>();
        sc.install(*ev);
        compute_context ctx(affine_xform{}, &model);
        ctx.evaluator = ev;
        sc.calls.emplace_back();
        auto kept =
            evaluate_nodes(ctx, make_cube(), origin, r.patch_nodes.empty() ? nullptr : &patch);
        // This also holds for the row with nothing inside: the evaluator is called once even when
        // there are no patches.
        ASSERT_EQ(ev->batches().size(), 1u);
        EXPECT_EQ(std::set<int>(sc.calls[0].begin(), sc.calls[0].end()), r.scored);
        // The set above hides repeats; the count shows that a vertex on two edges was scored once.
        EXPECT_EQ(sc.calls[0].size(), r.scored.size());
        std::sort(kept.begin(), kept.end()); // edges come in the model's own order
        EXPECT_EQ(kept, r.kept);
        EXPECT_EQ(std::set<node_id>(ctx.rejected.begin(), ctx.rejected.end()), r.rejected);
        for (std::uint32_t i = 1; i <= patch.nodes.size(); ++i) {
            // Patch indices start at 1. The whole word is compared, so a change to any other bit
            // fails as well.
            EXPECT_EQ(patch.nodes[i - 1].attr.misc.word(),
                      before.nodes[i - 1].attr.misc.word() | (r.marked.count(i) ? 0x10000u : 0u))
                << "patch node " << i;
        }

        // A second job: rejected model nodes are not scored again; kept ones are.
        sc.calls.emplace_back();
        evaluate_nodes(ctx, make_cube(), origin, nullptr);
        std::set<int> again;
        // Negative tags drop out because the second call gets no patch.
        for (int t : r.scored)
            if (t > 0 && !r.rejected.count(static_cast<node_id>(t)))
                again.insert(t);
        EXPECT_EQ(std::set<int>(sc.calls[1].begin(), sc.calls[1].end()), again);
    }
}

TEST(EvaluateNodes, Failures)
{
    edge_model model;
    vorn::test::build_model(model,
                            {{{1, voxel_at({130, 230, 310})}, {2, voxel_at({131, 230, 310})}}});
    delta<delta_type::add_patch_> patch;
    patch.nodes.push_back({voxel_at({140, 240, 316}), 0});
    auto ev = std::make_shared<vorn::test::test_evaluator>();
    ev->score = [](const float*) { return std::array<float, 3>{0, 0, 1}; };
    compute_context ctx(affine_xform{}, &model);
    ctx.evaluator = ev;

    // Two model nodes and one patch node make 3 patches and 9 scores; one fewer gives the 8 in the
    // message.
    ev->extra_scores = -1;
    try {
        evaluate_nodes(ctx, make_cube(), origin, &patch);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "evaluator returned 8 scores for 3 patches");
    }
    // Twelve scores still divide evenly by three, so this passes only if the count is compared
    // with the number of patches.
    ev->extra_scores = 3;
    EXPECT_THROW(evaluate_nodes(ctx, make_cube(), origin, &patch), std::runtime_error);
    // Every score so far was a passing one, so a mark on the patch node would mean that results
    // were applied before the count was checked.
    EXPECT_TRUE(ctx.rejected.empty());
    EXPECT_FALSE(patch.nodes[0].attr.misc.proofread());

    // With the score count right again, the cube type is what is left to cause the error.
    ev->extra_scores = 0;
    EXPECT_THROW(evaluate_nodes(ctx, make_cube(cube_type::u8), origin, &patch), std::runtime_error);

    // An all-zero patch is scaled by 1, not turned into NaN.
    std::vector<float> zeros(patch_floats, 0.0f);
    EXPECT_EQ(calc_intensity_scale(zeros.data(), zeros.size()), 1.0);
    std::vector<float> quarter(patch_floats, 0.25f);
    // The root of 0.25 is 0.5, and one over 0.5 squared is 4.
    EXPECT_DOUBLE_EQ(calc_intensity_scale(quarter.data(), quarter.size()), 4.0);
}

TEST(EvaluateNodes, TraceJobRunsTheStepThenEvaluates)
{
    edge_model model;
    vorn::test::build_model(model, {{{1, voxel_at({130, 230, 310})}, {2, voxel_at({10, 10, 10})}}});
    auto ev = std::make_shared<vorn::test::test_evaluator>();
    ev->score = [](const float*) { return std::array<float, 3>{0, 0, 1}; };
    TraceCompute ctx(affine_xform{}, &model);
    ctx.evaluator = ev;
    // The step is set without naming a context, so the previous one is put back after the job. The
    // properties are added out of order on purpose: the job must sort them by node, then by text.
    auto old = set_tracing_step([](TraceCompute&, TraceJob& job) {
        job.patch.nodes.push_back({voxel_at({140, 240, 316}), 0});
        job.patch.nodes.push_back({voxel_at({141, 240, 316}), 1});
        job.patch.links.push_back({2, {1, 0}});
        job.patch.props.push_back({2, "b=1"});
        job.patch.props.push_back({1, "z"});
        job.patch.props.push_back({2, "a=2"});
    });
    TraceJob job{make_cube(), origin, {}, {}};
    testing::internal::CaptureStderr();
    job.compute(ctx);
    // All of stderr is compared below, so any further output from the job would fail the test.
    const std::string dump = testing::internal::GetCapturedStderr();
    set_tracing_step(std::move(old));

    // Model node 2 lies outside the cube, which leaves node 1.
    EXPECT_EQ(job.result, std::vector<node_id>{1});
    ASSERT_EQ(job.patch.nodes.size(), 2u);
    EXPECT_TRUE(job.patch.nodes[0].attr.misc.proofread());
    EXPECT_FALSE(job.patch.nodes[1].attr.misc.proofread()); // linked: not scored
    EXPECT_EQ(job.patch.props, (std::vector<prop_entry>{{1, "z"}, {2, "a=2"}, {2, "b=1"}}));
    std::ostringstream want;
    delta_traits<void, delta_type::add_patch_>::dump(job.patch, want, 1, 0);
    EXPECT_EQ(dump, want.str());

    // Without an evaluator the step alone runs.
    TraceCompute bare(affine_xform{}, &model);
    // The previous step is back in place by now, so this job does not run the lambda above.
    TraceJob job2{make_cube(), origin, {}, {}};
    testing::internal::CaptureStderr();
    job2.compute(bare);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(job2.result.empty());
}

} // namespace
} // namespace vorn::trace
