// The proofreading statistics and the commit listing of a project.
#include "gather/stats-reports.hh"

#include "gather/commit-stats.hh"
#include "gather/json-text.hh"
#include "gather/model.hh"
#include "gather/report-gzip.hh"
#include "gather/stored-commit.hh"
#include "vorn/assert.hh"
#include "vorn/timestamp.hh"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <unordered_map>

namespace vorn {

namespace {

std::string_view key_of(std::string_view text)
{
    // "error=gap" gives "error"; a text without '=' is its own key, since substr then takes all of
    // it.
    return text.substr(0, text.find('='));
}

const archive& archive_of(const std::shared_ptr<archive>& a)
{
    // Callers come here only once they have a commit to read, so an empty range gives a report
    // even without an archive.
    if (!a)
        throw_runtime_error("failed to open file");
    return *a;
}

// The listing's text goes to deflate in blocks of at least this size.
constexpr std::size_t text_block = 1 << 16;

void append_first_line(std::string& text, std::uint64_t from, std::uint32_t count)
{
    // 24 bytes hold the 20 digits of the largest 64-bit number. to_chars writes no terminating
    // zero, so the text is appended up to the returned end.
    char buf[24];
    text += "Stats: [";
    text.append(buf, std::to_chars(buf, buf + sizeof buf, from).ptr);
    text += ", ";
    text.append(buf, std::to_chars(buf, buf + sizeof buf, count).ptr);
    text += ")\n";
}

// The entry of commit i: "Commit: ", its header, ": " and its delta. One view and one set of
// time texts serve a run of commits: a stream of its own per commit would begin a read
// transaction each, and threads that list at once would queue for the archive's reader table
// and for the conversions to local time.
void append_commit_entry(std::string& text, archive::snapshot& view, gather_PRIV::commit_bytes& sb,
                         timestamp_texts& times, std::uint32_t i)
{
    commit_info info;
    gather_PRIV::read_stored_commit(view, sb, i, info, [&]<delta_type T>(const delta<T>& d) {
        text += "Commit: ";
        append_commit_line(text, info, times);
        text += ": ";
        if constexpr (T == delta_type::add_edge_) {
            // When the compact form returns false, the edge falls through to the general dump
            // below.
            if (print_add_edge_compact(text, d, info))
                return;
        }
        delta_traits<void, T>::dump(d, text, 1, info.nid0);
    });
}

} // namespace

std::string commit_range_stats(const gather_model& model, std::uint32_t from, std::uint32_t to)
{
    // The count is read once and bounds the whole report. With 10 commits, a "to" of 0 or 50 ends
    // at 10 and a "to" of 7 ends at 7; a "from" at or past the end leaves every table empty.
    const std::uint32_t count = model.num_commits();
    const std::uint32_t end = to != 0 && to < count ? to : count;
    const std::shared_ptr<archive> arch = model.get_archive();

    // One pass over the commits fills these tables; the output is joined from them afterwards.
    // reports holds the latest reporter of a node and resolutions its latest changed error text.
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
                        // A link whose first end is 0 files the report under the commit's nid0.
                        const node_id n = d.link.first != 0 ? d.link.first : info.nid0;
                        // The latest reporter takes the node over. If ann and then bob report node
                        // 7, dupreps gains 7 with ann, and only bob has it counted in "ne".
                        auto [it, fresh] = reports.try_emplace(n, info.who);
                        if (!fresh) {
                            dupreps.emplace_back(n, it->second);
                            it->second = info.who;
                        }
                    }
                } else if constexpr (T == delta_type::chg_prop_) {
                    if (key_of(d.prop) == "error") {
                        // The text is kept from '=' on, with the author added: "error=done"
                        // changed by bob becomes "=done(bob)", and a bare "error" becomes
                        // "=(bob)".
                        const auto eq = d.prop.find('=');
                        std::string text = eq == std::string::npos ? "=" : d.prop.substr(eq);
                        resolutions[d.node] = text + "(" + info.who + ")";
                    }
                } else if constexpr (T == delta_type::proofread_) {
                    // A plain sum: a node listed in two commits counts twice.
                    proofread[info.who] += static_cast<std::int32_t>(d.nodes.size());
                }
            });
        }
    }

    // "to" shows the end really used, not the argument.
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
    // Users come out in name order, and only those with a proofread delta in the range; someone
    // who only reported errors has no entry. Each user costs a scan of all reports.
    for (const auto& [who, nn] : proofread) {
        std::map<std::string, std::int32_t> by_text;
        std::int32_t ne = 0;
        for (const auto& [node, reporter] : reports) {
            if (reporter != who)
                continue;
            ++ne;
            // Reports are grouped by resolution text, those without one under "unresolved".
            auto r = resolutions.find(node);
            ++by_text[r == resolutions.end() ? std::string("unresolved") : r->second];
        }
        std::vector<std::pair<std::string, std::int32_t>> groups(by_text.begin(), by_text.end());
        // The groups arrive sorted by text, and a stable sort keeps that order among equal counts,
        // so the output does not depend on the hash order of reports.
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
    return commit_stats_report(model, from, listing_split{});
}

