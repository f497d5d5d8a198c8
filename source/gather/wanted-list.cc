/*
 * Keeps the listed files in one map ordered by project and then file, with a separate count of
 * entries per project that has to change along with it. Listing a file adds an entry, and parking
 * a download lists the file first and then adds a waiter to it. Unparking and arrival take waiters
 * away but leave the entry, and polling through list_since is what erases entries.
 */
#include "gather/wanted-list.hh"

#include <algorithm>

namespace vorn {

void wanted_list::note(std::string_view project, std::string_view file)
{
    // A file listed already keeps its old sequence number.
    if (_files.find(key_view{project, file}) != _files.end())
        return;
    auto count = _entries.find(project);
    if (count == _entries.end())
        count = _entries.emplace(std::string(project), 0).first;
    // A count of 0 passes whatever the limit, so a count row just made is always raised to 1 and
    // no row stays at zero.
    if (count->second != 0 && count->second >= entries_per_project)
        return; // the list of one project stays bounded
    // Numbers start at 1 and run across all projects, so a poll with since 0 returns every entry
    // of its project.
    _files.emplace(key{std::string(project), std::string(file)}, entry{{}, ++_seq});
    ++count->second;
}

std::optional<wanted_list::clock::time_point> wanted_list::park(std::string_view project,
                                                                std::string_view file,
                                                                std::shared_ptr<waiter> w,
                                                                clock::time_point now)
{
    // Checked before note, so a project with no room for waiters does not get the file listed
    // either.
    if (waiting_in(project) >= park_per_project)
        return std::nullopt;
    note(project, file);
    auto it = _files.find(key_view{project, file});
    // The entry is missing when note found the project's list full. A file refused for its own
    // waiters stays listed.
    if (it == _files.end() || it->second.waiters.size() >= park_per_file)
        return std::nullopt;
    it->second.waiters.insert(it->second.waiters.begin(), std::move(w));
    return now + park_limit;
}

void wanted_list::unpark(std::string_view project, std::string_view file, const waiter& w)
{
    auto it = _files.find(key_view{project, file});
    if (it == _files.end())
        return;
    std::erase_if(it->second.waiters,
                  [&](const std::shared_ptr<waiter>& p) { return p.get() == &w; });
}

std::vector<std::shared_ptr<wanted_list::waiter>> wanted_list::arrived(std::string_view project,
                                                                       std::string_view file)
{
    auto it = _files.find(key_view{project, file});
    if (it == _files.end())
        return {};
    auto waiters = std::move(it->second.waiters);
    // A moved-from vector has no promised contents; clearing it makes the waiter counts start from
    // zero again.
    it->second.waiters.clear();
    return waiters;
}

std::string wanted_list::list_since(std::string_view project, std::uint64_t since)
{
    std::vector<std::pair<std::uint64_t, map_type::iterator>> found;
    // An empty file name sorts before all others, so this finds the project's first entry.
    for (auto it = _files.lower_bound(key_view{project, {}});
         it != _files.end() && it->first.first == project; ++it)
        found.emplace_back(it->second.seq, it);
    std::size_t dropped = 0;
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (auto& [seq, it] : found) {
        // With since 5, entry 3 without waiters is dropped, while entry 4 with a waiter and entry
        // 7 are returned. Erasing from a std::map leaves the other iterators in found valid.
        if (seq > since || !it->second.waiters.empty()) {
            out += std::to_string(seq);
            out += ':';
            out += it->first.second;
            out += '\n';
        } else {
            _files.erase(it);
            ++dropped;
        }
    }
    if (dropped) {
        auto count = _entries.find(project);
        // The row goes with the project's last entry, so projects no longer listed take up no
        // room.
        if (count->second == dropped)
            _entries.erase(count);
        else
            count->second -= dropped;
    }
    return out;
}

bool wanted_list::listed(std::string_view project, std::string_view file) const
{
    return _files.count(key_view{project, file}) != 0;
}

std::size_t wanted_list::waiting(std::string_view project, std::string_view file) const
{
    auto it = _files.find(key_view{project, file});
    return it == _files.end() ? 0 : it->second.waiters.size();
}

std::size_t wanted_list::waiting_in(std::string_view project) const
{
    std::size_t n = 0;
    for (auto it = first_of(project); it != _files.end() && it->first.first == project; ++it)
        n += it->second.waiters.size();
    return n;
}

} // namespace vorn
