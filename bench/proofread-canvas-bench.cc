// The proofreading canvas on Mesa's software OpenGL (run under xvfb-run; the program starts one
// itself when no display is set) at 1280 x 1024, with 10^6 visible edges of 4 points and a
// 256^3 u16 close-up cube, each case against a baseline measured in the same run and context:
//
// frame: a steady frame (edges already uploaded: the reconstruction with its pick ids, the marks,
// the maximum-intensity projection and the composite) vs a bare loop over the same 10^6 vertex
// arrays with one uniform and one draw per edge and a pass-through program; goal: ratio >= 0.5.
// The ratio to one draw call of all 4 x 10^6 vertices is reported beside it.
// first: what the first frame adds to a steady one by uploading the 10^6 edges into the pooled
// vertex arrays (its time less that of the next frame) vs a plain loop that creates and fills
// 10^6 buffers of the same sizes; goal: ratio >= 0.7.
// The ratio is baseline time / our time.
#include "bench-run.hh"
#include "proofread/canvas/canvas-priv.hh"
#include "proofread/canvas/canvas.hh"
#include "ratio-report.hh"
#include "vorn/gui/application"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vorn::proofread::Canvas;

const int edges = vorn::bench::sized(1000000, 2000);
constexpr int points_per_edge = 4;
const unsigned cube_side = vorn::bench::sized(256u, 32u);
constexpr double centre = 1000;

vorn::node_attr at(double x, double y, double z, std::uint32_t misc)
{
    using vorn::node_attr;
    return {
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        vorn::misc_attr{misc}};
}

// The process's one scene: a canvas with the model, the cube and the marks, its edges random
// within the view (a slab of 200 um around the current position).
struct Scene {
    vorn::edge_model model;
    std::unique_ptr<Canvas> canvas = std::make_unique<Canvas>();

    Scene()
    {
        canvas->resize(1280, 1024);
        canvas->show();
        QCoreApplication::processEvents();
        canvas->grabFramebuffer();
        if (!canvas->priv().initialised)
            fail(canvas->init_error().c_str());
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> u(-95, 95), step(-2, 2);
        for (int e = 1; e <= edges; ++e) {
            const auto id = vorn::edge_model::edge_id(e);
            auto& info = model._edges[id];
            double x = u(rng), y = u(rng), z = u(rng) / 2;
            for (int i = 0; i < points_per_edge; ++i) {
                info.points.push_back(at(centre + x, centre + y, centre + z, (e & 1) << 16));
                info.nodes.push_back(vorn::node_id(e * points_per_edge + i));
                x += step(rng), y += step(rng), z += step(rng);
            }
            model._filter_edges.insert(id);
        }
        vorn::cube_info g;
        g.cube_sizes = {cube_side, cube_side, cube_side};
        const double voxel = 200.0 / cube_side;
        g.xform.direction = {voxel, 0, 0, 0, voxel, 0, 0, 0, voxel};
        g.xform.origin = {centre - 100, centre - 100, centre - 100};
        g.xform.update_direction_inv();
        g.xform.update_resolution();
        vorn::cube c(vorn::cube_type::u16, {cube_side, cube_side, cube_side});
        auto v = c.view();
        std::uniform_int_distribution<int> noise(0, 4000);
        for (unsigned z = 0; z < cube_side; ++z)
            for (unsigned y = 0; y < cube_side; ++y) {
                auto* row =
                    reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride());
                for (unsigned x = 0; x < cube_side; ++x)
                    row[x] = std::uint16_t(noise(rng));
            }
        canvas->set_closeup_info(g);
        canvas->set_radius(100);
        canvas->set_closeup_xfunc(0.01, 0.08);
        const auto p = at(centre, centre, centre, 0);
        canvas->set_current({0, 0, p.ipos[0], p.ipos[1], p.ipos[2], 1});
        canvas->set_closeup_cube(std::move(c), {0, 0, 0});
        canvas->set_model(&model);
        canvas->grabFramebuffer(); // uploads the cube and the edges
        if (canvas->priv().edge_cache.size() != std::size_t(edges))
            fail("not every edge was uploaded");
    }

    [[noreturn]] static void fail(const char* why)
    {
        std::fprintf(stderr, "canvas: %s\n", why);
        std::exit(1);
    }

    double frame()
    {
        canvas->makeCurrent();
        auto& p = canvas->priv();
        p.f.glBindFramebuffer(GL_FRAMEBUFFER, canvas->defaultFramebufferObject());
        auto t0 = clock_type::now();
        p.paint();
        p.f.glFinish();
        auto t1 = clock_type::now();
        canvas->doneCurrent();
        return std::chrono::duration<double>(t1 - t0).count();
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

// The pass-through program of the baselines: fixed-point vertices relative to the current
// position, one uniform, a constant colour.
struct PassThrough {
    vorn::proofread::Funcs& f;
    GLuint prog = 0;
    GLint idx = -1;

    explicit PassThrough(vorn::proofread::Funcs& funcs) : f(funcs)
    {
        const char* vs = "#version 330 core\nlayout(location = 0) in ivec3 pos;\n"
                         "uniform ivec3 p0int;\n"
                         "void main() { gl_Position = vec4(vec3(pos - p0int) / 102400.0, 1.0); }\n";
        const char* fs = "#version 330 core\nuniform uint idx;\nout vec4 c;\n"
                         "void main() { c = vec4(0.0, 0.5, float(idx & 1u), 1.0); }\n";
        prog = f.glCreateProgram();
        for (auto [type, src] :
             {std::pair{GLenum(GL_VERTEX_SHADER), vs}, std::pair{GLenum(GL_FRAGMENT_SHADER), fs}}) {
            GLuint s = f.glCreateShader(type);
            f.glShaderSource(s, 1, &src, nullptr);
            f.glCompileShader(s);
            f.glAttachShader(prog, s);
            f.glDeleteShader(s);
        }
        f.glLinkProgram(prog);
        idx = f.glGetUniformLocation(prog, "idx");
        f.glUseProgram(prog);
        const auto p = at(centre, centre, centre, 0);
        f.glUniform3i(f.glGetUniformLocation(prog, "p0int"), p.ipos[0], p.ipos[1], p.ipos[2]);
    }
    ~PassThrough() { f.glDeleteProgram(prog); }
    PassThrough(const PassThrough&) = delete;
    PassThrough& operator=(const PassThrough&) = delete;

    void begin(Canvas& c)
    {
        f.glBindFramebuffer(GL_FRAMEBUFFER, c.defaultFramebufferObject());
        f.glViewport(0, 0, 1280, 1024);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        f.glUseProgram(prog);
    }
};

void frame_vorn(benchmark::State& state)
{
    double t = 0;
    for (auto _ : state)
        t += scene().frame();
    state.SetIterationTime(t); // the total of all iterations
}

// One uniform and one draw per edge over the canvas's own vertex arrays.
void frame_baseline(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    auto& p = s.canvas->priv();
    PassThrough prog(p.f);
    std::vector<GLuint> arrays;
    for (const auto& [id, slot] : p.edge_cache)
        arrays.push_back(p.pool[slot].vao);
    double t = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        prog.begin(*s.canvas);
        GLuint i = 0;
        for (GLuint vao : arrays) {
            p.f.glUniform1ui(prog.idx, ++i);
            p.f.glBindVertexArray(vao);
            p.f.glDrawArrays(GL_LINE_STRIP, 0, points_per_edge);
        }
        p.f.glFinish();
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    s.canvas->doneCurrent();
    state.SetIterationTime(t); // the total of all iterations
}

// One draw call of every vertex from one buffer.
void frame_baseline_single(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    auto& f = s.canvas->priv().f;
    PassThrough prog(f);
    std::vector<vorn::node_attr> all;
    all.reserve(std::size_t(edges) * points_per_edge);
    for (const auto& [id, e] : s.model._edges)
        all.insert(all.end(), e.points.begin(), e.points.end());
    GLuint vao = 0, vbo = 0;
    f.glGenVertexArrays(1, &vao);
    f.glBindVertexArray(vao);
    f.glGenBuffers(1, &vbo);
    f.glBindBuffer(GL_ARRAY_BUFFER, vbo);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(all.size() * 16), all.data(), GL_STATIC_DRAW);
    f.glEnableVertexAttribArray(0);
    f.glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
    double t = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        prog.begin(*s.canvas);
        f.glUniform1ui(prog.idx, 1);
        f.glBindVertexArray(vao);
        f.glDrawArrays(GL_LINE_STRIP, 0, GLsizei(all.size()));
        f.glFinish();
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    f.glDeleteBuffers(1, &vbo);
    f.glDeleteVertexArrays(1, &vao);
    s.canvas->doneCurrent();
    state.SetIterationTime(t); // the total of all iterations
}

