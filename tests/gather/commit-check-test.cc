// The check of new commits against unseen ones: geometry, the window of recent commits, and
// gather_model::apply with its answers and its storage.
#include "gather/model.hh"
#include "gather/spatinfo.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/temp-dir.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

std::unordered_set<segment, segment_hash> segs(std::initializer_list<segment> s)
{
    return {s};
}

segment node_at(std::int32_t x, std::int32_t y = 0, std::int32_t z = 0)
{
    return segment{{x, y, z}, {x, y, z}};
}

using answer = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

// Prepares and applies one commit as the COMMIT job does; nullopt when refused.
template <delta_type D>
std::optional<answer> commit(gather_model& m, const delta<D>& d, std::uint32_t base,
                             std::deque<std::uint32_t> sparse = {})
{
    gather_model::pending_commit pc(m, static_cast<std::uint16_t>(D), make_mem_file(encode(d)));
    auto [ok, count] = m.prepare(pc);
    if (!ok)
        return std::nullopt;
    commit_history h;
    h._base = base;
    h._sparse = std::move(sparse);
    return m.apply(pc, "ann", h);
}

// A short chain of new nodes around (x, y).
delta<T::add_edge_> chain_at(double x, double y = 0)
{
    return edge({}, {}, {at(x, y, 0), at(x + 1, y, 0)});
}

} // namespace

