// The list of wanted data files: the files that downloads have asked for or announced, per
// project, each with a sequence number, and the downloads parked until their file arrives.
//
// Clients poll the list (list_since) for the files to upload; an upload of a listed file hands
// back the downloads that wait for it (arrived). The list is bounded: a number of entries per
// project, of parked downloads per file and per project, and a time limit for each parked
// download. It holds no timers or sockets: the caller arms the time limit that park gives and
// answers the downloads that come back. One thread uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
    void note(const std::string& project, const std::string& file);
    // Lists the file and parks w on it, newest first; the time until which it may wait (now
    // plus the time limit), or none when the project or the file has no room left for it.
    std::optional<clock::time_point> park(const std::string& project, const std::string& file,
                                          std::shared_ptr<waiter> w, clock::time_point now);
    // w no longer waits for the file (nothing when it does not).
    void unpark(const std::string& project, const std::string& file, const waiter& w);
    // The file has arrived: the downloads that waited for it, newest first, which wait no
    // longer. The file stays listed.
    std::vector<std::shared_ptr<waiter>> arrived(const std::string& project,
                                                 const std::string& file);
    // "seq:file" lines, in the order they were listed, of the project's files listed after
    // since or waited for; the others are dropped from the list.
    std::string list_since(const std::string& project, std::uint64_t since);

    // Whether the file is listed, and how many downloads wait for it or in its project.
    bool listed(const std::string& project, const std::string& file) const;
    std::size_t waiting(const std::string& project, const std::string& file) const;
    std::size_t waiting_in(const std::string& project) const;

private:
    struct entry {
        std::vector<std::shared_ptr<waiter>> waiters; // newest first
        std::uint64_t seq = 0;
    };
    using key = std::pair<std::string, std::string>;
    using map_type = std::map<key, entry>;

    // The first entry of the project; the project's entries follow it.
    map_type::const_iterator first_of(const std::string& project) const
    {
        return _files.lower_bound({project, {}});
    }

    map_type _files;
    std::uint64_t _seq = 0;
};

} // namespace vorn
