// Repository playback against archives written here: a random history of every delta type
// shows the same node map at every commit whether reached by single steps or by jumps, and the
// same reconstruction that vorn-export fetches from the real server; damaged archives fail with
// messages; the marks, boxes and root handling of single commits.
#include "show/graph.hh"
#include "show/playback.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace vorn;
using namespace vorn::test;
using vorn::show::DiffState;
using vorn::show::NodeData;
using vorn::show::NodeMap;
using vorn::show::playback_helper;
using T = delta_type;

// The trace is on for the whole program, so that a test can tell which path a jump took.
const bool trace_on = (::setenv("VORN_DEBUG", "", 1), true);

// Everything the node map shows, one line per node in id order.
std::string map_picture(const NodeMap& nodes)
{
    std::vector<const NodeData*> v;
    for (const auto& [id, n] : nodes)
        v.push_back(&n);
    std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->id < b->id; });
    std::ostringstream o;
    for (const NodeData* n : v) {
        o << n->id << ' ' << to_string(n->state) << (n->root ? " root" : "") << " ("
          << n->attr.ipos[0] << ',' << n->attr.ipos[1] << ',' << n->attr.ipos[2] << ';'
          << n->attr.misc.word() << ") t" << n->type << " r" << n->radius << " at " << n->pos[0]
          << ',' << n->pos[1] << ',' << n->pos[2];
        for (const auto& a : n->more().annots)
            o << " @" << a;
        if (n->state == DiffState::Chg) {
            const auto& m = n->more();
            o << " was(" << m.attr0.ipos[0] << ',' << m.attr0.ipos[1] << ',' << m.attr0.ipos[2]
              << ';' << m.attr0.misc.word() << ") t" << m.type0 << " r" << m.radius0 << " d"
              << m.delta[0] << ',' << m.delta[1] << ',' << m.delta[2];
            for (const auto& a : m.annots0)
                o << " @" << a;
        }
        std::vector<std::string> links;
        n->links.for_each([&](const show::LinkData& l) {
            links.push_back(std::to_string(l.id2) + to_string(l.state) + (l.in_loop ? "*" : ""));
        });
        std::sort(links.begin(), links.end());
        for (const auto& l : links)
            o << " /" << l;
        o << '\n';
    }
    return o.str();
}

template <T D>
constexpr T type_of(const delta<D>&)
{
    return D;
}

// seek_to as the jump job does it, with the loop pass after a change.
bool seek(playback_helper& pb, NodeMap& nodes, std::uint64_t k)
{
    const bool changed = pb.seek_to(k, nodes);
    if (changed)
        show::handle_loops(nodes);
    return changed;
}

std::string pos_text(const std::array<double, 3>& p)
{
    char buf[96];
    auto r = [](double v) { return std::round(v * 1e4) / 1e4 + 0.0; };
    std::snprintf(buf, sizeof buf, "%.4f %.4f %.4f", r(p[0]), r(p[1]), r(p[2]));
    return buf;
}

// Node positions and links (as sorted position pairs) of a reconstruction.
struct geometry {
    std::multiset<std::string> nodes;
    std::multiset<std::pair<std::string, std::string>> links;
    friend bool operator==(const geometry&, const geometry&) = default;
};

std::pair<std::string, std::string> link_of(std::string a, std::string b)
{
    if (b < a)
        std::swap(a, b);
    return {a, b};
}

// What the node map shows that is not deleted.
geometry geometry_of(const NodeMap& nodes)
{
    geometry g;
    for (const auto& [id, n] : nodes) {
        if (n.state == DiffState::Del)
            continue;
        g.nodes.insert(pos_text(n.pos));
        n.links.for_each([&](const show::LinkData& l) {
            if (l.state != DiffState::Del && l.id2 > id)
                g.links.insert(link_of(pos_text(n.pos), pos_text(nodes.at(l.id2).pos)));
        });
    }
    return g;
}