TEST(CommitGeometry, SegmentDistances)
{
    struct {
        const char* name;
        std::unordered_set<segment, segment_hash> a, b;
        bool clash;
    } cases[] = {
        {"nodes 1.0 apart", segs({node_at(0)}), segs({node_at(1024)}), true},
        {"nodes 1.0 + eps apart", segs({node_at(0)}), segs({node_at(1025)}), false},
        {"diagonal 1.0 apart", segs({node_at(0, 0)}), segs({node_at(0, 1024)}), true},
        {"segment of length 3 and a node 4.0 from its start",
         segs({segment{{0, 0, 0}, {3072, 0, 0}}}), segs({node_at(4096)}), true},
        {"the same 4.0 + eps away", segs({segment{{0, 0, 0}, {3072, 0, 0}}}), segs({node_at(4097)}),
         false},
        {"far in y", segs({node_at(0)}), segs({node_at(0, 100 * 1024)}), false},
        {"touched nothing", segs({}), segs({node_at(0, 100 * 1024)}), true},
        {"the other touched nothing", segs({node_at(0)}), segs({}), true},
        {"NaN distance counts as close",
         segs({segment{{node_attr::not_a_number, 0, 0}, {node_attr::not_a_number, 0, 0}},
               node_at(0)}),
         segs({node_at(3 * 1024)}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geometries_clash(make_geometry(1, c.a), make_geometry(2, c.b)), c.clash);
        EXPECT_EQ(geometries_clash(make_geometry(2, c.b), make_geometry(1, c.a)), c.clash);
    }
}

TEST(CommitGeometry, Boxes)
{
    auto box = [](std::unordered_set<segment, segment_hash> s) { return make_geometry(0, s); };
    // Widened by 5.0 on each side: 10.0 apart still touch, 10.0 + eps do not.
    EXPECT_FALSE(boxes_apart(box(segs({node_at(0)})), box(segs({node_at(10 * 1024)}))));
    EXPECT_TRUE(boxes_apart(box(segs({node_at(0)})), box(segs({node_at(10 * 1024 + 1)}))));
    auto g = box(segs({segment{{node_attr::pos_inf, 1024, node_attr::not_a_number},
                               {2048, node_attr::neg_inf, 0}}}));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(g.items[0].p0[0], 2.0 - 5.0);
    EXPECT_EQ(g.items[0].p1[0], inf);
    EXPECT_EQ(g.items[0].p0[1], -inf);
    EXPECT_EQ(g.items[0].p1[1], 1.0 + 5.0);
    EXPECT_EQ(g.items[0].p0[2], -5.0) << "NaN widens neither side";
    EXPECT_EQ(g.items[0].p1[2], 5.0);
    EXPECT_TRUE(std::isnan(g.items[1].len));
}

TEST(CommitGeometry, WindowTrim)
{
    spatinfo s;
    s.first_id = 0;
    for (std::uint64_t id = 0; id < 32001; ++id)
        s.put(id);
    testing::internal::CaptureStderr();
    s.segments.insert(node_at(7));
    s.put(32001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "spatinfo: resize 32001\n");
    EXPECT_EQ(s.first_id, 24001u);
    EXPECT_EQ(s.window.size(), 8001u);
    ASSERT_NE(s.get(32001), nullptr);
    EXPECT_EQ(s.get(32001)->items.size(), 2u);
    EXPECT_EQ(s.get(24000), nullptr);
    // A later id leaves placeholders for the ids in between; a repeated id replaces its entry.
    s.put(32004);
    EXPECT_EQ(s.get(32002)->id, placeholder_id);
    s.segments.clear();
    s.put(32004);
    EXPECT_TRUE(s.get(32004)->items.empty());
}

TEST(CommitApply, Answers)
{
    temp_dir dir;
    gather_model m(dir / "p.repo");
    EXPECT_EQ(m.num_commits(), 0u);
    // A refused delta in an empty repository: count 0, nothing stored.
    {
        gather_model::pending_commit pc(
            m, 1026, make_mem_file(encode(delta<T::add_prop_>{{5, 0}, {}, "k=v"})));
        EXPECT_EQ(m.prepare(pc), std::make_pair(false, 0u));
    }
    EXPECT_EQ(m.commit_streambuf(0), nullptr);

    EXPECT_EQ(commit(m, chain_at(0), 0), answer(1, 0, 0));
    // Client 2 did not see commit 0; far away: accepted, no overlap.
    EXPECT_EQ(commit(m, chain_at(1000), 0), answer(3, 1, 0));
    // Boxes overlap with commit 1 (within 10.0) but no end points are close: overlap 2.
    EXPECT_EQ(commit(m, chain_at(1008), 1), answer(5, 2, 2));
    // Close to commit 1, which the client has not seen: retry after loading commit 1 and 2,
    // whose box overlapped as well.
    EXPECT_EQ(commit(m, chain_at(1000.5, 0.5), 1), answer(0, 1, 3));
    // The same client holding commits 1 and 2 through its sparse list is accepted.
    EXPECT_EQ(commit(m, chain_at(1000.5, 0.5), 0, {2, 1}), answer(7, 3, 0));
    // The base itself is checked.
    EXPECT_EQ(commit(m, chain_at(0.5, 0.5), 0, {3, 2, 1}), answer(0, 1, 1));
    // Sparse ids beyond the count and out of order say nothing; a base beyond the count is
    // taken as the count.
    EXPECT_EQ(commit(m, chain_at(2000), 0, {99, 1, 3}), answer(9, 4, 0));
    EXPECT_EQ(commit(m, chain_at(3000), 1000), answer(11, 5, 0));
    // A commit that touched nothing clashes with every unseen commit.
    EXPECT_EQ(commit(m, delta<T::proofread_>{{}}, 5), answer(0, 1, 6));
    EXPECT_EQ(commit(m, delta<T::proofread_>{{}}, 6), answer(13, 6, 0));
    EXPECT_EQ(commit(m, chain_at(5000), 6), answer(0, 1, 7)) << "an unseen empty commit";
    EXPECT_EQ(m.num_commits(), 7u);
    EXPECT_EQ(refcount_errors(m), "");

    // The stored commits: header, then the delta bytes as sent.
    // (Decoded from a copy: the archive's stream cannot take back what the decoder read ahead.)
    auto stored = m.commit_streambuf(1);
    ASSERT_NE(stored, nullptr);
    std::string bytes(std::istreambuf_iterator<char>(stored.get()), {});
    std::stringbuf copy(bytes);
    auto* sb = &copy;
    commit_info info;
    ASSERT_TRUE(info.load(*sb));
    EXPECT_EQ(info.id, 1u);
    EXPECT_EQ(info.who, "ann");
    EXPECT_EQ(info.nid0, 3u);
    EXPECT_EQ(info.type, T::add_edge_);
    delta<T::add_edge_> d;
    ASSERT_TRUE((delta_traits<void, T::add_edge_>::load(d, *sb)));
    EXPECT_EQ(d, chain_at(1000));

    // After a restart the window is empty: a client behind the count must load first.
    gather_model again(dir / "p.repo");
    EXPECT_EQ(again.num_commits(), 7u);
    EXPECT_EQ(commit(again, chain_at(9000), 3), answer(0, 1, 7));
    EXPECT_EQ(commit(again, chain_at(9000), 7), answer(13, 7, 0));
}

// A storage failure is an error, not a retry; the model stays as it was.
TEST(CommitApply, StorageFailure)
{
    temp_dir dir;
    gather_model m(dir / "p.repo");
    ASSERT_TRUE(commit(m, chain_at(0), 0));
    // Something else already took the next commit's name.
    {
        auto w = m.get_archive()->get_writer("A1");
        ASSERT_TRUE(w);
        w.write("x", 1);
        ASSERT_TRUE(w.flush());
    }
    const tables before = picture(m);
    testing::internal::CaptureStderr();
    EXPECT_THROW(commit(m, chain_at(100), 1), std::runtime_error);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to store commit `"), std::string::npos) << err;
    EXPECT_TRUE(picture(m) == before);
    EXPECT_EQ(m.num_commits(), 1u);
    // The lock was given back by the pending commit.
    EXPECT_TRUE(m.mutex().try_lock());
    m.mutex().unlock();
}
