/*
 * Turns the dialog's text into two limits, then scans the model's edges once and collects the
 * nodes of those that pass every test. The parser consumes one string_view from the front, so the
 * order of the reads fixes the order of the fields. The scan runs the cheap lookups first and
 * walks an edge's points only when those pass. Nodes are copied into one flat list, which does not
 * record where one edge ends.
 */
#include "fix/session-impl/select-noise.hh"

#include <charconv>
#include <cmath>

namespace vorn::fix {

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(std::string_view& t)
{
    while (!t.empty() && is_space(t.front()))
        t.remove_prefix(1);
}

// Reads one number and moves t past it. No separator is demanded afterwards: "12.5 40" gives 12
// for the unsigned field, then 0.5 for the next.
template <class T>
bool take(std::string_view& t, T& out)
{
    skip_space(t);
    // from_chars rejects a leading plus, so it is dropped here for floating-point fields; an
    // unsigned field written "+5" still fails.
    if constexpr (std::is_floating_point_v<T>)
        if (!t.empty() && t.front() == '+')
            t.remove_prefix(1);
    // An out-of-range value is an error too, so 4294967296 fails for a 32-bit field instead of
    // wrapping.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc{})
        return false;
    t.remove_prefix(static_cast<std::size_t>(end - t.data()));
    return true;
}

double distance(const node_attr& a, const node_attr& b)
{
    const double dx = a.x() - b.x(), dy = a.y() - b.y(), dz = a.z() - b.z();
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

std::optional<NoiseLimits> parse_noise_limits(std::string_view text)
{
    NoiseLimits l;
    if (!take(text, l.max_nodes) || !take(text, l.max_length))
        return std::nullopt;
    return l;
}

std::vector<std::pair<node_id, node_attr>> select_noise_nodes(const edge_model& m,
                                                              const NoiseLimits& limits)
{
    std::vector<std::pair<node_id, node_attr>> out;
    auto has_state = [&](node_id n) { return m._props.contains({n, "state"}); };
    for (const auto& [id, e] : m._edges) {
        if (e.cc_root != 0 || e.raised)
            continue;
        const auto l = m._vertices.find(e.left), r = m._vertices.find(e.right);
        if (l == m._vertices.end() || r == m._vertices.end())
            continue;
        // A vertex's edge list includes this edge, so a size of 1 means a loose end.
        const bool left_joins = l->second.edges.size() > 1,
                   right_joins = r->second.edges.size() > 1;
        if (left_joins && right_joins)
            continue;
        // The last loop indexes nodes and points together, so their sizes must match; a non-empty
        // edge also keeps the subtraction for last from wrapping below zero.
        if (e.points.empty() || e.points.size() > limits.max_nodes ||
            e.points.size() != e.nodes.size())
            continue;
        if (has_state(e.left) || has_state(e.right))
            continue;
        double length = 0;
        bool proofread = false;
        for (std::size_t i = 0; i < e.points.size(); ++i) {
            proofread = proofread || e.points[i].misc.proofread();
            if (i > 0)
                length += distance(e.points[i - 1], e.points[i]);
        }
        // Written as a negated <= so that a NaN length or limit rejects the edge.
        if (proofread || !(length <= limits.max_length))
            continue;
        // Leaves out the joined end, which other edges share. With 5 points and a joined left end,
        // indices 1 to 4 are taken; a single point with a joined end yields nothing.
        const std::size_t first = left_joins ? 1 : 0;
        const std::size_t last = e.points.size() - (right_joins ? 1 : 0);
        for (std::size_t i = first; i < last; ++i)
            out.emplace_back(e.nodes[i], e.points[i]);
    }
    return out;
}

} // namespace vorn::fix