// An SWC file read line by line: node lines "id type x y z r parent" and loop lines
// "#Vorn!a/b" that link two of its nodes.
geometry geometry_of_swc(const std::string& text)
{
    std::map<long, std::string> pos;
    std::vector<std::pair<long, long>> links;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        long a = 0, b = 0;
        if (line.starts_with("#")) {
            if (std::sscanf(line.c_str(), "#Vorn!%ld/%ld", &a, &b) == 2)
                links.emplace_back(a, b);
            continue;
        }
        // Fields by strtod and strtol: a radius may be written as "nan".
        std::istringstream f(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(f), {}};
        if (w.size() != 7)
            continue;
        const long id = std::strtol(w[0].c_str(), nullptr, 10);
        const long parent = std::strtol(w[6].c_str(), nullptr, 10);
        const std::array<double, 3> p{std::strtod(w[2].c_str(), nullptr),
                                      std::strtod(w[3].c_str(), nullptr),
                                      std::strtod(w[4].c_str(), nullptr)};
        pos[id] = pos_text(p);
        if (parent != -1)
            links.emplace_back(id, parent);
    }
    geometry g;
    for (const auto& [id, p] : pos)
        g.nodes.insert(p);
    auto at = [&](long id) { return pos.contains(id) ? pos[id] : "no node " + std::to_string(id); };
    for (auto [a, b] : links)
        g.links.insert(link_of(at(a), at(b)));
    return g;
}

// A random history of about thirty commits of all eight delta types by three authors, stored
// in an archive, with the model's tables after every commit.
class PlaybackHistory : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new data_dir({{"ann", 2, "annpw"}}, {{"hist", 1, ""}});
        path = new std::string((dir->path / "REPO" / "hist.repo").string());
        states = new std::vector<tables>;
        authors = new std::vector<std::string>;
        gather_model oracle;
        states->push_back(picture(oracle));
        archive_builder b(*path);
        delta_source src(test_seed());
        std::set<T> types;
        const char* who[] = {"cy", "ann", "bob"};
        for (int draw = 0; draw < 2000 && (states->size() <= 30 || types.size() < 8); draw++) {
            src.next(oracle, [&](const auto& d) {
                const T type = type_of(d);
                // Fill up with the types still missing once thirty commits are there.
                if (states->size() > 30 && types.contains(type))
                    return;
                if (!replay(oracle, d))
                    return;
                const std::uint32_t i = static_cast<std::uint32_t>(states->size() - 1);
                authors->push_back(who[i % 3]);
                b.add(authors->back(), 1'700'000'000'000ull + 60'000ull * i, d);
                types.insert(type);
                states->push_back(picture(oracle));
            });
        }
        b.close();
        ASSERT_EQ(types.size(), 8u);
    }
    static void TearDownTestSuite()
    {
        delete authors;
        delete states;
        delete path;
        delete dir;
    }

    static std::uint64_t commits() { return states->size() - 1; }

    static data_dir* dir;
    static std::string* path;
    static std::vector<tables>* states; // the model after 0, 1, ... commits
    static std::vector<std::string>* authors;
};

data_dir* PlaybackHistory::dir = nullptr;
std::string* PlaybackHistory::path = nullptr;
std::vector<tables>* PlaybackHistory::states = nullptr;
std::vector<std::string>* PlaybackHistory::authors = nullptr;

