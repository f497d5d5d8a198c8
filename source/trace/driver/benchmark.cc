// The benchmark mode: plays a proofreader who marks short runs of unmarked nodes around random
// places, one proofread_ commit at a time, paced, printing each commit's round trip.
#include "driver/tracer.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace vorn::trace {

namespace {

bool marked(const node_attr& a)
{
    return (a.misc.word() & 0x10000u) != 0;
}

} // namespace

int Tracer::benchmark(fiber_ctx& ctx)
{
    login(ctx);
    if (!load_commits(ctx, conn, commit_count))
        throw reported_error("failed to load commits");
    if (!apply_model())
        throw reported_error("failed to update model");
    std::random_device device("default");
    std::mt19937 rng(device());
    std::vector<node_id> todo;
    auto pacing = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<node_id> ids;
        {
            edge_model::reader lock(model);
            if (todo.empty()) {
                const edge_model::edge_info* where = nullptr;
                std::size_t at = 0;
                // Each edge with an unmarked point replaces the choice, and once there is one,
                // every further edge has a 1 in 1000 chance of ending the walk; in a small model
                // the last such edge usually wins.
                for (const auto& [e, info] : model._edges) {
                    for (std::size_t i = 0; i < info.points.size(); ++i)
                        if (!marked(info.points[i])) {
                            where = &info;
                            at = i;
                            break;
                        }
                    if (where && rng() % 1000 == 0)
                        break;
                }
                if (!where)
                    break;
                const node_attr& c = where->points[at];
                for (const auto& [e, info] : model._edges)
                    for (std::size_t i = 0; i < info.points.size(); ++i) {
                        const node_attr& p = info.points[i];
                        bool inside = !marked(p);
                        for (int a = 0; a < 3 && inside; ++a) {
                            const auto d = static_cast<std::int64_t>(p.ipos[a]) - c.ipos[a];
                            inside = d > -51200 && d < 51200;
                        }
                        if (inside)
                            todo.push_back(info.nodes[i]);
                    }
            }
            const node_id id = todo.back();
            todo.pop_back();
            const edge_model::position pos = model._nodes.at(id);
            const edge_model::edge_info* e = nullptr;
            std::size_t index = 0;
            if (pos.is_vertex()) {
                const auto& v = model._vertices.at(pos.vertex());
                if (v.edges.empty())
                    continue;
                e = &model._edges.at(v.edges[0].edge);
                // With dir 0 the vertex is the first point of the edge, otherwise the last.
                index = v.edges[0].dir == 0 ? 0 : e->points.size() - 1;
            } else {
                e = &model._edges.at(pos.edge);
                index = pos.point();
            }
            if (marked(e->points.at(index)))
                continue;
            // Up to ten points before and nine after: index 50 gives 40 to 59, and index 4 gives 0
            // to 13, on a long enough edge.
            const std::size_t lo = index >= 10 ? index - 10 : 0;
            const std::size_t hi = std::min(e->points.size(), index + 10);
            for (std::size_t i = lo; i < hi; ++i)
                if (!marked(e->points[i]))
                    ids.push_back(e->nodes[i]);
        }
        const auto start = std::chrono::steady_clock::now();
        delta<delta_type::proofread_> d{std::move(ids)};
        CommitOutcome out = commit_delta(ctx, d);
        if (!apply_model())
            throw reported_error("failed to update model 2");
        if (out.status == 0 || out.status == 2) {
            if (!out.message.empty())
                throw reported_error("failed to commit: " + out.message);
            std::shuffle(todo.begin(), todo.end(), rng);
        }
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(
            stderr, "dt: %u\n",
            static_cast<unsigned>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()));
        // Only the rest of the interval is waited for: at a pace of 500 ms, a turn of 200 ms waits
        // 300 more, and one slower than the pace does not wait.
        if (now - pacing < waits.pace) {
            timer.expires_at(pacing + waits.pace);
            wait_timer(ctx);
        }
        pacing = std::chrono::steady_clock::now();
    }
    drop_connection();
    return 0;
}

} // namespace vorn::trace
