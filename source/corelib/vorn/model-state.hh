// A snapshot of a whole reconstruction after `commit_num` commits.
#pragma once

#include "vorn/delta.hh"
#include "vorn/detail/record-format.hh"
#include "vorn/node-attr.hh"

#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

namespace vorn {

struct model_state {
    // One chain of nodes; `nodes` and `points` are stored independently, and readers of a
    // snapshot check that their counts are equal and not zero.
    struct edge {
        std::vector<node_id> nodes;
        std::vector<node_attr> points;

        friend bool operator==(const edge&, const edge&) = default;

        template <typename Coder, typename Self>
        static bool record_fields(Coder& c, Self& r)
        {
            return c(differenced(r.nodes)) && c(differenced(r.points));
        }
    };

    std::uint32_t commit_num{};
    std::vector<edge> edges;
    std::vector<prop_entry> props;
    std::vector<std::string> logs;

    // Writes the record: commit_num, edges, logs, props (logs before props); "failed to write"
    // on a short write.
    bool save(std::streambuf& sb) const;
    // Reads the record, resizing every vector to the count read; false when the input ends
    // first. Nothing else is checked.
    bool load(std::streambuf& sb);

    friend bool operator==(const model_state&, const model_state&) = default;

    // The record puts the logs before the props.
    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.commit_num) && c(r.edges) && c(r.logs) && c(r.props);
    }
};

} // namespace vorn