TEST_F(PlaybackHistory, StepsAndJumpsShowTheSameMap)
{
    const std::uint64_t n = commits();
    playback_helper step;
    step.load_commits(*path);
    ASSERT_EQ(step._infos.size(), n);
    EXPECT_EQ(step._model_ver, n);
    EXPECT_EQ(step._nodes_ver, 0u);
    NodeMap step_nodes;
    std::vector<std::string> want(n + 1);
    for (std::uint64_t k = 0; k <= n; k++) {
        if (k > 0) {
            ASSERT_TRUE(seek(step, step_nodes, k)) << k;
        }
        want[k] = map_picture(step_nodes);
        ASSERT_EQ(step._nodes_ver, k);
        ASSERT_EQ(step._model_ver, k == 0 ? n : k);
        if (k > 0) {
            EXPECT_TRUE(picture(*step._model) == (*states)[k]) << "model after " << k;
        }
    }
    // Forward from a third of the way (or from nothing), each from a new load.
    for (std::uint64_t k = 0; k <= n; k++) {
        playback_helper fwd;
        fwd.load_commits(*path);
        NodeMap nodes;
        if (k / 3 > 0)
            seek(fwd, nodes, k / 3);
        EXPECT_EQ(seek(fwd, nodes, k), k != k / 3) << k;
        EXPECT_EQ(map_picture(nodes), want[k]) << "forward jump to " << k;
        EXPECT_TRUE(picture(*fwd._model) == (*states)[fwd._model_ver]) << "model after " << k;
    }
    // Backward, one commit at a time from the last.
    playback_helper back;
    back.load_commits(*path);
    NodeMap nodes;
    seek(back, nodes, n);
    EXPECT_EQ(map_picture(nodes), want[n]);
    for (std::uint64_t k = n; k-- > 0;) {
        ASSERT_TRUE(seek(back, nodes, k));
        EXPECT_EQ(map_picture(nodes), want[k]) << "backward jump to " << k;
        EXPECT_EQ(back._nodes_ver, k);
    }
    // What the map shows agrees with the tables: every node and link of commit k's result.
    for (std::uint64_t k = 1; k <= n; k++) {
        playback_helper pb;
        pb.load_commits(*path);
        NodeMap m;
        seek(pb, m, k);
        std::set<std::uint64_t> shown;
        for (const auto& [id, d] : m)
            if (d.state != DiffState::Del)
                shown.insert(id);
        std::set<std::uint64_t> model;
        for (const auto& node : (*states)[k].nodes)
            model.insert(std::get<0>(node));
        EXPECT_EQ(shown, model) << k;
    }
}

