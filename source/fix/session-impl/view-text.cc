/*
 * Builds the property panel's texts from the model and the two positions. The public functions
 * each open a stream with a fixed locale and pass it through small writers that append to it in
 * turn. Nothing here locks or changes the model. Edges and vertices are looked up by id each time,
 * so a position that has outlived its edge gives an empty or zero-filled entry instead of an
 * error.
 */
#include "fix/session-impl/view-text.hh"

#include <cmath>
#include <locale>
#include <sstream>

namespace vorn::fix {
namespace {

// The classic locale keeps numbers free of digit grouping and gives them a decimal point, whatever
// the global locale is.
std::ostringstream text_stream()
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

double um(std::int32_t code)
{
    return node_attr::ipos_to_double(code);
}

void write_attr(std::ostream& out, const node_attr& a, bool proofread_mark)
{
    out << '(' << a.x() << ',' << a.y() << ',' << a.z() << ")(t:" << int(a.misc.type())
        << ",r:" << a.misc.radius();
    if (proofread_mark && a.misc.proofread())
        out << ",pr";
    out << ')';
}

// Writes one key=value line for each property of the node. The key list and the values are
// separate lookups, so a key without a value is written with nothing after the sign.
void write_props(std::ostream& out, const edge_model& m, node_id n)
{
    auto [first, last] = m._props.keys_of(n);
    for (auto it = first; it != last; ++it) {
        const auto v = m._props.find(prop_id{n, it->second});
        out << '\n' << it->second << '=' << (v != m._props.end() ? v->second : std::string());
    }
}

// The node at index k of an edge, 0 beyond either end (a position that the model no longer
// matches writes zeros instead of reading past the edge).
node_id node_at(const edge_model::edge_info& e, std::int64_t k)
{
    return k >= 0 && k < std::int64_t(e.nodes.size()) ? e.nodes[std::size_t(k)] : 0;
}

// An edge index is split into node place (index >> 7) and fraction (low seven bits). Index 256
// lies on node 2 and shows that node alone; index 300 lies between nodes 2 and 3 and shows both.
void write_current(std::ostream& out, const edge_model& m, const Position& p)
{
    if (p.edge != 0) {
        const auto e = m._edges.find(p.edge);
        if (e == m._edges.end()) {
            out << "[]";
            return;
        }
        const std::int64_t i = p.index >> 7;
        if ((p.index & 0x7f) == 0)
            out << "-[node:" << node_at(e->second, i) << "]-";
        else
            out << "[node:" << node_at(e->second, i) << "]-[node:" << node_at(e->second, i + 1)
                << ']';
    } else if (p.index != 0) {
        out << "[node:" << p.index << ']';
    } else {
        out << "[]";
    }
}

void write_target(std::ostream& out, const edge_model& m, const Position& p)
{
    if (p.edge != 0) {
        const auto found = m._edges.find(p.edge);
        if (found == m._edges.end()) {
            out << "[]\n(" << um(p.x) << ',' << um(p.y) << ',' << um(p.z) << ')';
            return;
        }
        const auto& e = found->second;
        // Signed, so that i - 1 at the first node is -1, which node_at turns into 0.
        const std::int64_t i = p.index >> 7;
        const unsigned f = p.index & 0x7f;
        if (f == 0) {
            const node_id n = node_at(e, i);
            out << "[node:" << node_at(e, i - 1) << "]-[node:" << n << "]-[" << node_at(e, i + 1)
                << "]\n(lattr)-";
            // Points are held apart from nodes, so their own size is checked; without a matching
            // point the attribute is left out.
            if (i >= 0 && i < std::int64_t(e.points.size()))
                write_attr(out, e.points[std::size_t(i)], true);
            out << "-(lattr)\n[node:" << e.left << "]---[node:" << e.right << "] " << i << '/'
                << e.nodes.size();
            write_props(out, m, n);
        } else {
            // Between two nodes there is no single node to describe, so the fraction is added
            // instead: index 300 on an edge of 10 nodes ends in "2/10+44".
            out << "[node:" << node_at(e, i) << "]-(lattr)-[node:" << node_at(e, i + 1)
                << "]\n[node:" << e.left << "]---[node:" << e.right << "] " << i << '/'
                << e.nodes.size() << '+' << f << '\n';
        }
    } else if (p.index != 0) {
        out << "[node:" << p.index << ']';
        const auto v = m._vertices.find(p.index);
        if (v == m._vertices.end())
            return;
        out << '\n';
        write_attr(out, v->second.attr, false);
        out << " *" << v->second.edges.size();
        write_props(out, m, p.index);
    } else {
        out << "[]\n(" << um(p.x) << ',' << um(p.y) << ',' << um(p.z) << ')';
    }
}

} // namespace

std::string position_text(const edge_model& m, const Position& cur, const Position& tgt)
{
    auto out = text_stream();
    if (cur.set != 0)
        write_current(out, m, cur);
    if (tgt.set != 0) {
        // The coordinates are converted to um before subtracting, so the distance is in um too:
        // offsets of 3, 4 and 0 give 5.
        const double d =
            std::hypot(um(cur.x) - um(tgt.x), um(cur.y) - um(tgt.y), um(cur.z) - um(tgt.z));
        out << "\ndist: " << d << '\n';
        write_target(out, m, tgt);
    }
    return out.str();
}

std::string statistics_text(const edge_model& m, const commit_history& h)
{
    auto out = text_stream();
    out << "Number of commits: " << h._base << '/' << h.tail_tip()
        << "\nNumber of nodes: " << m._nodes.size()
        << "\nNumber of vertices: " << m._vertices.size()
        << "\nNumber of edges: " << m._edges.size()
        << "\nNumber of annotations: " << m._props.size() << '\n';
    return out.str();
}

} // namespace vorn::fix
