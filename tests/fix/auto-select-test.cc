// Automatic selection after End and Examined, over synthetic edges and vertices.
#include "fix-fixture.hh"
#include "fix/misc/auto-select.hh"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;
using kind = AutoSelectOutcome::kind;

// Model tables written directly: edges given by their nodes, points and examined marks
// ('E' examined, '.' open); the end vertices are created or extended as needed.
struct synth {
    edge_model m;

    void edge(edge_model::edge_id id, std::vector<node_id> nodes, std::vector<node_attr> points,
              const std::string& marks)
    {
        // A failed ASSERT only leaves this function, so the test would go on with the edge missing
        // from the model.
        ASSERT_EQ(nodes.size(), points.size());
        ASSERT_EQ(marks.size(), points.size());
        // Done before anything is copied, since the edge's points and the attributes of both end
        // vertices are taken from this vector and must agree on the mark.
        for (std::size_t k = 0; k < points.size(); ++k)
            points[k].misc.set_proofread(marks[k] == 'E');
        edge_model::edge_info e;
        e.left = nodes.front();
        e.right = nodes.back();
        e.nodes = nodes;
        e.points = points;
        // End 0 is the left vertex and end 1 the right. An edge that starts and ends at the same
        // node adds two entries to that vertex, as the loop case needs. At a vertex shared by
        // several edges, the attributes of the edge added last win.
        for (int end = 0; end < 2; ++end) {
            const node_id v = end == 0 ? e.left : e.right;
            auto& vi = m._vertices[v];
            vi.attr = end == 0 ? points.front() : points.back();
            vi.edges.push_back({id, static_cast<std::uint8_t>(end)});
            m._nodes[v] = edge_model::position::at_vertex(v);
        }
        // Inner nodes only: the first and last were placed as vertices above and must not be
        // overwritten with a position on the edge.
        for (std::size_t k = 1; k + 1 < nodes.size(); ++k)
            m._nodes[nodes[k]] = edge_model::position::on_edge(id, std::uint32_t(k));
        m._edges[id] = std::move(e);
    }
    // Nodes first, first + 1, ... at the x positions (um), y = z = 0.
    void line(edge_model::edge_id id, node_id first, std::vector<double> xs,
              const std::string& marks)
    {
        std::vector<node_id> nodes;
        std::vector<node_attr> pts;
        for (std::size_t k = 0; k < xs.size(); ++k) {
            nodes.push_back(first + node_id(k));
            pts.push_back(pt(xs[k], 0, 0));
        }
        edge(id, nodes, pts, marks);
    }
    // A position on an edge counts in steps of 1/128 between nodes, so node 2 has index 256. at()
    // throws for an edge or node that isn't there, which is why the vanished cases spell out their
    // Position.
    Position on(edge_model::edge_id e, std::uint32_t k) const
    {
        const auto& a = m._edges.at(e).points.at(k);
        return {e, k * 128, a.ipos[0], a.ipos[1], a.ipos[2], 1};
    }
    // Edge 0 marks a position at a vertex, and the index is then the node id itself.
    Position at(node_id v) const
    {
        const auto& a = m._vertices.at(v).attr;
        return {0, v, a.ipos[0], a.ipos[1], a.ipos[2], 1};
    }
    std::vector<node_id> nodes_of(const AutoSelectOutcome& o) const
    {
        std::vector<node_id> out;
        for (const auto& s : o.selection)
            out.push_back(s.node);
        return out;
    }
};

// What an outcome says, in one comparable line: "-", "target e/i" or "target vertex v", or the
// selected node ids.
std::string describe(const synth& s, const AutoSelectOutcome& o)
{
    switch (o.what) {
    case kind::nothing:
        return "-";
    case kind::target:
        if (o.target.edge == 0)
            return "target vertex " + std::to_string(o.target.index);
        // The division drops any fraction, so the text alone can't tell a node from a point just
        // after it.
        return "target " + std::to_string(o.target.edge) + "/" +
               std::to_string(o.target.index / 128);
    case kind::selection: {
        std::string t = "select";
        // The ids keep the order of the selection, so the expected texts also check that order.
        for (auto n : s.nodes_of(o))
            t += " " + std::to_string(n);
        return t;
    }
    }
    return "?";
}

