// Node evaluation of one cube: 1,000 nodes inside a 64³ cube of a model of 100,000 nodes, scored
// by an evaluator that keeps every node, against a plain loop that cuts the same patches into one
// batch (the goal: at least half its speed).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "trace/compute.hh"

#include <cstring>
#include <random>

namespace {

using namespace vorn;
using namespace vorn::trace;

const std::size_t total_nodes = bench::sized<std::size_t>(100000, 2000);
const std::size_t inner_nodes = bench::sized<std::size_t>(1000, 50);

// Stands in for a trained network at almost no cost, so that the time measured is that of cutting
// patches and handling nodes. Each patch in the batch gets three output floats, and setting the
// third to 1 makes evaluate_nodes keep the node, which BM_Evaluate checks.
struct keep_all : Evaluator {
    void train(const std::function<FloatBuffer()>&, const std::filesystem::path&) override {}
    void load(std::istream&) override {}
    FloatBuffer evaluate(const FloatBuffer& batch) override
    {
        const std::size_t n = batch.count() / patch_floats;
        FloatBuffer out(3 * n);
        for (std::size_t k = 0; k < n; ++k)
            out[3 * k + 2] = 1;
        return out;
    }
};

// The cube, the model and the list of inner nodes that both benchmarks share. The generator has a
// fixed seed, so the positions are the same in each run.
struct setup {
    edge_model model;
    vorn::cube cube{cube_type::u16, {64, 64, 64}};
    std::vector<std::array<int, 3>> inside;

    setup()
    {
        std::mt19937 rng(1);
        auto v = cube.view();
        // zstride is in bytes, so 64 planes hold zstride * 64 / 2 values of 16 bits; any padding
        // within the strides is filled as well.
        for (std::size_t i = 0; i < v.zstride() * 64 / 2; ++i) {
            std::uint16_t u = static_cast<std::uint16_t>(rng());
            std::memcpy(v.data() + 2 * i, &u, 2);
        }
        edge_model::updater u(model);
        node_id next = 1;
        // Adds one chain: its first and last points become vertices, and the whole list, both ends
        // included, becomes the edge between them. The points must not be empty. Ids come from the
        // shared counter next, so they are unique across chains.
        auto chain = [&](const std::vector<std::array<int, 3>>& pts) {
            std::vector<node_attr> attrs;
            std::vector<node_id> ids;
            for (auto p : pts) {
                // Model positions are in 1/1024 of a voxel, so voxel 24 becomes 24576.
                attrs.push_back(node_attr{{p[0] * 1024, p[1] * 1024, p[2] * 1024}, 0});
                ids.push_back(next++);
            }
            model.add_vert(ids.front(), attrs.front());
            model.add_vert(ids.back(), attrs.back());
            model.connect(ids.front(), ids.back(), attrs, ids);
        };
        // The inner nodes in chains of 50 inside the cube's inner block.
        for (std::size_t c = 0; c < inner_nodes / 50; ++c) {
            std::vector<std::array<int, 3>> pts;
            for (int i = 0; i < 50; ++i) {
                // A patch reaches from 24 below to 23 above the node in x and y, and from 8 below
                // to 7 above in z. With x and y in 24 to 40 and z in 8 to 56, it spans at most 0
                // to 63 and stays inside the cube.
                std::array<int, 3> p{24 + static_cast<int>(rng() % 17),
                                     24 + static_cast<int>(rng() % 17),
                                     8 + static_cast<int>(rng() % 49)};
                pts.push_back(p);
                inside.push_back(p);
            }
            chain(pts);
        }
        // The rest far away.
        for (std::size_t c = 0; c < (total_nodes - inner_nodes) / 100; ++c) {
            std::vector<std::array<int, 3>> pts;
            // x starts at 1000, well beyond the cube's 64 voxels, so these nodes add to the size
            // of the model but not to the result.
            for (int i = 0; i < 100; ++i)
                pts.push_back({1000 + static_cast<int>(rng() % 100000),
                               static_cast<int>(rng() % 100000), static_cast<int>(rng() % 1000)});
            chain(pts);
        }
        u.apply();
    }
};

setup& fixture()
{
    static setup s;
    return s;
}

void BM_Evaluate(benchmark::State& state)
{
    auto& f = fixture();
    compute_context ctx(affine_xform{}, &f.model);
    // The evaluator has to be set before evaluate_nodes is called, as the scores come from it.
    ctx.evaluator = std::make_shared<keep_all>();
    std::size_t kept = 0;
    for (auto _ : state)
        kept = evaluate_nodes(ctx, f.cube, {0, 0, 0}, nullptr).size();
    // inside has one entry per node, even where two random positions coincide, so the sizes match
    // just when each inner node was returned once.
    if (kept != f.inside.size())
        state.SkipWithError("not every inner node was kept");
}

void BM_PlainCut(benchmark::State& state)
{
    auto& f = fixture();
    auto v = f.cube.view();
    for (auto _ : state) {
        // A patch is 16 * 48 * 48 = 36,864 floats, so 1,000 nodes make a batch of about 147 MB,
        // allocated anew in each iteration.
        FloatBuffer batch(f.inside.size() * patch_floats);
        float* out = batch.data();
        for (auto p : f.inside)
            for (int z = 0; z < 16; ++z)
                for (int y = 0; y < 48; ++y) {
                    // Start of one patch row in bytes; the 2 is the size of a voxel. A node at
                    // {24, 24, 8} has its first row at offset 0.
                    const char* row = v.data() + (p[2] - 8 + z) * v.zstride() +
                                      (p[1] - 24 + y) * v.ystride() + 2 * (p[0] - 24);
                    for (int x = 0; x < 48; ++x) {
                        std::uint16_t u;
                        // Copying the two bytes reads the voxel from a char buffer without
                        // breaking alignment or aliasing rules.
                        std::memcpy(&u, row + 2 * x, 2);
                        *out++ = static_cast<float>(u / 65535.0);
                    }
                }
        benchmark::DoNotOptimize(batch.data());
    }
}

BENCHMARK(BM_Evaluate)->Name("evaluate_nodes/vorn")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCut)->Name("evaluate_nodes/baseline")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
