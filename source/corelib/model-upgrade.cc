// Canonical form of the delta payloads: places with the larger identifier first, attributes of
// nodes that stand for existing nodes zeroed, state bits of misc words cleared, and the rules of
// each type checked. Lists are never reordered; a list out of order is refused.
#include "vorn/delta.hh"
#include "vorn/detail/edge-marker.hh"
#include "vorn/detail/model-props.hh"
#include "vorn/detail/patch-check.hh"
#include "vorn/print.hh"

#include <string>

namespace vorn {

using model_PRIV::prop_before;
using model_PRIV::valid_prop_text;

namespace {

// Zeroes an attribute that stands for an existing node; true when it changed.
bool zero_attr(node_attr& a)
{
    if (a == node_attr{})
        return false;
    a = node_attr{};
    return true;
}

// Clears the state bits 17-31 of a misc word; true when it changed.
bool clear_state(node_attr& a)
{
    std::uint32_t w = a.misc.word();
    if ((w & misc_attr::state_mask) == 0)
        return false;
    a.misc = misc_attr{w & misc_attr::commit_mask};
    return true;
}

// The end node of a chain at `place`: zeroed when it is an existing node, else plain.
bool canonical_end(node_attr& a, const link_id& place)
{
    return place.is_node() ? zero_attr(a) : clear_state(a);
}

// Two bits of the marker per interior node; a 0 in bit 0 of x marks a character's first node.
void embed_marker(std::vector<node_attr>& nodes)
{
    const auto& m = model_PRIV::edge_marker;
    for (std::size_t j = 0; j + 2 < nodes.size(); ++j) {
        auto c = static_cast<unsigned char>(m[(j / 4) % m.size()]);
        unsigned s = 6 - 2 * static_cast<unsigned>(j % 4);
        auto& p = nodes[j + 1].ipos;
        auto set_bit0 = [](std::int32_t& v, unsigned bit) {
            v = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) & ~1u) | (bit & 1u));
        };
        set_bit0(p[0], j % 4 != 0 ? 1u : 0u);
        set_bit0(p[1], c >> (s + 1));
        set_bit0(p[2], c >> s);
    }
}

// The reason goes to the debug trace; the caller only sees the result.
void report_rejected_patch(std::string_view reason)
{
    print(std::string{reason});
}

// Properties of del_patch_ and reset_proofread_: first node not 0, texts valid, in order.
int check_removed_props(const std::vector<prop_entry>& props)
{
    if (props.empty())
        return 0;
    if (props.front().node == 0)
        return -1;
    for (std::size_t i = 0; i < props.size(); ++i) {
        if (!valid_prop_text(props[i].text))
            return -1;
        if (i > 0 && !prop_before(props[i - 1], props[i]))
            return -1;
    }
    return 0;
}

} // namespace

int model_PRIV::check_patch(delta<delta_type::add_patch_>& d, std::string_view& reason)
{
    auto fail = [&reason](std::string_view why) {
        reason = why;
        return -1;
    };
    reason = {};
    const std::size_t n = d.nodes.size();
    if (n == 0 && d.props.empty())
        return fail("empty patch");

    bool changed = false;
    std::size_t li = 0;
    for (std::size_t p = 1; p <= n; ++p) {
        auto& node = d.nodes[p - 1];
        if (node.parent >= p)
            return fail("undefined parent");
        if (li < d.links.size() && d.links[li].index < p)
            return fail("unordered links");
        if (li < d.links.size() && d.links[li].index == p) {
            auto& place = d.links[li].place;
            changed |= place.canonicalize();
            if (place.first == 0)
                return fail("invalid link");
            ++li;
            changed |= canonical_end(node.attr, place);
        } else {
            changed |= clear_state(node.attr);
        }
    }
    if (li < d.links.size())
        return fail("unused links");

    const auto& props = d.props;
    std::size_t q = 0;
    while (q < props.size() && props[q].node != log_line_node)
        ++q;
    if (!props.empty() && props.front().node == 0)
        return fail("invalid id");
    for (std::size_t i = 0; i < q; ++i) {
        if (props[i].node > n)
            return fail("invalid id");
        if (!valid_prop_text(props[i].text))
            return fail("invalid key");
        if (i + 1 < q && !prop_before(props[i], props[i + 1]))
            return fail("unordered props");
    }
    for (std::size_t i = q; i < props.size(); ++i) {
        if (props[i].node != log_line_node)
            return fail("invalid placeholder id");
        if (!valid_prop_text(props[i].text))
            return fail("invalid log");
    }
    return changed ? 1 : 0;
}

int delta_traits<void, delta_type::add_edge_>::cannolize(payload& d)
{
    const std::size_t n = d.nodes.size();
    if (n < 2)
        return -1;
    bool changed = d.left.canonicalize();
    changed |= d.right.canonicalize();
    changed |= canonical_end(d.nodes.front(), d.left);
    changed |= canonical_end(d.nodes.back(), d.right);
    for (std::size_t i = 1; i + 1 < n; ++i)
        changed |= clear_state(d.nodes[i]);
    embed_marker(d.nodes);
    return changed ? 1 : 0;
}

int delta_traits<void, delta_type::add_prop_>::cannolize(payload& d)
{
    bool changed = d.link.canonicalize();
    changed |= canonical_end(d.node, d.link);
    if (!valid_prop_text(d.prop))
        return -1;
    return changed ? 1 : 0;
}

int delta_traits<void, delta_type::chg_prop_>::cannolize(payload& d)
{
    if (d.node == 0 || !valid_prop_text(d.prop))
        return -1;
    return 0;
}

int delta_traits<void, delta_type::add_patch_>::cannolize(payload& d)
{
    std::string_view reason;
    int r = model_PRIV::check_patch(d, reason);
    if (r < 0)
        report_rejected_patch(reason);
    return r;
}

int delta_traits<void, delta_type::del_patch_>::cannolize(payload& d)
{
    return check_removed_props(d.props);
}

int delta_traits<void, delta_type::proofread_>::cannolize(payload&)
{
    return 0;
}

int delta_traits<void, delta_type::reset_proofread_0_>::cannolize(payload& d)
{
    return check_removed_props(d.props);
}

int delta_traits<void, delta_type::reset_proofread_>::cannolize(payload& d)
{
    return check_removed_props(d.props);
}

} // namespace vorn
