// The evaluation mode: the model's nodes that are not proofread yet are scored cube by cube on
// the pool, and the accepted ones are committed as proofread.
#include "driver/tracer.hh"
#include "trace/compute.hh"
#include "vorn/cli.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace vorn::trace {

namespace {

// Tries after which a node whose commit keeps coming back as retry is given up.
constexpr int retry_tries = 3;

} // namespace

int Tracer::evaluate(fiber_ctx& ctx)
{
    login(ctx);
    hd_channel = choose_first_channels(catalog, false).first;
    grid.emplace(catalog[hd_channel - 1]);
    start_cube_builder();
    auto ec =
        std::make_shared<EvaluateCompute>(args.evaluator, catalog[hd_channel - 1].xform, &model);
    // Nodes that cannot be marked in this run: refused, retried too often, or not scorable in
    // their block (too close to the volume's faces). Without it the loop would pick them again.
    std::unordered_set<node_id> tried;
    std::unordered_map<node_id, int> retries;
    for (;;) {
        if (!load_commits(ctx, conn, commit_count))
            throw reported_error("failed to load commits");
        if (!apply_model())
            throw reported_error("failed to update model");
        node_id chosen = 0;
        node_attr where{};
        {
            edge_model::reader lock(model);
            for (const auto& [id, e] : model._edges) {
                for (std::size_t i = 0; i < e.nodes.size() && chosen == 0; ++i) {
                    const node_id n = e.nodes[i];
                    if (e.points[i].misc.proofread() || ec->rejected.count(n) != 0 ||
                        tried.count(n) != 0)
                        continue;
                    chosen = n;
                    where = e.points[i];
                }
                if (chosen != 0)
                    break;
            }
        }
        if (chosen == 0)
            break;
        const world_point pos{node_attr::ipos_to_double(where.ipos[0]),
                              node_attr::ipos_to_double(where.ipos[1]),
                              node_attr::ipos_to_double(where.ipos[2])};
        const block_key key = block_offset(pos);
        load_cube(ctx, key, grid->centre(key));
        auto job = std::make_shared<EvaluateJob>();
        job->cube = hd_cube;
        for (int i = 0; i < 3; ++i)
            job->offset[i] = static_cast<std::int32_t>(hd_offset[i]);
        ctx.await(post_job<int>(pool.get_executor(), [job, ec] {
            job->compute(*ec);
            return 0;
        }));
        bool scored = ec->rejected.count(chosen) != 0;
        for (node_id n : job->result)
            scored = scored || n == chosen;
        if (!scored)
            tried.insert(chosen);
        if (!job->result.empty()) {
            std::vector<node_id> nodes = job->result;
            delta<delta_type::proofread_> d{std::move(job->result)};
            CommitOutcome out = commit_delta(ctx, d);
            if (!apply_model())
                throw reported_error("failed to update model 2");
            if ((out.status == 0 || out.status == 2) && !out.message.empty())
                throw reported_error("failed to commit: " + out.message);
            for (node_id n : nodes) {
                if (out.status == 0 || (out.status == 2 && ++retries[n] >= retry_tries))
                    tried.insert(n);
            }
        }
        select(ctx);
    }
    drop_connection();
    return 0;
}

} // namespace vorn::trace
