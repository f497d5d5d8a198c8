#include "export/traversal.hh"

#include "export/parallel.hh"

#include <algorithm>
#include <cstdint>

namespace vorn::exporter {

namespace {

using slot = walk_graph::slot;

// The walk's lines, handed to the sink whenever a batch is full.
class line_batch {
public:
    line_batch(line_sink& sink, std::size_t size)
        : _sink(sink), _size(std::max<std::size_t>(size, 1))
    {
        _lines.reserve(_size);
    }
    void node(slot x, slot parent) { add({x, parent, false}); }
    void loop(slot x, slot other) { add({x, other, true}); }
    void flush()
    {
        if (!_lines.empty())
            _sink.take(_lines);
        _lines.reserve(_size);
    }

private:
    void add(const walk_line& l)
    {
        _lines.push_back(l);
        if (_lines.size() == _size)
            flush();
    }
    line_sink& _sink;
    std::size_t _size;
    std::vector<walk_line> _lines;
};

// The lines one by one, by node id, with the attributes of node lines.
class forest_adapter final : public line_sink {
public:
    forest_adapter(const walk_graph& g, forest_sink& sink) : _g(g), _sink(sink) {}
    void take(std::vector<walk_line>& lines) override
    {
        for (const walk_line& l : lines) {
            if (l.loop)
                _sink.loop(_g.id(l.node), _g.id(l.other));
            else
                _sink.node(_g.id(l.node), l.other == walk_graph::none ? 0 : _g.id(l.other),
                           _g.attr(l.node));
        }
        lines.clear();
    }

private:
    const walk_graph& _g;
    forest_sink& _sink;
};

} // namespace

void walk(const walk_graph& g, line_sink& sink, std::size_t batch)
{
    enum state : std::uint8_t { unseen = 0, root = 1, done = 2 };
    std::vector<std::uint8_t> visit(g.end(), unseen);
    // The roots first, smallest on top; neighbours are pushed above them. Once the stack is
    // empty, the next node in slot order not yet processed is taken: the same order as every
    // node pushed below the roots in decreasing order, without a stack entry per node.
    std::vector<slot> stack;
    stack.reserve(std::max<std::size_t>(g.roots().size(), 1024));
    for (auto r = g.roots().rbegin(); r != g.roots().rend(); ++r) {
        visit[*r] = root;
        stack.push_back(*r);
    }
    line_batch out(sink, batch);
    slot next = 0;
    for (;;) {
        slot x;
        if (!stack.empty()) {
            x = stack.back();
            stack.pop_back();
        } else {
            while (next < g.end() && (visit[next] == done || !g.has(next)))
                ++next;
            if (next == g.end())
                break;
            x = next++;
        }
        const auto st = visit[x];
        if (st == done)
            continue;
        visit[x] = done;
        bool written = false;
        if (st == root) {
            out.node(x, walk_graph::none);
            written = true;
        }
        // From the largest neighbour down: the largest one processed is the parent, the
        // smallest unseen one is taken next. A root not yet processed writes the loop itself.
        bool self = false;
        auto nb = g.neighbours(x);
        for (auto h = nb.rbegin(); h != nb.rend(); ++h) {
            if (*h == x) {
                self = true;
                continue;
            }
            const auto hv = visit[*h];
            if (hv == unseen) {
                stack.push_back(*h);
            } else if (hv == done) {
                if (written) {
                    out.loop(x, *h);
                } else {
                    out.node(x, *h);
                    written = true;
                }
            }
        }
        if (!written)
            out.node(x, walk_graph::none);
        if (self)
            out.loop(x, x);
    }
    out.flush();
}

void traverse(const edge_model& m, forest_sink& sink)
{
    walk_graph g(m, pass_threads());
    forest_adapter adapter(g, sink);
    walk(g, adapter);
}

std::vector<prop_ref> sorted_props(const edge_model& m)
{
    std::vector<prop_ref> props;
    props.reserve(m._props.size());
    for (const auto& [id, value] : m._props)
        props.push_back({id.node, &id.key, &value});
    std::sort(props.begin(), props.end(), [](const prop_ref& a, const prop_ref& b) {
        if (a.node != b.node)
            return a.node < b.node;
        return *a.key < *b.key;
    });
    return props;
}

std::string export_comment(const std::string& host, unsigned port, const std::string& repo,
                           std::uint64_t commits)
{
    return "# Repo: " + host + ":" + std::to_string(port) + "/" + repo +
           "\n# Commits: " + std::to_string(commits) + "\n\n";
}

} // namespace vorn::exporter
