#include "gather/wanted-list.hh"

#include <algorithm>

namespace vorn {

void wanted_list::note(const std::string& project, const std::string& file)
{
    auto k = std::make_pair(project, file);
    if (_files.count(k))
        return;
    std::size_t n = 0;
    for (auto it = first_of(project); it != _files.end() && it->first.first == project; ++it)
        if (++n >= entries_per_project)
            return; // the list of one project stays bounded
    _files.emplace(std::move(k), entry{{}, ++_seq});
}

std::optional<wanted_list::clock::time_point> wanted_list::park(const std::string& project,
                                                                const std::string& file,
                                                                std::shared_ptr<waiter> w,
                                                                clock::time_point now)
{
    if (waiting_in(project) >= park_per_project)
        return std::nullopt;
    note(project, file);
    auto it = _files.find({project, file});
    if (it == _files.end() || it->second.waiters.size() >= park_per_file)
        return std::nullopt;
    it->second.waiters.insert(it->second.waiters.begin(), std::move(w));
    return now + park_limit;
}

void wanted_list::unpark(const std::string& project, const std::string& file, const waiter& w)
{
    auto it = _files.find({project, file});
    if (it == _files.end())
        return;
    std::erase_if(it->second.waiters,
                  [&](const std::shared_ptr<waiter>& p) { return p.get() == &w; });
}

std::vector<std::shared_ptr<wanted_list::waiter>> wanted_list::arrived(const std::string& project,
                                                                       const std::string& file)
{
    auto it = _files.find({project, file});
    if (it == _files.end())
        return {};
    auto waiters = std::move(it->second.waiters);
    it->second.waiters.clear();
    return waiters;
}

std::string wanted_list::list_since(const std::string& project, std::uint64_t since)
{
    std::vector<std::pair<std::uint64_t, map_type::iterator>> found;
    for (auto it = _files.lower_bound({project, {}});
         it != _files.end() && it->first.first == project; ++it)
        found.emplace_back(it->second.seq, it);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (auto& [seq, it] : found) {
        if (seq > since || !it->second.waiters.empty()) {
            out += std::to_string(seq);
            out += ':';
            out += it->first.second;
            out += '\n';
        } else {
            _files.erase(it);
        }
    }
    return out;
}

bool wanted_list::listed(const std::string& project, const std::string& file) const
{
    return _files.count({project, file}) != 0;
}

std::size_t wanted_list::waiting(const std::string& project, const std::string& file) const
{
    auto it = _files.find({project, file});
    return it == _files.end() ? 0 : it->second.waiters.size();
}

std::size_t wanted_list::waiting_in(const std::string& project) const
{
    std::size_t n = 0;
    for (auto it = first_of(project); it != _files.end() && it->first.first == project; ++it)
        n += it->second.waiters.size();
    return n;
}

} // namespace vorn
