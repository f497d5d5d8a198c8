// ctest-labels: tsan
// The lock protocol: shared readers, one loader at a time, an exclusive updater that keeps new
// readers out once it is announced.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using DT = delta_type;

int waiting_updaters(edge_model& m)
{
    std::lock_guard g(m._mtx_waiting);
    return m._upd_waiting;
}

TEST(EdgeModelLock, ReaderAfterAnnouncedUpdaterWaits)
{
    edge_model m;
    std::atomic<int> seq{0};
    std::atomic<int> updater_in{-1}, updater_out{-1}, late_reader_in{-1};
    std::atomic<bool> holding{false}, release{false};
    // The first reader lives on its own thread: this one watches the updater count, and taking
    // _mtx_waiting while holding a reader would invert the lock order.
    std::thread first([&] {
        edge_model::reader r(m);
        holding = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!holding)
        std::this_thread::yield();
    std::thread upd([&] {
        edge_model::updater u(m);
        updater_in = seq++;
        updater_out = seq++;
    });
    while (waiting_updaters(m) == 0)
        std::this_thread::yield();
    // The updater is announced but cannot enter while the first reader holds the lock.
    EXPECT_EQ(updater_in.load(), -1);
    std::thread late([&] {
        edge_model::reader r(m);
        late_reader_in = seq++;
    });
    release = true;
    first.join();
    upd.join();
    late.join();
    EXPECT_GT(late_reader_in.load(), updater_out.load());
    EXPECT_EQ(waiting_updaters(m), 0);
}

TEST(EdgeModelLock, ReadersLoaderUpdaterTogether)
{
    edge_model m;
    std::atomic<bool> done{false};
    std::atomic<int> loaders_inside{0}, max_inside{0};
    std::atomic<long> reads{0};
    auto reader_loop = [&] {
        while (!done) {
            edge_model::reader r(m);
            std::size_t inner = 0;
            for (const auto& [id, e] : m._edges) {
                ASSERT_EQ(e.nodes.size(), e.points.size());
                ASSERT_TRUE(m._vertices.contains(e.left) && m._vertices.contains(e.right));
                inner += e.nodes.size() - 2;
            }
            ASSERT_EQ(m._nodes.size(), m._vertices.size() + inner);
            ++reads;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back(reader_loop);
    auto load_batches = [&](node_id base) {
        for (int batch = 0; batch < 60; ++batch) {
            {
                edge_model::loader l(m);
                int now = ++loaders_inside;
                int seen = max_inside.load();
                while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
                }
                for (int k = 0; k < 3; ++k) {
                    node_id nid0 = base + static_cast<node_id>((batch * 3 + k) * 4);
                    delta<DT::add_edge_> d{{}, {}, {at(batch), at(batch, k), at(batch, k, 1)}};
                    ASSERT_TRUE(l.load_file(commit_file(d, nid0)));
                }
                ASSERT_TRUE(l.merge());
                --loaders_inside;
            }
            edge_model::updater u(m);
            ASSERT_TRUE(u.apply());
        }
    };
    std::thread l1(load_batches, 1), l2(load_batches, 1000000);
    l1.join();
    l2.join();
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(m._edges.size(), 360u);
    EXPECT_MODEL_SOUND(m);
}

} // namespace
