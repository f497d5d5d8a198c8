// The node map: ids in its flat array and in its table (also ids that move from the table into
// the array as the map grows), positions, insertion order and stable references.
#include "show/graph.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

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

// Removing entries keeps the others findable, in order, at their new positions, with their
// data; ids from the flat array and from the table alike, and the map grows on afterwards.
TEST(NodeMap, EraseIfKeepsTheRest)
{
    std::mt19937 rng = vorn::test::seeded_rng();
    NodeMap nodes;
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 6000; i++) {
        std::uint64_t id = rng() % 2 ? rng() % 4000 : (std::uint64_t(rng()) << 20) + 1000000;
        auto [it, fresh] = nodes.try_emplace(id);
        if (!fresh)
            continue;
        it->second.id = id;
        it->second.links.add(id + 1, vorn::show::DiffState::Add);
        order.push_back(id);
    }
    std::vector<std::uint64_t> kept;
    std::set<std::uint64_t> gone;
    for (std::uint64_t id : order) {
        if (rng() % 3 == 0)
            gone.insert(id);
        else
            kept.push_back(id);
    }
    std::size_t removed = nodes.erase_if([&](NodeMap::value_type& e) {
        e.second.type = 5;
        return gone.contains(e.first);
    });
    EXPECT_EQ(removed, gone.size());
    ASSERT_EQ(nodes.size(), kept.size());
    std::size_t pos = 0;
    for (auto& [id, n] : nodes) {
        ASSERT_EQ(id, kept[pos]);
        EXPECT_EQ(nodes.position(id), pos);
        EXPECT_EQ(n.id, id);
        EXPECT_EQ(n.type, 5);
        ASSERT_EQ(n.links.size(), 1u);
        EXPECT_EQ(n.links[0].id2, id + 1);
        pos++;
    }
    for (std::uint64_t id : gone)
        EXPECT_FALSE(nodes.contains(id)) << id;
    for (std::uint64_t id : gone)
        nodes.try_emplace(id).first->second.id = id;
    EXPECT_EQ(nodes.size(), order.size());
    for (std::uint64_t id : order)
        EXPECT_EQ(nodes.at(id).id, id);
}

} // namespace
