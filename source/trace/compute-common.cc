// Patch cutting and scoring of nodes in a cube, and the two cube jobs built on it.
#include "trace/compute.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn::trace {

namespace {

// Guards every context's rejected set and the job patches while evaluate_nodes reads or
// changes them; taken after the model's reader lock.
std::mutex compute_mutex;

std::mutex step_mutex;
tracing_step installed_step;

// One patch to score. Its position in records is also its position in the batch and in the scores,
// and id decides where the verdict goes.
struct eval_record {
    node_id id;          // 0 for a patch node
    std::uint32_t index; // 1-based index in the patch's nodes; 0 for a model node
    std::array<std::int32_t, 3> voxel;
};

// Undoes the affine transform: subtracts the origin, then multiplies by the inverse direction
// matrix, stored column by column. The cast drops the fraction, so 12.9 becomes 12.
std::array<std::int32_t, 3> to_voxel(const affine_xform& g, const node_attr& a)
{
    const double p[3] = {a.x() - g.origin[0], a.y() - g.origin[1], a.z() - g.origin[2]};
    std::array<std::int32_t, 3> v{};
    for (int i = 0; i < 3; ++i) {
        double s = 0;
        for (int j = 0; j < 3; ++j)
            s += g.direction_inv[i + 3 * j] * p[j];
        v[i] = static_cast<std::int32_t>(s);
    }
    return v;
}

constexpr std::array<std::int64_t, 3> half{patch_x / 2, patch_y / 2, patch_z / 2};

// Tests that v keeps half a patch's distance from the faces of the cube with corner o and size s.
// With a half of 16, a corner at 100 and a size of 64, v may run from 116 to 148.
bool inside(const std::array<std::int32_t, 3>& v, const std::array<std::int32_t, 3>& o,
            const std::array<std::uint32_t, 3>& s)
{
    for (int i = 0; i < 3; ++i)
        if (std::int64_t{v[i]} - half[i] < o[i] ||
            std::int64_t{v[i]} + half[i] > std::int64_t{o[i]} + s[i])
            return false;
    return true;
}

// Needs a v that inside() accepted and 16-bit voxels, for nothing is checked here. The start is
// relative to the cube's corner: v 120, corner 100 and half 16 begin at 4. In out, x runs fastest,
// then y, then z.
void cut_patch(const cube_view& view, const std::array<std::int32_t, 3>& v,
               const std::array<std::int32_t, 3>& o, float* out)
{
    const std::int64_t x0 = std::int64_t{v[0]} - o[0] - half[0];
    const std::int64_t y0 = std::int64_t{v[1]} - o[1] - half[1];
    const std::int64_t z0 = std::int64_t{v[2]} - o[2] - half[2];
    for (std::size_t z = 0; z < patch_z; ++z)
        for (std::size_t y = 0; y < patch_y; ++y) {
            const char* row = view.data() + (z0 + z) * view.zstride() + (y0 + y) * view.ystride();
            float* dst = out + patch_x * y + patch_x * patch_y * z;
            for (std::size_t x = 0; x < patch_x; ++x) {
                std::uint16_t u;
                std::memcpy(&u, row + (x0 + x) * 2, 2);
                dst[x] = static_cast<float>(u / 65535.0);
            }
        }
}

} // namespace

compute_context::compute_context(const affine_xform& g, edge_model* m) : geometry(g), model(m)
{
    rejected.max_load_factor(1.0f);
}

TraceCompute::TraceCompute(const affine_xform& g, edge_model* m) : compute_context(g, m) {}

