// The committed layer written back as a model-state snapshot, in an order that does not depend
// on the hash tables: edges by id, properties by node and text.
#include "vorn/edge-model.hh"
#include "vorn/model-state.hh"
#include "vorn/save-to-mem-file.hh"

#include <algorithm>

namespace vorn {

model_state edge_model::view::state(long long commit_num) const
{
    model_state st;
    st.commit_num = static_cast<std::uint32_t>(static_cast<unsigned long long>(commit_num));
    for (const auto& [id, v] : _m._vertices)
        if (v.edges.empty())
            st.edges.push_back({{id}, {v.attr}});
    std::vector<std::pair<edge_id, const edge_info*>> edges;
    edges.reserve(_m._edges.size());
    for (const auto& [id, e] : _m._edges)
        edges.emplace_back(id, &e);
    std::sort(edges.begin(), edges.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    st.edges.reserve(st.edges.size() + edges.size());
    for (const auto& [id, e] : edges)
        st.edges.push_back({e->nodes, e->points});
    st.props.reserve(_m._props.size());
    for (const auto& [id, value] : _m._props) {
        std::string text;
        text.reserve(id.key.size() + 1 + value.size());
        text.append(id.key).append("=").append(value);
        st.props.push_back({id.node, std::move(text)});
    }
    std::sort(st.props.begin(), st.props.end(), [](const prop_entry& a, const prop_entry& b) {
        return a.node != b.node ? a.node < b.node : a.text < b.text;
    });
    st.logs = _m._logs;
    return st;
}

mem_file edge_model::view::dump_state(long long commit_num) const
{
    return save_to_mem_file(state(commit_num));
}

} // namespace vorn
