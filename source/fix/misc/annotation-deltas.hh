// The deltas of the neuron and annotation edits: a neuron's "root" property, a node's "error"
// and its end "state". Each builder reads the model (the caller holds its read lock) and gives
// no delta where the edit would change nothing.
#pragma once

#include "fix/misc/traced-filter.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <optional>
#include <string>
#include <string_view>

namespace vorn::fix {

// A property's text: the key alone for an empty value, else "key=value".
inline std::string prop_text(std::string_view key, std::string_view value)
{
    std::string out(key);
    if (!value.empty())
        out.append("=").append(value);
    return out;
}

// Rename neuron: the neuron's "root" property gets the new name (empty: the neuron is unnamed).
inline delta<delta_type::chg_prop_> rename_neuron_delta(node_id neuron, std::string_view name)
{
    return {neuron, prop_text("root", name)};
}

// Remove neuron: only the declaration goes; the neuron's nodes stay.
inline delta<delta_type::del_patch_> remove_neuron_delta(node_id neuron)
{
    return {{prop_entry{neuron, "root"}}, {}};
}

// Raise node: a "raise" property at the node; none without a node, for a node raised already,
// or where `traced` is given (the initial stage) for a node outside the traced cubes.
inline std::optional<delta<delta_type::add_prop_>>
raise_delta(const edge_model& m, node_id node, const node_attr& attr, position_filter* traced)
{
    if (node == 0 || (traced && !(*traced)(attr.x(), attr.y(), attr.z())) ||
        m._props.contains(prop_id{node, "raise"}))
        return std::nullopt;
    return delta<delta_type::add_prop_>{{node, 0}, attr, "raise"};
}

// Report error at a node (0: a new vertex at the attributes), unless it has an error already.
inline std::optional<delta<delta_type::add_prop_>>
report_error_delta(const edge_model& m, node_id node, const node_attr& attr, std::string_view state)
{
    if (node != 0 && m._props.contains(prop_id{node, "error"}))
        return std::nullopt;
    return delta<delta_type::add_prop_>{{node, 0}, attr, prop_text("error", state)};
}

// Resolve error: a new state for a node's error; nothing without a node, without an error or
// with the state it has.
inline std::optional<delta<delta_type::chg_prop_>>
resolve_error_delta(const edge_model& m, node_id node, std::string_view state)
{
    if (node == 0)
        return std::nullopt;
    const auto it = m._props.find(prop_id{node, "error"});
    if (it == m._props.end() || it->second == state)
        return std::nullopt;
    return delta<delta_type::chg_prop_>{node, prop_text("error", state)};
}

// Clear end state: deletes a node's "state" property; nothing without a node or without one.
inline std::optional<delta<delta_type::del_patch_>> clear_end_state_delta(const edge_model& m,
                                                                          node_id node)
{
    if (node == 0 || !m._props.contains(prop_id{node, "state"}))
        return std::nullopt;
    return delta<delta_type::del_patch_>{{prop_entry{node, "state"}}, {}};
}

} // namespace vorn::fix
