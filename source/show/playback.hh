// Repository playback: vorn-show replays an archive's commits through its own copy of the
// server's model and shows the reconstruction after any number of them, with the changes of the
// last one marked in the node map.
#pragma once

#include "gather/model.hh"
#include "show/graph.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace vorn::show {

class playback_helper {
public:
    // What is kept of every commit: its header, the box of the segments it touches (minimum x,
    // y, z, maximum x, y, z, fixed point; inverted when it touches none) and its property
    // changes.
    struct CommitRecord {
        commit_info info;
        std::array<std::int32_t, 6> bbox{
            std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
            std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()};
        std::vector<gather_model::prop_change> props_mod;
    };

    playback_helper();
    ~playback_helper();
    playback_helper(playback_helper&&) noexcept;
    playback_helper& operator=(playback_helper&&) noexcept;

    // Reads the whole history of the archive at path (opened read-only): one record per commit,
    // the users and the overall box. Afterwards _model_ver is the number of commits and
    // _nodes_ver 0; the node map is not touched. Throws std::runtime_error ("commit file no
    // commit info", "commit file wrong id", the model's own failures, a damaged archive).
    void load_commits(const std::filesystem::path& path);

    // Makes nodes show the state after num commits with the changes of commit num - 1 marked.
    // False when num is the number shown already (nothing done). One step forward settles the
    // previous marks and replays one commit; any other jump replays the model (from the first
    // commit when going back) and rebuilds the map. Throws std::out_of_range for num beyond the
    // last commit (nothing changes) and std::runtime_error for a damaged or rewritten archive or
    // a commit that does not fit the shown state (the map is then empty, _nodes_ver 0, and the
    // next jump replays from the first commit).
    bool seek_to(std::uint64_t num, NodeMap& nodes);

    // Rebuilds nodes from the model's current state, every node and link DiffState::Eq.
    void nodes_from_model(NodeMap& nodes) const;
    // Marks in nodes the modification that the model has prepared (one commit).
    void nodes_diff_from_model(NodeMap& nodes) const;

    // Minimum x, y, z and maximum x, y, z over the boxes of all commits.
    std::array<double, 6> _bbox{
        std::numeric_limits<double>::infinity(),  std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::infinity(),  -std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::optional<archive> _archive;
    std::unique_ptr<gather_model> _model;
    std::vector<CommitRecord> _infos; // commit i at index i
    std::vector<std::string> _users;  // the distinct committers in byte order
    std::uint64_t _nodes_ver = 0;     // the number of commits the node map shows
    std::uint64_t _model_ver = 0;     // the number of commits applied to _model

private:
    // Opens stored commit i and reads its header, which must be the one loaded for it.
    std::unique_ptr<Streambuf> open_commit(std::uint64_t i) const;
};

// The centre and extent of the history's box: (centre x, y, z) and (longest side, at least 1;
// that over 10000). A history that touches no segment gives centre 0 and extent 1.
std::pair<std::array<double, 3>, std::array<double, 2>>
playback_view_box(const std::array<double, 6>& bbox);

// The commit a jump request asks for: with a text, the number it holds (empty: 0); without,
// the commit after the shown one, or the next one by user unless user is ".all". Gives the
// error code (EINVAL for trailing characters, ERANGE beyond the last commit or for a number
// that does not fit 32 bits) instead of a target.
std::variant<std::uint32_t, std::errc>
jump_target(std::optional<std::string_view> text, const playback_helper& pb, std::string_view user);

} // namespace vorn::show
