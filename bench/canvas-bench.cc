// The editor canvas on Mesa's software OpenGL (run under xvfb-run; the program starts one itself
// when no display is set), with 10^6 edges of 4 points at 1280 x 720, each case against a
// baseline measured in the same run and context:
//
// frame: one frame of the canvas with a warm cache (edges with their geometry shader, points,
// marks, volume and composition) vs a minimal program that draws the same vertices as line
// strips with a pass-through vertex shader and a constant colour; goal: ratio >= 0.25.
// recache: the first recache of those edges (slots, uploads, element buffers) vs one
// glBufferSubData of the same vertex bytes; goal: ratio >= 0.3.
// pick: a click pick on that scene vs one frame of the canvas; goal: ratio >= 0.7.
// The ratio is baseline time / our time.
#include "bench-run.hh"
#include "fix/gl/opengl-functions.hh"
#include "fix/session-impl/canvas-widget.hh"
#include "ratio-report.hh"
#include "session-stub.hh"
#include "vorn/gui/application"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using vorn::fix::Canvas;

struct GlStubAdapter : vorn::bench::StubAdapter {
    Canvas* canvas() { return gl_canvas; }
    void canvas_init_failed(std::string_view detail) { failure = detail; }
    Canvas* gl_canvas = nullptr;
    std::string failure;
};
using GlSession = vorn::fix::SessionImpl<GlStubAdapter, OpenGLFunctions>;

const int edges = vorn::bench::sized(1000000, 2000);
constexpr int points_per_edge = 4;

vorn::node_attr at(double x, double y, double z)
{
    using vorn::node_attr;
    return {
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        vorn::misc_attr{0x10000}};
}

// The process's one scene: a ready session on a 1280 x 720 canvas, its edges random within the
// global view (a cube of 1 mm around the target).
struct Scene {
    QObject window;
    std::shared_ptr<GlSession> session = std::make_shared<GlSession>();
    std::unique_ptr<Canvas> canvas = std::make_unique<Canvas>();
    std::vector<float> flat; // the same vertices as floats, for the baseline

    Scene()
    {
        canvas->resize(1280, 720);
        session->adapter().gl_canvas = canvas.get();
        canvas->set_session(session.get());
        session->set_window(&window);
        canvas->show();
        QCoreApplication::processEvents();
        canvas->grabFramebuffer();
        if (!session->adapter().failure.empty() || !session->_gl_ready) {
            std::fprintf(stderr, "canvas: %s\n", session->adapter().failure.c_str());
            std::exit(1);
        }
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> u(-400, 400), step(-6, 6);
        auto& m = session->_model;
        flat.reserve(std::size_t(edges) * points_per_edge * 3);
        for (int e = 1; e <= edges; ++e) {
            auto& info = m._edges[vorn::edge_model::edge_id(e)];
            double x = u(rng), y = u(rng), z = u(rng);
            for (int i = 0; i < points_per_edge; ++i) {
                info.points.push_back(at(1000 + x, 1000 + y, 1000 + z));
                info.nodes.push_back(vorn::node_id(e * points_per_edge + i));
                flat.insert(flat.end(), {float(x), float(y), float(z)});
                x += step(rng), y += step(rng), z += step(rng);
            }
            info.cc_root = 8;
        }
        const auto c = at(1000, 1000, 1000);
        session->_tgt = {0, 0, c.ipos[0], c.ipos[1], c.ipos[2], 1};
        session->_global_scale = 500;
        typename GlSession::CanvasScene scene;
        scene.data_radius = 700;
        canvas->makeCurrent();
        session->canvas_set_scene(scene);
        canvas->doneCurrent();
        frame(); // warms the cache
    }

    double frame()
    {
        canvas->makeCurrent();
        auto t0 = clock_type::now();
        session->paintGL();
        session->_gl.glFinish();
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

// The baseline program: pass-through vertices, one constant colour, line strips joined by
// primitive restart, into the canvas's framebuffer at the same size.
struct Baseline {
    OpenGLFunctions f;
    GLuint prog = 0, vao = 0, vbo = 0, ebo = 0;
    GLsizei count = 0;

    explicit Baseline(const std::vector<float>& flat)
    {
        f.initialize();
        const char* vs = "#version 330 core\nlayout(location = 0) in vec3 pos;\n"
                         "void main() { gl_Position = vec4(pos / 500.0, 1.0); }\n";
        const char* fs = "#version 330 core\nout vec4 c;\n"
                         "void main() { c = vec4(0.36, 0.36, 1.0, 1.0); }\n";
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
        f.glGenVertexArrays(1, &vao);
        f.glBindVertexArray(vao);
        f.glGenBuffers(1, &vbo);
        f.glBindBuffer(GL_ARRAY_BUFFER, vbo);
        f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(flat.size() * sizeof(float)), flat.data(),
                       GL_STATIC_DRAW);
        f.glEnableVertexAttribArray(0);
        f.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
        std::vector<GLuint> idx;
        const auto n = GLuint(flat.size() / 3);
        for (GLuint i = 0; i < n; ++i) {
            if (i != 0 && i % points_per_edge == 0)
                idx.push_back(0xFFFFFFFFu);
            idx.push_back(i);
        }
        count = GLsizei(idx.size());
        f.glGenBuffers(1, &ebo);
        f.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
        f.glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(idx.size() * 4), idx.data(),
                       GL_STATIC_DRAW);
        f.glBindVertexArray(0);
    }
    ~Baseline()
    {
        f.glDeleteBuffers(1, &vbo);
        f.glDeleteBuffers(1, &ebo);
        f.glDeleteVertexArrays(1, &vao);
        f.glDeleteProgram(prog);
    }

