// The state snapshot cut from the model's tables, for random graphs of many shapes, damaged
// tables included (loops, links stored the wrong way round with and without their twin, links
// and properties of missing nodes, node 0, ids spread far apart): every link of the graph is
// one consecutive pair of one chain, a chain passes through a node only where it has two links,
// every other node sits at as many chain ends as it has links, unlinked nodes come first as
// edges of their own in the node table's order, and a client's edge model loads the snapshot
// into the same graph.
#include "gather/model-snapshot.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/seed.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vorn;
using vorn::gather_PRIV::copy_state;
using vorn::gather_PRIV::encode_state;
using vorn::test::expand;
using vorn::test::expanded;

// The model's tables, filled directly so that damaged contents can be built.
struct tables {
    gather_model::node_table nodes;
    gather_model::link_table links;
    gather_model::prop_table props;
    std::vector<std::string> logs;
};

// Builds shapes into the tables with fresh node ids: dense ones from 1 up, or sparse ones far
// apart.
struct builder {
    tables& t;
    std::mt19937& rng;
    bool sparse;
    node_id next = 1;

    node_id node()
    {
        const node_id id = next;
        next += sparse ? 1 + static_cast<node_id>(rng() % 1000000) : 1;
        std::uniform_int_distribution<std::int32_t> coord(-1 << 24, 1 << 24);
        t.nodes.emplace(
            id, gather_model::node_rec{node_attr{{coord(rng), coord(rng), coord(rng)},
                                                 static_cast<std::uint32_t>(rng() & 0x1FFFF)},
                                       0});
        return id;
    }
    // A link stored the right way round (larger id first).
    void link(node_id a, node_id b) { t.links.insert(a > b ? link_id{a, b} : link_id{b, a}); }
    std::vector<node_id> chain(std::size_t n)
    {
        std::vector<node_id> ids;
        for (std::size_t i = 0; i < n; ++i) {
            ids.push_back(node());
            if (i > 0)
                link(ids[i - 1], ids[i]);
        }
        return ids;
    }
    std::size_t some(std::size_t lo, std::size_t hi)
    {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    }
    void cycle_through(node_id v, std::size_t n)
    {
        auto c = chain(n);
        link(v, c.front());
        link(v, c.back());
    }
};

void chains(builder& b)
{
    for (std::size_t k = b.some(1, 8); k > 0; --k)
        b.chain(b.some(1, 30));
}

void cycles(builder& b)
{
    for (std::size_t k = b.some(1, 5); k > 0; --k) {
        auto c = b.chain(b.some(3, 20));
        b.link(c.front(), c.back());
    }
}

// Rings through a vertex: two or three rings sharing one node, and a ring with a tail.
void vertex_cycles(builder& b)
{
    const node_id v = b.node();
    for (std::size_t k = b.some(2, 3); k > 0; --k)
        b.cycle_through(v, b.some(2, 10));
    auto ring = b.chain(b.some(3, 10));
    b.link(ring.front(), ring.back());
    auto tail = b.chain(b.some(1, 5));
    b.link(ring[ring.size() / 2], tail.front());
}

void stars(builder& b)
{
    for (std::size_t k = b.some(1, 3); k > 0; --k) {
        const node_id centre = b.node();
        for (std::size_t arms = b.some(1, 40); arms > 0; --arms) {
            auto arm = b.chain(b.some(1, 6));
            b.link(centre, arm.front());
            if (b.some(0, 4) == 0) { // a fork at the arm's end
                b.link(arm.back(), b.chain(2).front());
                b.link(arm.back(), b.chain(1).front());
            }
        }
    }
}

