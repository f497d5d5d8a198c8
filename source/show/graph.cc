#include "show/graph.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vorn::show {

const char* to_string(DiffState s) noexcept
{
    switch (s) {
    case DiffState::Del:
        return "del";
    case DiffState::Add:
        return "add";
    case DiffState::Eq:
        return "eq";
    case DiffState::Chg:
        return "chg";
    }
    return "";
}

void check_not_self(const NodeData& a, const NodeData& b)
{
    // The reader lets "#Vorn!7/7" through; a node linked to itself has no path to draw.
    if (a.id == b.id)
        throw std::runtime_error("link to itself");
}

LinkData* LinkList::find(std::uint64_t id2) noexcept
{
    for (std::size_t i = 0; i < _n; i++)
        if ((*this)[i].id2 == id2)
            return &(*this)[i];
    return nullptr;
}

const LinkData* LinkList::find(std::uint64_t id2) const noexcept
{
    return const_cast<LinkList*>(this)->find(id2);
}

LinkData& LinkList::add(std::uint64_t id2, DiffState state)
{
    LinkData d{id2, state, false};
    if (_n < 2) {
        _inl[_n] = d;
        return _inl[_n++];
    }
    _more.push_back(d);
    _n++;
    return _more.back();
}

void insert_link(NodeMap&, NodeData& a, NodeData& b, DiffState state)
{
    check_not_self(a, b);
    if (a.links.find(b.id) || b.links.find(a.id))
        throw std::runtime_error("dup link");
    a.links.add(b.id, state);
    b.links.add(a.id, state);
}

bool is_root_annot(std::string_view key, std::string_view value) noexcept
{
    return key == "root" && !value.starts_with("seg");
}

namespace {

struct loop_pass {
    NodeMap& nodes;
    std::size_t calls = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;

    // The extra link (id, id2): id is being taken from the queue, id2 was reached before.
    void handle_loop(std::uint64_t id, std::uint64_t id2)
    {
        calls++;
        std::unordered_map<std::uint64_t, std::size_t> in_c1;
        std::vector<std::uint64_t> c1;
        for (std::int64_t n = static_cast<std::int64_t>(id); n != -1;
             n = nodes.at(static_cast<std::uint64_t>(n)).parent) {
            in_c1.emplace(static_cast<std::uint64_t>(n), c1.size());
            c1.push_back(static_cast<std::uint64_t>(n));
        }
        // From id2 upwards until C1 is met (the common ancestor) or the root is passed.
        std::vector<std::uint64_t> c2{id2};
        std::size_t meet = c1.size(); // past the end: the chains never meet
        for (std::int64_t n = nodes.at(id2).parent; n != -1;
             n = nodes.at(static_cast<std::uint64_t>(n)).parent) {
            auto u = static_cast<std::uint64_t>(n);
            if (auto it = in_c1.find(u); it != in_c1.end()) {
                meet = it->second;
                c2.push_back(u);
                break;
            }
            c2.push_back(u);
        }
        std::size_t c1_end = meet == c1.size() ? c1.size() - 1 : meet;
        for (std::size_t i = 0; i < c1_end; i++)
            pairs.emplace_back(c1[i], c1[i + 1]);
        pairs.emplace_back(id, id2);
        for (std::size_t i = 0; i + 1 < c2.size(); i++)
            pairs.emplace_back(c2[i], c2[i + 1]);
    }
};

} // namespace

std::uint32_t handle_loops(NodeMap& nodes)
{
    // The queue holds the nodes' positions in the map: no lookup when one is taken.
    std::vector<std::size_t> queue;
    queue.reserve(nodes.size());
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        auto& [id, n] = *it;
        if (!n.root)
            continue;
        vorn_assert(n.state != DiffState::Del);
        n.root_id = static_cast<std::int64_t>(id);
        n.parent = -1;
        queue.push_back(it.position());
    }
    print("handle loop begin");
    loop_pass pass{nodes};
    for (std::size_t head = 0; head < queue.size(); head++) {
        auto& [id, n] = nodes.entry(queue[head]);
        n.links.for_each([&](const LinkData& l) {
            if (l.state == DiffState::Del || static_cast<std::int64_t>(l.id2) == n.parent)
                return;
            std::size_t pos = nodes.position(l.id2);
            NodeData& m = pos == NodeMap::npos ? nodes.at(l.id2) : nodes.entry(pos).second;
            if (m.root_id == -1) {
                m.root_id = n.root_id;
                m.parent = static_cast<std::int64_t>(id);
                queue.push_back(pos);
            } else {
                pass.handle_loop(id, l.id2);
            }
        });
    }
    print("handle loop finished ", pass.calls);
    for (auto [a, b] : pass.pairs) {
        auto* ab = nodes.at(a).links.find(b);
        auto* ba = nodes.at(b).links.find(a);
        vorn_assert(ab && ba);
        ab->in_loop = true;
        ba->in_loop = true;
    }
    vorn_assert(pass.calls % 2 == 0);
    return static_cast<std::uint32_t>(pass.calls / 2);
}

} // namespace vorn::show