    double frame(Canvas& c)
    {
        auto t0 = clock_type::now();
        f.glBindFramebuffer(GL_FRAMEBUFFER, c.defaultFramebufferObject());
        f.glViewport(0, 0, 1280, 720);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        f.glUseProgram(prog);
        f.glBindVertexArray(vao);
        f.glEnable(GL_PRIMITIVE_RESTART);
        f.glPrimitiveRestartIndex(0xFFFFFFFFu);
        f.glDrawElements(GL_LINE_STRIP, count, GL_UNSIGNED_INT, nullptr);
        f.glDisable(GL_PRIMITIVE_RESTART);
        f.glFinish();
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    }
};

double baseline_frames(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    Baseline b(s.flat);
    double t = 0;
    for (auto _ : state)
        t += b.frame(*s.canvas);
    s.canvas->doneCurrent();
    return t;
}

void frame_vorn(benchmark::State& state)
{
    double t = 0;
    for (auto _ : state)
        t += scene().frame();
    if (scene().session->_cache.edge_order.empty())
        state.SkipWithError("no edges drawn");
    state.SetIterationTime(t); // the total of all iterations
}
void frame_baseline(benchmark::State& state)
{
    state.SetIterationTime(baseline_frames(state));
}

void recache_vorn(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    auto& f = s.session->_gl;
    double t = 0;
    for (auto _ : state) {
        vorn::fix::EdgePool<OpenGLFunctions> pool;
        vorn::fix::RenderCache cache;
        vorn::fix::RecacheView v{
            s.session->_tgt, {s.session->_tgt.x, s.session->_tgt.y, s.session->_tgt.z}, 0, 0, 0};
        auto t0 = clock_type::now();
        {
            vorn::edge_model::reader lock(s.session->_model);
            vorn::fix::recache(f, pool, cache, s.session->_model, v);
        }
        f.glFinish();
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
        if (cache.edge_slots.size() != std::size_t(edges))
            state.SkipWithError("not every edge has a slot");
        for (auto& [k, g] : cache.edge_groups)
            f.glDeleteBuffers(1, &g.ebo);
        for (auto& [k, g] : cache.point_groups)
            f.glDeleteBuffers(1, &g.ebo);
        pool.destroy_gl();
    }
    s.canvas->doneCurrent();
    state.SetIterationTime(t); // the total of all iterations
}
void recache_baseline(benchmark::State& state)
{
    auto& s = scene();
    s.canvas->makeCurrent();
    auto& f = s.session->_gl;
    std::vector<vorn::node_attr> bytes;
    bytes.reserve(std::size_t(edges) * points_per_edge);
    for (const auto& [id, e] : s.session->_model._edges)
        bytes.insert(bytes.end(), e.points.begin(), e.points.end());
    GLuint buf = 0;
    f.glGenBuffers(1, &buf);
    f.glBindBuffer(GL_ARRAY_BUFFER, buf);
    f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes.size() * 16), nullptr, GL_STATIC_DRAW);
    double t = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        f.glBufferSubData(GL_ARRAY_BUFFER, 0, GLsizeiptr(bytes.size() * 16), bytes.data());
        f.glFinish();
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    f.glDeleteBuffers(1, &buf);
    s.canvas->doneCurrent();
    state.SetIterationTime(t); // the total of all iterations
}

void pick_vorn(benchmark::State& state)
{
    auto& s = scene();
    double t = 0;
    for (auto _ : state) {
        s.session->_ray = {};
        auto t0 = clock_type::now();
        auto p = s.session->pick_at(640, 360);
        t += std::chrono::duration<double>(clock_type::now() - t0).count();
        benchmark::DoNotOptimize(p);
    }
    state.SetIterationTime(t); // the total of all iterations
}
void pick_baseline(benchmark::State& state)
{
    double t = 0;
    for (auto _ : state)
        t += scene().frame();
    state.SetIterationTime(t); // the total of all iterations
}

const int iterations = vorn::bench::sized(3, 1);
BENCHMARK(frame_vorn)->Name("frame/vorn")->UseManualTime()->Iterations(iterations);
BENCHMARK(frame_baseline)->Name("frame/baseline")->UseManualTime()->Iterations(iterations);
BENCHMARK(recache_vorn)->Name("recache/vorn")->UseManualTime()->Iterations(iterations);
BENCHMARK(recache_baseline)->Name("recache/baseline")->UseManualTime()->Iterations(iterations);
BENCHMARK(pick_vorn)->Name("pick/vorn")->UseManualTime()->Iterations(iterations);
BENCHMARK(pick_baseline)->Name("pick/baseline")->UseManualTime()->Iterations(iterations);

} // namespace

int main(int argc, char** argv)
{
    // A display of its own when there is none: the same program again under xvfb-run.
    if (vorn::bench::display_or_xvfb(argc, argv) != 0)
        return 1;
    vorn::Application::guard app;
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.25, {{"recache", 0.3}, {"pick", 0.7}});
    scene().canvas.reset(); // GL tear-down while the application lives
    return rc;
}