// What only a damaged archive holds.
void damaged(builder& b)
{
    auto c = b.chain(b.some(4, 12));
    b.t.links.insert(link_id{c[1], c[1]}); // a loop
    // The link c0-c1 a second time, the wrong way round, and a link only stored that way.
    b.t.links.insert(link_id{std::min(c[0], c[1]), std::max(c[0], c[1])});
    const node_id lone = b.node();
    b.t.links.insert(link_id{std::min(lone, c[3]), std::max(lone, c[3])});
    // Links of missing nodes, node 0 among them.
    const node_id missing = 0xFFFFFFF0u; // above every id the builder hands out
    b.t.links.insert(link_id{missing, c[2]});
    b.t.links.insert(link_id{c[2], 0});
    b.t.links.insert(link_id{missing + 1, missing});
    // Node 0 itself, linked (the link names a node that the snapshot leaves out).
    b.t.nodes.emplace(0, gather_model::node_rec{node_attr{{1, 2, 3}, 4}, 0});
    b.t.links.insert(link_id{c.back(), 0});
    // Properties of missing nodes and of node 0.
    b.t.props.emplace(prop_id{missing, "state"}, "x");
    b.t.props.emplace(prop_id{0, "root"}, "1");
}

void props(builder& b)
{
    auto c = b.chain(b.some(2, 6));
    for (node_id id : c)
        for (const char* key : {"state", "root", "z", "a"})
            if (b.some(0, 1))
                b.t.props.emplace(prop_id{id, key}, b.some(0, 1) ? std::string() : "v=1");
}

using shape = void (*)(builder&);

// The graph the snapshot must describe: nodes (0 and missing ones left out), the links between
// two different existing nodes, each once whatever its stored order, and live properties.
struct reference {
    std::map<node_id, node_attr> attr;
    std::map<node_id, std::set<node_id>> nbrs;
    std::vector<prop_entry> props;

    explicit reference(const tables& t)
    {
        for (const auto& [id, rec] : t.nodes)
            if (id != 0) {
                attr[id] = rec.attr;
                nbrs[id];
            }
        for (const link_id& l : t.links)
            if (l.first != l.second && attr.count(l.first) && attr.count(l.second)) {
                nbrs[l.first].insert(l.second);
                nbrs[l.second].insert(l.first);
            }
        for (const auto& [key, value] : t.props)
            if (attr.count(key.node))
                props.push_back({key.node, key.key + "=" + value});
        std::sort(props.begin(), props.end(), [](const prop_entry& a, const prop_entry& b) {
            return a.node != b.node ? a.node < b.node : a.text < b.text;
        });
    }

    expanded as_client_sees() const
    {
        expanded x;
        for (const auto& [id, a] : attr)
            x.attr[id] = a;
        x.nbrs = nbrs;
        for (const prop_entry& p : props) {
            const auto eq = p.text.find('=');
            x.props[{p.node, p.text.substr(0, eq)}] =
                eq == std::string::npos ? std::string() : p.text.substr(eq + 1);
        }
        return x;
    }
};

