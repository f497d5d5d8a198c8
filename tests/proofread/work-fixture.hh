// Small models for the tests of the proofreader's work over the model, and positions on them.
#pragma once

#include "fix/misc/positions.hh"
#include "proofread/work/position.hh"
#include "vorn-test/model-builder.hh"

#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace vorn::proofread::test {

using vorn::test::at;
using vorn::test::model_builder;

// The position of node n in the model (a vertex, or its point on its edge).
inline Position node_pos(const edge_model& m, node_id n)
{
    return vorn::fix::position_of_node(n, Position{}, m);
}

inline Position free_pos(int x, int y, int z)
{
    return {0, 0, x * 1024, y * 1024, z * 1024, 1};
}

// A Y: the chain 1-2-3-4-5-6-7 along x (0 to 60) with the branch 4-10-11 (up in y). Edges
// A = 1..4, B = 4..7, C = 4..11. Node 1 carries "root", node 2 is proofread and has
// "error=deferred", node 3 "error=bad" and "a=1", node 6 "z=1" and "b=2", node 7 "c=3" and
// "state=end".
struct YModel : model_builder {
    edge_model::edge_id A{}, B{}, C{};

    YModel()
    {
        chain(1, {at(0), at(10), at(20), at(30), at(40), at(50), at(60)});
        chain(10, {at(30), at(30, 10), at(30, 20)}, {4, 0});
        prop(1, "root");
        prop(2, "error=deferred");
        prop(3, "error=bad");
        prop(3, "a=1");
        prop(6, "z=1");
        prop(6, "b=2");
        prop(7, "c=3");
        prop(7, "state=end");
        examine({2});
        A = edge_of(2);
        B = edge_of(5);
        C = edge_of(10);
    }

    // Checks the shape the tables rely on.
    void check() const
    {
        ASSERT_EQ(m._edges.size(), 3u);
        ASSERT_EQ(m._edges.at(A).nodes, (std::vector<node_id>{1, 2, 3, 4}));
        ASSERT_EQ(m._edges.at(B).nodes, (std::vector<node_id>{4, 5, 6, 7}));
        ASSERT_EQ(m._edges.at(C).nodes, (std::vector<node_id>{4, 10, 11}));
    }

    // Limits the filtered view to the box, as the start of a cube does.
    void filter_to(const std::array<double, 6>& box)
    {
        {
            edge_model::loader l(m);
            ASSERT_TRUE(l.filter(box));
        }
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
};

} // namespace vorn::proofread::test
