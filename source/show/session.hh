// vorn::show::Session: everything the main window shows and does, shared by the window and by
// every job and continuation still pending. It refers to the window only weakly.
#pragma once

#include "show/camera.hh"
#include "show/color-script.hh"
#include "show/context.hh"
#include "show/display.hh"
#include "show/graph.hh"
#include "show/playback.hh"
#include "show/renderer.hh"
#include "show/session-args.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"

#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <gtk/gtk.h>
#include <memory>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace vorn {
class cube_builder;
class downloader;
} // namespace vorn

namespace vorn::show {

struct _MainWindow;

class Session : public std::enable_shared_from_this<Session> {
public:
    using mode_helper_script = vorn::show::mode_helper_script;
    class script_helper; // script.hh

    Session(Context& ctx, SessionArgs&& args);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Called once by the window when it is constructed: subtitle, initial mode, and the load.
    void start(_MainWindow* win);

    // Pool jobs. load_data reads the files (or the archive) and prepares the display data;
    // rebuild_display prepares it anew for the current mode.
    void load_data();
    void load_swc();
    // The playback branch of load_data: reads the archive's history into a new _playback.
    void load_playback();
    // The job behind every frame change: shows the state after num commits and, when that
    // changed anything, prepares the display data anew; then posts frame_changed.
    void jump_job(std::uint64_t num);
    void rebuild_display();
    void prepare();

    // Runs job(*this) on the thread pool, then cont(*this, error) on the GUI thread, where error
    // holds what the job threw (or is empty). The Session stays alive until cont has run.
    template <class Job, class Cont>
    void post_job(Job job, Cont cont);

    // GUI thread.
    void change_mode(_MainWindow* win, const char* mode);
    void set_mode_script(_MainWindow* win, const std::string& path);
    void set_hide_graph(_MainWindow* win, bool hidden);
    void jump_frame(_MainWindow* win, std::uint32_t n);
    void jump_request(_MainWindow* win, const char* text);
    void show_node_info(_MainWindow* win, std::int64_t id);
    static std::string commit_info_markup(std::uint64_t n,
                                          const std::vector<playback_helper::CommitRecord>& infos);

    // The window, or null once it is gone; a reference the caller drops with g_object_unref.
    _MainWindow* window() const;

    // Renderer (renderer.cc); GUI thread, canvas context current.
    void init_gl(int scale, int width, int height);
    void deinit_gl();
    void resize_targets(int width, int height);
    void paint(GtkGLArea* area);
    // The key of the node under a logical canvas point, or all ones for none.
    std::uint64_t pick(GtkGLArea* area, int x, int y);
    // Fills the bound 3-D texture from the cube; a type it cannot show leaves it as it was.
    // False when nothing was uploaded.
    static bool upload_cube(const vorn::cube& c);
    // Uploads the graph, image and meshes whose flags are set (the start of every paint).
    void upload_pending();

    // View control (view-control.cc); GUI thread.
    void update_camera();
    mat4 texture_matrix(const vorn::cube& c, const cube_info& info,
                        const std::array<std::uint32_t, 3>& offset) const;
    void set_initial_view();
    void locate(_MainWindow* win);
    bool scroll(_MainWindow* win, const GdkEventScroll* ev);
    void mouse_press(int button, double x, double y, bool shift, bool control, bool single);
    void mouse_release(_MainWindow* win, int button, double x, double y);
    void mouse_motion(_MainWindow* win, double x, double y);
    // Marks the view dirty, updates the camera and asks for a redraw.
    void view_changed(_MainWindow* win);

    // Images (image.cc).
    void start_image(_MainWindow* win);
    // Pool job: parses the fetched catalog into _cube_infos; returns the channel to show.
    std::uint32_t load_catalog(std::streambuf& buf);
    void load_catalog_cb(_MainWindow* win, std::uint32_t ch);
    void image_progress(std::error_code ec, int progress);
    bool load_image(_MainWindow* win);

    // Meshes: reads the file on the pool and appends it to _meshes. With a reply, the reply
    // gets the outcome (a failure as its exception) instead of a dialog showing a failure.
    void load_mesh(const std::filesystem::path& path, std::array<double, 4> color,
                   std::shared_ptr<std::promise<void>> reply = nullptr);
    // Removes every mesh with its GL objects (the canvas's context is made current first).
    void clear_meshes(_MainWindow* win);

    // Scripts (script.cc); GUI thread. A start while a script runs is refused with a dialog.
    void start_script(_MainWindow* win, const std::string& path);
    void post_script(std::shared_ptr<script_helper> h, const std::string& path);
    void script_finished(bool ok, const std::string& text);
    // Called by the window as it goes: scripts see "window closed" from then on, and every
    // reply a script still waits for is dropped.
    void window_closed();
    // Runs fn once no data job runs: at once when none does, else after the running one's
    // continuation.
    void when_idle(_MainWindow* win, std::function<void(_MainWindow*)> fn);

    std::shared_ptr<Context> _ctx;
    SessionArgs _args;
    GWeakRef _window;

    bool _hide_graph = false;
    std::array<double, 2> _xfunc{0, 1};
    std::string _mode;
    std::string _user = ".all";
    // Set while a load, mode change or jump runs: one data job at a time.
    bool _busy = false;
    std::uint32_t _data_jobs = 0; // the number of data jobs started

