// The tracing edits' plain parts from small models: Connect's intensity window, where the path
// edits send the positions, Attach's patch, the nodes Examined marks, and the snapping of a pick.
#include "fix-fixture.hh"
#include "fix/misc/tracing-deltas.hh"

#include <cstdio>

namespace vorn::fix::test {
namespace {

std::string show(const PositionFixup& f)
{
    return std::to_string(f.kind) + ":" + std::to_string(f.value);
}

TEST(TracingDeltas, ConnectWindowIsAFractionOfTheCubeType)
{
    const struct {
        std::array<double, 2> range, limits;
        cube_type type;
        std::array<double, 2> want;
    } cases[] = {
        {{0, 255}, {0, 1}, cube_type::u8, {0, 1}},
        {{0, 4095}, {0, 1}, cube_type::u16, {0, 4095 / 65535.0}},
        // low = f0 (hi - lo) + lo, high = (f1 - 1) (hi - lo) + hi
        {{100, 200}, {0.25, 0.5}, cube_type::u8, {125 / 255.0, 150 / 255.0}},
        {{0, 1000}, {0.1, 0.9}, cube_type::u16, {100 / 65535.0, 900 / 65535.0}},
    };
    for (const auto& c : cases) {
        const auto w = connect_window(c.range, c.limits, c.type);
        EXPECT_DOUBLE_EQ(w[0], c.want[0]) << c.range[0] << ".." << c.range[1];
        EXPECT_DOUBLE_EQ(w[1], c.want[1]) << c.range[0] << ".." << c.range[1];
    }
}

TEST(TracingDeltas, PathEndsAndAttachPatch)
{
    // Three path nodes with a radius, the proofread mark and SWC type 3.
    const std::uint32_t upper = misc_attr::double_to_radius(1.5) | misc_attr::proofread_bit;
    const std::vector<node_attr> nodes = {pt(0, 0, 0, upper | 3), pt(1, 0, 0, upper | 3),
                                          pt(2, 0, 0, upper | 3)};
    const struct {
        link_id left, right;
        int type;
        std::string near_end, far_end, patch;
    } cases[] = {
        // The right end an existing node; a point on a link: the mark names its first node only.
        {{5, 0}, {500, 0}, 7, "3:5", "3:500", "link 1@5,0 | 3:root=attach@500 | 7/0 7/1 7/2"},
        {{5, 0}, {34, 12}, 7, "3:5", "1:1", "link 1@5,0 | 3:root=attach@34 | 7/0 7/1 7/2"},
        {{9, 5}, {12, 0}, 40, "1:0", "3:12", "link 1@9,5 | 3:root=attach@12 | 31/0 31/1 31/2"},
        {{}, {12, 0}, -1, "1:0", "3:12", "| 3:root=attach@12 | 31/0 31/1 31/2"},
        // Two free ends: the last new node.
        {{}, {}, 0, "1:0", "1:2", "| 3:root=attach@0 | 0/0 0/1 0/2"},
    };
    for (const auto& c : cases) {
        const path_delta path{c.left, c.right, nodes};
        EXPECT_EQ(show(near_end_fixup(path)), c.near_end) << c.patch;
        EXPECT_EQ(show(far_end_fixup(path)), c.far_end) << c.patch;
        const auto d = attach_delta(path, c.type);
        std::string got;
        for (const auto& l : d.links)
            got += "link " + std::to_string(l.index) + "@" + std::to_string(l.place.first) + "," +
                   std::to_string(l.place.second) + " ";
        got += "|";
        for (const auto& p : d.props)
            got += " " + std::to_string(p.node) + ":" + p.text;
        got += " |";
        for (std::size_t i = 0; i < d.nodes.size(); ++i) {
            const auto& n = d.nodes[i];
            got += " " + std::to_string(n.attr.misc.type()) + "/" + std::to_string(n.parent);
            // Position and the upper bits of the word stay.
            EXPECT_EQ(n.attr.ipos, nodes[i].ipos);
            EXPECT_EQ(n.attr.misc.word() & ~misc_attr::type_mask, upper);
        }
        EXPECT_EQ(got, c.patch);
    }
}

// Nodes 1 ... 6 on one edge (N0 ... N5); N1 and N2 are proofread.
struct SixNodes : ::testing::Test {
    model_builder b;
    edge_model::edge_id e{};

