// vorn-trace-test: the program's own main with the test evaluator and a test tracing step, so
// that the modes that need a tracing step run end to end. The step puts one node at every u16
// voxel of at least 60000, in world coordinates, each the child of the one before.
// VORN_TRACE_TEST_WAITS="<load>,<retry step>,<pace>" (microseconds) shortens the tracer's waits.
#include "driver/trace-main.hh"
#include "driver/tracer.hh"
#include "test-models.hh"
#include "trace/compute.hh"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    using namespace vorn;
    if (const char* w = std::getenv("VORN_TRACE_TEST_WAITS")) {
        long long load = 0, step = 0, pace = 0;
        if (std::sscanf(w, "%lld,%lld,%lld", &load, &step, &pace) != 3)
            return 2;
        trace::set_tracer_waits({std::chrono::microseconds(load), std::chrono::microseconds(step),
                                 std::chrono::microseconds(pace)});
    }
    trace::set_evaluator_factory([] { return std::make_shared<test::test_evaluator>(); });
    trace::set_tracing_step([](trace::TraceCompute& ctx, trace::TraceJob& job) {
        if (!job.cube || job.cube.view().type() != cube_type::u16)
            return;
        auto v = job.cube.view();
        const auto& g = ctx.geometry;
        for (std::uint32_t z = 0; z < v.depth(); ++z)
            for (std::uint32_t y = 0; y < v.height(); ++y) {
                const auto* row = reinterpret_cast<const std::uint16_t*>(
                    v.data() + z * v.zstride() + y * v.ystride());
                for (std::uint32_t x = 0; x < v.width(); ++x) {
                    if (row[x] < 60000)
                        continue;
                    const double p[3] = {double(x) + job.offset[0], double(y) + job.offset[1],
                                         double(z) + job.offset[2]};
                    node_attr a{};
                    for (int i = 0; i < 3; ++i)
                        a.ipos[i] = node_attr::double_to_ipos(g.origin[i] + g.direction[i] * p[0] +
                                                              g.direction[i + 3] * p[1] +
                                                              g.direction[i + 6] * p[2]);
                    const auto parent = static_cast<std::uint32_t>(job.patch.nodes.size());
                    job.patch.nodes.push_back({a, parent});
                }
            }
    });
    return trace::trace_main(argc, argv);
}
