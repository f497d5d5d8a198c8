// Loading a model from its archive and the state snapshot: a random history replays into the
// same model, stored faults stop the load with their errors, and snapshots cut the graph into
// the expected chains.
#include "gather/model.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/model-state.hh"
#include "vorn/utility.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

// Sends a delta the way a received commit goes, through prepare and then apply, and gives nullopt
// when prepare turns it down. On success the tuple begins with the commit's first node id and its
// commit number: a two-node chain in an empty model gives 1, 0, 0.
template <delta_type D>
std::optional<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> commit(gather_model& m,
                                                                              const delta<D>& d)
{
    gather_model::pending_commit pc(m, static_cast<std::uint16_t>(D), make_mem_file(encode(d)));
    if (!m.prepare(pc).first)
        return std::nullopt;
    commit_history h;
    // The base is the model's current commit count, so the commit counts as made by an up-to-date
    // client and cannot clash with commits it has not seen.
    h._base = m.num_commits();
    return m.apply(pc, "bob", h);
}

std::string snapshot_bytes(const gather_model& m)
{
    // The lock is handed over unlocked because dump takes it itself; LockMustBeFree below shows
    // that a held one throws.
    std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
    mem_file f = m.dump(lk);
    std::string s;
    for (std::uint64_t off = 0; off < f.size();) {
        // A mapping may cover less than the rest of the file, so the offset advances by the size
        // of the piece received.
        auto piece = f.map(off);
        s.append(piece.data(), piece.size());
        off += piece.size();
    }
    return s;
}

model_state snapshot(const gather_model& m)
{
    std::stringbuf sb(snapshot_bytes(m));
    model_state st;
    EXPECT_TRUE(st.load(sb));
    return st;
}

// The commit info for a hand-written archive entry. Nothing here checks that id and nid0 fit the
// entry they are stored in, which lets the faulty cases below store mismatches.
commit_info info_of(std::uint32_t id, node_id nid0, delta_type type)
{
    return commit_info{id, "eve", 1700000000000ull + id, nid0, type};
}

// The encoded body of a chain of two new nodes. Commits made only of these take node ids 1-2, 3-4,
// 5-6, so commit i starts at 1 + 2 * i.
std::string two_nodes()
{
    return encode(edge({}, {}, {at(1, 1, 1), at(2, 2, 2)}));
}

} // namespace

TEST(ModelLoad, RandomHistoryReplays)
{
    const unsigned seed = vorn::test::test_seed();
    temp_dir dir;
    const std::string path = dir / "r.repo";
    gather_model oracle;
    std::string snap;
    tables pic;
    {
        gather_model m(path);
        delta_source src(seed);
        int accepted = 0;
        for (int k = 0; k < 400; ++k) {
            src.next(oracle, [&](const auto& d) {
                // The oracle decides first, and a delta it refuses never reaches the model. The
                // commit that follows must then succeed, so the two stay in step and the next
                // delta is drawn from a graph both share.
                if (!replay(oracle, d))
                    return;
                ++accepted;
                auto r = commit(m, d);
                ASSERT_TRUE(r.has_value());
            });
            ASSERT_EQ(refcount_errors(m), "");
        }
        std::printf("%d of 400 accepted\n", accepted);
        ASSERT_GT(accepted, 100);
        tables expected = picture(oracle);
        // Replaying into the oracle bypasses the archive and leaves its commit count at 0, so the
        // count is filled in before comparing.
        expected.commits = m.num_commits();
        EXPECT_TRUE(picture(m) == expected);
        // Taken inside the block, because the model has to be destroyed before the same archive is
        // opened again below.
        snap = snapshot_bytes(m);
        pic = picture(m);
    }
    gather_model loaded(path);
    EXPECT_TRUE(picture(loaded) == pic);
    // Stricter than equal pictures: the loaded model must also cut its graph into the same chains
    // and write them in the same order, even if its tables grew differently.
    EXPECT_EQ(snapshot_bytes(loaded), snap);
}

