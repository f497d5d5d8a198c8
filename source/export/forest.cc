/*
 * Collects nodes, loops and properties one by one, then joins their trees into groups that each
 * stand for an output file. The add methods append to items in call order and record tree
 * membership, names, raised trees and links. make_groups turns these records into connected groups
 * and overwrites node_trees with group ids, so it must come after all adding and before group_of
 * is asked for a group. A group's file name depends on its place in the sorted result.
 */
#include "export/forest.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <cstdio>

namespace vorn::exporter {

ForestBuilder::ForestBuilder(std::size_t nodes_hint)
{
    items.reserve(nodes_hint);
    node_trees.reserve(nodes_hint);
}

void ForestBuilder::add_node(node_id id, node_id parent, const node_attr& attr)
{
    std::uint32_t tree;
    if (parent == 0) {
        tree = id;
        bool ins = trees.emplace(tree, std::nullopt).second;
        vorn_assert(ins);
    } else {
        tree = node_trees.at(parent);
    }
    bool ins = node_trees.emplace(id, tree).second;
    vorn_assert(ins);
    ForestItem it;
    it.kind = ForestItem::node;
    it.id = id;
    it.other = parent;
    it.attr = attr;
    items.push_back(std::move(it));
}

void ForestBuilder::add_loop(node_id a, node_id b)
{
    ForestItem it;
    it.kind = ForestItem::loop;
    it.id = a;
    it.other = b;
    items.push_back(std::move(it));
    // Stored in both directions, since neighbours searches by the first tree only. A loop within
    // one tree links it to itself, which make_groups passes over as already seen.
    std::uint32_t ta = node_trees.at(a), tb = node_trees.at(b);
    links.emplace_back(ta, tb);
    links.emplace_back(tb, ta);
}

void ForestBuilder::add_prop(node_id id, const std::string& key, const std::string& value)
{
    if (key == "root") {
        // The id must be a tree's first node, and a tree is named at most once. For "raise" any
        // node of the tree will do, and an unknown id marks nothing.
        auto t = trees.find(id);
        vorn_assert(t != trees.end());
        bool unnamed = !t->second.has_value();
        vorn_assert(unnamed);
        t->second = value;
    } else if (key == "raise") {
        auto t = node_trees.find(id);
        if (t != node_trees.end())
            raised.insert(t->second);
    }
    ForestItem it;
    it.kind = ForestItem::annotation;
    it.id = id;
    it.key = key;
    it.value = value;
    items.push_back(std::move(it));
}

std::vector<TreeGroup> ForestBuilder::make_groups()
{
    // Unnamed trees join one of two junk anchors: the first unnamed raised tree, and the first
    // unnamed tree that is not raised.
    std::optional<std::uint32_t> anchor_raised, anchor_plain;
    // trees is ordered by id, so each anchor is the lowest id of its kind. Linking every later
    // tree to the anchor alone is enough to connect them all.
    for (const auto& [id, name] : trees) {
        if (name)
            continue;
        auto& anchor = raised.contains(id) ? anchor_raised : anchor_plain;
        if (!anchor) {
            anchor = id;
        } else {
            links.emplace_back(id, *anchor);
            links.emplace_back(*anchor, id);
        }
    }
    // Sorted after the last link is added, because neighbours finds a tree's links by binary
    // search.
    std::sort(links.begin(), links.end());
    auto neighbours = [&](std::uint32_t t) {
        auto lo = std::lower_bound(links.begin(), links.end(), std::make_pair(t, 0u));
        auto hi = std::lower_bound(links.begin(), links.end(), std::make_pair(t + 1, 0u));
        // t + 1 has wrapped to 0 here, so the upper bound is set by hand.
        if (t == UINT32_MAX)
            hi = links.end();
        return std::make_pair(lo, hi);
    };
    std::vector<TreeGroup> groups;
    std::unordered_map<std::uint32_t, std::uint32_t> tree_group;
    tree_group.reserve(trees.size());
    std::vector<std::uint32_t> walk;
    for (const auto& [first, first_name] : trees) {
        if (tree_group.contains(first))
            continue;
        TreeGroup g;
        g.id = first;
        bool any_raised = false, junk = false;
        walk.assign(1, first);
        // Trees are marked when pushed, not when popped, so each is counted once. Ids are visited
        // upwards, so first is the group's lowest tree id.
        tree_group.emplace(first, first);
        while (!walk.empty()) {
            std::uint32_t t = walk.back();
            walk.pop_back();
            ++g.trees;
            any_raised = any_raised || raised.contains(t);
            junk = junk || t == anchor_raised || t == anchor_plain;
            auto [lo, hi] = neighbours(t);
            for (auto l = lo; l != hi; ++l)
                if (tree_group.emplace(l->second, first).second)
                    walk.push_back(l->second);
        }
        // Groups without a raised tree move back by 1000 only if some tree is raised: a raised
        // named tree on its own gets 0, an unraised group of two named trees 1005.
        std::int32_t base = !raised.empty() && !any_raised ? 1000 : 0;
        if (junk) {
            g.code = base + 10;
        } else if (g.trees == 1) {
            // An unnamed tree is an anchor or linked to one and so counts as junk; a single tree
            // that gets here has a name.
            g.code = base;
            g.name = first_name.value_or("");
        } else {
            g.code = base + 5;
        }
        groups.push_back(std::move(g));
    }
    std::unordered_map<std::uint32_t, std::size_t> index;
    for (std::size_t i = 0; i < groups.size(); ++i)
        index.emplace(groups[i].id, i);
    for (auto& [node, tree] : node_trees) {
        tree = tree_group.at(tree);
        ++groups[index.at(tree)].nodes;
    }
    // Groups equal in code and nodes keep their order by id. The sort must follow the counting,
    // because index holds positions from before it.
    std::stable_sort(groups.begin(), groups.end(), [](const TreeGroup& a, const TreeGroup& b) {
        if (a.code != b.code)
            return a.code < b.code;
        return a.nodes > b.nodes;
    });
    return groups;
}

std::uint32_t ForestBuilder::group_of(const ForestItem& item) const
{
    // For a loop only one end is looked up; its link has put both ends in the same group.
    auto it = node_trees.find(item.id);
    return it == node_trees.end() ? 0 : it->second;
}

std::string escape_name(const std::string& name)
{
    static const char special[] = "/<>:\"\\|?*";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // special is searched without its closing NUL, hence the separate test. ':' is 0x3A and
        // becomes %3A.
        if (u == 0 || std::char_traits<char>::find(special, sizeof special - 1, c)) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string group_file_name(const TreeGroup& g, std::size_t index, bool gzip, std::size_t max_len,
                            bool* shortened)
{
    char num[32];
    std::snprintf(num, sizeof num, "%03zu", index);
    std::string head = g.code > 999 ? "999" : "";
    head += num;
    std::string tail = gzip ? ".swc.gz" : ".swc";
    if (shortened)
        *shortened = false;
    // Tested before the tree count, since a junk group may hold one tree or many; 10 and 1010 both
    // match.
    if (g.code % 1000 == 10)
        return head + "-JUNK" + tail;
    if (g.trees >= 2)
        return head + "-" + std::to_string(g.trees) + "-TREES" + tail;
    std::string name = escape_name(g.name);
    std::size_t fixed = head.size() + 1 + tail.size();
    if (fixed + name.size() > max_len) {
        // With head "000" and tail ".swc" fixed is 8, so a max_len of 20 leaves 12 bytes of the
        // escaped name.
        std::size_t keep = max_len > fixed ? max_len - fixed : 0;
        // Back off to a character boundary: not inside "%XX", not before a UTF-8
        // continuation byte.
        auto cut_ok = [&](std::size_t k) {
            if (k >= name.size())
                return true;
            if ((static_cast<unsigned char>(name[k]) & 0xC0) == 0x80)
                return false;
            // In "ab%3Acd" lengths 3 and 4 would split the escape, so keep falls back to 2 and
            // leaves "ab".
            for (std::size_t back = 1; back <= 2 && back <= k; ++back)
                if (name[k - back] == '%')
                    return false;
            return true;
        };
        while (keep > 0 && !cut_ok(keep))
            --keep;
        name.resize(keep);
        if (shortened)
            *shortened = true;
    }
    return head + "@" + name + tail;
}

} // namespace vorn::exporter
