// The canvas's render cache over a recording GL table: which edges and points it shows, in
// which colour and size, how it packs them into the vertex-array pool and draws them.
#include "fake-gl.hh"
#include "fix/session-impl/canvas-cache.hh"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <tuple>

namespace vorn::fix::test {
namespace {

node_attr at(double x, double y = 0, double z = 0, std::uint32_t misc = 0x10000)
{
    return {
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        misc_attr{misc}};
}

// A model written straight into the committed layer: edges with n points along x from x0.
struct Model {
    edge_model m;
    node_id next = 1000;

    edge_model::edge_id edge(edge_model::edge_id id, std::uint32_t n, double x0 = 0,
                             node_id neuron = 7, bool loop = false)
    {
        auto& e = m._edges[id];
        for (std::uint32_t i = 0; i < n; ++i) {
            e.points.push_back(at(x0 + i));
            e.nodes.push_back(next);
            m._nodes[next] = edge_model::position::on_edge(id, i);
            ++next;
        }
        e.cc_root = neuron;
        e.loop = loop;
        return id;
    }
    void vertex(node_id id, std::size_t edges, node_id neuron = 7)
    {
        auto& v = m._vertices[id];
        v.attr = at(double(id));
        v.cc_root = neuron;
        for (std::size_t i = 0; i < edges; ++i)
            v.edges.push_back({edge_model::edge_id(900 + i), 0});
        m._nodes[id] = edge_model::position::at_vertex(id);
    }
    void prop(node_id n, const std::string& key, std::string value)
    {
        m._props.insert({n, key}, std::move(value));
    }
};

class CanvasCache : public ::testing::Test {
protected:
    void SetUp() override { fake_gl().reset(); }

    void run(const edge_model& m, RecacheView v = {})
    {
        v.point_vao = 500;
        v.point_vbo = 501;
        recache(gl, pool, cache, m, v);
    }
    // The slot of each edge that has one.
    std::map<edge_model::edge_id, std::uint32_t> slot_map() const
    {
        std::map<edge_model::edge_id, std::uint32_t> out;
        for (const auto& [id, s] : cache.edge_slots)
            out[id] = s;
        return out;
    }
    // Colour of each edge's group.
    std::map<edge_model::edge_id, std::uint32_t> edge_colours() const
    {
        std::map<edge_model::edge_id, std::uint32_t> out;
        for (const auto& [k, g] : cache.edge_groups)
            for (const auto& [first, count] : g.ranges)
                for (const auto& [id, s] : cache.edge_slots)
                    if (pool.slot(s).vao == k.vao && pool.slot(s).first == first)
                        out[id] = k.colour;
        return out;
    }
    // (node, colour, size) of each point.
    using PointSet = std::set<std::tuple<node_id, std::uint32_t, std::uint32_t>>;
    PointSet points() const
    {
        PointSet out;
        for (const auto& [k, g] : cache.point_groups)
            for (auto i : g.points)
                out.emplace(cache.point_nodes[i], k.colour, cache.point_data[i].misc.word());
        return out;
    }

    // Each edge's block in what the uploads wrote: its points, then zeros up to its size.
    void expect_blocks_hold_points(const edge_model& m)
    {
        for (const auto& [e, info] : m._edges) {
            const auto& slot = pool.slot(cache.edge_slots.at(e));
            const auto& bytes = fake_gl().array_bytes[slot.vbo];
            const std::size_t span = std::size_t{1} << slot.tier_or_next;
            ASSERT_GE(bytes.size(), 16 * (slot.first + span)) << "edge " << e;
            std::vector<node_attr> block(span);
            std::memcpy(block.data(), bytes.data() + 16 * slot.first, 16 * span);
            std::vector<node_attr> want(info.points);
            want.resize(span);
            EXPECT_EQ(block, want) << "edge " << e;
        }
    }

