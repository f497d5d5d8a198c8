// The proofreading statistics and the commit listing of a project.
#include "gather/stats-reports.hh"
#include "gather/commit-stats.hh"
#include "gather/json-text.hh"
#include "gather/model.hh"
#include "gather/stored-commit.hh"

#include <algorithm>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <map>
#include <unordered_map>

namespace vorn {

namespace {

std::string_view key_of(std::string_view text)
{
    return text.substr(0, text.find('='));
}

const archive& archive_of(const std::shared_ptr<archive>& a)
{
    if (!a)
        throw_runtime_error("failed to open file");
    return *a;
}

} // namespace

std::string commit_range_stats(const gather_model& model, std::uint32_t from, std::uint32_t to)
{
    const std::uint32_t count = model.num_commits();
    const std::uint32_t end = to != 0 && to < count ? to : count;
    const std::shared_ptr<archive> arch = model.get_archive();

    std::unordered_map<node_id, std::string> reports;
    std::unordered_map<node_id, std::string> resolutions;
    std::vector<std::pair<node_id, std::string>> dupreps;
    std::map<std::string, std::int32_t> proofread;
    if (from < end) {
        const archive& a = archive_of(arch);
        for (std::uint32_t i = from; i < end; ++i) {
            commit_info info;
            gather_PRIV::read_stored_commit(a, i, info, [&]<delta_type T>(const delta<T>& d) {
                if constexpr (T == delta_type::add_prop_) {
                    if (key_of(d.prop) == "error") {
                        const node_id n = d.link.first != 0 ? d.link.first : info.nid0;
                        auto [it, fresh] = reports.try_emplace(n, info.who);
                        if (!fresh) {
                            dupreps.emplace_back(n, it->second);
                            it->second = info.who;
                        }
                    }
                } else if constexpr (T == delta_type::chg_prop_) {
                    if (key_of(d.prop) == "error") {
                        const auto eq = d.prop.find('=');
                        std::string text = eq == std::string::npos ? "=" : d.prop.substr(eq);
                        resolutions[d.node] = text + "(" + info.who + ")";
                    }
                } else if constexpr (T == delta_type::proofread_) {
                    proofread[info.who] += static_cast<std::int32_t>(d.nodes.size());
                }
            });
        }
    }

    std::string out = "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(end);
    if (!dupreps.empty()) {
        out += ",\"dupreps\":[";
        for (std::size_t i = 0; i < dupreps.size(); ++i) {
            out += i ? ",{\"n\":" : "{\"n\":";
            out += std::to_string(dupreps[i].first);
            out += ",\"u\":";
            append_json_string(out, dupreps[i].second);
            out += '}';
        }
        out += ']';
    }
    out += ",\"stats\":[";
    bool first = true;
    for (const auto& [who, nn] : proofread) {
        std::map<std::string, std::int32_t> by_text;
        std::int32_t ne = 0;
        for (const auto& [node, reporter] : reports) {
            if (reporter != who)
                continue;
            ++ne;
            auto r = resolutions.find(node);
            ++by_text[r == resolutions.end() ? std::string("unresolved") : r->second];
        }
        std::vector<std::pair<std::string, std::int32_t>> groups(by_text.begin(), by_text.end());
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out += first ? "{\"u\":" : ",{\"u\":";
        first = false;
        append_json_string(out, who);
        out += ",\"nn\":" + std::to_string(nn) + ",\"ne\":" + std::to_string(ne) + ",\"d\":[";
        for (std::size_t i = 0; i < groups.size(); ++i) {
            out += i ? ",{\"n\":" : "{\"n\":";
            out += std::to_string(groups[i].second) + ",\"t\":";
            append_json_string(out, groups[i].first);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string commit_stats_report(const gather_model& model, std::uint64_t from)
{
    namespace io = boost::iostreams;
    const std::uint32_t count = model.num_commits();
    const std::shared_ptr<archive> arch = model.get_archive();
    std::string gz;
    {
        io::gzip_params params(4, io::zlib::deflated, 15, 8, io::zlib::default_strategy);
        params.mtime = 0;
        io::filtering_ostream out;
        out.push(io::gzip_compressor(params, 4096));
        out.push(io::back_inserter(gz));
        out << "Stats: [" << from << ", " << count << ")\n";
        if (from < count) {
            const archive& a = archive_of(arch);
            for (auto i = static_cast<std::uint32_t>(from); i < count; ++i) {
                commit_info info;
                gather_PRIV::read_stored_commit(a, i, info, [&]<delta_type T>(const delta<T>& d) {
                    out << "Commit: " << info << ": ";
                    if constexpr (T == delta_type::add_edge_) {
                        if (print_add_edge_compact(out, d, info))
                            return;
                    }
                    delta_traits<void, T>::dump(d, out, 1, info.nid0);
                });
            }
        }
        out.reset(); // writes the gzip trailer
    }
    return gz;
}

} // namespace vorn