TEST_F(PlaybackHistory, RecordsUsersAndBoxes)
{
    playback_helper pb;
    pb.load_commits(*path);
    const std::uint64_t n = commits();
    ASSERT_EQ(pb._infos.size(), n);
    std::set<std::string> names(authors->begin(), authors->end());
    EXPECT_EQ(pb._users, std::vector<std::string>(names.begin(), names.end()));
    std::array<double, 6> all{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    for (std::uint64_t i = 0; i < n; i++) {
        const auto& rec = pb._infos[i];
        EXPECT_EQ(rec.info.id, i);
        EXPECT_EQ(rec.info.who, (*authors)[i]);
        EXPECT_EQ(rec.info.time, 1'700'000'000'000ull + 60'000ull * i);
        // The property changes are the difference of the tables around the commit; a change
        // to the value a property had already is recorded as a change too.
        std::map<std::pair<node_id, std::string>, std::string> before, after;
        for (const auto& [node, key, value] : (*states)[i].props)
            before[{node, key}] = value;
        for (const auto& [node, key, value] : (*states)[i + 1].props)
            after[{node, key}] = value;
        std::set<std::tuple<node_id, std::string, std::string, int>> want, got;
        for (const auto& [k, v] : after)
            if (!before.contains(k))
                want.insert({k.first, k.second, v, 1});
            else if (before[k] != v)
                want.insert({k.first, k.second, v, 0});
        for (const auto& [k, v] : before)
            if (!after.contains(k))
                want.insert({k.first, k.second, "", -1});
        for (const auto& c : rec.props_mod) {
            auto it = before.find({c.node, c.key});
            if (c.change == 0 && it != before.end() && it->second == c.value)
                continue;
            got.insert({c.node, c.key, c.value, c.change});
        }
        EXPECT_EQ(got, want) << "commit " << i;
        // Every node the commit adds with a link lies in its box (a lone patch node touches no
        // segment).
        std::set<node_id> old_nodes, linked;
        for (const auto& node : (*states)[i].nodes)
            old_nodes.insert(std::get<0>(node));
        for (const auto& [a, b] : (*states)[i + 1].links)
            linked.insert({a, b});
        for (const auto& node : (*states)[i + 1].nodes) {
            if (old_nodes.contains(std::get<0>(node)) || !linked.contains(std::get<0>(node)))
                continue;
            const auto& p = std::get<1>(node);
            for (int a = 0; a < 3; a++) {
                EXPECT_LE(rec.bbox[a], p[a]) << "commit " << i << " node " << std::get<0>(node);
                EXPECT_GE(rec.bbox[a + 3], p[a]) << "commit " << i << " node " << std::get<0>(node);
            }
        }
        for (int a = 0; a < 3; a++) {
            if (rec.bbox[a] > rec.bbox[a + 3])
                continue;
            all[a] = std::min(all[a], node_attr::ipos_to_double(rec.bbox[a]));
            all[a + 3] = std::max(all[a + 3], node_attr::ipos_to_double(rec.bbox[a + 3]));
        }
    }
    EXPECT_EQ(pb._bbox, all);
    EXPECT_LT(pb._bbox[0], pb._bbox[3]);
}

// The nodes and links at every commit are those that vorn-export fetches from vorn-gather
// serving the same archive.
TEST_F(PlaybackHistory, MapMatchesTheExporter)
{
    server_proc srv(dir->path);
    temp_dir work;
    auto cfg = work.write("c.cfg", "[client]\ncertificate=" + (dir->path / "certificate").string() +
                                       "\npassword=annpw\n");
    std::filesystem::permissions(cfg, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
    const std::string repo = "ann@127.0.0.1:" + std::to_string(srv.port) + "/hist";
    playback_helper pb;
    pb.load_commits(*path);
    NodeMap nodes;
    for (std::uint64_t k = 1; k <= commits(); k++) {
        seek(pb, nodes, k);
        const std::string out = "out" + std::to_string(k) + ".swc";
        auto r = run_tool(VORN_EXPORT_BIN, {"-c", cfg.string(), "-n", std::to_string(k), repo, out},
                          {.dir = work.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        geometry want = geometry_of_swc(read_file(work / out));
        geometry got = geometry_of(nodes);
        EXPECT_EQ(got.nodes, want.nodes) << "commit " << k;
        EXPECT_EQ(got.links, want.links) << "commit " << k;
    }
}

std::string load_error(const std::string& path)
{
    try {
        playback_helper pb;
        pb.load_commits(path);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string two_nodes()
{
    return encode(edge({}, {}, {at(1, 1, 1), at(2, 2, 2)}));
}

TEST(Playback, DamagedArchivesFailTheLoad)
{
    temp_dir dir;
    struct {
        const char* name;
        std::function<void(archive&)> fill;
        std::string error;
    } cases[] = {
        {"commit 0 stored with id 1",
         [](archive& a) {
             put_entry(a, 0, {1, "x", 0, 1, T::add_edge_}, two_nodes());
         },
         "commit file wrong id"},
        {"empty entry",
         [](archive& a) {
             auto w = a.get_writer("A0");
             ASSERT_TRUE(w.flush());
         },
         "commit file no commit info"},
        {"nid0 below the next node",
         [](archive& a) {
             put_entry(a, 0, {0, "x", 0, 1, T::add_edge_}, two_nodes());
             put_entry(a, 1, {1, "x", 0, 2, T::add_edge_}, two_nodes());
         },
         "commit file wrong nid0: 2:3"},
        {"type 0",
         [](archive& a) {
             put_entry(a, 0, {0, "x", 0, 1, T::invalid}, two_nodes());
         },
         "invalid delta type"},
        {"cut delta",
         [](archive& a) {
             put_entry(a, 0, {0, "x", 0, 1, T::add_edge_}, two_nodes().substr(0, 3));
         },
         "failed to load delta"},
        {"link to a missing node",
         [](archive& a) {
             put_entry(a, 0, {0, "x", 0, 1, T::add_edge_},
                       encode(edge({7, 0}, {}, {node_attr{}, at(1, 1, 1)})));
         },
         "failed to prepare"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string p = dir / ("r" + std::to_string(i++) + ".repo");
        {
            archive a(p.c_str(), false);
            c.fill(a);
        }
        EXPECT_EQ(load_error(p), c.error) << c.name;
    }
    // Not an archive at all, and no file.
    auto text = dir.write("text.repo", std::string(8192, 'x'));
    EXPECT_NE(load_error(text), "");
    EXPECT_NE(load_error(dir / "none.repo"), "");
}

// A chain 1-2-3 whose end is linked back to its start, named at node 1; then the name goes, a
// patch node comes at node 2 and node 3 moves to the proofread state.
class SmallHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        archive_builder b(path);
        b.add("ann", 1, edge({}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 5, 0)}));
        b.add("bob", 2, edge({3, 0}, {1, 0}, {node_attr{}, at(10, 20, 0), node_attr{}}));
        b.add("ann", 3, delta<T::add_prop_>{{1, 0}, {}, "root=ring"});
        b.add("ann", 4, delta<T::add_prop_>{{1, 0}, {}, "b=1"});
        b.add("bob", 5, delta<T::del_patch_>{{{1, "root"}}, {}});
        b.add("bob", 6,
              delta<T::add_patch_>{{{1, {2, 0}}}, {}, {{node_attr{}, 0}, {at(10, -9, 0), 1}}});
        b.add("cy", 7, delta<T::proofread_>{{3}});
        b.close();
    }
    temp_dir dir;
    std::string path = (dir / "small.repo").string();
};

TEST_F(SmallHistory, RootRemovalEndsTheLoopPass)
{
    playback_helper pb;
    pb.load_commits(path);
    ASSERT_EQ(pb._infos.size(), 7u);
    NodeMap nodes;
    auto loops_at = [&](std::uint64_t k) {
        pb.seek_to(k, nodes);
        return show::handle_loops(nodes);
    };
    EXPECT_EQ(loops_at(4), 1u);
    EXPECT_TRUE(nodes.at(1).root);
    EXPECT_EQ(nodes.at(1).more().annots, (std::vector<std::string>{"b=1", "root=ring"}));
    // Commit 4 removes the name: node 1 is no root any more and nothing is a loop.
    EXPECT_EQ(loops_at(5), 0u);
    const NodeData& n1 = nodes.at(1);
    EXPECT_FALSE(n1.root);
    EXPECT_EQ(n1.state, DiffState::Chg);
    EXPECT_EQ(n1.more().annots, std::vector<std::string>{"b=1"});
    EXPECT_EQ(n1.more().annots0, (std::vector<std::string>{"b=1", "root=ring"}));
    n1.links.for_each([](const show::LinkData& l) { EXPECT_FALSE(l.in_loop); });
}

TEST_F(SmallHistory, MarksOfOneCommit)
{
    playback_helper pb;
    pb.load_commits(path);
    NodeMap nodes;
    ASSERT_TRUE(pb.seek_to(1, nodes));
    for (const auto& [id, n] : nodes) {
        EXPECT_EQ(n.state, DiffState::Add) << id;
        n.links.for_each([](const show::LinkData& l) { EXPECT_EQ(l.state, DiffState::Add); });
    }
    EXPECT_EQ(nodes.size(), 3u);
    // Back to nothing: the map empties, the model stays where it was.
    ASSERT_TRUE(pb.seek_to(0, nodes));
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(pb._model_ver, 1u);
    EXPECT_FALSE(pb.seek_to(0, nodes));
    ASSERT_TRUE(pb.seek_to(1, nodes));
    EXPECT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.at(2).state, DiffState::Add);

    // Commit 5 (index 5) joins a new node 4 at node 2 and a node 5 to it; commit 6 marks node 3.
    testing::internal::CaptureStderr();
    pb.seek_to(6, nodes);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.find("nodes increment"), std::string::npos) << "a jump rebuilds";
    EXPECT_EQ(nodes.at(2).state, DiffState::Eq);
    const NodeData& added = nodes.at(5);
    EXPECT_EQ(added.state, DiffState::Add);
    EXPECT_EQ(added.pos, (std::array<double, 3>{10, -9, 0}));
    EXPECT_TRUE(nodes.at(2).links.find(5) && nodes.at(2).links.find(5)->state == DiffState::Add);

    testing::internal::CaptureStderr();
    pb.seek_to(7, nodes);
    trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("nodes increment"), std::string::npos) << trace;
    EXPECT_EQ(nodes.at(5).state, DiffState::Eq);
    const NodeData& n3 = nodes.at(3);
    EXPECT_EQ(n3.state, DiffState::Chg);
    EXPECT_TRUE(n3.attr.misc.proofread());
    EXPECT_FALSE(n3.more().attr0.misc.proofread());
    EXPECT_EQ(n3.more().delta, (std::array<double, 3>{0, 0, 0}));

    // 7 -> 6 replays from the first commit.
    testing::internal::CaptureStderr();
    pb.seek_to(6, nodes);
    trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("nodes from model"), std::string::npos) << trace;
    EXPECT_EQ(nodes.at(5).state, DiffState::Add);
    EXPECT_EQ(nodes.at(3).state, DiffState::Eq);
}