    FakeGl gl;
    EdgePool<FakeGl> pool;
    RenderCache cache;
};

TEST_F(CanvasCache, TiersByLengthAndSlotsKept)
{
    Model md;
    md.edge(1, 3);
    md.edge(2, 1024, 10);
    md.edge(3, 1025, 2000);
    md.edge(4, 1, 5000);
    run(md.m);
    auto tier = [&](edge_model::edge_id e) {
        return pool.slot(cache.edge_slots.at(e)).tier_or_next;
    };
    EXPECT_EQ(tier(1), 2u);
    EXPECT_EQ(tier(2), 10u);
    EXPECT_EQ(tier(3), 11u); // a vertex array of its own, filled by glBufferData
    EXPECT_EQ(tier(4), 2u);
    // The blocks of edges 1 and 4 lie side by side in one buffer: one upload covers both.
    EXPECT_EQ(fake_gl().sub_data.size(), 2u);
    GLsizeiptr bytes = 0;
    for (const auto& [offset, size] : fake_gl().sub_data) {
        EXPECT_EQ(offset % 16, 0);
        bytes += size;
    }
    EXPECT_EQ(bytes, (4 + 4 + 1024) * 16);

    // A second recache draws the same slots without uploading anything again.
    const auto kept = slot_map();
    fake_gl().sub_data.clear();
    cache.recache = true;
    run(md.m);
    EXPECT_EQ(slot_map(), kept);
    EXPECT_TRUE(fake_gl().sub_data.empty());
    EXPECT_FALSE(cache.recache);

    // A changed edge gives its slot back and is uploaded again (into the freed block).
    pool.free(cache.edge_slots.at(1));
    cache.edge_slots.erase(1);
    md.m._edges[1].points.push_back(at(3));
    run(md.m);
    EXPECT_EQ(fake_gl().sub_data.size(), 1u);
    EXPECT_EQ(cache.edge_slots.at(1), kept.at(1));
}

// Edges of two tiers in turn: each tier's blocks lie side by side in a buffer of its own, and
// each block holds its edge's points followed by zeros up to its size.
TEST_F(CanvasCache, BlocksHoldTheirEdgesPoints)
{
    Model md;
    for (edge_model::edge_id e = 1; e <= 6; ++e)
        md.edge(e, e % 2 ? 3 : 6, 10.0 * e); // tiers 2 and 3
    md.m._edges[3].points[1].misc = misc_attr{0x1234};
    run(md.m);
    EXPECT_EQ(fake_gl().sub_data.size(), 2u);
    expect_blocks_hold_points(md.m);
}

// Slot tables made for every edge of a first recache, where the model's edge counter lies below
// its ids and one id is far from the others, then made larger for a model that more than
// doubled: every edge keeps or gets a block of its own that holds its points.
TEST_F(CanvasCache, SlotsOfLaterAndSparseEdges)
{
    Model md;
    md.edge(1, 3);
    md.edge(2, 5, 10);
    md.edge(70000, 2, 20);
    run(md.m);
    const auto kept = slot_map();
    for (edge_model::edge_id e : {3, 4, 5})
        md.edge(e, 4, 10.0 * e);
    md.edge(200000, 9, 60);
    cache.recache = true;
    run(md.m);
    auto now = slot_map();
    ASSERT_EQ(now.size(), 7u);
    for (const auto& [id, s] : kept)
        EXPECT_EQ(now.at(id), s) << "edge " << id;
    std::set<std::pair<GLuint, std::uint32_t>> blocks;
    for (const auto& [id, s] : now)
        blocks.emplace(pool.slot(s).vbo, pool.slot(s).first);
    EXPECT_EQ(blocks.size(), 7u);
    expect_blocks_hold_points(md.m);
}

TEST_F(CanvasCache, OneDrawCallPerGroupWithRestartIndices)
{
    Model md;
    md.edge(1, 3);
    md.edge(2, 2, 10);
    md.edge(3, 2, 20, 8); // another neuron, same colour: same group
    md.edge(4, 2, 30, 0); // no neuron: a group of its own
    run(md.m);
    ASSERT_EQ(cache.edge_order.size(), 2u);
    // The index lists: the ranges in vertex order with 0xFFFFFFFF between them.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges; // of the edges 1 to 3
    for (edge_model::edge_id e : {1, 2, 3})
        ranges.emplace_back(pool.slot(cache.edge_slots.at(e)).first,
                            std::uint32_t(md.m._edges[e].points.size()));
    std::sort(ranges.begin(), ranges.end());
    std::vector<GLuint> want;
    for (const auto& [first, count] : ranges) {
        if (!want.empty())
            want.push_back(0xFFFFFFFF);
        for (std::uint32_t i = 0; i < count; ++i)
            want.push_back(first + i);
    }
    ASSERT_EQ(want.size(), 9u);
    EXPECT_NE(std::find(fake_gl().element_uploads.begin(), fake_gl().element_uploads.end(), want),
              fake_gl().element_uploads.end());

    EdgeProgram<FakeGl> edges, verts;
    fake_gl().draw_elements.clear();
    fake_gl().count.clear();
    draw_cache(gl, cache, edges, verts, mat4_identity(), mat4_identity(), {0, 0, 0}, 1.0f);
    EXPECT_EQ(fake_gl().draw_elements.size(), 2u + cache.point_order.size());
    EXPECT_EQ(fake_gl().draw_elements[0] + fake_gl().draw_elements[1], 9 + 2);
    EXPECT_EQ(fake_gl().count["glBindVertexArray"], 1 + int(cache.point_order.size()));
}

TEST_F(CanvasCache, ColoursAndSizes)
{
    Model md;
    md.edge(1, 2, 0, 7, true); // loop
    md.edge(2, 2, 10, 0);      // no neuron
    md.edge(3, 2, 20, 7);      // the target's neuron
    md.edge(4, 2, 30, 8);      // another neuron
    md.vertex(7, 2);           // root of neuron 7 with its "root" property
    md.prop(7, "root", "");
    md.vertex(11, 1); // open end
    md.vertex(12, 1); // ended
    md.prop(12, "state", "end");
    md.vertex(13, 0); // ended, no edge
    md.prop(13, "state", "end");
    md.vertex(14, 1); // end of another state
    md.prop(14, "state", "unsure");
    md.vertex(15, 3);    // branch point
    md.vertex(16, 2, 9); // id differs from its neuron: no root
    md.prop(16, "root", "");
    md.prop(1001, "error", "fixed"); // on edge 1 (its second node)
    md.prop(15, "error", "deferred");
    md.prop(4242, "error", ""); // a node the model cannot place: no mark
    RecacheView v;
    v.target = {3, 0, 0, 0, 0, 1};
    run(md.m, v);

    namespace cc = cache_colour;
    EXPECT_EQ(edge_colours(),
              (std::map<edge_model::edge_id, std::uint32_t>{
                  {1, cc::loop}, {2, cc::orphan}, {3, cc::target_neuron}, {4, cc::normal}}));
    auto p = points();
    // Node 15 has both its vertex point and its error mark.
    const PointSet want{{7, cc::root, 9},    {11, cc::loop, 5},   {12, cc::normal, 4},
                        {13, cc::normal, 5}, {14, cc::red, 5},    {15, cc::normal, 4},
                        {15, cc::red, 5},    {16, cc::normal, 4}, {1001, cc::dark_red, 5}};
    EXPECT_EQ(p, want);
    EXPECT_EQ(cache.point_data.size(), 9u);
    // The error mark of node 1001 sits at the edge's point.
    for (std::size_t i = 0; i < cache.point_nodes.size(); ++i)
        if (cache.point_nodes[i] == 1001) {
            EXPECT_EQ(cache.point_data[i].ipos, md.m._edges[1].points[1].ipos);
        }
    EXPECT_EQ(unpack_colour(cc::normal)[2], 1.0f);
    EXPECT_NEAR(unpack_colour(cc::normal)[0], 0.361f, 0.002f);
}

TEST_F(CanvasCache, WhatIsShown)
{
    Model md;
    md.edge(1, 2, 0);                    // short, near the centre
    md.edge(2, 200, 1000);               // long by its node count
    md.edge(3, 2, 2000);                 // short and far
    md.m._edges[3].points[1] = at(2300); // 300 um long: long by distance
    md.edge(4, 2, 5000);                 // short and far, raised
    md.m._edges[4].raised = true;
    md.edge(5, 2, 300);       // ends at 300 and 301 um: classes 1 + 1, near
    md.vertex(50, 2);         // near the centre (x = 50 um)
    md.vertex(9000, 2);       // far
    md.vertex(9001, 2, 9001); // a root: always shown
    md.m._raised = true;

    auto shown = [&](std::uint32_t mode) {
        RecacheView v;
        v.display_mode = mode;
        cache.recache = true;
        run(md.m, v);
        std::set<edge_model::edge_id> e;
        for (const auto& [id, c] : edge_colours())
            e.insert(id);
        std::set<node_id> n;
        for (const auto& [id, c, size] : points())
            n.insert(id);
        return std::pair{e, n};
    };
    EXPECT_EQ(shown(0),
              (std::pair{std::set<edge_model::edge_id>{2, 3, 4}, std::set<node_id>{9001}}));
    EXPECT_EQ(shown(1), (std::pair{std::set<edge_model::edge_id>{1, 2, 3, 4, 5},
                                   std::set<node_id>{50, 9001}}));
    md.m._raised = false;
    EXPECT_EQ(shown(0).first.size(), 5u);
    // A highlight shows only what it holds, whatever the view.
    md.m._filter_edges = {3};
    md.m._filter_vertices = {9000};
    EXPECT_EQ(shown(1), (std::pair{std::set<edge_model::edge_id>{3}, std::set<node_id>{9000}}));
}

} // namespace
} // namespace vorn::fix::test
