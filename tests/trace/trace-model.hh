// Builds edge models for the tracer's tests from chains of nodes.
#pragma once

#include "vorn/edge-model.hh"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

struct chain_node {
    node_id id;
    node_attr attr;
};

// A model holding the chains (each at least two nodes; ends shared between chains become one
// vertex) and the properties.
inline void build_model(edge_model& m, const std::vector<std::vector<chain_node>>& chains,
                        const std::vector<std::pair<prop_id, std::string>>& props = {})
{
    edge_model::updater u(m);
    for (const auto& c : chains) {
        ASSERT_GE(c.size(), 2u);
        for (const chain_node* end : {&c.front(), &c.back()}) {
            if (!m.get_vertex(end->id)) {
                ASSERT_EQ(m.add_vert(end->id, end->attr), end->id);
            }
        }
        std::vector<node_attr> points;
        std::vector<node_id> ids;
        for (const auto& n : c) {
            points.push_back(n.attr);
            ids.push_back(n.id);
        }
        ASSERT_TRUE(m.connect(c.front().id, c.back().id, std::move(points), std::move(ids)));
    }
    for (const auto& [id, value] : props)
        ASSERT_TRUE(m.add_prop(id, value));
    ASSERT_TRUE(u.apply());
}

} // namespace vorn::test