// Every rule of the snapshot checked against the reference; failures name the node or link.
void check_snapshot(const tables& t, const model_state& st)
{
    const reference ref(t);
    EXPECT_EQ(st.logs, t.logs);
    EXPECT_EQ(st.props, ref.props);

    // Unlinked nodes first, in the node table's order, as edges of one node.
    std::vector<node_id> singles;
    for (const auto& [id, rec] : t.nodes)
        if (id != 0 && ref.nbrs.at(id).empty())
            singles.push_back(id);
    ASSERT_GE(st.edges.size(), singles.size());
    for (std::size_t i = 0; i < singles.size(); ++i) {
        ASSERT_EQ(st.edges[i].nodes, std::vector<node_id>{singles[i]}) << "edge " << i;
        ASSERT_EQ(st.edges[i].points.size(), 1u);
        EXPECT_EQ(st.edges[i].points[0], ref.attr.at(singles[i]));
    }

    std::map<std::pair<node_id, node_id>, int> pairs;
    std::map<node_id, int> inner, ends;
    for (std::size_t e = singles.size(); e < st.edges.size(); ++e) {
        const auto& ed = st.edges[e];
        ASSERT_GE(ed.nodes.size(), 2u) << "edge " << e;
        ASSERT_EQ(ed.points.size(), ed.nodes.size()) << "edge " << e;
        EXPECT_NE(ed.nodes.front(), ed.nodes.back()) << "edge " << e << " is a ring";
        for (std::size_t i = 0; i < ed.nodes.size(); ++i) {
            const node_id id = ed.nodes[i];
            ASSERT_TRUE(ref.attr.count(id)) << "edge " << e << " names node " << id;
            EXPECT_EQ(ed.points[i], ref.attr.at(id)) << "node " << id;
            ++(i == 0 || i + 1 == ed.nodes.size() ? ends : inner)[id];
            if (i > 0)
                ++pairs[std::minmax(id, ed.nodes[i - 1])];
        }
    }
    std::map<std::pair<node_id, node_id>, int> links;
    for (const auto& [id, nb] : ref.nbrs)
        for (node_id o : nb)
            if (o < id)
                links[{o, id}] = 1;
    EXPECT_EQ(pairs, links) << "every link once as a consecutive pair, no other pair";
    for (const auto& [id, nb] : ref.nbrs) {
        if (nb.empty())
            continue;
        const int in = inner.count(id) ? inner.at(id) : 0;
        const int at_end = ends.count(id) ? ends.at(id) : 0;
        if (in > 0) {
            EXPECT_TRUE(in == 1 && nb.size() == 2 && at_end == 0)
                << "node " << id << " with " << nb.size() << " links: inside " << in
                << " chains, at " << at_end << " ends";
        } else {
            EXPECT_EQ(static_cast<std::size_t>(at_end), nb.size())
                << "node " << id << ": every link of an end node ends one chain";
        }
    }
}

struct shape_case {
    const char* name;
    std::vector<shape> parts;
    bool sparse;
};

TEST(ModelSnapshot, RandomShapesKeepTheChainRules)
{
    auto rng = vorn::test::seeded_rng();
    const std::vector<shape_case> cases{
        {"chains", {chains}, false},
        {"cycles", {cycles}, false},
        {"cycles through vertices", {vertex_cycles}, false},
        {"stars", {stars}, false},
        {"damaged tables", {damaged, chains}, false},
        {"properties", {props, chains}, false},
        {"sparse ids", {chains, cycles, vertex_cycles, stars, damaged}, true},
        {"everything", {chains, cycles, vertex_cycles, stars, damaged, props}, false},
    };
    for (const shape_case& c : cases) {
        for (int round = 0; round < 25; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            tables t;
            builder b{t, rng, c.sparse};
            std::vector<shape> parts = c.parts;
            std::shuffle(parts.begin(), parts.end(), rng);
            for (shape s : parts)
                s(b);
            for (std::size_t k = b.some(0, 3); k > 0; --k)
                t.logs.push_back("log " + std::to_string(k));

            mem_file snap = encode_state(copy_state(t.nodes, t.links, t.props, t.logs, 77));
            const std::string bytes = vorn::test::read_all(snap);
            std::stringbuf sb(bytes);
            model_state st;
            ASSERT_TRUE(st.load(sb));
            std::stringbuf again;
            ASSERT_TRUE(st.save(again));
            ASSERT_EQ(again.view(), bytes) << "the record of the snapshot as it was read";
            EXPECT_EQ(st.commit_num, 77u);
            check_snapshot(t, st);
            if (::testing::Test::HasFailure())
                return;

            edge_model client;
            {
                edge_model::loader l(client);
                auto in = make_streambuf(std::move(snap));
                ASSERT_EQ(l.init(*in), 77u);
            }
            edge_model::updater u(client);
            ASSERT_TRUE(u.apply());
            EXPECT_MODEL_SOUND(client);
            EXPECT_TRUE(expand(client) == reference(t).as_client_sees())
                << "client:\n"
                << describe(expand(client));
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
