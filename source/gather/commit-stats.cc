// Scores of commits and the counts of a model's nodes and terminals.
#include "gather/commit-stats.hh"

#include "gather/model.hh"
#include "gather/stored-commit.hh"
#include "vorn/error.hh"

#include <algorithm>
#include <charconv>

namespace vorn {

// Turns commits into weighted scores, lists the add_edge_ commits of the robot author in short
// form, and counts a model's nodes and terminals. collect_stats drives the scoring: it reads the
// stored commits that the caller's records do not cover yet and hands each decoded delta to
// score_commit. Only then does it take the model's lock, for counts over the whole graph. The
// listing needs neither model nor archive, just a delta and its commit_info.
template <delta_type T>
void score_commit(commit_stats& rec, const delta<T>& d)
{
    // Types without a branch below, such as chg_prop_ and add_patch_, keep these zeros, even when
    // rec held older values.
    rec.score = 0;
    rec.pr = 0;
    rec.rep = 0;
    if constexpr (T == delta_type::add_edge_) {
        rec.score = edge_node_score * static_cast<double>(d.nodes.size());
    } else if constexpr (T == delta_type::add_prop_) {
        rec.score = prop_score;
        rec.rep = 1;
    } else if constexpr (T == delta_type::del_patch_) {
        // A path of n ids removes n - 1 links, less one for a repeated first or last id.
        const std::size_t n = d.nodes.size();
        if (n >= 2) {
            std::int64_t links = static_cast<std::int64_t>(n) - 1;
            // For 5 5 6 7, n - 1 is 3 and the repeated 5 takes one off, so 2 links score 1.392.
            // With just 5 5 both tests hit the same pair and links falls to -1, hence the clamp to
            // 0.
            if (n >= 3 || d.nodes[0] == d.nodes[1]) {
                links -= d.nodes[n - 1] == d.nodes[n - 2] ? 1 : 0;
                links -= d.nodes[0] == d.nodes[1] ? 1 : 0;
            }
            rec.score = removed_link_score * static_cast<double>(std::max<std::int64_t>(links, 0));
        }
    } else if constexpr (T == delta_type::proofread_) {
        rec.score = proofread_node_score * static_cast<double>(d.nodes.size());
        rec.pr = static_cast<std::int32_t>(d.nodes.size());
    }
}

#define VORN_SCORE(T) template void score_commit<T>(commit_stats&, const delta<T>&);
VORN_SCORE(delta_type::add_edge_)
VORN_SCORE(delta_type::add_prop_)
VORN_SCORE(delta_type::chg_prop_)
VORN_SCORE(delta_type::add_patch_)
VORN_SCORE(delta_type::del_patch_)
VORN_SCORE(delta_type::proofread_)
VORN_SCORE(delta_type::reset_proofread_0_)
VORN_SCORE(delta_type::reset_proofread_)
#undef VORN_SCORE

namespace {

void append_id(std::string& out, node_id id)
{
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
}

void append_node(std::string& out, node_id id)
{
    out += "addnode: ";
    append_id(out, id);
    out += '\n';
}

void append_link(std::string& out, node_id a, node_id b)
{
    out += "addlink: ";
    append_id(out, a);
    out += '-';
    append_id(out, b);
    out += '\n';
}

} // namespace

bool print_add_edge_compact(std::string& out, const delta<delta_type::add_edge_>& d,
                            const commit_info& info)
{
    if (info.who != robot_author)
        return false;
    out += '\n';
    node_id cur;
    // Replays the numbering of the commit: new nodes take ids from nid0 up, in list order. With
    // three nodes, nid0 10, left end 7 and a new right end, the lines are addlink 7-10, addnode
    // 10, addlink 10-11, addnode 11.
    node_id next = info.nid0;
    if (d.left.first != 0) {
        cur = d.left.first;
    } else {
        append_node(out, next);
        cur = next++;
    }
    for (std::size_t i = 1; i + 1 < d.nodes.size(); ++i) {
        append_link(out, cur, next);
        append_node(out, next);
        cur = next++;
    }
    if (d.right.first != 0) {
        append_link(out, cur, d.right.first);
    } else {
        append_link(out, cur, next);
        append_node(out, next);
    }
    return true;
}

void gather_model::collect_stats(std::vector<commit_stats>& records, std::int32_t& nn,
                                 std::int32_t& nnr, std::int32_t& nt, std::int32_t& ntr,
                                 std::uint64_t& c) const
{
    // Resumes after the last record, so a caller that keeps its vector pays only for newer
    // commits. The records must be in id order for this to hold.
    const std::uint32_t first =
        records.empty() ? 0 : static_cast<std::uint32_t>(records.back().info.id) + 1;
    const std::uint32_t last = _num_commits.load();
    if (first < last) {
        const std::shared_ptr<archive> arch = _spatinfo.arch;
        if (!arch)
            throw_runtime_error("failed to open file");
        for (std::uint32_t i = first; i < last; ++i) {
            commit_stats rec;
            gather_PRIV::read_stored_commit(*arch, i, rec.info,
                                            [&rec](const auto& d) { score_commit(rec, d); });
            records.push_back(std::move(rec));
        }
    }

    std::lock_guard lock(_mtx);
    // Loaded again under the lock, so c can exceed the number of records when commits arrived
    // during the reading above.
    c = _num_commits.load();
    std::int32_t terminals = 0, open_terminals = 0, unread = 0;
    auto has_state = [this](node_id id) { return _props.contains(prop_id{id, "state"}); };
    _props.for_each([&](const auto& e) {
        if (e.first.key != "root")
            return;
        // Both loops test the same mask, so a root node is counted once: here when a masked bit is
        // set, in the loop over the nodes when none is.
        if ((_nodes.at(e.first.node).nref & 0xFFFE) != 0) {
            ++terminals;
            if (!has_state(e.first.node))
                ++open_terminals;
        }
    });
    _nodes.for_each([&](const auto& e) {
        const node_rec& rec = e.second;
        if (!rec.attr.misc.proofread())
            ++unread;
        if ((rec.nref & 0xFFFE) == 0) {
            ++terminals;
            if (!has_state(e.first))
                ++open_terminals;
        }
    });
    nn = static_cast<std::int32_t>(_nodes.size());
    nnr = unread;
    nt = terminals;
    ntr = open_terminals;
}

} // namespace vorn