TEST(ModelLoad, NewAndFaultyArchives)
{
    temp_dir dir;
    {
        gather_model m(dir / "new.repo");
        EXPECT_EQ(m.num_commits(), 0u);
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "new.repo"));
        // The new archive is usable at once: the first commit gets node id 1 and commit number 0.
        EXPECT_EQ(commit(m, edge({}, {}, {at(1, 1, 1), at(2, 2, 2)})),
                  std::make_tuple(1u, std::uint64_t{0}, std::uint64_t{0}));
    }
    std::filesystem::create_directory(dir / "dir.repo");
    const std::string nodes2 = two_nodes();
    struct {
        const char* name;
        std::function<void(archive&)> fill;
        std::string error; // "" loads
    } cases[] = {
        {"a directory", nullptr, "repo dir error"},
        {"wrong id",
         [&](archive& a) {
             // Entries 0 to 2 are sound, with first node ids 1, 3 and 5. Entry 3 has the right
             // node id, 7, but says it is commit 4, so the id is its one fault.
             for (std::uint32_t i = 0; i < 3; ++i)
                 put_entry(a, i, info_of(i, 1 + 2 * i, T::add_edge_), nodes2);
             put_entry(a, 3, info_of(4, 7, T::add_edge_), nodes2);
         },
         "commit file wrong id"},
        {"no header", [&](archive& a) { put_entry(a, 0, info_of(0, 1, T::add_edge_), ""); },
         "failed to load delta"},
        {"empty entry",
         [&](archive& a) {
             // The entry exists under the first commit's name but has no bytes, so reading stops
             // before any delta is looked at.
             auto w = a.get_writer("A0");
             ASSERT_TRUE(w.flush());
         },
         "commit file no commit info"},
        {"nid0 too low",
         [&](archive& a) {
             put_entry(a, 0, info_of(0, 1, T::add_edge_), nodes2);
             // The first commit made nodes 1 and 2, so this one may start at 3 at the lowest. The
             // error gives the stored id and then the expected one, 1:3.
             put_entry(a, 1, info_of(1, 1, T::add_edge_), nodes2);
         },
         "commit file wrong nid0: 1:3"},
        {"type 0", [&](archive& a) { put_entry(a, 0, info_of(0, 1, T::invalid), nodes2); },
         "invalid delta type"},
        {"type 2000",
         [&](archive& a) { put_entry(a, 0, info_of(0, 1, static_cast<delta_type>(2000)), nodes2); },
         "invalid delta type2"},
        {"refused delta",
         [&](archive& a) {
             // The archive holds no node 9, so the delta decodes well but the model refuses it. A
             // refusal is an ordinary answer for a received commit, but for a stored one it ends
             // the load.
             put_entry(a, 0, info_of(0, 1, T::add_prop_),
                       encode(delta<T::add_prop_>{{9, 0}, {}, "k=v"}));
         },
         "failed to prepare"},
        {"a gap with later commits",
         [&](archive& a) {
             // Commits 0 to 9 are sound and 10 is absent. Without entry 11 this would simply be
             // the end of the history; with it, the load must fail instead of dropping commits
             // silently.
             for (std::uint32_t i = 0; i < 10; ++i)
                 put_entry(a, i, info_of(i, 1 + 2 * i, T::add_edge_), nodes2);
             put_entry(a, 11, info_of(11, 23, T::add_edge_), nodes2);
         },
         "commit file missing: 10"},
        {"a gap far below a later commit",
         [&](archive& a) {
             // Commit 1 is missing and the next entry is 4097, which lies 4096 = 2^12 above it and
             // so at one of the doubling distances.
             put_entry(a, 0, info_of(0, 1, T::add_edge_), nodes2);
             // Beyond the names just above the gap, those at doubling distances are tried.
             put_entry(a, 4097, info_of(4097, 3, T::add_edge_), nodes2);
         },
         "commit file missing: 1"},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case with a fill gets a file of its own, f0.repo, f1.repo and so on, so no case
        // meets another's entries. The one without a fill opens the directory made above.
        std::string path = c.fill ? dir / ("f" + std::to_string(k++) + ".repo") : dir / "dir.repo";
        if (c.fill) {
            // The archive lives only in this block, so it is closed before the model opens the
            // same path.
            archive a(path.c_str(), false);
            c.fill(a);
        }
        testing::internal::CaptureStderr();
        try {
            gather_model m(path);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        std::string err = testing::internal::GetCapturedStderr();
        // A gap is also explained on stderr, naming a later commit that was found; the other
        // faults are checked by their exception text alone.
        if (c.error.rfind("commit file missing", 0) == 0) {
            EXPECT_NE(err.find("is missing but commit"), std::string::npos) << err;
        }
    }
}

