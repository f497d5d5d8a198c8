// Helpers of the server model's tests: encoding deltas, replaying them into a model, a full
// picture of a model's tables for exact comparison, and a recount of the reference counts.
#pragma once

#include "gather/model.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/delta.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace vorn::test {

inline node_attr at(double x, double y, double z, std::uint32_t misc = 0)
{
    return node_attr{
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        misc_attr{misc}};
}

template <delta_type T>
std::string encode(const delta<T>& d)
{
    std::stringbuf sb;
    const bool saved = delta_traits<void, T>::save(d, sb);
    EXPECT_TRUE(saved);
    return sb.str();
}

// Prepares the encoded delta of `type` in a model without lock, then applies or discards it.
inline bool replay_bytes(gather_model& m, std::uint16_t type, const std::string& bytes)
{
    std::stringbuf sb(bytes);
    std::unique_lock<std::mutex> none;
    bool ok = m.prepare_delta(type, none, sb);
    if (ok)
        m.apply_modifications();
    else
        m.discard_modifications();
    return ok;
}

template <delta_type T>
bool replay(gather_model& m, const delta<T>& d)
{
    return replay_bytes(m, static_cast<std::uint16_t>(T), encode(d));
}

// Everything a model holds, in a canonical order.
struct tables {
    std::vector<std::tuple<node_id, std::array<std::int32_t, 3>, std::uint32_t, std::uint32_t>>
        nodes;
    std::vector<std::pair<node_id, node_id>> links;
    std::vector<std::tuple<node_id, std::string, std::string>> props;
    std::vector<std::string> logs;
    std::uint32_t last_nid{};
    std::uint32_t commits{};

    friend bool operator==(const tables&, const tables&) = default;
};

inline tables picture(const gather_model& m)
{
    tables t;
    for (const auto& [id, rec] : m.nodes())
        t.nodes.emplace_back(id, rec.attr.ipos, rec.attr.misc.word(), rec.nref);
    for (const auto& l : m.links())
        t.links.emplace_back(l.first, l.second);
    for (const auto& [k, v] : m.props())
        t.props.emplace_back(k.node, k.key, v);
    std::sort(t.nodes.begin(), t.nodes.end());
    std::sort(t.links.begin(), t.links.end());
    std::sort(t.props.begin(), t.props.end());
    t.logs = m.logs();
    t.last_nid = m.last_nid();
    t.commits = m.num_commits();
    return t;
}

// Recounts every node's references from the links and properties; empty when all match and
// every link and property has its nodes.
inline std::string refcount_errors(const gather_model& m)
{
    std::unordered_map<node_id, std::uint32_t> count;
    std::ostringstream err;
    for (const auto& l : m.links()) {
        if (!(l.first > l.second && l.second != 0))
            err << "bad link " << l.first << "-" << l.second << "; ";
        if (!m.nodes().count(l.first) || !m.nodes().count(l.second))
            err << "dead link " << l.first << "-" << l.second << "; ";
        count[l.first] += 1;
        count[l.second] += 1;
    }
    for (const auto& [k, v] : m.props()) {
        if (!m.nodes().count(k.node))
            err << "dead prop " << k.node << "; ";
        count[k.node] += 0x10000;
    }
    for (const auto& [id, rec] : m.nodes()) {
        if (rec.nref != count[id])
            err << "node " << id << " nref " << rec.nref << " != " << count[id] << "; ";
        if (rec.attr.misc.word() > 0x1FFFF)
            err << "node " << id << " state bits; ";
    }
    return err.str();
}

inline delta<delta_type::add_edge_> edge(link_id left, link_id right, std::vector<node_attr> nodes)
{
    return {left, right, std::move(nodes)};
}

// The graph most tables start from:
//   1-2-3-4-5 a chain (x = 0 .. 40), node 3 with "error=bad", node 5 proofread;
//   6 alone with "state=done" (x = 200); 7 alone (x = 300); 8-9 a pair (x = 400, 410).
inline void build_base(gather_model& m)
{
    ASSERT_TRUE(replay(
        m, edge({}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 0, 0), at(30, 0, 0), at(40, 0, 0)})));
    ASSERT_TRUE(replay(m, delta<delta_type::add_prop_>{{}, at(200, 0, 0), "state=done"}));
    ASSERT_TRUE(replay(m, delta<delta_type::add_patch_>{{}, {}, {{at(300, 0, 0), 0}}}));
    ASSERT_TRUE(replay(m, delta<delta_type::add_prop_>{{3, 0}, {}, "error=bad"}));
    ASSERT_TRUE(replay(m, delta<delta_type::proofread_>{{5}}));
    ASSERT_TRUE(
        replay(m, delta<delta_type::add_patch_>{{}, {}, {{at(400, 0, 0), 0}, {at(410, 0, 0), 1}}}));
    ASSERT_EQ(m.last_nid(), 9u);
    ASSERT_EQ(refcount_errors(m), "");
}

} // namespace vorn::test