std::string commit_stats_report(const gather_model& model, std::uint64_t from,
                                const listing_split& split)
{
    // The chunk size is a divisor below.
    vorn_assert(split.chunk_commits > 0);
    const std::uint32_t count = model.num_commits();
    const std::shared_ptr<archive> arch = model.get_archive();
    // The test keeps the subtraction from wrapping when "from" lies past the last commit; the
    // listing is then its first line alone.
    const std::uint64_t commits = from < count ? count - from : 0;
    if (commits > split.chunk_commits) {
        // Chunks of commits written and deflated in parallel; the first one opens with the
        // first line.
        const archive& a = archive_of(arch);
        // The cast loses nothing: this branch has commits, so "from" is below the 32-bit count.
        const auto first = static_cast<std::uint32_t>(from);
        // Rounds up: 10 commits in chunks of 4 make 3 chunks, of 4, 4 and 2 commits.
        const std::size_t chunks = (commits + split.chunk_commits - 1) / split.chunk_commits;
        return gzip_chunks(
            chunks,
            [&](std::size_t k, std::string& text) {
                if (k == 0)
                    append_first_line(text, from, count);
                // Worked out in 64 bits, since adding a chunk near the top of the 32-bit range
                // could wrap; the minimum cuts the last chunk short.
                const std::uint64_t begin = first + std::uint64_t(split.chunk_commits) * k;
                const std::uint64_t end =
                    std::min<std::uint64_t>(count, begin + split.chunk_commits);
                // Each chunk has its own view, byte buffer and time texts, because chunks run in
                // parallel and these change as entries are written.
                archive::snapshot view = a.get_snapshot();
                gather_PRIV::commit_bytes sb;
                timestamp_texts times;
                for (auto i = static_cast<std::uint32_t>(begin); i < end; ++i)
                    append_commit_entry(text, view, sb, times, i);
            },
            split.helpers);
    }
    std::string gz;
    gzip_text out(gz);
    std::string text;
    // The extra 4096 bytes leave room for the entry that carries the text past the block size.
    text.reserve(text_block + 4096);
    append_first_line(text, from, count);
    if (from < count) {
        archive::snapshot view = archive_of(arch).get_snapshot();
        gather_PRIV::commit_bytes sb;
        timestamp_texts times;
        for (auto i = static_cast<std::uint32_t>(from); i < count; ++i) {
            append_commit_entry(text, view, sb, times, i);
            // Tested after a whole entry, so a block can exceed text_block. clear lets the next
            // block reuse the string.
            if (text.size() >= text_block) {
                out.write(text);
                text.clear();
            }
        }
    }
    // Takes whatever is left below a full block, and must run before gz is returned because the
    // stream writes into it.
    out.finish(text);
    return gz;
}

} // namespace vorn