    void SetUp() override
    {
        std::vector<node_attr> points;
        for (int i = 0; i < 6; ++i)
            points.push_back(pt(2 * i, 0, 0, i == 1 || i == 2 ? misc_attr::proofread_bit : 0));
        b.chain(1, points);
        e = b.edge_of(3);
    }
    Position on_edge(std::uint32_t i, std::uint32_t fraction = 0) const
    {
        return {e, i * 128 + fraction, 0, 0, 0, 1};
    }
    Position vertex(node_id v) const { return {0, v, 0, 0, 0, 1}; }
};

TEST_F(SixNodes, ExaminedMarksTheUnproofreadNodes)
{
    const struct {
        Position cur, tgt;
        std::vector<node_id> selection;
        std::string want;
    } cases[] = {
        {on_edge(1), on_edge(4), {}, "commit 4 5 | 3:5 2:0"},
        {on_edge(4), on_edge(1), {}, "commit 5 4 | 3:2 2:0"},
        {vertex(1), on_edge(3), {}, "commit 1 4 | 3:4 2:0"},
        // All proofread: the view moves to the target instead.
        {on_edge(1), on_edge(2), {}, "move"},
        // A selection wins over the stretch; proofread and vanished nodes are left out.
        {on_edge(1), on_edge(4), {6, 2, 4, 99}, "commit 6 4 | 0:0 2:0"},
        {free_point(1, 1, 1), free_point(2, 2, 2), {5}, "commit 5 | 0:0 2:0"},
        {on_edge(1), on_edge(4), {2, 3}, "nothing"},
        {free_point(1, 1, 1), on_edge(4), {}, "nothing"},
    };
    for (const auto& c : cases) {
        const auto p = examine_plan(b.m, c.cur, c.tgt, c.selection);
        std::string got = p.what == ExaminePlan::kind::move      ? "move"
                          : p.what == ExaminePlan::kind::nothing ? "nothing"
                                                                 : "commit";
        if (p.what == ExaminePlan::kind::commit) {
            for (node_id n : p.nodes)
                got += " " + std::to_string(n);
            got += " | " + show(p.cur) + " " + show(p.tgt);
        }
        EXPECT_EQ(got, c.want) << c.cur.edge << ":" << c.cur.index << " " << c.tgt.edge << ":"
                               << c.tgt.index;
    }
}

TEST(TracingDeltas, PickSnapsToANode)
{
    // Nodes 1 ... 6 at x = 0, 2, ..., 10 um; the first vertex has radius 3, the last 2.5.
    model_builder b;
    std::vector<node_attr> points;
    for (int i = 0; i < 6; ++i)
        points.push_back(pt(2 * i, 0, 0,
                            i == 0   ? misc_attr::double_to_radius(3)
                            : i == 5 ? misc_attr::double_to_radius(2.5)
                                     : 0));
    b.chain(1, points);
    const auto e = b.edge_of(3);
    const auto x = [&](int i) { return points[i].ipos[0]; };
    const struct {
        Position picked;
        Position want;
    } cases[] = {
        // Node 1 lies 2 um from the first vertex, inside its radius.
        {{e, 1 * 128 + 10, 0, 0, 0, 1}, {0, 1, x(0), 0, 0, 1}},
        {{e, 0 * 128 + 3, 0, 0, 0, 1}, {0, 1, x(0), 0, 0, 1}},
        // A fraction of exactly 64 goes to the lower node, one more to the upper.
        {{e, 2 * 128 + 64, 0, 0, 0, 1}, {e, 2 * 128, x(2), 0, 0, 1}},
        {{e, 2 * 128 + 65, 0, 0, 0, 1}, {e, 3 * 128, x(3), 0, 0, 1}},
        // Node 4 lies 2 um from the last vertex, inside its radius 2.5; beyond the end clamps.
        {{e, 4 * 128, 0, 0, 0, 1}, {0, 6, x(5), 0, 0, 1}},
        {{e, 5 * 128 + 100, 0, 0, 0, 1}, {0, 6, x(5), 0, 0, 1}},
        // A vertex takes its own attributes; an interior node id its place on the edge.
        {{0, 6, 7, 7, 7, 3}, {0, 6, x(5), 0, 0, 1}},
        {{0, 3, 7, 7, 7, 1}, {e, 2 * 128, x(2), 0, 0, 1}},
        // A free point stays where it is.
        {{0, 0, 7, 8, 9, 5}, {0, 0, 7, 8, 9, 1}},
    };
    for (const auto& c : cases) {
        const Position got = snap_pick(c.picked, b.m);
        EXPECT_EQ(got, c.want) << c.picked.edge << ":" << c.picked.index << " -> " << got.edge
                               << ":" << got.index;
    }
}

} // namespace
} // namespace vorn::fix::test