// A long history, whose first commit imports a large graph and whose later commits are small,
// loads into the model that replaying it gives, however the load sizes its tables on the way;
// those end up in proportion to what they hold.
TEST(ModelLoad, LongHistoryLoadsWhole)
{
    temp_dir dir;
    const std::string path = dir / "long.repo";
    gather_model oracle;
    std::uint32_t n = 0;
    {
        archive a(path.c_str(), false);
        a.begin_buffered(2);
        auto put = [&]<delta_type D>(const delta<D>& d) {
            // Read before the replay, which moves last_nid past the nodes this delta creates.
            const node_id nid0 = oracle.last_nid() + 1;
            ASSERT_TRUE(replay(oracle, d));
            put_entry(a, n, info_of(n, nid0, D), encode(d));
            ++n;
        };
        std::vector<node_attr> import;
        for (int k = 0; k < 30000; ++k)
            import.push_back(at(k, 0, 0));
        put(edge({}, {}, import));
        for (int k = 1; k <= 20000; ++k) {
            // The newest node. Since k - 1 is never a multiple of ten when k is, the commit before
            // a property has just made new nodes, and each property lands on a different node.
            const node_id last = oracle.last_nid();
            if (k % 10 == 0)
                put(delta<T::add_prop_>{{last, 0}, {}, "n=" + std::to_string(k)});
            else if (k % 7 == 0) // a branch off an imported node
                put(edge({static_cast<node_id>(k), 0}, {}, {{}, at(k, 5, 0), at(k, 6, 0)}));
            else
                put(edge({}, {}, {at(k, 1, 0), at(k, 2, 0)}));
        }
        // Ends the buffered writing and checks that it succeeded before the load below reads the
        // file.
        ASSERT_TRUE(a.end_buffered());
    }
    gather_model loaded(path);
    tables expected = picture(oracle);
    expected.commits = n;
    EXPECT_TRUE(picture(loaded) == expected);
    // Compares the entries a table has room for with those it holds. The 2,000 properties must
    // leave room for fewer than 8,000, so a property table sized for one entry per commit, about
    // 20,000, would fail.
    auto proportionate = [](const auto& table) {
        return table.bucket_count() * table.max_load_factor() < 4.0 * table.size();
    };
    EXPECT_TRUE(proportionate(loaded.nodes())) << loaded.nodes().bucket_count();
    EXPECT_TRUE(proportionate(loaded.links())) << loaded.links().bucket_count();
    EXPECT_TRUE(proportionate(loaded.props())) << loaded.props().bucket_count();
}

// Stored commits whose first node id jumps ahead keep their ids; later ones follow them.
TEST(ModelLoad, NodeIdGapsReplay)
{
    temp_dir dir;
    const std::string path = dir / "gap.repo";
    {
        archive a(path.c_str(), false);
        put_entry(a, 0, info_of(0, 1, T::add_edge_), two_nodes());
        put_entry(a, 1, info_of(1, 6, T::add_edge_), two_nodes()); // 3 above the next id
        // Creates no nodes, so its first node id is simply the next free one, 8, after nodes 6 and
        // 7.
        put_entry(a, 2, info_of(2, 8, T::proofread_), encode(delta<T::proofread_>{{6, 7}}));
    }
    gather_model m(path);
    EXPECT_EQ(m.num_commits(), 3u);
    EXPECT_EQ(m.last_nid(), 7u);
    EXPECT_EQ(m.nodes().count(3), 0u);
    EXPECT_TRUE(m.links().count(link_id{7, 6}));
    EXPECT_TRUE(m.nodes().at(6).attr.misc.proofread());
    // New commits carry on after the highest id, 7, and do not fill the gap at 3 to 5.
    auto r = commit(m, edge({}, {}, {at(5, 5, 5), at(6, 6, 6)}));
    EXPECT_EQ(r, std::make_tuple(8u, std::uint64_t{3}, std::uint64_t{0}));
}

