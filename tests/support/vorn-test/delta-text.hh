// One-line texts of the deltas that the clients' edits build, for tables of expected deltas:
// "add A,B X prop" (the link and the point's x code), "chg N prop", "del N:key ... | nodes",
// "proofread nodes", and "-" for no delta.
#pragma once

#include "vorn/delta.hh"

#include <optional>
#include <string>

namespace vorn::test {

inline std::string show(const delta<delta_type::add_prop_>& d)
{
    return "add " + std::to_string(d.link.first) + "," + std::to_string(d.link.second) + " " +
           std::to_string(d.node.ipos[0]) + " " + d.prop;
}
inline std::string show(const delta<delta_type::chg_prop_>& d)
{
    return "chg " + std::to_string(d.node) + " " + d.prop;
}
inline std::string show(const delta<delta_type::del_patch_>& d)
{
    std::string out = "del";
    for (const auto& p : d.props)
        out += " " + std::to_string(p.node) + ":" + p.text;
    out += " |";
    for (node_id n : d.nodes)
        out += " " + std::to_string(n);
    return out;
}
inline std::string show(const delta<delta_type::proofread_>& d)
{
    std::string out = "proofread";
    for (node_id n : d.nodes)
        out += " " + std::to_string(n);
    return out;
}
template <class D>
std::string show(const std::optional<D>& d)
{
    return d ? show(*d) : "-";
}

} // namespace vorn::test