void TraceCompute::load_params(const std::filesystem::path& params)
{
    // An empty path leaves the evaluator and the detector as they are.
    if (params.empty())
        return;
    evaluator = load_evaluator(params.string() + ".eval");
    std::filesystem::path pr = params.string() + ".pr";
    if (!param_file_present(pr)) {
        detector.reset();
        return;
    }
    std::fprintf(stderr, "Using unet: %s\n", pr.c_str());
    // The new detector is filled before it replaces the old one, so an exception while opening or
    // loading keeps the old one.
    auto det = Detector::create();
    std::ifstream in(pr, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("failed to open parameter file 2");
    det->load(in);
    detector = std::move(det);
}

EvaluateCompute::EvaluateCompute(const std::filesystem::path& params, const affine_xform& g,
                                 edge_model* m)
    : compute_context(g, m)
{
    evaluator = load_evaluator(params);
    if (!evaluator)
        throw std::runtime_error("no evaluator parameters: " + params.string());
}

// Gives the inverse square of the mean square root, so that the scaled values have a mean root of
// 1: values of 0.25 have a mean root of 0.5 and give 4. Empty or all-zero input gives 1.
double calc_intensity_scale(const float* values, std::size_t n)
{
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += std::sqrt(values[i]);
    const double m = n ? sum / static_cast<double>(n) : 0.0;
    return m > 0 ? 1.0 / (m * m) : 1.0;
}

// Collects the nodes under the locks, cuts and evaluates their patches without them, then takes
// compute_mutex again to record the verdicts. The copied voxel positions are what lets the model
// go before the slow part. Model nodes that pass are returned by id; patch nodes are marked in
// place, so patch must keep its nodes until the end.
std::vector<node_id> evaluate_nodes(compute_context& ctx, const vorn::cube& cube,
                                    const std::array<std::int32_t, 3>& offset,
                                    delta<delta_type::add_patch_>* patch)
{
    if (!cube)
        throw std::runtime_error("evaluate_nodes: no cube");
    const cube_view view = cube.view();
    const auto& sizes = view.sizes();
    std::vector<eval_record> records;
    {
        std::optional<edge_model::reader> lock;
        if (ctx.model)
            lock.emplace(*ctx.model);
        std::lock_guard guard(compute_mutex);
        if (ctx.model) {
            std::unordered_set<node_id> collected;
            for (const auto& [eid, e] : ctx.model->_edges) {
                for (std::size_t k = 0; k < e.nodes.size(); ++k) {
                    const node_id n = e.nodes[k];
                    const node_attr& a = e.points[k];
                    if (ctx.rejected.count(n) || a.misc.proofread())
                        continue;
                    auto v = to_voxel(ctx.geometry, a);
                    // Edges may share a node; collected lets it in once.
                    if (!inside(v, offset, sizes) || !collected.insert(n).second)
                        continue;
                    records.push_back({n, 0, v});
                }
            }
        }
        if (patch) {
            std::size_t cursor = 0;
            const auto& links = patch->links;
            // Skips the nodes that have a link. The single cursor works only with links sorted by
            // index: links at 2, 2 and 5 among five nodes leave 1, 3 and 4 to be scored.
            for (std::uint32_t idx = 1; idx <= patch->nodes.size(); ++idx) {
                while (cursor < links.size() && links[cursor].index < idx)
                    ++cursor;
                if (cursor < links.size() && links[cursor].index == idx) {
                    while (cursor < links.size() && links[cursor].index == idx)
                        ++cursor;
                    continue;
                }
                auto v = to_voxel(ctx.geometry, patch->nodes[idx - 1].attr);
                if (inside(v, offset, sizes))
                    records.push_back({0, idx, v});
            }
        }
    }

    if (!ctx.evaluator)
        throw std::runtime_error("evaluate_nodes: the context holds no evaluator");
    if (view.type() != cube_type::u16)
        throw std::runtime_error("evaluate_nodes: the cube does not hold unsigned 16-bit voxels");
    const std::size_t n = records.size();
    FloatBuffer batch(std::uint64_t{n} * patch_floats);
    std::vector<float> scratch(patch_floats);
    for (std::size_t k = 0; k < n; ++k) {
        cut_patch(view, records[k].voxel, offset, scratch.data());
        const double s = calc_intensity_scale(scratch.data(), patch_floats);
        float* dst = batch.data() + k * patch_floats;
        for (std::size_t i = 0; i < patch_floats; ++i)
            dst[i] = static_cast<float>(scratch[i] * s);
    }

    FloatBuffer scores = ctx.evaluator->evaluate(batch);
    // The loop below reads three scores per patch and would run past the end of a shorter result.
    if (scores.count() != 3 * std::uint64_t{n})
        throw std::runtime_error("evaluator returned " + std::to_string(scores.count()) +
                                 " scores for " + std::to_string(n) + " patches");

    std::vector<node_id> kept;
    std::lock_guard guard(compute_mutex);
    for (std::size_t k = 0; k < n; ++k) {
        const float a = scores[3 * k], b = scores[3 * k + 1], c = scores[3 * k + 2];
        // The third score must lead both others by more than 0.5: 0.1, 0.2, 0.8 is kept, while
        // 0.1, 0.4, 0.8 is not.
        const bool keep = c - a > 0.5f && c - b > 0.5f;
        const eval_record& r = records[k];
        // A model node that fails is remembered in the context and skipped by later calls; a patch
        // node that fails is left unchanged.
        if (r.id != 0) {
            if (keep)
                kept.push_back(r.id);
            else
                ctx.rejected.insert(r.id);
        } else if (keep) {
            patch->nodes[r.index - 1].attr.misc.set_proofread(true);
        }
    }
    return kept;
}

void EvaluateJob::compute(EvaluateCompute& ctx)
{
    result = evaluate_nodes(ctx, cube, offset, nullptr);
    cube.reset();
}

// Returns the step installed before, so that a caller can put it back.
tracing_step set_tracing_step(tracing_step step)
{
    std::lock_guard lock(step_mutex);
    std::swap(installed_step, step);
    return step;
}

void TraceJob::compute(TraceCompute& ctx)
{
    // A copy lets the step run without step_mutex held, so other jobs need not wait for it.
    tracing_step step;
    {
        std::lock_guard lock(step_mutex);
        step = installed_step;
    }
    if (step)
        step(ctx, *this);
    // Comes after the step, so that nodes it adds to patch are scored too.
    if (ctx.evaluator)
        result = evaluate_nodes(ctx, cube, offset, &patch);
    // Sorting by node, then text, keeps the dump from depending on the order in which props were
    // added.
    std::sort(patch.props.begin(), patch.props.end(), [](const prop_entry& a, const prop_entry& b) {
        return a.node != b.node ? a.node < b.node : a.text < b.text;
    });
    delta_traits<void, delta_type::add_patch_>::dump(patch, std::cerr, 1, 0);
}

} // namespace vorn::trace
