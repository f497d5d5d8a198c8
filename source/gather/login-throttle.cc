/*
 * Turns each attempt into a start time, using one pace per account and one per source address. An
 * attempt passes through admit_login, then start_check once its time has come, then end_check and
 * end_login. Admission already counts it, so only success has anything to undo at the end. Rows
 * are made on demand through entry, which calls thin when a table has reached its current limit.
 */
#include "gather/login-throttle.hh"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// The weight by which a full table chooses what to forget: fewest attempts first, then the
// entry whose last turn lies furthest back.
struct login_throttle::weight {
    unsigned tries;
    time_point next;
    bool operator<(const weight& o) const
    {
        return tries != o.tries ? tries < o.tries : next < o.next;
    }
};

login_throttle::login_throttle() : login_throttle(limits{}) {}

login_throttle::login_throttle(limits l, std::function<time_point()> now)
    : _limits(l), _now(std::move(now)), _accounts_limit(l.max_entries),
      _sources_limit(l.max_entries)
{
}

// With the default limits the first four attempts add no wait, the fifth sets 1 s before the next,
// then come 2, 4, 8 and 16 s, and the tenth would give 32 and is cut to 30.
void login_throttle::step(pace& p, time_point start) const
{
    ++p.tries;
    duration wait{};
    if (p.tries >= _limits.free_tries) {
        wait = _limits.first_delay;
        // Stopping at the ceiling keeps the duration from overflowing, however large tries grows.
        for (unsigned i = _limits.free_tries; i < p.tries && wait < _limits.max_delay; ++i)
            wait *= 2;
        wait = std::min(wait, _limits.max_delay);
    }
    p.next = start + wait;
}

bool login_throttle::idle(const pace& p, time_point now) const
{
    // A turn still in the future makes the difference negative, so such a pace is not idle.
    return now - p.next >= _limits.forget_after;
}

void login_throttle::refresh(pace& p, time_point now) const
{
    if (idle(p, now))
        p = {};
}

template <class Map, class Weight>
void login_throttle::thin(Map& table, std::size_t& limit, time_point now, Weight weight_of)
{
    // The iterators kept here are used after other entries have been erased, so the map must keep
    // them valid across those erasures.
    std::vector<std::pair<weight, typename Map::iterator>> candidates;
    for (auto it = table.begin(); it != table.end();) {
        std::optional<weight> w = weight_of(it->second, now);
        if (!w) {
            ++it; // in use
        } else if (w->tries == 0) {
            it = table.erase(it); // nothing worth remembering
        } else {
            candidates.emplace_back(*w, it);
            ++it;
        }
    }
    // Thinning down to half, not just below the limit, spreads the cost of the full scan over many
    // later insertions.
    std::size_t target = _limits.max_entries / 2;
    if (table.size() > target) {
        std::size_t drop = std::min(table.size() - target, candidates.size());
        // Only the set of lightest entries matters, not their order, so a partition is enough.
        // When drop equals the number of candidates, the middle iterator is end() and all of them
        // go.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop),
                         candidates.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < drop; ++i)
            table.erase(candidates[i].second);
    }
    // Entries in use cannot go; the next thinning waits until the table has doubled.
    limit = std::max(_limits.max_entries, 2 * table.size());
}

template <class Map, class Weight>
typename Map::mapped_type& login_throttle::entry(Map& table, std::size_t& limit,
                                                 std::string_view key, time_point now,
                                                 Weight weight_of)
{
    auto it = table.find(key);
    if (it != table.end())
        return it->second;
    // Thinning comes before the insertion, so the new row cannot be among those dropped.
    if (table.size() >= limit)
        thin(table, limit, now, weight_of);
    return table.try_emplace(std::string(key)).first->second;
}

login_throttle::pace& login_throttle::account(std::string_view name, time_point now)
{
    return entry(_accounts, _accounts_limit, name, now,
                 [this](const pace& p, time_point t) -> std::optional<weight> {
                     return weight{idle(p, t) ? 0u : p.tries, p.next};
                 });
}

login_throttle::source_entry& login_throttle::source(std::string_view addr, time_point now)
{
    return entry(_sources, _sources_limit, addr, now,
                 [this](const source_entry& e, time_point t) -> std::optional<weight> {
                     // Erasing such an entry would lose its queued calls and the slot count that
                     // end_check relies on.
                     if (e.running || !e.waiting.empty())
                         return std::nullopt; // in use
                     unsigned tries = (idle(e.login, t) ? 0u : e.login.tries) +
                                      (idle(e.reg, t) ? 0u : e.reg.tries);
                     return weight{tries, std::max(e.login.next, e.reg.next)};
                 });
}

std::optional<login_throttle::time_point> login_throttle::admit_login(std::string_view account_name,
                                                                      std::string_view addr)
{
    time_point now = _now();
    pace& src = source(addr, now).login;
    // This may thin the account table but leaves the source table alone, so src stays valid.
    pace& acc = account(account_name, now);
    refresh(src, now);
    refresh(acc, now);
    // Six attempts at once on one account and source, default limits: five start now and the sixth
    // after 1 s. Further ones start at 3, 7 and 15 s; the tenth would start at 31 s and is
    // refused.
    time_point start = std::max({now, acc.next, src.next});
    // A refusal returns before step, so it neither raises the counts nor pushes the next turn
    // back.
    if (start - now > _limits.max_delay)
        return std::nullopt;
    step(acc, start);
    step(src, start);
    return start;
}

void login_throttle::end_login(std::string_view account_name, std::string_view addr, bool ok)
{
    if (!ok)
        return; // counted when it was admitted
    // Lookups use find because the row may have been thinned away meanwhile, and there is no point
    // in making a new one. The source row is only reset in part, as it also holds the registration
    // pace, the slots and the queue.
    auto s = _sources.find(addr);
    if (s != _sources.end())
        s->second.login = {};
    auto a = _accounts.find(account_name);
    if (a != _accounts.end())
        _accounts.erase(a);
}

std::optional<login_throttle::time_point> login_throttle::admit_register(std::string_view addr)
{
    time_point now = _now();
    pace& src = source(addr, now).reg;
    refresh(src, now);
    time_point start = std::max(now, src.next);
    if (start - now > _limits.max_delay)
        return std::nullopt;
    step(src, start);
    return start;
}

bool login_throttle::start_check(std::string_view addr, std::function<void()> go)
{
    source_entry& src = source(addr, _now());
    if (src.running < _limits.check_slots) {
        // Counted before go runs, so the entry is already marked as in use should go call back
        // into the throttle.
        ++src.running;
        go();
        return true;
    }
    if (src.waiting.size() >= _limits.max_waiting)
        return false;
    src.waiting.push_back(std::move(go));
    return true;
}

void login_throttle::end_check(std::string_view addr)
{
    auto s = _sources.find(addr);
    if (s == _sources.end() || s->second.running == 0)
        return;
    source_entry& src = s->second;
    // With a waiter present running stays unchanged, because one check ends as another begins.
    if (src.waiting.empty()) {
        --src.running;
        return;
    }
    // The slot passes straight to the next waiter.
    std::function<void()> go = std::move(src.waiting.front());
    // Removed before the call, so that go finds the queue already up to date.
    src.waiting.pop_front();
    go();
}

} // namespace vorn
