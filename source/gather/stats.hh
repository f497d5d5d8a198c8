// The server's statistics cache over all projects: one record per commit seen so far, from which
// the user ranking (work scores today and this month) and the project progress (node and
// terminal tallies, commit counts) are rebuilt at most once a minute.
#pragma once

#include "gather/commit-stats.hh"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn {

class gather_model;

class gather_stats {
public:
    struct project_entry {
        std::vector<commit_stats> commits;
        std::string name;
        std::int32_t nn{}, nnr{}, nt{}, ntr{};
        std::uint64_t c{}, cd{}, cm{};
    };
    struct user_rank {
        std::string name;
        double sd{};
        std::int32_t sdpr{}, sdrep{};
        double sm{};
        std::int32_t rd{}, rm{};
    };
    struct project_progress {
        std::string name;
        std::int32_t nn{}, nnr{}, nt{}, ntr{};
        std::uint64_t c{}, cd{}, cm{};
    };
    using clock_fn = std::function<std::chrono::system_clock::time_point()>;
    using project_list = std::vector<std::pair<std::string, std::shared_ptr<gather_model>>>;

    // The published lists are rebuilt when the last rebuild started more than this long ago.
    static constexpr double refresh_seconds = 60.0;

    // clock: the time source (the system clock unless a test gives another).
    explicit gather_stats(clock_fn clock = {});

    // Brings the cache up to date when it is older than a minute; returns the time of the last
    // rebuild. Throws std::runtime_error when a commit cannot be read; the records before it
    // stay, and the next call resumes there.
    std::chrono::system_clock::time_point refresh(const project_list& projects);
    // Appends the records of the project's new commits and recounts its tallies.
    void update_project(const std::string& name, const gather_model& model);
    // Recomputes the day and month sums, the ranks and the published lists.
    void rebuild();

    // Readers of the lists below hold this lock.
    std::mutex& result_lock() const noexcept { return _result_mtx; }
    const std::vector<user_rank>& ranking() const noexcept { return _ranking; }
    const std::vector<project_progress>& progress() const noexcept { return _progress; }
    // The ranking of the work in the projects that counts accepts alone, ordered and ranked as
    // ranking() is (which it equals when counts accepts every project). The caller holds
    // result_lock().
    std::vector<user_rank> ranking_of(const std::function<bool(const std::string&)>& counts) const;

private:
    mutable std::mutex _result_mtx;
    std::mutex _entry_mtx;
    std::uint64_t _stamp{0};
    std::unordered_map<std::string, project_entry> _entries;
    std::vector<user_rank> _ranking;
    std::vector<project_progress> _progress;
    // Each project's work per user (scores and tallies, no ranks), by user name.
    std::unordered_map<std::string, std::map<std::string, user_rank>> _work;
    clock_fn _clock;
};

} // namespace vorn
