// A client edge model grown by replaying commits, for the tests of the clients' computations
// over it.
#pragma once

#include "vorn-test/edge-model-check.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vorn::test {

// A client model grown by replayed commits, each checked to apply.
struct model_builder {
    edge_model m;

    template <delta_type T>
    void play(const delta<T>& d, node_id nid0 = 0)
    {
        ASSERT_TRUE(vorn::test::replay(m, {vorn::test::commit_file(d, nid0)}));
    }
    // A chain of new nodes nid0, nid0 + 1, ... through the points (ends attached where given).
    // An end attached at an existing node takes that node's attributes.
    void chain(node_id nid0, std::vector<node_attr> points, link_id left = {}, link_id right = {})
    {
        auto attr = [&](node_id n) -> node_attr {
            const auto p = m._nodes.at(n);
            return p.edge == 0 ? m._vertices.at(p.index).attr
                               : m._edges.at(p.edge).points.at(p.point());
        };
        if (left.first != 0 && left.second == 0)
            points.front() = attr(left.first);
        if (right.first != 0 && right.second == 0)
            points.back() = attr(right.first);
        play(delta<delta_type::add_edge_>{left, right, std::move(points)}, nid0);
    }
    void prop(node_id n, const std::string& text)
    {
        play(delta<delta_type::add_prop_>{{n, 0}, {}, text});
    }
    void log(const std::string& text)
    {
        play(delta<delta_type::add_patch_>{{}, {prop_entry{log_line_node, text}}, {}});
    }
    void examine(std::vector<node_id> nodes)
    {
        play(delta<delta_type::proofread_>{std::move(nodes)});
    }

    // The edge that holds node n as an interior or end point (the first found).
    edge_model::edge_id edge_of(node_id n) const
    {
        for (const auto& [id, e] : m._edges)
            for (auto x : e.nodes)
                if (x == n)
                    return id;
        return 0;
    }
};

} // namespace vorn::test
