/*
 * Drives a viewing session between the GTK window and the thread pool. Loading, jumping and mode
 * changes follow one pattern: the GUI thread sets the busy state, a job rebuilds _nodes, _loops or
 * _data, and a completion clears the state, flags the change and queues a redraw. Because these
 * jobs write members that the GUI also reads, they are kept apart by _busy, and requests that must
 * wait are parked by when_idle. Completions look the window up again through a weak reference and
 * do nothing if it is gone. Failures travel as exception_ptr to a waiting script if there is one,
 * otherwise to a dialog.
 */
#include "show/session.hh"

#include "show/mesh-file.hh"
#include "show/swc-loader.hh"
#include "show/window.hh"
#include "vorn/print.hh"
#include "vorn/timestamp.hh"

#include <cstring>
#include <iostream>
#include <sstream>

namespace vorn::show {

namespace {

// Pango markup of a text shown as it is: "a<b&c" stays "a<b&c" on screen.
std::string escaped(std::string_view text)
{
    // The length is passed because a string_view need not end in a zero byte. The result is a new
    // buffer that has to be released with g_free after the copy.
    char* e = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string s(e);
    g_free(e);
    return s;
}

// The leading space lets the result follow the word "span" directly; an unchanged node gives an
// empty string and so a tag without attributes.
const char* state_color_attr(DiffState s)
{
    switch (s) {
    case DiffState::Del:
        return " color=\"red\"";
    case DiffState::Add:
        return " color=\"green\"";
    case DiffState::Chg:
        return " color=\"yellow\"";
    default:
        return "";
    }
}

// Blocks every handler of obj connected to fn for as long as it lives.
struct handler_block {
    // Held as a plain pointer without a reference, so the object must outlive the block.
    gpointer obj;
    gpointer fn;
    handler_block(gpointer o, gpointer f) : obj(o), fn(f)
    {
        // The mask compares the function alone; the zero and null arguments for signal, detail,
        // closure and data are ignored.
        g_signal_handlers_block_matched(obj, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    }
    ~handler_block()
    {
        g_signal_handlers_unblock_matched(obj, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
    }
};

} // namespace

// The shared pointer keeps the Context alive as long as the Session, which requires that ctx is
// already owned by one. The weak reference has to be initialised before window() or the destructor
// touches it.
Session::Session(Context& ctx, SessionArgs&& args)
    : _ctx(ctx.shared_from_this()), _args(std::move(args))
{
    g_weak_ref_init(&_window, nullptr);
}

Session::~Session()
{
    // GL names still held are reported, not deleted: their context may be gone by now.
    auto leak = [](GLuint name, const char* what) {
        // GL uses 0 for "no object", so names that were never created or were reset stay silent.
        if (name)
            print(what);
    };
    leak(_tex3d, "tex3d not deleted");
    for (auto& m : _meshes) {
        leak(m.vbo, "vao.vbo not deleted");
        leak(m.ibo, "vao.vbo not deleted");
        leak(m.vao, "vao not deleted");
    }
    for (GLuint b : {_graph_vbo, _graph_ibo, _quad_vbo})
        leak(b, "vao.vbo not deleted");
    for (GLuint v : {_graph_vao, _quad_vao})
        leak(v, "vao not deleted");
    for (GLuint p : {_prog_edge.prog, _prog_vert.prog, _prog_edge_pick.prog, _prog_vert_pick.prog,
                     _prog_volume.prog, _prog_mesh.prog, _prog_sort.prog})
        leak(p, "prog not deleted");
    for (const RenderTarget* t :
         {&_edges, &_opaque, &_volume, &_shot_edges, &_shot_opaque, &_shot_comp, &_shot_resolve}) {
        leak(t->depth, "fbo.tex not deleted");
        leak(t->color, "fbo.tex not deleted");
        leak(t->fbo, "fbo not deleted");
    }
    for (GLuint t : {_pick.depth, _pick.ids, _pick.pos})
        leak(t, "fbo.tex not deleted");
    leak(_pick.fbo, "fbo not deleted");
    g_weak_ref_clear(&_window);
}

// Gives a new strong reference, or null once the window is gone. The caller has to release it,
// which is why callers put the result straight into a window_ref. The cast is needed because GLib
// takes a non-const pointer even for reading.
_MainWindow* Session::window() const
{
    return static_cast<_MainWindow*>(g_weak_ref_get(const_cast<GWeakRef*>(&_window)));
}

// Brackets a data job: true before it is posted, false first thing in its completion. _data_jobs
// counts the starts and is not lowered at the end.
void Session::set_busy(_MainWindow* win, bool busy)
{
    _busy = busy;
    if (busy)
        _data_jobs++;
    window_set_busy(win, busy, _args.playback);
    if (!busy && !_after_busy.empty()) {
        // After the continuation that ends the job: the waiting requests start data jobs of
        // their own, one after the other.
        auto waiting = std::move(_after_busy);
        // A moved-from container has unspecified contents, so it is emptied explicitly before new
        // requests can be added.
        _after_busy.clear();
        for (auto& fn : waiting)
            _ctx->main_context().post([self = shared_from_this(), fn = std::move(fn)] {
                // Each request passes through when_idle again. If A, B and C were waiting and A
                // starts a job, B and C find _busy set and are parked once more until that job
                // ends.
                window_ref w{self->window()};
                if (w.win)
                    self->when_idle(w.win, std::move(fn));
            });
    }
}

// Runs fn at once when no data job is active. Otherwise it is stored without the window, which is
// looked up afresh when its turn comes, so fn must use its parameter and not a captured window.
void Session::when_idle(_MainWindow* win, std::function<void(_MainWindow*)> fn)
{
    if (_busy)
        _after_busy.push_back(std::move(fn));
    else
        fn(win);
}

void Session::start(_MainWindow* win)
{
    // Must come before any job is posted, since the completions find the window through it.
    g_weak_ref_set(&_window, win);
    std::string subtitle;
    if (_args.playback) {
        subtitle = _args.repo_file;
    } else if (!_args.swc_files.empty()) {
        auto u8 = _args.swc_files.front().u8string();
        // u8string() yields char8_t units, which do not convert to std::string, so the bytes are
        // copied one by one. With a.swc and b.swc given, the subtitle becomes "a.swc ...".
        subtitle.assign(u8.begin(), u8.end());
        if (_args.swc_files.size() > 1)
            subtitle += " ...";
    }
    gtk_header_bar_set_subtitle(win->header_bar, subtitle.c_str());

    // A playback or a -d file gives something to compare with, so the session then opens in
    // difference mode.
    std::string mode = _args.playback || !_args.diff_files.empty() ? "difference" : "result";
    GtkTreeModel* model = GTK_TREE_MODEL(win->display_modes);
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok;
         ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* id = nullptr;
        gtk_tree_model_get(model, &it, 1, &id, -1);
        // Column 2 tells whether a mode can be chosen. "difference" follows the starting mode,
        // "reconstruction" and "result" are on in either case, and a row with another id or none
        // is off.
        bool on =
            id && (std::strcmp(id, "difference") == 0
                       ? mode == "difference"
                       : std::strcmp(id, "reconstruction") == 0 || std::strcmp(id, "result") == 0);
        g_free(id);
        gtk_list_store_set(win->display_modes, &it, 2, on, -1);
    }
    _mode = mode;
    {
        // Setting the active row emits "changed". With the handler blocked this does not count as
        // a user's mode change; the load posted below picks up _mode by itself.
        handler_block b(win->select_mode,
                        reinterpret_cast<gpointer>(vorn_show_select_mode_changed));
        gtk_combo_box_set_active_id(win->select_mode, _mode.c_str());
    }
    _user = ".all";
    {
        handler_block b(win->user_filter,
                        reinterpret_cast<gpointer>(vorn_show_user_filter_changed));
        gtk_combo_box_set_active_id(win->user_filter, ".all");
    }
    gtk_spinner_start(win->spinner);
    set_busy(win, true);
    // load_data fills the members away from the GUI, and data_loaded clears the spinner and the
    // busy state set just above.
    post_job([](Session& s) { s.load_data(); },
             [](Session& s, std::exception_ptr err) {
                 window_ref w{s.window()};
                 if (w.win)
                     s.data_loaded(w.win, err);
             });
    if (auto* a = g_action_map_lookup_action(G_ACTION_MAP(win), "load-image"))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(a), false);
    // No reply is passed, so a failure ends in a dialog.
    if (!_args.mesh_file.empty())
        load_mesh(_args.mesh_file, {0.5, 0.5, 0.5, 0.5});
    start_image(win);
}

// Reads the file in a job and hands the result over in a shared MeshData, which the completion
// empties into _meshes. It leaves _busy alone, so a mesh can load beside a data job. With a reply,
// the outcome goes to the waiting script; without one, a failure is shown to the user.
void Session::load_mesh(const std::filesystem::path& path, std::array<double, 4> color,
                        std::shared_ptr<std::promise<void>> reply)
{
    auto mesh = std::make_shared<MeshData>();
    post_job([path, mesh](Session&) { *mesh = read_mesh(path); },
             [mesh, color, path, reply](Session& s, std::exception_ptr err) {
                 window_ref w{s.window()};
                 if (!w.win)
                     return;
                 if (err && reply) {
                     reply->set_exception(err);
                     return;
                 }
                 if (err) {
                     auto u8 = path.u8string();
                     std::string what =
                         "Failed to read the mesh " + std::string(u8.begin(), u8.end()) + ".";
                     s.show_failure(w.win, what.c_str(), err);
                     return;
                 }
                 MeshBuffers mb;
                 for (int i = 0; i < 4; i++)
                     mb.color[i] = static_cast<float>(color[i]);
                 mb.vertices = std::move(mesh->vertices);
                 mb.indices = std::move(mesh->indices);
                 s._meshes.push_back(std::move(mb));
                 // No GL call is made here; the flag and the queued redraw leave the new buffers
                 // to the renderer.
                 s._meshes_changed = true;
                 print("update");
                 gtk_gl_area_queue_render(w.win->canvas);
                 // Answered last, so that a script that goes on finds its mesh already in _meshes.
                 if (reply)
                     reply->set_value();
             });
}

void Session::load_data()
{
    print("load data...");
    if (_args.playback)
        load_playback();
    else
        load_swc();
    // Works on the nodes that either loader has left, so it comes last; a loader that throws skips
    // it.
    prepare();
}

void Session::load_playback()
{
    // The GUI and scripts see the new history only once all of it has been read.
    auto pb = std::make_shared<playback_helper>();
    pb->load_commits(_args.repo_file);
    _playback = std::move(pb);
    _loops = handle_loops(_nodes);
    // The view box comes from the history's own bounding box and not from _nodes, which
    // load_commits is not given.
    auto [center, extent] = playback_view_box(_playback->_bbox);
    _center = center;
    _extent = extent;
}

// The pool half of a jump, posted by jump_frame. It moves _nodes to the wanted commit, rebuilds
// the display data if anything changed, and posts frame_changed in either case, since that call
// ends the busy state.
void Session::jump_job(std::uint64_t num)
{
    bool changed = false;
    std::exception_ptr err;
    try {
        changed = _playback->seek_to(num, _nodes);
    } catch (...) {
        // The map is empty after a failed jump: what is drawn must say so.
        err = std::current_exception();
        changed = true;
    }
    if (changed) {
        // Emptied first, so that a failure in the steps below leaves nothing of the previous frame
        // to be drawn.
        _data.clear();
        try {
            _loops = handle_loops(_nodes);
            prepare();
        } catch (...) {
            // The error of the jump itself takes precedence over one from rebuilding afterwards.
            if (!err)
                err = std::current_exception();
        }
    }
    // Taken after the jump and passed by value, so the label shows the version reached and not
    // merely the number asked for.
    const std::uint64_t shown = _playback->_nodes_ver;
    try {
        _ctx->main_context().post([self = shared_from_this(), changed, shown, err]() {
            window_ref w{self->window()};
            if (w.win)
                self->frame_changed(w.win, changed, shown, err);
        });
    } catch (...) {
        // Out of memory for the hand-over: the completion is dropped, as post_job does.
    }
}

void Session::load_swc()
{
    // The qualified name is needed because the member function hides the free function of the same
    // name.
    LoadResult r = vorn::show::load_swc(_nodes, _args.swc_files, _args.diff_files);
    _loops = r.loops;
    _center = r.center;
    _extent = r.extent;
}

void Session::prepare()
{
    // The helper in use stays alive even if the GUI sets another colour script meanwhile.
    std::shared_ptr<mode_helper_script> script = _mod_s;
    prepare_display(_nodes, _mode, script, _data, _colors);
}

// Rebuilds the drawing data from unchanged nodes, as a new mode needs. If prepare throws, _data no
// longer holds the old mode's drawing.
void Session::rebuild_display()
{
    _data.clear();
    prepare();
}

// Rethrows the exception to find its type, so err must not be null. file_error is tried first to
// put its file name in front of the message.
std::string Session::message_of(std::exception_ptr err)
{
    try {
        std::rethrow_exception(err);
    } catch (const file_error& e) {
        return e.file + ": " + e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Records the failure before asking the application to quit; with no application there is no main
// loop to stop and the mark alone remains.
void Session::fail_exit()
{
    _ctx->set_failed();
    if (GApplication* app = _ctx->main_context().application())
        g_application_quit(app);
}

void Session::show_failure(_MainWindow* win, const char* what, std::exception_ptr err)
{
    std::string msg = message_of(err);
    print(what, " ", msg);
    window_warning(win, what, msg.c_str());
}

void Session::data_loaded(_MainWindow* win, std::exception_ptr err)
{
    gtk_spinner_stop(win->spinner);
    // Done before the error branches, so that each way out leaves the busy state cleared.
    set_busy(win, false);
    if (err && !_args.script_file.empty()) {
        // A batch run cannot go on without its data, and a dialog would keep it waiting.
        std::cerr << "Failed to load data. " << message_of(err) << "\n";
        fail_exit();
        return;
    }
    if (err) {
        show_failure(win, "Failed to load data.", err);
        return;
    }
    // The view and the flags are set before the redraw is queued, and a failed load does not get
    // this far, so _data_ready implies a completed load.
    set_initial_view();
    _data_ready = true;
    _data_changed = true;
    print("update");
    gtk_gl_area_queue_render(win->canvas);
    if (_playback) {
        for (const std::string& u : _playback->_users) {
            GtkTreeIter it;
            // Position -1 appends, and the name serves both columns.
            gtk_list_store_insert_with_values(win->users_list, &it, -1, 0, u.c_str(), 1, u.c_str(),
                                              -1);
        }
        gtk_label_set_markup(win->commit_info,
                             commit_info_markup(_playback->_nodes_ver, _playback->_infos).c_str());
        gtk_widget_show(GTK_WIDGET(win->commit_info));
    }
    // Started last, so the script finds the data loaded, the view set and no data job running from
    // this load.
    if (!_args.script_file.empty())
        start_script(win, _args.script_file);
}

// A null mode means that no row is active, the state set_mode_script creates on purpose, and
// starts nothing. The name is copied into _mode before the job is posted, because the job reads it
// there.
void Session::change_mode(_MainWindow* win, const char* mode)
{
    if (!mode)
        return;
    _mode = mode;
    gtk_spinner_start(win->spinner);
    set_busy(win, true);
    post_job([](Session& s) { s.rebuild_display(); },
             [](Session& s, std::exception_ptr err) {
                 window_ref w{s.window()};
                 if (w.win)
                     s.mode_changed(w.win, err);
             });
}

void Session::mode_changed(_MainWindow* win, std::exception_ptr err)
{
    gtk_spinner_stop(win->spinner);
    set_busy(win, false);
    print("mode change finished");
    // reply_mode gives true when a waiting script took the outcome; the dialog is for a failure
    // that nobody waits for.
    if (!reply_mode(err) && err)
        show_failure(win, "Failed to change the display mode.", err);
    // Set after a failure too, because rebuild_display has already cleared the old data.
    _data_changed = true;
    print("update");
    gtk_gl_area_queue_render(win->canvas);
}

void Session::set_mode_script(_MainWindow* win, const std::string& path)
{
    // Choosing the row that is already active would emit no "changed". Clearing the selection
    // first makes the choice below count as a change, even when one script replaces another.
    if (_mode == "script")
        gtk_combo_box_set_active_id(win->select_mode, nullptr);
    // The row is added while no script is set; a later script reuses it.
    if (!_mod_s) {
        GtkTreeIter it;
        gtk_list_store_insert_with_values(win->display_modes, &it, -1, 0, "Script", 1, "script", 2,
                                          TRUE, -1);
    }
    // A new helper replaces the old one instead of altering it, since a running job may still hold
    // the old one. It has to be in place before the selection below.
    _mod_s = std::make_shared<mode_helper_script>(path);
    gtk_combo_box_set_active_id(win->select_mode, "script");
}

// The graph data stays as it is and only drawing changes, so no job is needed and a waiting script
// is answered at once.
void Session::set_hide_graph(_MainWindow* win, bool hidden)
{
    _hide_graph = hidden;
    print("update");
    gtk_gl_area_queue_render(win->canvas);
    reply_hide();
}

// n counts the commits applied, so 0 is a valid target and so is the total: with 12 commits, 0 to
// 12 are accepted and 13 is ignored.
void Session::jump_frame(_MainWindow* win, std::uint32_t n)
{
    print("jump frame ", n);
    // One data job at a time: the controls are insensitive while one runs, but a script or a
    // queued click may still ask.
    if (!_playback || _busy || n > _playback->_infos.size())
        return;
    gtk_spinner_start(win->spinner);
    set_busy(win, true);
    // Posted directly because jump_job sends its own completion with more than an error. The
    // captured pointer keeps the Session alive until the job has run.
    boost::asio::post(_ctx->thread_pool(), [self = shared_from_this(), n]() { self->jump_job(n); });
}

// Ends what jump_frame began. After a failed jump changed is true as well, so the label and the
// emptied graph are refreshed before the error is passed on.
void Session::frame_changed(_MainWindow* win, bool changed, std::uint64_t num,
                            std::exception_ptr err)
{
    gtk_spinner_stop(win->spinner);
    set_busy(win, false);
    print("frame change finished");
    if (changed) {
        _data_changed = true;
        gtk_label_set_markup(win->commit_info, commit_info_markup(num, _playback->_infos).c_str());
        gtk_widget_show(GTK_WIDGET(win->commit_info));
    }
    print("update");
    gtk_gl_area_queue_render(win->canvas);
    // A script that waits for the jump gets its failure instead of the dialog.
    if (!reply_frame(err) && err)
        show_failure(win, "Failed to jump to the commit.", err);
}

void Session::jump_request(_MainWindow* win, const char* text)
{
    if (!_playback || _busy)
        return;
    auto t =
        jump_target(text ? std::optional<std::string_view>(text) : std::nullopt, *_playback, _user);
    // jump_target gives either a frame number or an error code; the number goes on to jump_frame,
    // the code is turned into a message below.
    if (auto* n = std::get_if<std::uint32_t>(&t)) {
        jump_frame(win, *n);
        return;
    }
    std::string msg = std::make_error_code(std::get<std::errc>(t)).message();
    GtkWidget* d = gtk_message_dialog_new(
        GTK_WINDOW(win), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "Failed to jump to specified commit.\n%s",
        msg.c_str());
    // The dialog is shown without a nested main loop, so this function returns at once and any
    // response destroys the dialog.
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
}

// n is a count and the list starts at 0, so n = 3 of 12 gives "3/12" and describes infos[2]. For n
// = 0, or beyond the list, just the first line is written.
std::string Session::commit_info_markup(std::uint64_t n,
                                        const std::vector<playback_helper::CommitRecord>& infos)
{
    std::ostringstream out;
    out << n << "/" << infos.size();
    if (n >= 1 && n <= infos.size()) {
        const commit_info& ci = infos[n - 1].info;
        char buf[64];
        // A null end means that no text was produced, and the time is then left blank.
        char* end = timestamp_to_chars(buf, buf + sizeof buf, ci.time, false);
        out << "\nauthor: <span size='small' face='monospace'>" << escaped(ci.who)
            << "</span>\ntime: <span size='small' face='monospace'>"
            << (end ? std::string(buf, end) : std::string())
            << "</span>\ntype: <span size='small' face='monospace'>" << to_string(ci.type)
            << "</span>";
    }
    return out.str();
}

void Session::show_node_info(_MainWindow* win, std::int64_t id)
{
    // -1 stands for no node: the label is cleared and hidden.
    if (id == -1) {
        gtk_label_set_markup(win->node_info, "");
        gtk_widget_hide(GTK_WIDGET(win->node_info));
        return;
    }
    print("show node: ", id);
    // at() throws for an id that is not in the map, so the caller must pass one that belongs to
    // the nodes now loaded.
    const NodeData& n = _nodes.at(static_cast<std::uint64_t>(id));
    std::ostringstream out;
    out << "<span" << state_color_attr(n.state) << ">@" << n.id << "</span>";
    if (n.attr.misc.proofread())
        out << " pr";
    out << "\n(" << n.pos[0] << ", " << n.pos[1] << ", " << n.pos[2] << ")\n";
    out << "t: " << n.type << ", r: " << n.radius << "\n";
    const NodeMore& m = n.more();
    // Annotations are free text and would break the markup if they held "<" or "&", so they are
    // escaped; the numbers around them need no escaping.
    for (auto& a : m.annots)
        out << "  @" << escaped(a) << "\n";
    n.links.for_each([&](const LinkData& l) {
        out << "  /<span" << state_color_attr(l.state) << ">" << l.id2 << "</span>\n";
    });
    // A changed node gets a second block with the other side of the comparison: its type0,
    // radius0, annots0 and attr0, and the position difference instead of a position.
    if (n.state == DiffState::Chg) {
        out << "\n@" << n.id;
        if (m.attr0.misc.proofread())
            out << " pr";
        out << "\n(" << m.delta[0] << ", " << m.delta[1] << ", " << m.delta[2] << ")\n";
        out << "t: " << m.type0 << ", r: " << m.radius0 << "\n";
        for (auto& a : m.annots0)
            out << "  @" << escaped(a) << "\n";
    }
    gtk_label_set_markup(win->node_info, out.str().c_str());
    gtk_widget_show(GTK_WIDGET(win->node_info));
}

} // namespace vorn::show
