// vorn-show's renderer on Mesa's software OpenGL, at a 1280 x 960 canvas (under xvfb-run):
// - frame: one frame of 10^6 nodes in 1,000 chains (mode "result", no image, no mesh) against
//   a minimal program that draws the same vertex buffer with the same vert and edge programs
//   straight into the canvas's framebuffer (no targets, no composite); goal ratio >= 0.75;
// - upload: the graph upload against one glBufferData of the same vertex bytes (reported);
// - pick: a pick against a whole frame (reported).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "show/session.hh"
#include "show/shaders.hh"
#include "show/window.hh"
#include "vorn-test/temp-dir.hh"

#include <fstream>

namespace {

using vorn::show::Session;

// Holds the window, its session and the baseline's programs for all benchmarks of this program.
// The constructor does not throw when there is no display or the canvas fails to come up; it
// leaves a text in error, which ready() turns into a skipped benchmark.
struct canvas {
    GtkApplication* app = nullptr;
    std::shared_ptr<vorn::Context> ctx;
    std::shared_ptr<Session> session;
    vorn::show::_MainWindow* win = nullptr;
    vorn::test::temp_dir dir;
    GLuint vert = 0, edge = 0; // the baseline's programs
    std::string error;

    canvas()
    {
        if (!gtk_init_check(nullptr, nullptr)) {
            error = "needs a display (xvfb-run)";
            return;
        }
        app = gtk_application_new("org.vornproject.Vorn.ShowBench", G_APPLICATION_NON_UNIQUE);
        ctx = std::make_shared<vorn::Context>(g_main_context_default(), G_APPLICATION(app));
        // Chains along x, one per y row, one root each.
        const int chains = vorn::bench::sized(1000, 10), length = vorn::bench::sized(1000, 20);
        auto file = dir.path() / "chains.swc";
        {
            // The inner scope closes the stream, which flushes the file before the session is
            // given its path.
            std::ofstream out(file);
            for (int c = 0; c < chains; c++)
                for (int i = 0; i < length; i++) {
                    // The cast to long comes before the product, so the id is computed in long.
                    // With a length of 1000, chain 1 starts with the line "1001 3 0 1 0 1 -1" and
                    // goes on with "1002 3 1 1 0 1 1001".
                    long id = long(c) * length + i + 1;
                    out << id << " 3 " << i << " " << c << " 0 1 " << (i == 0 ? -1 : id - 1)
                        << "\n";
                }
        }
        session = std::make_shared<Session>(*ctx, vorn::show::SessionArgs{.swc_files = {file}});
        win = static_cast<vorn::show::_MainWindow*>(
            g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
        gtk_widget_set_size_request(GTK_WIDGET(win->canvas), 1280, 960);
        gtk_widget_show(GTK_WIDGET(win));
        // Loading, shader set-up and the first paint are driven by the main loop, so it is turned
        // by hand until the session is idle, has its sort program, has the requested width and has
        // counted a frame. The limit is on the number of iterations, not on time, and each may
        // block until an event arrives.
        for (int i = 0; i < 1000000 && (session->_busy || !session->_prog_sort.prog ||
                                        session->_w != 1280 || !session->_frames);
             i++)
            g_main_context_iteration(nullptr, TRUE);
        // The loop above can also end at its limit, and it doesn't look at the height or the
        // points, so both are checked here before anything is drawn.
        if (session->_w != 1280 || session->_h != 960 || session->_data.points.empty()) {
            error = "canvas not ready";
            return;
        }
        // Programs are created in the current GL context, so the canvas's context has to be
        // current before the two builds below; they can then use the session's buffers too.
        make_current();
        vert =
            vorn::show::build_program("vert.vert", "vert.geom", "vert.frag", "#define DIFF_MODE");
        edge =
            vorn::show::build_program("edge.vert", "edge.geom", "edge.frag", "#define DIFF_MODE");
    }
    void make_current() { gtk_gl_area_make_current(win->canvas); }

    // The baseline frame: the two programs with the session's uniforms, into the canvas's own
    // framebuffer.
    void baseline_frame()
    {
        auto& s = *session;
        gtk_gl_area_attach_buffers(win->canvas);
        glViewport(0, 0, s._w, s._h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glBindVertexArray(s._graph_vao);
        // Nodes are drawn first, then edges. Uniform values and locations belong to a program, so
        // they are looked up and set again for each of the two.
        for (GLuint p : {vert, edge}) {
            glUseProgram(p);
            glUniformMatrix4fv(glGetUniformLocation(p, "mProj"), 1, GL_FALSE, s._mProj.data());
            glUniformMatrix4fv(glGetUniformLocation(p, "mView"), 1, GL_FALSE, s._mView.data());
            glUniform1f(glGetUniformLocation(p, "thickness"), s._thickness);
            glUniform3i(glGetUniformLocation(p, "pos_offset"), s._pos_offset[0], s._pos_offset[1],
                        s._pos_offset[2]);
            glUniform3fv(glGetUniformLocation(p, "colors[0]"),
                         static_cast<GLsizei>(s._colors.size()), s._colors.front().data());
            if (p == vert) {
                glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(s._data.nverts));
            } else {
                // The element buffer binding is part of the vertex array object, so this has to
                // follow glBindVertexArray. With it bound, the entries of vfirst are read as byte
                // offsets into the index buffer, not as addresses; vfirst and vcount run in
                // parallel, one pair per line strip.
                glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, s._graph_ibo);
                glMultiDrawElements(GL_LINE_STRIP, s._data.vcount.data(), GL_UNSIGNED_INT,
                                    reinterpret_cast<const void* const*>(s._data.vfirst.data()),
                                    static_cast<GLsizei>(s._data.vcount.size()));
            }
        }
        glBindVertexArray(0);
        // GL may return before the drawing is done. Waiting here, as frame() does too, puts the
        // rendering itself into the measured time on both sides.
        glFinish();
    }
    // Calls the session's paint directly instead of queuing a redraw, so the main loop and its
    // frame clock have no part in the measured time.
    void frame()
    {
        session->paint(win->canvas);
        glFinish();
    }
};

// The window is set up on the first call, by whichever benchmark runs first, and reused by the
// later ones.
canvas& the_canvas()
{
    static canvas c;
    return c;
}

// Must succeed before a benchmark issues GL calls: it reports a failed set-up as a skip and
// otherwise makes the canvas's context current. On false the caller returns without entering its
// loop.
bool ready(benchmark::State& state)
{
    canvas& c = the_canvas();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return false;
    }
    c.make_current();
    return true;
}