TEST_F(SmallHistory, RemovedNodesGoOnTheNextStep)
{
    archive_builder b((dir / "del.repo").string());
    b.add("ann", 1, edge({}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)}));
    b.add("ann", 2, delta<T::del_patch_>{{}, {3, 3, 2}});
    b.add("ann", 3, delta<T::proofread_>{{1}});
    b.close();
    playback_helper pb;
    pb.load_commits(dir / "del.repo");
    NodeMap nodes;
    pb.seek_to(2, nodes);
    ASSERT_TRUE(nodes.contains(3));
    EXPECT_EQ(nodes.at(3).state, DiffState::Del);
    EXPECT_EQ(nodes.at(2).links.find(3)->state, DiffState::Del);
    pb.seek_to(3, nodes);
    EXPECT_FALSE(nodes.contains(3));
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes.at(2).links.size(), 1u);
    EXPECT_EQ(nodes.at(2).links[0].id2, 1u);
    EXPECT_EQ(nodes.at(2).links[0].state, DiffState::Eq);
}

// A map that does not fit the commit (as after a damaged archive) fails the jump with a message;
// the next jump starts afresh.
TEST_F(SmallHistory, MapThatDoesNotFitFailsTheJump)
{
    playback_helper pb;
    pb.load_commits(path);
    NodeMap nodes;
    pb.seek_to(6, nodes);
    nodes.erase_if([](NodeMap::value_type& e) { return e.first == 3; });
    try {
        pb.seek_to(7, nodes);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "playback: changed node missing");
    }
    EXPECT_TRUE(nodes.empty());
    EXPECT_EQ(pb._nodes_ver, 0u);
    EXPECT_THROW(pb.seek_to(8, nodes), std::out_of_range);
    ASSERT_TRUE(pb.seek_to(7, nodes));
    EXPECT_EQ(nodes.at(3).state, DiffState::Chg);

    // The archive rewritten since it was read: another author for commit 1.
    const std::string other = (dir / "other.repo").string();
    {
        archive_builder b(other);
        b.add("ann", 1, edge({}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 5, 0)}));
        b.add("eve", 2, edge({3, 0}, {1, 0}, {node_attr{}, at(10, 20, 0), node_attr{}}));
        b.close();
    }
    pb._archive.emplace(other.c_str(), true);
    try {
        pb.seek_to(2, nodes);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "playback: commit file changed since it was read");
    }
    EXPECT_TRUE(nodes.empty());
}

