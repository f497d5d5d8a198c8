// The report entries of the API: the commit listing and the proofreading statistics of one
// project, and the user ranking and project progress over all projects. The work runs on the
// pool; the answer is written from a continuation on the io_context thread.
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "gather/model.hh"
#include "gather/stats-reports.hh"
#include "vorn/assert.hh"
#include "vorn/future.hh"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <thread>
#include <unordered_set>

namespace vorn {

namespace http = boost::beast::http;

namespace {

// Formats a moment in the server's local time with its UTC offset, for example "2024-03-05
// 14:07:09 +0100". A time that cannot be converted or does not fit the buffer gives "ERR", so the
// JSON field is still filled.
std::string time_text(std::chrono::system_clock::time_point t)
{
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    char buf[128];
    if (!::localtime_r(&secs, &local) ||
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local) == 0)
        return "ERR";
    return buf;
}

} // namespace

// Checks the request on the calling thread, hands the report to the pool as a job that yields the
// finished text, and writes the answer from the continuation. Refusals are written here directly,
// so on every path the response is written by this method and callers have nothing to return. The
// two flags choose among four reports.
void gather_server::PRIV::answer_report(HttpConnection& conn, bool per_project, bool proofread)
{
    auto& req = conn.parser->get();
    if (req.method() != http::verb::get)
        return write_response(conn, server_error_response(req));
    std::string project;
    std::uint32_t from = 0, to = 0;
    std::shared_ptr<gather_model> model;
    if (per_project) {
        if (!gather_http::parse_stats_args(conn.args, project, from, to))
            return write_response(conn, server_error_response(req));
        auto it = registry.find(project);
        if (it == registry.end())
            return write_response(conn, server_error_response(req));
        // The job gets its own shared pointer, so the model stays alive while the report is
        // written, whatever happens to the registry entry meanwhile.
        model = it->second.model;
    } else if (!req.body().empty()) {
        return write_response(conn, server_error_response(req));
    }
    // Reports need an account that may read: an anonymous caller, or a locked one, sees none.
    const std::optional<auth_info>& who = conn.who;
    // Lower tiers may do more, and 4 is the last that may read. A report on one project needs both
    // the account's own tier and its tier in that project to be within that limit.
    if (!who || who->tier > 4 || (per_project && project_tier(*who, project) > 4))
        return write_response(conn, unauthorized_response(req));
    future<std::string> f;
    if (per_project) {
        // A long listing is written in chunks on up to half the pool's threads (one per
        // hardware thread), this job's included, so that the rest of the server's work goes on.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
        listing_split split{{pool.get_executor(), threads - 1}};
        f = post_job<std::string>(pool.get_executor(), [model, from, to, proofread, split] {
            return proofread ? commit_range_stats(*model, from, to)
                             : commit_stats_report(*model, from, split);
        });
    } else {
        // The cache covers every project; the answer names, and counts the work of, only
        // those the caller may read.
        gather_stats::project_list list;
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> polls;
        std::unordered_set<std::string> readable;
        // The job works on copies taken here and never touches the registry from a pool thread.
        // Projects the caller may not read still go into the list, because the refreshed cache is
        // shared by all callers.
        for (auto& [name, e] : registry) {
            list.emplace_back(name, e.model);
            polls.emplace(name, e.last_poll);
            if (project_tier(*who, name) <= 4)
                readable.insert(name);
        }
        f = post_job<std::string>(pool.get_executor(), [this, list = std::move(list),
                                                        polls = std::move(polls),
                                                        readable = std::move(readable), proofread] {
            // Taken before the refresh, so that a slow refresh does not make the last polls look
            // older than they were at the start of the job.
            auto started = std::chrono::steady_clock::now();
            auto stamp = stats.refresh(list);
            std::ostringstream out;
            // Taken once refresh has returned and held until the text is complete, so the cached
            // results are read under the lock throughout.
            std::lock_guard lock(stats.result_lock());
            out << "{\"time\":\"" << time_text(stamp) << "\",";
            if (!proofread) {
                out << "\"ranks\":[";
                bool first = true;
                auto counts = [&](const std::string& name) { return readable.count(name) != 0; };
                // The filter goes into the ranking itself, since a user's row sums work over
                // several projects and could not be cut down afterwards.
                for (const auto& r : stats.ranking_of(counts)) {
                    out << (first ? "" : ",") << "{\"u\":\"" << r.name << "\",\"sd\":" << r.sd
                        << ",\"sdpr\":" << r.sdpr << ",\"sdrep\":" << r.sdrep << ",\"sm\":" << r.sm
                        << ",\"rd\":" << r.rd << ",\"rm\":" << r.rm << "}";
                    first = false;
                }
            } else {
                out << "\"stats\":[";
                bool first = true;
                for (const auto& e : stats.progress()) {
                    if (!readable.count(e.name))
                        continue;
                    out << (first ? "" : ",") << "{\"g\":\"" << e.name << "\",\"nn\":" << e.nn
                        << ",\"nnr\":" << e.nnr << ",\"nt\":" << e.nt << ",\"ntr\":" << e.ntr;
                    // A default time point stands for a project that has not been polled, and such
                    // a project gets no "lp" field.
                    auto poll = polls.find(e.name);
                    if (poll != polls.end() &&
                        poll->second != std::chrono::steady_clock::time_point{}) {
                        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      started - poll->second)
                                      .count();
                        // The poll times were copied before the job began and the clock is steady,
                        // so the difference cannot be negative.
                        vorn_assert(ms >= 0);
                        // The age of the last poll is given in seconds and only below two minutes:
                        // 1500 ms is written as 1.5, while 120000 ms leaves the field out.
                        if (ms < 120000)
                            out << ",\"lp\":" << static_cast<double>(ms) / 1000;
                    }
                    out << ",\"c\":" << e.c << ",\"cd\":" << e.cd << ",\"cm\":" << e.cm << "}";
                    first = false;
                }
            }
            out << "]}";
            return out.str();
        });
    }
    // The captured pointer keeps the connection, and with it the parsed request, alive until the
    // answer is written. An empty result means the job failed, and is answered with the error
    // response.
    f.async_wait(_io_ctx.get_executor(),
                 [this, self = conn.shared_from_this()](likely<std::string>&& l) {
                     auto& r = self->parser->get();
                     if (!l)
                         return write_response(*self, server_error_response(r));
                     write_response(*self, text_response(r, 200, std::move(l).get()));
                 });
}

// Commit listing of one project. The null return means that answer_report sees to the response
// itself.
std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_stats(HttpConnection& conn)
{
    answer_report(conn, true, false);
    return nullptr;
}

// Proofreading statistics of one project, over the range parsed from the arguments.
std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_proofread_stats(HttpConnection& conn)
{
    answer_report(conn, true, true);
    return nullptr;
}

// User ranking over the projects the caller may read.
std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_rank(HttpConnection& conn)
{
    answer_report(conn, false, false);
    return nullptr;
}

// Here the proofread flag selects the progress of each readable project instead of the ranking.
std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_progress(HttpConnection& conn)
{
    answer_report(conn, false, true);
    return nullptr;
}

} // namespace vorn
