/*
 * Builds the report in two steps: passes over edges, vertices and properties collect counts and
 * example nodes, then everything is written to a stream in a fixed order. The model is only read,
 * and it has to stay unchanged until the text is complete, because the root values are kept as
 * pointers into it.
 */
#include "fix/misc/completeness-report.hh"

#include "fix/misc/node-search.hh"

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

namespace vorn::fix {

namespace {

constexpr std::size_t max_examples = 10;

void add_example(std::vector<node_id>& list, node_id n)
{
    // The counters go on past this limit, so 25 unexamined nodes are reported as 25 with ten
    // examples.
    if (list.size() < max_examples)
        list.push_back(n);
}

void put_list(std::ostringstream& out, const std::vector<node_id>& list)
{
    // Each number brings its own leading comma because a label stands before the list, as in "Eg,
    // 12, 40".
    for (auto n : list)
        out << ", " << n;
    out << '\n';
}

} // namespace

std::string completeness_report(const edge_model& m)
{
    std::uint64_t unexamined = 0, nodes = 0, terminals = 0, vertices = 0;
    std::vector<node_id> eu, et, zero;
    for (const auto& [id, e] : m._edges) {
        const std::size_t n = e.points.size();
        // Only inner points are counted here: the two ends are vertices and are counted once in
        // the next loop, however many edges meet there. The test also keeps n - 2 from wrapping.
        if (n <= 2)
            continue;
        nodes += n - 2;
        for (std::size_t i = 1; i + 1 < n; ++i)
            if (!is_examined(e.points[i])) {
                ++unexamined;
                add_example(eu, e.nodes[i]);
            }
    }
    for (const auto& [id, v] : m._vertices) {
        ++nodes;
        ++vertices;
        if (!is_examined(v.attr)) {
            ++unexamined;
            add_example(eu, id);
        }
        if (v.edges.empty())
            add_example(zero, id);
        if (is_open_terminal(m, id, v)) {
            ++terminals;
            add_example(et, id);
        }
    }
    std::vector<std::pair<node_id, const std::string*>> roots;
    std::vector<node_id> bad_marks;
    for (const auto& [id, value] : m._props) {
        if (id.key == "root") {
            roots.emplace_back(id.node, &value);
        } else if (id.key == "state") {
            // A state mark is judged by where it sits, not by its value: it fits only a vertex
            // with at most one edge.
            const edge_model::position p = m._nodes.at(id.node);
            if (!p.is_vertex() || m._vertices.at(p.index).edges.size() > 1)
                bad_marks.push_back(id.node);
        }
    }

    std::ostringstream out;
    out << "Proofreading: " << unexamined << '/' << nodes << "\nEg";
    put_list(out, eu);
    out << "Terminal states: " << terminals << '/' << vertices << "\nEg";
    put_list(out, et);
    if (!zero.empty()) {
        out << "Zero-degree vertices";
        put_list(out, zero);
    }
    out << "Bad term annot:\n";
    for (auto n : bad_marks)
        out << '@' << n << '\n';
    out << '\n';
    out << "All roots (N=" << std::uint64_t{roots.size()} << "):\n";
    for (const auto& [n, value] : roots)
        out << '@' << n << '=' << *value << '\n';
    out << '\n';
    out << "All logs (N=" << std::uint64_t{m._logs.size()} << "):\n";
    for (const auto& line : m._logs)
        out << line << '\n';
    return out.str();
}

} // namespace vorn::fix
