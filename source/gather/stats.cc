// The statistics cache: incremental per-project records, rebuilt into ranking and progress.
#include "gather/stats.hh"

#include "gather/model.hh"
#include "vorn/mt-safety-locks.hh"
#include "vorn/timestamp.hh"

#include <algorithm>
#include <ctime>
#include <map>

namespace vorn {

gather_stats::gather_stats(clock_fn clock) : _clock(std::move(clock))
{
    if (!_clock)
        _clock = [] { return std::chrono::system_clock::now(); };
}

// Only the stamp is read under the result lock, so readers of the lists are not held up while
// commits are read. The records of every project are brought up to date before rebuild sums them.
std::chrono::system_clock::time_point gather_stats::refresh(const project_list& projects)
{
    std::uint64_t stamp;
    {
        std::lock_guard lock(_result_mtx);
        stamp = _stamp;
    }
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(_clock().time_since_epoch()).count();
    // The stamp counts milliseconds and the clock is cut to whole seconds. With a stamp of 120900,
    // which gives 120, a call at second 180 returns early (60 is not more than 60) and one at 181
    // goes on.
    if (static_cast<double>(now - static_cast<std::int64_t>(stamp / 1000)) <= refresh_seconds)
        return from_timestamp(stamp);
    // An exception from here skips rebuild, so this call leaves the stamp old and the next one
    // does not return early on its account.
    for (const auto& [name, model] : projects)
        update_project(name, *model);
    rebuild();
    std::lock_guard lock(_result_mtx);
    return from_timestamp(_stamp);
}

void gather_stats::update_project(const std::string& name, const gather_model& model)
{
    std::lock_guard lock(_entry_mtx);
    // An entry lives from call to call, so collect_stats gets the records gathered before and can
    // add to them.
    auto [it, fresh] = _entries.try_emplace(name);
    auto& e = it->second;
    if (fresh)
        e.name = name;
    model.collect_stats(e.commits, e.nn, e.nnr, e.nt, e.ntr, e.c);
}

namespace {

// Local midnight of today and of the first of this month, as core timestamps.
std::pair<std::uint64_t, std::uint64_t> day_and_month_start(std::time_t now)
{
    // mktime works on the time zone state of the whole process, hence the shared lock around both
    // conversions.
    std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::tm start = tm;
    start.tm_hour = 0;
    start.tm_min = 0;
    start.tm_sec = 0;
    // Midnight may lie on the other side of a daylight-saving change than now: let mktime find
    // whether it does.
    start.tm_isdst = -1;
    const std::time_t day = std::mktime(&start);
    // mktime has normalised start in place, so the month is worked out from the untouched tm.
    start = tm;
    start.tm_mday = 1;
    start.tm_hour = 0;
    start.tm_min = 0;
    start.tm_sec = 0;
    start.tm_isdst = -1;
    const std::time_t month = std::mktime(&start);
    return {static_cast<std::uint64_t>(day) * 1000, static_cast<std::uint64_t>(month) * 1000};
}

using work_map = std::unordered_map<std::string, std::map<std::string, gather_stats::user_rank>>;

// The work of the counted projects summed per user, ordered by today's score, then this
// month's, with the ranks of both (equal scores share the first rank; no today's rank for no
// work today).
std::vector<gather_stats::user_rank>
rank_work(const work_map& work, const std::function<bool(const std::string&)>& counts)
{
    using user_rank = gather_stats::user_rank;
    // Being keyed by name, the map yields users in name order, and the stable sorts below keep
    // that order among equal scores.
    std::map<std::string, user_rank> users;
    for (const auto& [project, per_user] : work) {
        // An empty function counts every project.
        if (counts && !counts(project))
            continue;
        for (const auto& [name, w] : per_user) {
            auto [u, fresh] = users.try_emplace(name);
            if (fresh)
                u->second.name = name;
            u->second.sd += w.sd;
            u->second.sdpr += w.sdpr;
            u->second.sdrep += w.sdrep;
            u->second.sm += w.sm;
        }
    }

    std::vector<user_rank> ranking;
    ranking.reserve(users.size());
    for (auto& [name, u] : users)
        ranking.push_back(std::move(u));
    // The month ranks come first because each row carries its rm along when the day's sort moves
    // it. Month scores 9, 5, 5, 2 get the ranks 1, 2, 2, 4.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [](const user_rank& a, const user_rank& b) { return a.sm > b.sm; });
    for (std::size_t i = 0; i < ranking.size(); ++i) {
        ranking[i].rm = i > 0 && ranking[i].sm == ranking[i - 1].sm
                            ? ranking[i - 1].rm
                            : static_cast<std::int32_t>(i + 1);
    }
    std::stable_sort(ranking.begin(), ranking.end(), [](const user_rank& a, const user_rank& b) {
        return a.sd != b.sd ? a.sd > b.sd : a.sm > b.sm;
    });
    // Ranks follow sd alone, though sm decided the order within equal scores: day scores 4, 4, 3,
    // 0 get 1, 1, 3, 0.
    for (std::size_t i = 0; i < ranking.size(); ++i) {
        if (ranking[i].sd == 0)
            ranking[i].rd = 0;
        else if (i > 0 && ranking[i].sd == ranking[i - 1].sd)
            ranking[i].rd = ranking[i - 1].rd;
        else
            ranking[i].rd = static_cast<std::int32_t>(i + 1);
    }
    return ranking;
}

} // namespace

void gather_stats::rebuild()
{
    // One reading of the clock gives both the day and month limits and the stamp, so they agree.
    const auto now_tp = _clock();
    const std::time_t now = std::chrono::system_clock::to_time_t(now_tp);
    const auto [day, month] = day_and_month_start(now);
    const std::uint64_t stamp = to_timestamp(now_tp);

    work_map work;
    std::vector<project_progress> progress;
    {
        // Where both locks are held, the entry lock is taken first; taking them the other way
        // round elsewhere could deadlock.
        std::lock_guard lock(_entry_mtx);
        {
            std::lock_guard result(_result_mtx);
            // The stamp moves before the work is done, so a refresh that starts on another thread
            // after this returns early instead of rebuilding too.
            _stamp = stamp;
        }
        progress.reserve(_entries.size());
        for (auto& [name, e] : _entries) {
            // The limits move with the clock, so these counts start from zero at each rebuild.
            e.cd = 0;
            e.cm = 0;
            auto& users = work[name];
            // Walking back from the newest record, the loop stops at the first one before this
            // month, which relies on the records being in order of time. With the month starting
            // at 1000 and the day at 5000, a commit at 6000 counts for both, one at 3000 for the
            // month only, and one at 900 ends the walk.
            for (auto it = e.commits.rbegin(); it != e.commits.rend(); ++it) {
                if (it->info.time < month)
                    break;
                auto& u = users[it->info.who];
                const bool today = it->info.time >= day;
                if (today) {
                    u.sd += it->score;
                    u.sdpr += it->pr;
                    u.sdrep += it->rep;
                    ++e.cd;
                }
                u.sm += it->score;
                ++e.cm;
            }
            progress.push_back({e.name, e.nn, e.nnr, e.nt, e.ntr, e.c, e.cd, e.cm});
        }
    }

    std::vector<user_rank> ranking = rank_work(work, {});
    // Names are unique, so the last comparison, which puts the greater name first, makes the order
    // independent of how the hash map was walked.
    std::sort(progress.begin(), progress.end(),
              [](const project_progress& a, const project_progress& b) {
                  if (a.cd != b.cd)
                      return a.cd > b.cd;
                  if (a.cm != b.cm)
                      return a.cm > b.cm;
                  return a.name > b.name;
              });

    // The lists and the work they came from change under one lock, so a reader holding it sees a
    // single rebuild. The sorting was done before taking it.
    std::lock_guard result(_result_mtx);
    _ranking = std::move(ranking);
    _progress = std::move(progress);
    _work = std::move(work);
}

std::vector<gather_stats::user_rank>
gather_stats::ranking_of(const std::function<bool(const std::string&)>& counts) const
{
    // No lock is taken here: the caller already holds it, and a std::mutex must not be locked
    // twice by one thread.
    return rank_work(_work, counts);
}

} // namespace vorn
