#include "show/graph.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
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

const NodeMore NodeData::no_more{};

void check_not_self(const NodeData& a, const NodeData& b)
{
    // The reader lets "#Vorn!7/7" through; a node linked to itself has no path to draw.
    if (a.id == b.id)
        throw std::runtime_error("link to itself");
}

LinkData& LinkList::grow()
{
    const std::uint32_t used = _n - 2;
    if (used == _cap) {
        const std::uint32_t cap = _cap == 0 ? 2 : 2 * _cap;
        auto more = std::make_unique<LinkData[]>(cap);
        std::copy(_more.get(), _more.get() + used, more.get());
        _more = std::move(more);
        _cap = cap;
    }
    return _more[used];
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

constexpr std::uint32_t no_pos = LoopLinks::none;

// The loop pass works on map positions and compact arrays rather than on the nodes themselves:
// the walk jumps across the map, and the nodes are large. What the walk needs of a position sits
// in one row, so that taking a position from the queue touches few cache lines.
struct loop_pass {
    NodeMap& nodes;
    using row = LoopLinks::row;
    std::vector<row> rows;         // per position, and one more that ends the last one's links
    std::vector<std::uint32_t> to; // the other end of each followed (not deleted) link
    std::size_t calls = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;

    // The extra link (c, d): c is being taken from the queue, d was reached before.
    void handle_loop(std::uint32_t c, std::uint32_t d)
    {
        calls++;
        std::unordered_map<std::uint32_t, std::size_t> in_c1;
        std::vector<std::uint32_t> c1;
        for (std::uint32_t n = c; n != no_pos; n = rows[n].parent) {
            in_c1.emplace(n, c1.size());
            c1.push_back(n);
        }
        // From d upwards until C1 is met (the common ancestor) or the root is passed.
        std::vector<std::uint32_t> c2{d};
        std::size_t meet = c1.size(); // past the end: the chains never meet
        for (std::uint32_t n = rows[d].parent; n != no_pos; n = rows[n].parent) {
            if (auto it = in_c1.find(n); it != in_c1.end()) {
                meet = it->second;
                c2.push_back(n);
                break;
            }
            c2.push_back(n);
        }
        std::size_t c1_end = meet == c1.size() ? c1.size() - 1 : meet;
        for (std::size_t i = 0; i < c1_end; i++)
            pairs.emplace_back(c1[i], c1[i + 1]);
        pairs.emplace_back(c, d);
        for (std::size_t i = 0; i + 1 < c2.size(); i++)
            pairs.emplace_back(c2[i], c2[i + 1]);
    }

    // The breadth-first walk from every root in the queue, then the marks on the nodes and
    // their links. Returns the number of extra links.
    std::uint32_t run(std::vector<std::uint32_t>& queue);
};

std::uint32_t loop_pass::run(std::vector<std::uint32_t>& queue)
{
    print("handle loop begin");
    // The queue jumps across the rows: fetch the rows and links of the positions a little ahead
    // while the current ones are handled.
    constexpr std::size_t ahead = 16;
    for (std::size_t head = 0; head < queue.size(); head++) {
        if (head + ahead < queue.size())
            __builtin_prefetch(&rows[queue[head + ahead]]);
        if (head + ahead / 2 < queue.size())
            __builtin_prefetch(&to[rows[queue[head + ahead / 2]].first]);
        const std::uint32_t c = queue[head];
        const row rc = rows[c];
        const std::uint32_t end = rows[c + 1].first;
        for (std::uint32_t e = rc.first; e != end; e++) {
            const std::uint32_t d = to[e];
            if (d == rc.parent)
                continue;
            row& rd = rows[d];
            if (rd.root == no_pos) {
                rd.parent = c;
                rd.root = rc.root;
                queue.push_back(d);
            } else {
                handle_loop(c, d);
            }
        }
    }
    print("handle loop finished ", calls);
    auto id_of = [&](std::uint32_t pos) { return nodes.entry(pos).first; };
    const std::size_t count = nodes.size();
    for (std::uint32_t pos = 0; pos < count; pos++) {
        const std::uint32_t parent = rows[pos].parent, root = rows[pos].root;
        if (root == no_pos)
            continue;
        NodeData& n = nodes.entry(pos).second;
        n.root_id = static_cast<std::int64_t>(id_of(root));
        n.parent = parent == no_pos ? -1 : static_cast<std::int64_t>(id_of(parent));
    }
    for (auto [a, b] : pairs) {
        auto* ab = nodes.entry(a).second.links.find(id_of(b));
        auto* ba = nodes.entry(b).second.links.find(id_of(a));
        vorn_assert(ab && ba);
        ab->in_loop = true;
        ba->in_loop = true;
    }
    vorn_assert(calls % 2 == 0);
    return static_cast<std::uint32_t>(calls / 2);
}

} // namespace

std::uint32_t handle_loops(NodeMap& nodes)
{
    const std::size_t count = nodes.size();
    loop_pass pass{nodes};
    pass.rows.resize(count + 1);
    pass.to.reserve(2 * count);
    std::vector<std::uint32_t> queue;
    queue.reserve(count);
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        auto& [id, n] = *it;
        const auto pos = static_cast<std::uint32_t>(it.position());
        pass.rows[pos].first = static_cast<std::uint32_t>(pass.to.size());
        n.links.for_each([&](const LinkData& l) {
            if (l.state == DiffState::Del)
                return;
            std::size_t p = nodes.position(l.id2);
            if (p == NodeMap::npos)
                nodes.at(l.id2); // throws
            pass.to.push_back(static_cast<std::uint32_t>(p));
        });
        if (!n.root)
            continue;
        vorn_assert(n.state != DiffState::Del);
        pass.rows[pos].root = pos;
        queue.push_back(pos);
    }
    pass.rows[count].first = static_cast<std::uint32_t>(pass.to.size());
    return pass.run(queue);
}

std::uint32_t handle_loops(NodeMap& nodes, LoopLinks& links)
{
    const std::size_t count = nodes.size();
    loop_pass pass{nodes};
    // Each position's links in `to` in the order they were made: with the counts gathered, let
    // each row's `first` point past its range, then fill the ranges backwards from the last
    // link.
    pass.rows = std::move(links.rows);
    vorn_assert(pass.rows.size() <= count);
    pass.rows.resize(count + 1); // entries only the compared files hold, and the end
    std::uint32_t sum = 0;
    for (auto& r : pass.rows) {
        sum += r.first;
        r.first = sum;
    }
    pass.to = std::move(links.to);
    pass.to.resize(sum);
    for (auto it = links.links.rbegin(); it != links.links.rend(); ++it) {
        vorn_assert(it->first < count && it->second < count);
        pass.to[--pass.rows[it->first].first] = it->second;
        pass.to[--pass.rows[it->second].first] = it->first;
    }
    std::vector<std::uint32_t> queue = std::move(links.queue);
    queue.reserve(count);
    queue.assign(links.roots.begin(), links.roots.end());
    std::sort(queue.begin(), queue.end());
    for (std::uint32_t pos : queue) {
        vorn_assert(pos < count && nodes.entry(pos).second.root &&
                    nodes.entry(pos).second.state != DiffState::Del);
        pass.rows[pos].root = pos;
    }
    return pass.run(queue);
}

} // namespace vorn::show
