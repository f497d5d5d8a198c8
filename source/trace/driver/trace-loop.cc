// The tracing robot: candidate blocks near the loose ends of the model, chosen one at a time
// clear of the blocks in flight, checked against the somas and the blocks traced before,
// traced on the pool and committed in the order they were started.
#include "driver/traced-log.hh"
#include "driver/tracer.hh"
#include "trace/compute.hh"
#include "vorn/assert.hh"
#include "vorn/cli.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

namespace vorn::trace {

namespace {

// A block being traced. The job is shared with the closure on the pool, so it lives until both
// have let go. slot is an index into the queue; await_front looks the slot up with it and asserts
// that its offset is still the job's.
struct PendingJob {
    std::shared_ptr<TraceJob> job;
    future<int> done;
    std::uint64_t slot;
};

world_point world_of(const node_attr& a)
{
    return {node_attr::ipos_to_double(a.ipos[0]), node_attr::ipos_to_double(a.ipos[1]),
            node_attr::ipos_to_double(a.ipos[2])};
}

bool has_prop(const edge_model& m, std::string_view key, node_id n)
{
    const auto* set = m._props.tracked(key);
    return set && set->count(n) != 0;
}

} // namespace

// Keeps a queue of jobs in flight: a turn of the main loop starts a block, skips one or commits
// the oldest job. login comes first because it fills the catalog, which the channel numbers index
// counting from 1.
int Tracer::trace_loop(fiber_ctx& ctx)
{
    login(ctx);
    choose_channels();
    {
        std::string text = "Server: " + banner + "\nUser: " + gecos +
                           "\nCommits: " + std::to_string(commit_count) +
                           "\nDown-sampled data: " + catalog[ds_channel - 1].name +
                           "\nData: " + catalog[hd_channel - 1].name + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    start_cube_builder();

    const cube_info& hd = catalog[hd_channel - 1];
    // Shared with the jobs: after an error it lives until the last computation has returned.
    auto tc = std::make_shared<TraceCompute>(hd.xform, &model);
    tc->load_params(args.evaluator);
    traced_blocks traced;
    std::deque<PendingJob> pending;
    std::uint32_t started = 0;
    // Whether the next turn asks for new commits first. Cleared after a skip or a further start,
    // when this loop has committed nothing since the last load, and set again after a commit or a
    // retry.
    bool reload = true;
    const bool limited = args.maxiter != 0;

    // Two blocks clash when their ranges overlap on all three axes, a range being three cubes plus
    // 4 voxels long. With a cube size of 64 the span is 196, so offsets 0 and 192 clash, while 0
    // and 196 do not.
    auto overlaps_pending = [&](const CubeSlot& s) {
        for (const auto& p : pending) {
            bool all = true;
            for (int i = 0; i < 3 && all; ++i) {
                const std::uint32_t span = 3 * hd.cube_sizes[i] + 4;
                const std::uint32_t a = s.offset[i];
                const auto b = static_cast<std::uint32_t>(p.job->offset[i]);
                all = b < a + span && a < b + span;
            }
            if (all)
                return true;
        }
        return false;
    };

    // Every vertex that ends at most one edge proposes the blocks around it.
    auto add_loose_ends = [&] {
        for (const auto& [v, info] : model._vertices) {
            if (info.edges.size() > 1 || has_prop(model, "state", v))
                continue;
            const bool done = has_prop(model, ".traced", v);
            const world_point pos = world_of(info.attr);
            if (info.edges.empty()) {
                if (!done)
                    queue.add_neighbours(*grid, pos, {0, 0, 0}, 100000);
                continue;
            }
            // An end already marked .traced still proposes blocks, but 10000 times weaker: 10 and
            // 15 against 100000 and 150000.
            const std::int64_t g = done ? 1 : 10000;
            const edge_model::edge_info& e = model._edges.at(info.edges[0].edge);
            queue.add_neighbours(*grid, pos, {0, 0, 0}, 10 * g);
            // The direction runs from a point 30 entries inside the edge to its end, so it points
            // outward. With 100 points the reference is index 30 or 70, depending on dir; the size
            // test keeps both in range.
            if (e.points.size() > 30) {
                const std::size_t ref = info.edges[0].dir == 0 ? 30 : e.points.size() - 30;
                const world_point r = world_of(e.points[ref]);
                queue.add_neighbours(*grid, pos, {pos[0] - r[0], pos[1] - r[1], pos[2] - r[2]},
                                     15 * g);
            }
        }
    };

    // The read lock covers the whole walk in add_loose_ends. Clearing model_changed lets later
    // turns reuse the queue until apply_model sets it again.
    auto rebuild = [&] {
        edge_model::reader lock(model);
        queue.rebuild([&] { add_loose_ends(); });
        model_changed = false;
    };

    // Commits the oldest job; false when the loop is to end.
    auto await_front = [&]() -> bool {
        PendingJob p = std::move(pending.front());
        pending.pop_front();
        ctx.await(std::move(p.done));
        TraceJob& job = *p.job;
        CubeSlot& slot = queue.slot(p.slot);
        const block_key offset{static_cast<std::uint32_t>(job.offset[0]),
                               static_cast<std::uint32_t>(job.offset[1]),
                               static_cast<std::uint32_t>(job.offset[2])};
        vorn_assert(slot.offset == offset);
        // The log line travels in the same patch as the nodes, so a block that gave no nodes is
        // logged as traced too.
        job.patch.props.push_back({log_line_node, traced_blocks::entry(offset)});
        // Read before the commit, because commit_delta may move the patch's contents away.
        const bool with_nodes = !job.patch.nodes.empty();
        auto check = [](const CommitOutcome& out) {
            if ((out.status == 0 || out.status == 2) && !out.message.empty())
                throw reported_error("failed to commit: " + out.message);
        };
        CommitOutcome out = commit_delta(ctx, job.patch);
        // Applied before the outcome is checked, so that commits loaded by catch_up are in the
        // model even when check throws. Status 0 or 2 without a message is not an error here.
        if (!apply_model())
            throw reported_error("failed to update model 2");
        check(out);
        if (!job.result.empty()) {
            delta<delta_type::proofread_> marks{std::move(job.result)};
            out = commit_delta(ctx, marks);
            if (!apply_model())
                throw reported_error("failed to update model 2");
            check(out);
        }
        // Slot states set in this loop: 1 taken up, 2 skipped, 3 traced without nodes, 4 traced
        // with nodes.
        queue.slot(p.slot).state = with_nodes ? 4 : 3;
        p.job.reset();
        // With jobs 0 the user is asked after a commit whether to go on, unless the limit is
        // reached, which ends the loop unasked. Otherwise select refreshes commit_count, the mark
        // the next load_commits reads up to.
        if (args.jobs == 0 && ((limited && started >= args.maxiter) || !ask_retry(ctx)))
            return false;
        select(ctx);
        return true;
    };

    for (;;) {
        bool wait_oldest = false;
        if (limited && started >= args.maxiter) {
            if (pending.empty())
                break;
            wait_oldest = true;
        } else {
            if (reload) {
                if (!load_commits(ctx, conn, commit_count))
                    throw reported_error("failed to load commits");
                if (!apply_model())
                    throw reported_error("failed to update model");
            }
            if (model_changed)
                rebuild();
            const std::int64_t chosen =
                queue.select([&](const CubeSlot& s) { return !overlaps_pending(s); });
            // Finding no free block is final only when nothing is in flight: committing a pending
            // job can change the model, and it frees the space the job was holding.
            if (chosen < 0) {
                if (pending.empty()) {
                    if (!ask_retry(ctx))
                        break;
                    select(ctx);
                    reload = true;
                    continue;
                }
                wait_oldest = true;
            } else {
                const auto idx = static_cast<std::uint64_t>(chosen);
                CubeSlot& slot = queue.slot(idx);
                slot.state = 1;
                std::vector<world_point> roots;
                {
                    // Roots and log are taken over under a read lock that ends with this block, so
                    // it is not held across load_cube.
                    edge_model::reader lock(model);
                    for (node_id r : model._props.roots())
                        roots.push_back(world_of(model.position_attr(model.node_position(r))));
                    traced.read(model._logs);
                }
                print("cur cube: [", slot.offset[0], ":", slot.offset[1], ":", slot.offset[2],
                      "] [", slot.priority, "/", 0, "] [", slot.superseded ? 1 : 0, ",", slot.state,
                      "]");
                const block_key key = slot.offset;
                const world_point centre = grid->centre(key);
                const char* skip = nullptr;
                if (!roots.empty()) {
                    // With range0 10 and range1 100, a centre 50 from one soma and 300 from
                    // another is traced; a further soma 5 away would make it near and have it
                    // skipped. Without somas neither test applies.
                    bool near = false, in_range = false;
                    for (const auto& r : roots) {
                        const double d =
                            std::hypot(centre[0] - r[0], centre[1] - r[1], centre[2] - r[2]);
                        in_range = in_range || d < args.range1;
                        near = near || d < args.range0;
                    }
                    if (!in_range)
                        skip = "skip it, out of range";
                    else if (near)
                        skip = "skip it, near soma";
                }
                if (!skip && traced.contains(key))
                    skip = "skip it, previously traced";
                if (skip) {
                    slot.state = 2;
                    print(1, skip);
                    reload = false;
                    continue;
                }
                load_cube(ctx, key, centre);
                auto job = std::make_shared<TraceJob>();
                job->cube = hd_cube;
                for (int i = 0; i < 3; ++i)
                    job->offset[i] = static_cast<std::int32_t>(hd_offset[i]);
                auto done = post_job<int>(pool.get_executor(), [job, tc] {
                    job->compute(*tc);
                    return 0;
                });
                ++started;
                pending.push_back({std::move(job), std::move(done), idx});
                // With jobs 3, two starts go straight on and the third waits for the oldest job;
                // from then on one commit makes room for one start. With jobs 0 the wait follows
                // each start at once.
                if (args.jobs != 0 && pending.size() < args.jobs) {
                    reload = false;
                    continue;
                }
                wait_oldest = true;
            }
        }
        if (!wait_oldest)
            continue;
        bool go_on = true;
        // Commits one job and goes back to starting blocks or, once the limit is reached, keeps
        // committing until none is left.
        for (;;) {
            if (!await_front()) {
                go_on = false;
                break;
            }
            if (!limited || started < args.maxiter) {
                reload = true;
                break;
            }
            if (pending.empty()) {
                go_on = false;
                break;
            }
        }
        if (!go_on)
            break;
    }
    drop_connection();
    return 0;
}

} // namespace vorn::trace
