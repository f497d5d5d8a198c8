// The brake on password guessing: failed logins are counted per account and per source address,
// and after a few free ones each further attempt has to wait for its turn, the wait doubling up
// to a ceiling. Registrations, which need no credentials, are paced per source address the same
// way.
//
// Every attempt counts as a failure from the moment it is admitted until it ends well, so
// attempts sent at once queue up behind each other instead of sharing one turn. An attempt whose
// turn would lie further ahead than the longest delay is refused outright: it costs no key
// derivation, and the caller answers it as a failed login.
//
// When its turn has come, an attempt takes one of its source's few check slots for its key
// derivation, so that one client cannot occupy the pool's threads. With all slots taken it waits
// for the next free one (a client that opens a few connections at once, each with its
// credentials, is served a moment later instead of being refused); only when the source already
// has a full queue of such waiters is the attempt refused, again without a derivation.
//
// The throttle keeps no thread and takes no lock: the server uses it on its io_context thread
// and serves the waits with timers there. Its tables are bounded: entries that have been idle
// for a while are forgotten, and a full table drops the entries with the fewest attempts first.
#pragma once

#include "gather/string-map.hh"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

namespace vorn {

class login_throttle {
public:
    using clock_type = std::chrono::steady_clock;
    using time_point = clock_type::time_point;
    using duration = clock_type::duration;

    struct limits {
        // Attempts before the waits begin.
        unsigned free_tries = 5;
        // The first wait, doubled with every further attempt up to the longest.
        duration first_delay = std::chrono::seconds(1);
        duration max_delay = std::chrono::seconds(30);
        // An entry idle for this long is forgotten.
        duration forget_after = std::chrono::minutes(15);
        // Key derivations of one source running at once, and its attempts waiting for one.
        unsigned check_slots = 3;
        unsigned max_waiting = 32;
        // Entries per table before the table is thinned.
        std::size_t max_entries = 16384;
    };

    login_throttle();
    explicit login_throttle(limits l, std::function<time_point()> now = &clock_type::now);

    // A login of an account from a source: the time at which its password check may start (now
    // or later), or nothing when it is refused outright.
    std::optional<time_point> admit_login(std::string_view account, std::string_view source);
    // The end of an admitted login. Success clears the account's and the source's counts.
    void end_login(std::string_view account, std::string_view source, bool ok);

    // A registration from a source, paced like logins; every registration counts, however it
    // ends, and nothing but time clears the count.
    std::optional<time_point> admit_register(std::string_view source);

    // A check slot of the source for an admitted attempt whose turn has come: go runs now
    // (before this returns) or once a slot of the source is free. False, with go dropped, when
    // the source already has max_waiting attempts waiting: the attempt is refused. Every go
    // that ran must be followed by end_check once its derivation is over.
    bool start_check(std::string_view source, std::function<void()> go);
    // Frees the slot, or hands it to the source's next waiting attempt.
    void end_check(std::string_view source);

    // The entries held for accounts and for sources.
    std::size_t account_entries() const noexcept { return _accounts.size(); }
    std::size_t source_entries() const noexcept { return _sources.size(); }

private:
    // The attempts of one key and the earliest start of its next one.
    struct pace {
        unsigned tries = 0;
        time_point next{};
    };
    struct source_entry {
        pace login;
        pace reg;
        unsigned running = 0;
        std::deque<std::function<void()>> waiting;
    };
    struct weight;

    // Schedules an attempt starting at start: counts it and moves the next turn on.
    void step(pace& p, time_point start) const;
    bool idle(const pace& p, time_point now) const;
    // A pace as it counts now: one idle long enough starts again from nothing.
    void refresh(pace& p, time_point now) const;
    pace& account(std::string_view name, time_point now);
    source_entry& source(std::string_view addr, time_point now);
    // The entry of a key, made when there is none; a full table is thinned first, forgetting
    // the entries weight_of weighs least (those it gives no weight are in use and stay).
    template <class Map, class Weight>
    typename Map::mapped_type& entry(Map& table, std::size_t& limit, std::string_view key,
                                     time_point now, Weight weight_of);
    template <class Map, class Weight>
    void thin(Map& table, std::size_t& limit, time_point now, Weight weight_of);

    limits _limits;
    std::function<time_point()> _now;
    gather_string_map<pace> _accounts;
    gather_string_map<source_entry> _sources;
    // Sizes at which each table is thinned next.
    std::size_t _accounts_limit;
    std::size_t _sources_limit;
};

} // namespace vorn