    NodeMap _nodes;
    std::uint32_t _loops = 0;
    std::array<double, 3> _center{};
    std::array<double, 2> _extent{1, 1e-4};
    DisplayData _data;
    ColorTable _colors;
    bool _data_ready = false;
    bool _data_changed = false;

    std::shared_ptr<mode_helper_script> _mod_s;
    // Set by load_playback; unset outside playback mode.
    std::shared_ptr<playback_helper> _playback;
    std::shared_ptr<script_helper> _script; // the last script started
    std::atomic<bool> _window_gone{false};  // read by a running script, as is:
    bool gui_gone() const noexcept { return _window_gone || _ctx->gui_ended(); }
    std::vector<std::function<void(_MainWindow*)>> _after_busy;

    // Renderer state. Sizes: scale factor, padded device size of the targets, logical size.
    std::uint64_t _frames = 0; // frames painted
    int _scale = 1;
    int _target_scale = 1; // the factor the targets were made for
    int _pw = 0, _ph = 0;
    int _w = 0, _h = 0;
    RenderTarget _edges, _opaque, _volume;
    bool _opaque_clear = false, _volume_clear = false; // nothing drawn since the last clear
    std::size_t _graph_indices = 0;                    // length of the identity index buffer
    PickTarget _pick;
    GLuint _quad_vao = 0, _quad_vbo = 0;
    GLuint _graph_vao = 0, _graph_vbo = 0, _graph_ibo = 0;
    GLuint _tex3d = 0;
    bool _tex3d_filled = false;
    GraphProgram _prog_edge, _prog_vert, _prog_edge_pick, _prog_vert_pick;
    VolumeProgram _prog_volume;
    MeshProgram _prog_mesh;
    SortProgram _prog_sort;
    // Screenshots.
    int _shot_scale = 1;
    std::array<int, 2> _shot_size{0, 0}; // requested device size; 0: none
    RenderTarget _shot_edges, _shot_opaque, _shot_comp, _shot_resolve;
    int _shot_pw = 0, _shot_ph = 0;
    bool _shot_made = false;
    ScreenshotRequest _shot_req;
    std::array<int, 2> _offset{0, 0}; // pixel shift of the reconstruction layer

    // Camera.
    vec3 _cam_center{}, _cam_dir{0, 1, 0}, _cam_up{1, 0, 0};
    double _cam_dist = 1;
    double _min_dist = 0;
    bool _view_dirty = false;
    mat4f _mView{}, _mViewInv{}, _mProj{}, _mProjInv{}, _mrTexViewProj{};
    std::array<std::int32_t, 3> _pos_offset{};
    float _thickness = 0;
    MouseState _mouse;

    // Meshes.
    std::vector<MeshBuffers> _meshes;
    bool _meshes_changed = false;

    // Images: channels (1-based; 0 none) and the loaded cubes.
    std::vector<cube_info> _cube_infos;
    std::uint32_t _chan = 0;
    std::shared_ptr<cube_builder> _cube_builder;
    std::shared_ptr<downloader> _catalog_dl;
    std::uint32_t _closeup_ch = 0;
    vorn::cube _closeup_cube;
    std::array<std::uint32_t, 3> _closeup_offset{0, 0, 0};
    std::uint32_t _global_ch = 0;
    vorn::cube _global_cube;
    bool _image_changed = false;

    // The text of a job's failure ("<file>: <message>" for a file's).
    static std::string message_of(std::exception_ptr err);

    // The replies that a script waits for, given by the events that end its requests; each
    // returns whether a script waited (then the event shows no failure dialog of its own).
    bool reply_mode(std::exception_ptr err);
    bool reply_frame(std::exception_ptr err);
    void reply_hide();
    void reply_image();

private:
    void set_busy(_MainWindow* win, bool busy);
    void data_loaded(_MainWindow* win, std::exception_ptr err);
    void mode_changed(_MainWindow* win, std::exception_ptr err);
    // Ends a batch run unsuccessfully: exit status 1 once the loop has ended and the pool has
    // been joined.
    void fail_exit();
    // The GUI end of a jump: changed tells whether the shown commit changed, num is the target;
    // err holds what the job threw.
    void frame_changed(_MainWindow* win, bool changed, std::uint64_t num, std::exception_ptr err);
    // A warning dialog over the window with the message and the failure's text.
    void show_failure(_MainWindow* win, const char* what, std::exception_ptr err);
    // The renderer's passes.
    void draw_edges(int vw, int vh);
    void draw_volume();
    // clear: the target holds nothing but its clear colour (kept up to date).
    void draw_opaque(int vw, int vh, bool& clear);
    void composite(int scale, GLuint edges_depth, GLuint edges_color, GLuint opaque_depth,
                   GLuint opaque_color);
    void serve_screenshot(GtkGLArea* area);
    void set_graph_uniforms(const GraphProgram& p, const mat4f& proj);
    void draw_strips();
};

template <class Job, class Cont>
void Session::post_job(Job job, Cont cont)
{
    boost::asio::post(_ctx->thread_pool(), [self = shared_from_this(), job = std::move(job),
                                            cont = std::move(cont)]() mutable {
        std::exception_ptr err;
        try {
            job(*self);
        } catch (...) {
            err = std::current_exception();
        }
        gtk::MainContext& mc = self->_ctx->main_context();
        try {
            mc.post([self = std::move(self), cont = std::move(cont), err]() mutable {
                cont(*self, err);
            });
        } catch (...) {
            // Out of memory for the hand-over: the continuation is dropped with the job.
        }
    });
}

} // namespace vorn::show
