// ctest-labels: tsan
// Jobs of one context on several threads at once: the rejected set and the patches are shared
// under the compute mutex, the evaluator is called concurrently.
#include "test-models.hh"
#include "trace-model.hh"
#include "trace/compute.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace vorn::trace {
namespace {

TEST(EvaluateConcurrent, JobsShareOneContext)
{
    // Eight cubes of 64³ along x, one chain of nodes every 4 voxels through all of them.
    constexpr int cubes = 8;
    std::vector<vorn::test::chain_node> chain;
    for (int x = 2; x < 64 * cubes; x += 4)
        chain.push_back({static_cast<node_id>(chain.size() + 1),
                         node_attr{{x * 1024, 32 * 1024, 32 * 1024}, 0}});
    edge_model model;
    vorn::test::build_model(model, {chain});

    auto ev = std::make_shared<vorn::test::test_evaluator>();
    TraceCompute trace_ctx(affine_xform{}, &model);
    trace_ctx.evaluator = ev;
    std::vector<std::thread> threads;
    std::vector<EvaluateJob> ejobs(cubes);
    std::vector<TraceJob> tjobs(cubes);
    for (int i = 0; i < cubes; ++i) {
        vorn::cube c(cube_type::u16, {64, 64, 64});
        auto v = c.view();
        std::memset(v.data(), 0, v.zstride() * 64);
        // A bright plane at the centre's z: the centre voxel of every patch is above its mean.
        for (unsigned y = 0; y < 64; ++y)
            for (unsigned x = 0; x < 64; ++x) {
                std::uint16_t u = 60000;
                std::memcpy(v.data() + 32 * v.zstride() + y * v.ystride() + 2 * x, &u, 2);
            }
        ejobs[i] = {c, {64 * i, 0, 0}, {}};
        tjobs[i] = {c, {64 * i, 0, 0}, {}, {}};
        tjobs[i].patch.nodes.push_back(
            {node_attr{{(64 * i + 32) * 1024, 30 * 1024, 32 * 1024}, 0}, 0});
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < cubes; ++i)
        threads.emplace_back([&, i] {
            tjobs[i].compute(trace_ctx);
            evaluate_nodes(trace_ctx, ejobs[i].cube, ejobs[i].offset, nullptr);
        });
    for (auto& t : threads)
        t.join();
    testing::internal::GetCapturedStderr();
    std::size_t kept = 0;
    for (int i = 0; i < cubes; ++i) {
        kept += tjobs[i].result.size();
        EXPECT_TRUE(tjobs[i].patch.nodes[0].attr.misc.proofread());
    }
    // Nodes 24 to 40 voxels into each cube along x: x = 26, 30, 34, 38 → 4 per cube.
    EXPECT_EQ(kept, 4u * cubes);
    EXPECT_TRUE(trace_ctx.rejected.empty());
    EXPECT_EQ(ev->batches().size(), 2u * cubes);
}

} // namespace
} // namespace vorn::trace