void frame_vorn(benchmark::State& state)
{
    if (!ready(state))
        return;
    canvas& c = the_canvas();
    // One frame before the loop keeps one-time costs of the first draw out of the ten measured
    // iterations.
    c.frame();
    for (auto _ : state)
        c.frame();
    // GL records errors instead of returning them, so one query after the loop is enough to notice
    // that some earlier call failed.
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}

void frame_baseline(benchmark::State& state)
{
    if (!ready(state))
        return;
    canvas& c = the_canvas();
    c.baseline_frame();
    for (auto _ : state)
        c.baseline_frame();
    if (glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}

void upload_vorn(benchmark::State& state)
{
    if (!ready(state))
        return;
    auto& s = *the_canvas().session;
    for (auto _ : state) {
        // Setting the flag makes the unchanged graph count as new, so that each iteration uploads
        // again. The check after the loop relies on upload_pending() clearing it when it has
        // uploaded.
        s._data_changed = true;
        s.upload_pending();
        glFinish();
    }
    if (s._data_changed)
        state.SkipWithError("not uploaded");
}

void upload_baseline(benchmark::State& state)
{
    if (!ready(state))
        return;
    auto& s = *the_canvas().session;
    GLuint buf = 0;
    glGenBuffers(1, &buf);
    glBindBuffer(GL_ARRAY_BUFFER, buf);
    for (auto _ : state) {
        // Specifies the whole store anew each time, with the size in bytes: number of points times
        // the size of one.
        glBufferData(GL_ARRAY_BUFFER,
                     static_cast<GLsizeiptr>(s._data.points.size() * sizeof(s._data.points[0])),
                     s._data.points.data(), GL_STATIC_DRAW);
        glFinish();
    }
    glDeleteBuffers(1, &buf);
}

void pick_vorn(benchmark::State& state)
{
    if (!ready(state))
        return;
    canvas& c = the_canvas();
    auto& s = *c.session;
    // The middle of the canvas lies on a chain.
    std::uint64_t hit = 0;
    for (auto _ : state)
        hit = s.pick(c.win->canvas, s._w / 2, s._h / 2);
    // All bits set is the value for no hit. Just the last pick is examined; since the view and the
    // position stay the same, it stands for the others.
    if (hit == ~std::uint64_t{0})
        state.SkipWithError("nothing picked");
}

} // namespace

BENCHMARK(frame_vorn)->Name("frame/vorn")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(frame_baseline)->Name("frame/baseline")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(upload_vorn)->Name("upload/vorn")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(upload_baseline)->Name("upload/baseline")->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(pick_vorn)->Name("pick/vorn")->Unit(benchmark::kMillisecond)->Iterations(10);
// The same function is registered a second time under this name, because a whole frame is what a
// pick is compared with.
BENCHMARK(frame_vorn)->Name("pick/baseline")->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.75);
}