TEST(AutoSelect, Cases)
{
    // On line(1, 10, x5, ...) these are nodes 10 to 14, 10 um apart.
    const std::vector<double> x5{100, 110, 120, 130, 140};
    // A close-up cube covering x 80 .. 130 (y and z 0 .. 10).
    CubeBox cube{{0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {80, 0, 0}, {50, 10, 10}, true};
    const CubeBox no_cube{};
    struct row {
        const char* what;
        std::function<void(synth&)> build;
        std::function<Position(const synth&)> current;
        CubeBox box;
        double L;
        std::string want;
    };
    // The current node's neighbours set the direction: an open one next goes forward, an open one
    // before goes backward, and two open ones select a stretch. With "...EE" and L = 15, the start
    // at x = 130 reaches node 12 at distance 10 but not node 11 at 20, hence "target 1/2".
    const row rows[] = {
        {"all examined", [&](synth& s) { s.line(1, 10, x5, "EEEEE"); },
         [](const synth& s) { return s.on(1, 2); }, no_cube, 100, "-"},
        {"neighbours examined, the node not: the next node",
         [&](synth& s) { s.line(1, 10, x5, "EE.EE"); }, [](const synth& s) { return s.on(1, 2); },
         no_cube, 100, "target 1/3"},
        {"forward to the far end", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth& s) { return s.on(1, 1); }, no_cube, 100, "target vertex 14"},
        {"forward, far end open elsewhere: the open stretches there",
         [&](synth& s) {
             // Nodes 12 and 13 are the open stretch of edge 1 and 30 to 32 that of edge 2; the
             // vertex 14 they share comes once, at the end.
             s.line(1, 10, x5, "EE...");
             s.edge(2, {14, 30, 31, 32},
                    {pt(140, 0, 0), pt(150, 0, 0), pt(160, 0, 0), pt(170, 0, 0)}, "....");
         },
         [](const synth& s) { return s.on(1, 1); }, no_cube, 100, "select 12 13 30 31 32 14"},
        {"forward, far end examined elsewhere",
         [&](synth& s) {
             // Node 30, the first one beyond the vertex, is examined, so edge 2 offers no open
             // stretch there and the vertex is a plain target.
             s.line(1, 10, x5, "EE...");
             s.edge(2, {14, 30, 31}, {pt(140, 0, 0), pt(150, 0, 0), pt(160, 0, 0)}, ".E.");
         },
         [](const synth& s) { return s.on(1, 1); }, no_cube, 100, "target vertex 14"},
        {"L = 30, far end at 50: the last node within 30",
         [&](synth& s) {
             // From x = 100 the nodes ahead lie at distances 10, 20, 33, 45 and 50, so the last
             // one within 30 is the node at 120, with index 3.
             s.line(1, 10, {90, 100, 110, 120, 133, 145, 150}, "E......");
         },
         [](const synth& s) { return s.on(1, 1); }, no_cube, 30, "target 1/3"},
        {"L = 30, the node at 33 leaves the cube: taken",
         [&](synth& s) {
             // The same edge, but the cube ends at x = 130: the node at 133 is the first outside
             // it and is taken although its distance of 33 exceeds L.
             s.line(1, 10, {90, 100, 110, 120, 133, 145, 150}, "E......");
         },
         [](const synth& s) { return s.on(1, 1); }, cube, 30, "target 1/4"},
        {"backward to the near end", [&](synth& s) { s.line(1, 10, x5, "...EE"); },
         [](const synth& s) { return s.on(1, 3); }, no_cube, 100, "target vertex 10"},
        {"backward, the end too far: the first node within L",
         [&](synth& s) { s.line(1, 10, x5, "...EE"); }, [](const synth& s) { return s.on(1, 3); },
         no_cube, 15, "target 1/2"},
        {"both neighbours open: between the nearest examined nodes",
         [&](synth& s) {
             // Nodes 10 and 15 are the nearest examined ones on either side and are part of the
             // selection. L is 1 here, so it does not limit this case.
             s.line(1, 10, {100, 110, 120, 130, 140, 150, 160}, "E....E.");
         },
         [](const synth& s) { return s.on(1, 2); }, no_cube, 1, "select 10 11 12 13 14 15"},
        {"both open up to the ends", [&](synth& s) { s.line(1, 10, x5, "....."); },
         [](const synth& s) { return s.on(1, 2); }, no_cube, 1, "select 10 11 12 13 14"},
        {"a vertex with three open edges, one of them ending there",
         [&](synth& s) {
             // With L = 24 each edge gives its nodes at distances 10 and 20 from vertex 50, but
             // not the one at 30. Edge 3 ends at the vertex, yet its nodes are listed in the
             // edge's own order, 71 before 72.
             s.edge(1, {50, 51, 52, 53}, {pt(0, 0, 0), pt(10, 0, 0), pt(20, 0, 0), pt(30, 0, 0)},
                    "....");
             s.edge(2, {50, 61, 62, 63}, {pt(0, 0, 0), pt(0, 10, 0), pt(0, 20, 0), pt(0, 30, 0)},
                    "....");
             s.edge(3, {70, 71, 72, 50}, {pt(0, 0, 30), pt(0, 0, 20), pt(0, 0, 10), pt(0, 0, 0)},
                    "....");
         },
         [](const synth& s) { return s.at(50); }, no_cube, 24, "select 51 52 61 62 71 72 50"},
        {"L = 0", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth& s) { return s.on(1, 1); }, no_cube, 0, "-"},
        {"a fraction", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth& s) {
             // Index 128 + 5 lies between two nodes, and only a position exactly on a node leads
             // to an outcome.
             auto p = s.on(1, 1);
             p.index += 5;
             return p;
         },
         no_cube, 100, "-"},
        {"an end of the edge", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth& s) { return s.on(1, 4); }, no_cube, 100, "-"},
        {"a vanished edge", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth&) { return Position{7, 128, 0, 0, 0, 1}; }, no_cube, 100, "-"},
        {"a vanished vertex", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth&) { return Position{0, 99, 0, 0, 0, 1}; }, no_cube, 100, "-"},
        {"a free point", [&](synth& s) { s.line(1, 10, x5, "EE..."); },
         [](const synth&) { return Position{0, 0, 5, 5, 5, 1}; }, no_cube, 100, "-"},
        {"a loop of one edge: its vertex once, at the end",
         [&](synth& s) {
             // Both ends of the edge meet at vertex 50, so the open stretch is found once from
             // each end and 51 to 53 appear twice.
             s.edge(1, {50, 51, 52, 53, 50},
                    {pt(0, 0, 0), pt(10, 0, 0), pt(10, 10, 0), pt(0, 10, 0), pt(0, 0, 0)}, ".....");
         },
         [](const synth& s) { return s.at(50); }, no_cube, 100, "select 51 52 53 51 52 53 50"},
    };
    for (const auto& r : rows) {
        // A fresh model for each row, because edge() adds to the vertices already there.
        synth s;
        r.build(s);
        EXPECT_EQ(describe(s, auto_select(s.m, r.current(s), r.box, r.L)), r.want) << r.what;
    }
}

// A target carries the node's position; a selection carries each node's attributes.
TEST(AutoSelect, OutcomeValues)
{
    synth s;
    s.line(1, 10, {100, 110, 120, 130, 140}, "EE...");
    auto o = auto_select(s.m, s.on(1, 1), {}, 100);
    ASSERT_EQ(o.what, kind::target);
    // Compares the whole position, including the coordinates, which describe() leaves out.
    EXPECT_EQ(o.target, s.at(14));
    synth t;
    t.line(1, 10, {100, 110, 120, 130, 140}, ".....");
    o = auto_select(t.m, t.on(1, 2), {}, 100);
    ASSERT_EQ(o.what, kind::selection);
    ASSERT_EQ(o.selection.size(), 5u);
    // Entry 3 is node 13 because the selection starts at node 10; the comparison covers its
    // attributes as well as its id.
    EXPECT_EQ(o.selection[3], (SelectedNode{13, t.m._edges.at(1).points[3]}));
}

} // namespace