// The first frame after every pooled array is gone: the canvas makes and fills them again.
void first_vorn(benchmark::State& state)
{
    auto& s = scene();
    auto& p = s.canvas->priv();
    double t = 0;
    for (auto _ : state) {
        s.canvas->makeCurrent();
        p.destroy_pool();
        p.path_slot = p.alloc_vertex_array();
        s.canvas->doneCurrent();
        const double first = s.frame();
        if (p.edge_cache.size() != std::size_t(edges))
            state.SkipWithError("not every edge was uploaded");
        // The upload's share: the first frame less the steady frame that follows it.
        t += std::max(first - s.frame(), 0.0);
    }
    state.SetIterationTime(t); // the total of all iterations
}

// Creating and filling as many buffers of the same sizes.
void first_baseline(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    auto& f = s.canvas->priv().f;
    std::vector<GLuint> buffers(static_cast<std::size_t>(edges));
    double t = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (auto& [id, e] : s.model._edges) {
            GLuint& b = buffers[id - 1];
            f.glGenBuffers(1, &b);
            f.glBindBuffer(GL_ARRAY_BUFFER, b);
            f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(e.points.size() * 16), e.points.data(),
                           GL_STATIC_DRAW);
        }
        f.glFinish();
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
        f.glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    }
    s.canvas->doneCurrent();
    state.SetIterationTime(t); // the total of all iterations
}

const int iterations = vorn::bench::sized(3, 1);
BENCHMARK(frame_vorn)->Name("frame/vorn")->UseManualTime()->Iterations(iterations);
BENCHMARK(frame_baseline)->Name("frame/baseline")->UseManualTime()->Iterations(iterations);
BENCHMARK(frame_baseline_single)
    ->Name("frame/baseline-single-draw")
    ->UseManualTime()
    ->Iterations(iterations);
BENCHMARK(first_vorn)->Name("first/vorn")->UseManualTime()->Iterations(iterations);
BENCHMARK(first_baseline)->Name("first/baseline")->UseManualTime()->Iterations(iterations);

} // namespace

int main(int argc, char** argv)
{
    if (vorn::bench::display_or_xvfb(argc, argv) != 0)
        return 1;
    vorn::Application::guard app;
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.5, {{"first", 0.7}});
    scene().canvas.reset(); // GL tear-down while the application lives
    return rc;
}
