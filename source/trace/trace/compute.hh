// Node evaluation in a cube: the compute contexts shared by all cube jobs of one channel, the
// two jobs (evaluation and tracing) and the patch scoring they share.
#pragma once

#include "trace/float-buffer.hh"
#include "trace/models.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

namespace vorn::trace {

// What evaluate_nodes needs of a context: the channel's geometry, the model (not owned), the
// nodes the evaluator has rejected (guarded by the compute mutex) and the evaluator.
struct compute_context {
    compute_context(const affine_xform& geometry, edge_model* model);

    affine_xform geometry;
    edge_model* model;
    std::unordered_set<node_id> rejected;
    std::shared_ptr<Evaluator> evaluator;
};

// The context of the tracing robot for one channel.
struct TraceCompute : compute_context {
    TraceCompute(const affine_xform& geometry, edge_model* model);

    // Loads "<params>.eval" into the evaluator slot (empty when absent) and, when present,
    // "<params>.pr" into the detector slot; an empty path changes nothing. Throws
    // std::runtime_error "failed to open parameter file" / "failed to open parameter file 2".
    void load_params(const std::filesystem::path& params);

    std::shared_ptr<Detector> detector;
};

// The context of the evaluate mode. Throws std::runtime_error "no evaluator parameters: <path>"
// when the parameter file is not present.
struct EvaluateCompute : compute_context {
    EvaluateCompute(const std::filesystem::path& params, const affine_xform& geometry,
                    edge_model* model);
};

struct EvaluateJob {
    vorn::cube cube;
    std::array<std::int32_t, 3> offset{};
    std::vector<node_id> result;

    // Evaluates the model nodes inside the cube; the kept ids become the result. Drops the cube.
    void compute(EvaluateCompute& ctx);
};

struct TraceJob {
    vorn::cube cube;
    std::array<std::int32_t, 3> offset{};
    delta<delta_type::add_patch_> patch;
    std::vector<node_id> result;

    // The tracing step, then (with an evaluator) the evaluation of model and patch nodes; sorts
    // the patch's props and writes the patch to stderr.
    void compute(TraceCompute& ctx);
};

// The tracing step of TraceJob::compute; empty by default (the job is left as it is).
using tracing_step = std::function<void(TraceCompute&, TraceJob&)>;
// Installs the step and returns the one it replaces.
tracing_step set_tracing_step(tracing_step step);

// 1 / m² with m the mean square root of the values (non-negative); 1 when m is 0.
double calc_intensity_scale(const float* values, std::size_t n);
inline double calc_intensity_scale(const FloatBuffer& b)
{
    return calc_intensity_scale(b.data(), b.count());
}

// Scores a patch around every node inside the cube whose whole patch fits in it: model nodes not
// yet rejected or proofread, and, with a patch, the patch nodes not linked to the graph. Returns
// the kept model node ids in collection order; rejected model nodes join ctx.rejected and kept
// patch nodes get the proofread bit. Throws std::runtime_error for a cube that is not u16 and
// for a score count other than three per patch (nothing is then kept or rejected).
std::vector<node_id> evaluate_nodes(compute_context& ctx, const vorn::cube& cube,
                                    const std::array<std::int32_t, 3>& offset,
                                    delta<delta_type::add_patch_>* patch);

} // namespace vorn::trace
