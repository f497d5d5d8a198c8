// ctest-labels: tsan
// Path searches on the pool while the model is published and searched on other threads, and a
// search cancelled from another thread.
#include "fix-fixture.hh"
#include "fix/misc/next-node.hh"
#include "fix/misc/node-search.hh"
#include "fix/misc/path-search.hh"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

// Both tests post searches to a thread pool and collect the results on an io_context run by the
// test thread, so plain locals can count them. The first starts from a point on an edge that one
// thread keeps splitting while another searches the model under a read lock. The second replaces
// its only request from another thread before it collects the result.
TEST(PathSearchThreads, SearchesWhileTheModelIsPublished)
{
    const affine_xform xf = make_xform({1, 1, 1});
    // One bright row along x at y = 5, z = 5 in a dim volume; the chain and the end point lie on
    // its centre line.
    const cube c = make_cube(cube_type::u8, {40, 12, 12}, [](unsigned, unsigned y, unsigned z) {
        return y == 5 && z == 5 ? 250u : 2u;
    });
    model_builder mb;
    std::vector<node_attr> pts;
    for (int i = 0; i < 16; ++i)
        pts.push_back(pt(2.5 + 2 * i, 5.5, 5.5));
    mb.chain(100, pts);
    const auto e = mb.edge_of(101);
    // The index counts 128 per node: 5 * 128 is node 105, at x = 2.5 + 2 * 5 = 12.5.
    const Position start{e, 5 * 128, pts[5].ipos[0], pts[5].ipos[1], pts[5].ipos[2], 1};
    const Position end = free_point(38.5, 5.5, 5.5);

    boost::asio::thread_pool pool(3);
    boost::asio::io_context ioc;
    constexpr int jobs = 30;
    int done = 0, broken = 0;
    for (int i = 0; i < jobs; ++i) {
        auto st = std::make_shared<ConnectSt>();
        st->attempt = std::uint32_t(i % 3);
        post_find_path(pool.get_executor(), st,
                       {&mb.m, start, end, st->attempt, nullptr, c, &xf, {}, {0, 1}})
            .async_wait(ioc.get_executor(), [&](likely<path_delta>&& r) {
                ++done;
                if (!r) {
                    ++broken;
                    return;
                }
                for (const auto& n : r.get().nodes)
                    EXPECT_TRUE(n.misc.proofread());
            });
    }
    // Branches attached at the edge's interior nodes split it: its id goes away under the
    // searches' feet. Another thread searches the model meanwhile.
    std::thread writer([&] {
        // Splits at nodes 101 to 112, all interior to 100 .. 115; i = 4 hits 105, the node the
        // searches start from.
        for (int i = 0; i < 12; ++i)
            mb.chain(1000 + 10 * i, {pts[1 + i], pt(2.5 + 2 * i, 9.5, 5.5)}, {node_id(101 + i), 0});
    });
    std::thread searcher([&] {
        for (int i = 0; i < 20; ++i) {
            edge_model::reader lock(mb.m);
            // gtest redirects stderr for the whole process and allows one capture at a time, so
            // only this thread may capture.
            testing::internal::CaptureStderr();
            (void)find_next_node(mb.m, 0, {}, true, {}, {-1e9, -1e9, -1e9, 1e9, 1e9, 1e9});
            testing::internal::GetCapturedStderr();
        }
    });
    writer.join();
    searcher.join();
    ioc.run();
    pool.join();
    EXPECT_EQ(done, jobs);
    EXPECT_EQ(broken, 0);
}

// A new request cancels the running one: its search ends with no path.
TEST(PathSearchThreads, CancelFromAnotherThread)
{
    const affine_xform xf = make_xform({1, 1, 1});
    const cube dark = make_cube(cube_type::u8, {128, 128, 128}, [](auto...) { return 0u; });
    model_builder mb;
    boost::asio::thread_pool pool(1);
    boost::asio::io_context ioc;
    auto st = next_connect(nullptr, free_point(0.5, 0.5, 0.5), free_point(127.5, 127.5, 127.5));
    std::optional<path_delta> got;
    post_find_path(pool.get_executor(), st,
                   {&mb.m, st->start, st->end, st->attempt, nullptr, dark, &xf, {}, {0, 1}})
        .async_wait(ioc.get_executor(), [&](likely<path_delta>&& r) { got = r.get(); });
    std::thread gui([&] { (void)next_connect(st, st->start, st->end); });
    gui.join();
    ioc.run();
    pool.join();
    // A cancelled search still reports: got must be set, and hold an empty path.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, path_delta{});
}

} // namespace