TEST(Playback, CommitsThatTouchNoSegment)
{
    temp_dir dir;
    {
        archive_builder b((dir / "logs.repo").string());
        // A lone node: a patch node without a parent is no segment.
        b.add("ann", 1, delta<T::add_patch_>{{}, {{log_line_node, "started"}}, {{at(5, 5, 5), 0}}});
        b.close();
    }
    playback_helper pb;
    pb.load_commits(dir / "logs.repo");
    ASSERT_EQ(pb._infos.size(), 1u);
    const auto& box = pb._infos[0].bbox;
    EXPECT_GT(box[0], box[3]);
    auto [center, extent] = show::playback_view_box(pb._bbox);
    EXPECT_EQ(center, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(extent, (std::array<double, 2>{1, 1e-4}));

    // A box of its own for the commit that touches something; the log commit grows nothing.
    {
        archive_builder b((dir / "mixed.repo").string());
        b.add("ann", 1, edge({}, {}, {at(-10, 0, 4), at(30, 2, 4)}));
        b.add("ann", 2, delta<T::add_patch_>{{}, {{log_line_node, "note"}}, {{at(99, 0, 0), 0}}});
        b.close();
    }
    pb.load_commits(dir / "mixed.repo");
    EXPECT_EQ(pb._bbox, (std::array<double, 6>{-10, 0, 4, 30, 2, 4}));
    EXPECT_GT(pb._infos[1].bbox[0], pb._infos[1].bbox[3]);
    std::tie(center, extent) = show::playback_view_box(pb._bbox);
    EXPECT_EQ(center, (std::array<double, 3>{10, 1, 4}));
    EXPECT_EQ(extent[0], 40);
}

} // namespace
