// The node map: ids in its flat array and in its table (also ids that move from the table into
// the array as the map grows), positions, insertion order and stable references.
#include "show/graph.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

using vorn::show::NodeData;
using vorn::show::NodeMap;

TEST(NodeMap, AgreesWithAnOrderedMap)
{
    std::mt19937 rng = vorn::test::seeded_rng();
    std::map<std::uint64_t, NodeData*> want; // id -> the entry first handed out for it
    std::vector<std::uint64_t> order;
    NodeMap nodes;
    // Small ids reach the flat array early or late; large and spread ones stay in the table.
    auto draw = [&]() -> std::uint64_t {
        switch (rng() % 3) {
        case 0:
            return rng() % 5000;
        case 1:
            return (std::uint64_t(rng()) << 32 | rng()) | 1ull << 63;
        default:
            return 3000 + rng() % 100000;
        }
    };
    for (int i = 0; i < 20000; i++) {
        std::uint64_t id = draw();
        auto [it, fresh] = nodes.try_emplace(id);
        ASSERT_EQ(fresh, !want.contains(id)) << id;
        if (fresh) {
            it->second.id = id;
            want[id] = &it->second;
            order.push_back(id);
        } else {
            ASSERT_EQ(&it->second, want[id]) << "entries do not move";
        }
    }
    ASSERT_EQ(nodes.size(), want.size());
    std::size_t pos = 0;
    for (auto& [id, n] : nodes) {
        ASSERT_EQ(id, order[pos]) << "iteration follows insertion";
        EXPECT_EQ(nodes.position(id), pos);
        EXPECT_EQ(&nodes.at(id), want[id]);
        EXPECT_EQ(n.id, id);
        pos++;
    }
    for (int i = 0; i < 20000; i++) {
        std::uint64_t id = draw();
        EXPECT_EQ(nodes.contains(id), want.contains(id)) << id;
        EXPECT_EQ(nodes.find(id) == nodes.end(), !want.contains(id)) << id;
    }
    EXPECT_THROW(nodes.at(~std::uint64_t(0) - 1), std::out_of_range);
    nodes.clear();
    EXPECT_TRUE(nodes.empty());
    EXPECT_FALSE(nodes.contains(order.front()));
    nodes[7].id = 7;
    EXPECT_EQ(nodes.position(7), 0u);
}

} // namespace
