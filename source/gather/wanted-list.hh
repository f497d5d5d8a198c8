// The list of wanted data files: the files that downloads have asked for or announced, per
// project, each with a sequence number, and the downloads parked until their file arrives.
//
// Clients poll the list (list_since) for the files to upload; an upload of a listed file hands
// back the downloads that wait for it (arrived). The list is bounded: a number of entries per
// project, of parked downloads per file and per project, and a time limit for each parked
// download. It holds no timers or sockets: the caller arms the time limit that park gives and
// answers the downloads that come back. One thread uses it.
#pragma once

#include "gather/string-map.hh"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

class wanted_list {
public:
    using clock = std::chrono::steady_clock;

    // What waits: the caller's connection type derives from it.
    struct waiter {
    protected:
        ~waiter() = default;
    };

    // Entries of the list per project.
    std::size_t entries_per_project = 65536;
    // How many downloads may wait per file and per project, and for how long.
    std::size_t park_per_file = 16;
    std::size_t park_per_project = 256;
    clock::duration park_limit = std::chrono::minutes(2);

    // Lists the file unless it is listed already or its project's list is full.
    void note(std::string_view project, std::string_view file);
    // Lists the file and parks w on it, newest first; the time until which it may wait (now
    // plus the time limit), or none when the project or the file has no room left for it.
    std::optional<clock::time_point> park(std::string_view project, std::string_view file,
                                          std::shared_ptr<waiter> w, clock::time_point now);
    // w no longer waits for the file (nothing when it does not).
    void unpark(std::string_view project, std::string_view file, const waiter& w);
    // The file has arrived: the downloads that waited for it, newest first, which wait no
    // longer. The file stays listed.
    std::vector<std::shared_ptr<waiter>> arrived(std::string_view project, std::string_view file);
    // "seq:file" lines, in the order they were listed, of the project's files listed after
    // since or waited for; the others are dropped from the list.
    std::string list_since(std::string_view project, std::uint64_t since);

    // Whether the file is listed, and how many downloads wait for it or in its project.
    bool listed(std::string_view project, std::string_view file) const;
    std::size_t waiting(std::string_view project, std::string_view file) const;
    std::size_t waiting_in(std::string_view project) const;

private:
    struct entry {
        std::vector<std::shared_ptr<waiter>> waiters; // newest first
        std::uint64_t seq = 0;
    };
    using key = std::pair<std::string, std::string>;
    using key_view = std::pair<std::string_view, std::string_view>;
    // Orders keys as std::pair does, and finds them by views too, so that looking up a
    // received name copies nothing.
    struct key_less {
        using is_transparent = void;
        bool operator()(key_view a, key_view b) const noexcept
        {
            int c = a.first.compare(b.first);
            return c < 0 || (c == 0 && a.second < b.second);
        }
    };
    using map_type = std::map<key, entry, key_less>;

    // The first entry of the project; the project's entries follow it.
    map_type::const_iterator first_of(std::string_view project) const
    {
        return _files.lower_bound(key_view{project, {}});
    }

    map_type _files;
    // How many entries each project has in _files.
    gather_string_map<std::size_t> _entries;
    std::uint64_t _seq = 0;
};

} // namespace vorn