// A received chain may not end at a node it creates itself, but a stored one that does was
// accepted when it arrived: its project still loads, and received commits are held to the rule.
TEST(ModelLoad, StoredChainToItsOwnNodeStillLoads)
{
    temp_dir dir;
    const std::string path = dir / "own.repo";
    const node_attr z{};
    {
        archive a(path.c_str(), false);
        // The right end is node 1, which this same chain creates. The last attribute is a
        // placeholder for that end, so the nodes are 1, 2 and 3, and the link 3-1 closes a ring.
        put_entry(a, 0, info_of(0, 1, T::add_edge_),
                  encode(edge({}, {1, 0}, {at(1, 1, 1), at(2, 1, 1), at(3, 1, 1), z})));
    }
    gather_model m(path);
    EXPECT_EQ(m.num_commits(), 1u);
    EXPECT_EQ(m.last_nid(), 3u);
    EXPECT_TRUE(m.links().count(link_id{3, 1}));
    // The same shape as a received commit: its new nodes would be 4 and 5, and it ends at its own
    // node 4.
    EXPECT_EQ(commit(m, edge({}, {4, 0}, {at(1, 2, 1), at(2, 2, 1), z})), std::nullopt);
}

// A received delta is the whole payload; a stored one followed by more bytes was accepted when it
// arrived, and its project still loads as it always did.
TEST(ModelLoad, BytesAfterTheDeltaRefusedOnlyWhenReceived)
{
    temp_dir dir;
    const std::string path = dir / "tail.repo";
    {
        archive a(path.c_str(), false);
        put_entry(a, 0, info_of(0, 1, T::add_edge_), two_nodes() + std::string(1, '\0'));
    }
    gather_model m(path);
    EXPECT_EQ(m.num_commits(), 1u);
    EXPECT_EQ(m.last_nid(), 2u);
    const tables before = picture(m);
    // A zero byte, a letter and a complete second delta: what follows the delta makes no
    // difference to the refusal.
    for (const std::string& tail : {std::string(1, '\0'), std::string("x"), two_nodes()}) {
        // Calls prepare directly, since trailing bytes make it throw rather than return false.
        gather_model::pending_commit pc(
            m, static_cast<std::uint16_t>(T::add_edge_),
            make_mem_file(encode(edge({}, {}, {at(7, 7, 7), at(8, 8, 8)})) + tail));
        try {
            m.prepare(pc);
            ADD_FAILURE() << "accepted with " << tail.size() << " bytes after it";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to load delta");
        }
        EXPECT_TRUE(picture(m) == before)
            << "left changes with " << tail.size() << " bytes after it";
    }
    // The refused attempts used up neither node ids nor commit numbers, so this commit gets node 3
    // and number 1.
    EXPECT_EQ(commit(m, edge({}, {}, {at(7, 7, 7), at(8, 8, 8)})),
              std::make_tuple(3u, std::uint64_t{1}, std::uint64_t{0}));
}

TEST(ModelDump, Shapes)
{
    auto edges_of = [](const model_state& st) {
        std::vector<std::vector<node_id>> e;
        for (const auto& ed : st.edges) {
            EXPECT_EQ(ed.nodes.size(), ed.points.size());
            e.push_back(ed.nodes);
        }
        return e;
    };
    const node_attr z{};
    {
        gather_model m;
        // With no node given, the property brings its own new node. Having no links, that node
        // appears in the snapshot as a chain of one.
        ASSERT_TRUE(replay(m, delta<T::add_prop_>{{}, at(1, 2, 3, 5), "state=x"}));
        model_state st = snapshot(m);
        EXPECT_EQ(st.commit_num, 0u);
        ASSERT_EQ(st.edges.size(), 1u);
        EXPECT_EQ(st.edges[0].nodes, std::vector<node_id>{1});
        EXPECT_EQ(st.edges[0].points[0], at(1, 2, 3, 5));
        EXPECT_EQ(st.props, (std::vector<prop_entry>{{1, "state=x"}}));
    }
    {
        gather_model m;
        ASSERT_TRUE(replay(
            m, edge({}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(3, 0, 0), at(4, 0, 0)})));
        auto e = edges_of(snapshot(m));
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].size(), 5u);
        // A chain may be written from either end, so it is turned to start at the lower id before
        // comparing.
        if (e[0].front() > e[0].back())
            std::reverse(e[0].begin(), e[0].end());
        EXPECT_EQ(e[0], (std::vector<node_id>{1, 2, 3, 4, 5}));
    }
    {
        gather_model m; // triangle 1-2-3
        ASSERT_TRUE(replay(m, edge({}, {}, {at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)})));
        // Both ends exist already and both attributes are placeholders, so this adds just the link
        // 3-1.
        ASSERT_TRUE(replay(m, edge({3, 0}, {1, 0}, {z, z})));
        auto e = edges_of(snapshot(m));
        // A ring has no end to start a chain from, so it is cut into two: one link and two links,
        // hence 2 and 3 nodes, with both end nodes shared.
        ASSERT_EQ(e.size(), 2u);
        std::vector<std::size_t> sizes{e[0].size(), e[1].size()};
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3}));
        EXPECT_EQ(e[0].back(), e[1].front()) << "the two edges share one node";
        EXPECT_EQ(e[0].front(), e[1].back());
    }
    {
        gather_model m; // Y: centre 1 with arms 1-2-3, 1-4-5, 1-6
        ASSERT_TRUE(replay(m, edge({}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)})));
        ASSERT_TRUE(replay(m, edge({1, 0}, {}, {z, at(0, 1, 0), at(0, 2, 0)})));
        ASSERT_TRUE(replay(m, edge({1, 0}, {}, {z, at(0, 0, 1)})));
        ASSERT_TRUE(replay(m, delta<T::add_prop_>{{6, 0}, {}, "b"}));
        ASSERT_TRUE(replay(m, delta<T::add_prop_>{{1, 0}, {}, "z=1"}));
        ASSERT_TRUE(replay(m, delta<T::add_prop_>{{1, 0}, {}, "a=2"}));
        model_state st = snapshot(m);
        auto e = edges_of(st);
        ASSERT_EQ(e.size(), 3u);
        std::multiset<std::size_t> sizes;
        for (const auto& ed : e) {
            // Node 1 has three neighbours, so chains stop there: 1-2-3, 1-4-5 and 1-6, whichever
            // way round each is written.
            EXPECT_TRUE(ed.front() == 1 || ed.back() == 1);
            sizes.insert(ed.size());
        }
        EXPECT_EQ(sizes, (std::multiset<std::size_t>{2, 3, 3}));
        // Properties come out ordered by node and then by text, so a=2 precedes z=1 although it
        // was added later. A text without a value, b, is written as b=.
        EXPECT_EQ(st.props, (std::vector<prop_entry>{{1, "a=2"}, {1, "z=1"}, {6, "b="}}));
    }
}

TEST(ModelDump, LockMustBeFree)
{
    gather_model m;
    std::unique_lock<std::mutex> held(m.mutex());
    // Locking a unique_lock that already owns its mutex, or one that has no mutex, throws
    // system_error, and dump lets that reach the caller.
    EXPECT_THROW(m.dump(held), std::system_error);
    std::unique_lock<std::mutex> none;
    EXPECT_THROW(m.dump(none), std::system_error);
}
