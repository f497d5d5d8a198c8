// The one implementation of the editing session: its data, its two state managers with the
// editor's action rules, its positions, and the helpers that carry work between the GUI thread,
// the network thread and the thread pool.
//
// SessionImpl is a template over its window handle (Adapter) and the GL function table (Funcs),
// so that the session core runs without a window: the tests put a recording Adapter in place.
// Adapter provides, all on the GUI thread:
//   window_type, set_window(window_type*), window_alive() (its guarded pointer is not null);
//   critical_error(message, informative, detail), canvas_init_failed(detail), show_message(text);
//   ui(): the window's form, one pointer per action (->setEnabled(bool)) by its object name;
//   canvas(): ->setCursor(Qt::CursorShape) and ->update();
//   status_icon(theme icon name); progress_bar(): ->setEnabled(bool) and ->setValue(int);
//   neuron_rows(), neuron_row_id(row), select_neuron_row(row) of the neuron list;
//   ask_password(account, message) and ask_retry(message, informative, detail): the prompts;
//   set_pos_info(text), set_model_stats(text), append_model_stats(text) and
//   set_details_enabled(on) of the property panel; range_state(closeup) (the channel's range
//   widget as {low, high, limit low, limit high}), set_range(closeup, state or null: disabled)
//   and follow_range(closeup) (which widget the contrast slider drives).
#pragma once

#include "fix/gl/shader-programs.hh"
#include "fix/gl/viewer-shared.hh"
#include "fix/misc/auto-select.hh"
#include "fix/misc/path-search.hh"
#include "fix/misc/positions.hh"
#include "fix/session-impl/canvas-cache.hh"
#include "fix/session-impl/canvas-programs.hh"
#include "fix/session-impl/canvas-view.hh"
#include "fix/session-impl/goto-position.hh"
#include "fix/session-impl/select-noise.hh"
#include "fix/session-impl/session.hh"
#include "fix/session-impl/view-data.hh"
#include "fix/state-manager/state-manager.hh"
#include "vorn/assert.hh"
#include "vorn/catalog.hh"
#include "vorn/client-road.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/cube-builder.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/future.hh"
#include "vorn/gui/application"
#include "vorn/print.hh"
#include "vorn/trace-api.hh"

#include <QCoreApplication>
#include <QtCore/qnamespace.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn::fix {

template <class Adapter, class Funcs>
class SessionImpl final : public Session, private Adapter {
public:
    using primary = state_manager::primary;
    using secondary = state_manager::secondary;

    // One node of the selection that Delete and Examined work on.
    struct SelNode {
        node_id node{};
        node_attr attr{};
    };

    SessionImpl() { create_primaries(); }
    // Waits for the session's own pool jobs (highlights, the details report), which read the
    // model and may still run when the session goes before the application.
    ~SessionImpl() override
    {
        for (int n; (n = _pool_jobs.load()) != 0;)
            _pool_jobs.wait(n);
        QObject::disconnect(_quit);
    }
    SessionImpl(const SessionImpl&) = delete;
    SessionImpl& operator=(const SessionImpl&) = delete;

    Adapter& adapter() noexcept { return *this; }

    // The session learns its window (titled by the start-up arguments, when there are any);
    // then the action rules are built and applied once.
    void set_window(typename Adapter::window_type* w)
    {
        Adapter::set_window(w);
        if (_args)
            this->set_title(window_title(_args->user, _args->host, _args->port, _args->repo));
        if constexpr (has_gl)
            canvas_attach();
        initialize_states();
    }

    // ---- Executors and hand-offs -----------------------------------------------------------

    static Application::executor_type ui_executor() { return Application::gui_executor(); }

    // Runs f on the GUI thread, always queued. When the window has gone by then, f is only
    // destroyed (releasing its captures); an exception out of f becomes the critical-error box.
    template <class F>
    void post_ui(F f)
    {
        ui_executor().execute([this, f = std::move(f)]() mutable {
            if (!this->window_alive())
                return;
            guarded([&] { std::move(f)(); });
        });
    }

    // Queues f on the network thread; it never runs inside the caller.
    template <class F>
    static void post_io(F f)
    {
        boost::asio::post(Application::io_executor(), std::move(f));
    }

    // Runs fn on the thread pool; its result or exception arrives through the future.
    template <class R, class Fn>
    static future<R> post_pool(Fn fn)
    {
        return post_job<R>(Application::thread_pool().get_executor(), std::move(fn));
    }

    // Runs fn(fiber_ctx&) as a fiber on the network thread, where it may wait for futures; its
    // result or exception arrives through the returned future.
    template <class Fn>
    static auto start_fiber(Fn&& fn)
    {
        return fiber(Application::io_context().get_executor(), std::forward<Fn>(fn));
    }

    // Hands the future's result to fn(likely<T>&&) on the GUI thread, never inside the call
    // that completes it. As with post_ui, nothing runs once the window has gone.
    template <class T, class Fn>
    void complete_on_ui(future<T> f, Fn fn)
    {
        f.async_wait(ui_executor(), [this, fn = std::move(fn)](likely<T>&& r) mutable {
            if (!this->window_alive())
                return;
            guarded([&] { fn(std::move(r)); });
        });
    }

    // Network side: the password prompt (account: user@host:port) and the retry box.
    void post_ask_password(std::string account, std::string message)
    {
        print("ask_passwd");
        post_ui(
            [this, a = std::move(account), m = std::move(message)] { this->ask_password(a, m); });
    }
    void post_ask_retry(std::string message, std::string info, std::string detail)
    {
        post_ui([this, m = std::move(message), i = std::move(info), d = std::move(detail)] {
            this->ask_retry(m, i, d);
        });
    }

    // Network side: a status-bar message and the critical-error box, shown on the GUI thread.
    void post_message(std::string text)
    {
        vorn_assert(!this->ui_executor().running_in_this_thread());
        post_ui([this, text = std::move(text)] { this->show_message(text); });
    }
    void post_critical_error(std::string message, std::string info, std::string detail)
    {
        vorn_assert(!this->ui_executor().running_in_this_thread());
        post_ui([this, m = std::move(message), i = std::move(info), d = std::move(detail)] {
            this->critical_error(m, i, d);
        });
    }

    // Runs the body of a GUI entry point: an exception is reported in the critical-error box
    // (it cannot unwind through the Qt loop), and the states are applied on every way out.
    template <class F>
    void guarded(F&& body) noexcept
    {
        try {
            std::forward<F>(body)();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown exception");
        }
        try {
            _state_man.apply();
        } catch (const std::exception& e) {
            report(e.what());
        }
    }

    // ---- The interface ---------------------------------------------------------------------

    void start() override
    {
        guarded([&] { start_road(); });
    }
    void got_password(std::string&& password) override
    {
        vorn_assert(this->ui_executor().running_in_this_thread());
        guarded([&] { road_password(std::move(password)); });
    }
    void retry_connect() override
    {
        guarded([&] { post_io([this] { road_step([&] { connect(); }); }); });
    }

    void set_total_slices(int count) override
    {
        guarded([&] {
            _total_slices = static_cast<std::uint32_t>(std::max(count, 0));
            if (_total_slices < _shown_slices)
                _shown_slices = _total_slices;
        });
    }
    void set_shown_slices(int count) override
    {
        guarded([&] {
            _shown_slices = static_cast<std::uint32_t>(std::max(count, 0));
            if (_shown_slices > _total_slices)
                _total_slices = _shown_slices;
        });
    }
    void view_slice(bool on) override
    {
        guarded([&] {
            _slice_mode = on;
            _state_man.change(_st_slice);
        });
    }
    void view_data_only(bool on) override
    {
        guarded([&] {
            _data_only = on;
            _state_man.change(_st_data_only);
        });
    }
    void xfunc_global_changed(double low, double high) override
    {
        guarded([&] { range_changed(false, low, high); });
    }
    void xfunc_closeup_changed(double low, double high) override
    {
        guarded([&] { range_changed(true, low, high); });
    }
    void view_global() override
    {
        guarded([&] { change_view_mode(0); });
    }
    void view_mixed() override
    {
        guarded([&] { change_view_mode(2); });
    }

    void highlight_loop() override
    {
        guarded([&] { start_highlight(HighlightKind::loop, 0); });
    }
    void highlight_neuron(int mode) override
    {
        guarded([&] { start_highlight(HighlightKind::neuron, mode); });
    }
    void highlight_raised() override
    {
        guarded([&] { start_highlight(HighlightKind::raised, 0); });
    }
    void highlight_orphan() override
    {
        guarded([&] { start_highlight(HighlightKind::orphan, 0); });
    }
    void select_closeup(unsigned series) override
    {
        guarded([&] { choose_channel(true, series); });
    }
    void highlight_reset() override
    {
        guarded([&] { reset_highlight(); });
    }
    void select_global(unsigned series) override
    {
        guarded([&] { choose_channel(false, series); });
    }
    void select_scale(int scale) override
    {
        guarded([&] {
            if (scale == _scale_factor)
                return;
            _scale_factor = scale;
            _state_man.change(_st_scale_factor);
            _gl_state_man.change(_gst_scale_factor);
        });
    }

    void goto_position(std::string_view text) override
    {
        guarded([&] {
            if (!_state_man.get(_can_goto) || text.empty())
                return;
            edge_model::reader lock(_model);
            const auto pos = parse_goto_position(text, _model);
            if (!pos) {
                print("wrong input");
                return;
            }
            move_current(*pos);
        });
    }
    void next_error() override
    {
        guarded([&] { next_error_move(); });
    }
    void clear_end_state() override
    {
        guarded([&] { clear_end_state_edit(); });
    }
    void resolve_error(std::string_view state) override
    {
        guarded([&] { resolve_error_edit(state); });
    }
    void report_error(std::string_view state) override
    {
        guarded([&] { report_error_edit(state); });
    }
    void raise_node() override
    {
        guarded([&] { raise_edit(); });
    }
    void create_neuron(std::string&& name) override
    {
        guarded([&] { create_neuron_edit(std::move(name)); });
    }
    void rename_neuron(std::string&& name) override
    {
        guarded([&] { rename_neuron_edit(std::move(name)); });
    }
    void remove_neuron() override
    {
        guarded([&] { remove_neuron_edit(); });
    }

    void tracing_extend() override
    {
        guarded([&] { extend_edit(false); });
    }
    void tracing_branch() override
    {
        guarded([&] { extend_edit(true); });
    }
    void tracing_attach(int type) override
    {
        guarded([&] { attach_edit(type); });
    }
    void tracing_end() override
    {
        guarded([&] { end_edit("end"); });
    }
    void tracing_end_as(std::string&& state) override
    {
        guarded([&] { end_edit(std::move(state)); });
    }
    void tracing_delete() override
    {
        guarded([&] { delete_edit(); });
    }
    void tracing_examine() override
    {
        guarded([&] { examine_edit(); });
    }
    void view_refresh() override
    {
        guarded([&] { start_refresh(); });
    }
    void update_details() override
    {
        guarded([&] { start_details(); });
    }
    void select_node(node_id node) override
    {
        guarded([&] {
            if (node == _list_sel)
                return;
            _list_sel = node;
            _state_man.change(_st_list_sel);
        });
    }
    void select_noise(std::string_view text) override
    {
        guarded([&] {
            const auto limits = parse_noise_limits(text);
            if (!limits) {
                print("wrong input");
                return;
            }
            edge_model::reader lock(_model);
            std::vector<SelNode> found;
            for (const auto& [node, attr] : select_noise_nodes(_model, *limits))
                found.push_back({node, attr});
            set_target(Position{});
            _state_man.change(_st_tgt);
            _selection = std::move(found);
            _state_man.change(_st_selection);
        });
    }
    void save_img(std::string&& path) override
    {
        guarded([&] { save_image(std::move(path)); });
    }
    void goto_target() override
    {
        guarded([&] {
            if (!_state_man.get(_can_goto_target))
                return;
            edge_model::reader lock(_model);
            move_current(_tgt);
        });
    }
    void tracing_connect() override
    {
        guarded([&] { connect_edit(); });
    }

    void initializeGL(int ratio, int width, int height) override
    {
        if constexpr (has_gl)
            canvas_initialize(ratio, width, height);
    }
    void deinitializeGL() override
    {
        if constexpr (has_gl)
            canvas_deinitialize();
    }
    void resizeGL(int width, int height) override
    {
        if constexpr (has_gl)
            guarded([&] { canvas_resize(width, height); });
    }
    void handle_screen_changed(int ratio) override
    {
        vorn_assert(_state_man.changes() == 0);
        guarded([&] {
            if (ratio == _pixel_ratio)
                return;
            _pixel_ratio = ratio;
            _gl_state_man.change(_gst_pixel_ratio);
            if constexpr (has_gl)
                this->canvas()->update();
        });
    }
    void paintGL() override
    {
        guarded([&] {
            if constexpr (has_gl)
                canvas_paint();
            else
                _gl_state_man.apply();
        });
    }
    void mousePressEvent(int left, double x, double y, int shift, int control, int alt) override
    {
        if constexpr (has_gl)
            guarded([&] { canvas_press(left, x, y, shift, control, alt); });
    }
    void mouseReleaseEvent(float, double x, double y) override
    {
        if constexpr (has_gl)
            guarded([&] { canvas_release(x, y); });
    }
    void mouseMoveEvent(double x, double y) override
    {
        if constexpr (has_gl)
            guarded([&] { canvas_move(x, y); });
    }
    void wheelEvent(double notches) override
    {
        if constexpr (has_gl)
            guarded([&] { canvas_wheel(notches); });
    }
    void set_autosel_length(double length) override
    {
        guarded([&] { _autosel_length = length; });
    }

    // ---- Positions (GUI thread, model read-locked by the caller) ---------------------------

    void set_current(const Position& pos)
    {
        _cur = pos;
        _state_man.change(_st_cur);
        if (!_path.nodes.empty()) {
            _path = {};
            _state_man.change(_st_path);
            _gl_state_man.change(_gst_path);
        }
        _cur_anchor = make_anchor(pos, _model);
        _cur_fixup.kind = 0;
        write_position_text();
        _state_man.apply();
    }

    void set_target(const Position& pos)
    {
        if (pos == _tgt)
            return;
        _tgt = pos;
        _state_man.change(_st_tgt);
        if (pos.set != 0) {
            _selection.clear();
            _state_man.change(_st_selection);
        }
        _tgt_anchor = make_anchor(pos, _model);
        _tgt_fixup.kind = 0;
        node_id neuron = 0;
        if (pos.set != 0 && pos.edge != 0)
            neuron = _model._edges.at(pos.edge).cc_root;
        else if (pos.set != 0 && pos.index != 0)
            neuron = _model._vertices.at(pos.index).cc_root;
        if (neuron != 0) {
            _list_guard = false;
            int match = -1, count = 0;
            for (int r = 0, n = this->neuron_rows(); r < n; ++r)
                if (this->neuron_row_id(r) == neuron) {
                    match = r;
                    ++count;
                }
            if (count == 1)
                this->select_neuron_row(match);
            _list_guard = true;
        }
        write_position_text();
        _state_man.apply();
    }

    // The connection stage: every change is marked (the rules read it).
    void set_conn_stage(std::uint32_t stage)
    {
        if (stage == _conn_stage)
            return;
        _conn_stage = stage;
        _state_man.change(_st_stage);
    }

    // Reserves or frees the model (GUI thread only); the rules follow it.
    void set_prelock(int value)
    {
        if (value == _prelock_model.load(std::memory_order_relaxed))
            return;
        _prelock_model.store(value, std::memory_order_relaxed);
        _state_man.change(_st_prelock);
    }

    // ==== Connection, model loading and catch-up (road.hh, model-load.hh) ===================
    // The Adapter also provides, on the GUI thread: set_title(text); set_property(label, text)
    // for the Properties labels "addr", "user", "tier", "stage", "tier2";
    // set_channel_list(closeup, items, current) with items of {name, series (0: "Disabled")};
    // set_frame_enabled(closeup, on); open_login_dialog(); apply_neuron_update(updater);
    // reset_neuron_list() (a new, empty neuron list on the enabled list view);
    // set_xfunc(closeup, state) (the channel's range widget set from its display-range state
    // and enabled; disabled for null); set_xfunc_master(closeup) (the widget that the contrast
    // slave follows).
    using tcp = boost::asio::ip::tcp;

    // Entry points of the road (GUI thread).
    void canvas_ready();
    void start_road();
    void road_password(std::string&& password);
    // Steps of the road (network thread). road_step runs one and turns an exception that
    // escapes it into the critical-error box, so that the network thread goes on.
    template <class F>
    void road_step(F&& step) noexcept;
    void resolve();
    void after_lookup();
    void connect();
    void range_connect(std::size_t pos, client_end c);
    void handshake(client_end c);
    void login(client_end c);
    void request_password(std::string message);
    void select(client_end c);
    void get_catalog(client_end c);
    void get_state(client_end c);
    // Back on the GUI thread: the permission check, the viewers and the start of the loading.
    void enter_stage3(std::vector<cube_info> series, std::string endpoint);
    void postConstruct();
    // Closes the session's connections (network thread), so that the io context can run dry.
    void close_connection();

    // Model loading and catch-up (network thread, inside a fiber, model reserved).
    bool load_model(fiber_ctx& ctx, client_end c);
    bool load_commits(fiber_ctx& ctx, client_end c, std::uint64_t upto);
    bool refresh_fiber(fiber_ctx& ctx);
    // Publication (GUI thread): finish false during a download, true at an operation's end.
    bool update_model(bool finish);
    void start_refresh();
    // The completion of the start-up loading and of Refresh.
    void finish_loading(likely<bool>&& r, const char* error_text, const char* false_text);

    // Reports a failed client call of the road: an error code as the retry prompt with
    // retry_message, an exception as the critical box with critical_message. False then.
    template <class R>
    bool road_ok(likely<R>& r, const char* retry_message, const char* critical_message);
    // Runs fn(result, connection) as a road step on the network thread once f is ready.
    template <class R, class Fn>
    void then_on_io(future<R> f, client_end ce, Fn fn);

    trace_api _api;
    // The road's members: network thread only (handed to the GUI thread by value).
    std::unique_ptr<tcp::resolver> _resolver;
    std::vector<tcp::endpoint> _resolved;
    tcp::endpoint _endpoint;
    // The session's connection, the one kept for a new password, and the newest one of the road.
    client_end _conn, _pending_login, _road_conn;
    bool _state_loaded{};
    int _account_tier{};
    std::string _account_text;
    std::vector<cube_info> _road_series;
    // Written on the network thread before the hand-off to the GUI thread that reads them.
    int _repo_stage{}, _repo_tier{};
    std::uint64_t _num_commits{};
    // GUI thread: the display-range state of each cube series {low, high, limit low, limit high}.
    std::vector<std::array<double, 4>> _xfunc_states;
    // The views' extents (_global_extent, _closeup_extent) are the canvas's members below.
    // The history's base at the last publication when it then held no commit above a gap, else
    // 0: the commit number that the cache dump may store with the published model.
    std::atomic<std::uint32_t> _published_base{};
    // Cache dumps in flight (at most one is started at a time).
    std::atomic<bool> _dumping{};
    // Submission of edits (edits-submit.hh), the edits (edits.hh) and Connect (connect.hh).
    enum class SubmitRes : std::uint32_t { Failed = 0, Accepted = 1, Retry = 2 };
    using SubmitResult = std::pair<SubmitRes, std::string>;
    // The completion variants: plain, the candidate path's (Extend, Branch, Attach), Delete's
    // and Examined's. What a completion drops besides the reservation: nothing, the path, the
    // selection, the path and (when accepted) the selection.
    enum class FinishKind { plain, path, selection, examine };
    // Network thread, in the edit's fiber: one commit of the delta, its catch-up, and, when the
    // server accepted it, the delta in the model's pending layer with the server's node ids.
    template <delta_type T>
    SubmitResult submit_commit(fiber_ctx& ctx, delta<T>& d);
    // GUI thread: reserves the model, submits d in a fiber, completes with finish_submit,
    // which first writes the debug line done_line when one is given.
    template <delta_type T>
    void start_edit(FinishKind kind, delta<T> d, const char* done_line = nullptr);
    void finish_submit(FinishKind kind, likely<SubmitResult>&& r, const char* done_line);
    // The node at a position (0 for a free point) and its attributes; model read-locked.
    node_id node_at(const Position& p) const;
    node_attr attr_at(const Position& p) const;
    void extend_edit(bool branch);
    void end_edit(std::string state);
    void create_neuron_edit(std::string name);
    void rename_neuron_edit(std::string name);
    void remove_neuron_edit();
    void report_error_edit(std::string_view state);
    void resolve_error_edit(std::string_view state);
    void clear_end_state_edit();
    void delete_edit();
    void attach_edit(int type);
    void examine_edit();
    void raise_edit();
    // Connect: starts the path search between the positions on the thread pool; its completion
    // takes the result as the candidate path unless a later Connect has cancelled it.
    void connect_edit();
    void finish_connect(const ConnectSt& st, likely<path_delta>&& r);
    // A pick on the canvas, snapped to a node, becomes the target.
    void pick_position(const Position& picked);
    // The box of the loaded close-up cube (not valid without one) and the automatic selection
    // from the current position through it; model read-locked.
    CubeBox closeup_box() const;
    void apply_auto_select();
    // ==== End of connection, model loading and catch-up =====================================

    // ==== Navigation, highlights, panel texts, channels, cubes, view data (view-ops.hh) =====
    // The property panel's texts; model read-locked (or held by an updater).
    void write_position_text();
    void write_statistics_text();
    // set_current, the position text and the cubes at the new place; model read-locked.
    void move_current(const Position& pos);
    void next_error_move();
    enum class HighlightKind { loop, neuron, raised, orphan };
    // The edge a highlight starts from (0: none); model read-locked.
    edge_model::edge_id highlight_edge() const;
    void start_highlight(HighlightKind kind, int mode);
    void reset_highlight();
    void finish_reset_highlight();
    bool _highlight_job{};           // a highlight job has not delivered yet
    bool _highlight_reset_pending{}; // Reset highlight waits for that job
    // The completeness report, appended to the statistics by a pool job.
    void start_details();
    // A channel's display range in its voxel values, from its range record.
    std::array<double, 2> transfer_function(std::uint64_t ch) const;
    void range_changed(bool closeup, double a, double b);
    void choose_channel(bool closeup, unsigned k);
    void change_view_mode(std::uint32_t mode);
    // After the catalog: the cube builder with its first wait, the current position at the
    // volume centre when none is set, and the first cube requests.
    void start_cubes();
    void volume_center(Position& pos, std::uint64_t ch) const;
    void arm_cube_wait();
    void update_cubes();
    void cube_finished(std::error_code ec, int progress);
    void save_image(std::string path);
    // ==== End of navigation ... view data ===================================================

    // ---- Data ------------------------------------------------------------------------------

    std::uint32_t _conn_stage{};
    edge_model _model;
    commit_history _hist;

    std::uint32_t _view_mode{}; // 0 global, 2 mixed
    Position _cur, _tgt;
    PositionAnchor _cur_anchor, _tgt_anchor;
    PositionFixup _cur_fixup, _tgt_fixup;
    node_id _list_sel{};

    std::vector<cube_info> _cube_series;
    bool _has_global{}, _has_closeup{};
    std::uint64_t _global_ch{}, _closeup_ch{};
    cube _global_cube, _closeup_cube;
    std::array<std::uint32_t, 3> _closeup_offset{}; // the close-up cube's first voxel
    bool _global_loading{}, _closeup_loading{};
    std::array<double, 2> _global_xfunc{0, 1}, _closeup_xfunc{0, 1};

    // Written on the GUI thread only; the network thread reads it to decide whether a loaded
    // model or commit may still be published.
    std::atomic<int> _prelock_model{};
    int _path_op{}; // -1 while an edit consumes the candidate path
    // The first node id of the session's own commit in the publication under way, and the bytes
    // of commits applied since the model cache was written: written on the network thread and
    // read on the GUI thread (kept here rather than in the model, which other clients share).
    std::atomic<node_id> _nid0_d{};
    std::atomic<std::uint64_t> _commit_bytes{};
    delta<delta_type::add_edge_> _path;
    std::shared_ptr<ConnectSt> _connect; // the latest Connect request
    std::vector<SelNode> _selection;

    int _scale_factor{};
    bool _slice_mode{};
    std::uint32_t _shown_slices{480}, _total_slices{480};
    bool _data_only{};
    double _autosel_length{};
    int _pixel_ratio{1};

    state_manager _state_man;
    state_manager _gl_state_man;

    bool _list_guard{true};
    bool _highlight{};

    // Primary states of _state_man, in creation order.
    primary _st_closeup_cube{}, _st_closeup_ch{}, _st_closeup_xfunc{}, _st_closeup_zoom{},
        _st_global_cube{}, _st_global_ch{}, _st_global_xfunc{}, _st_global_zoom{}, _st_cur{},
        _st_tgt{}, _st_data_only{}, _st_direction{}, _st_view_mode{}, _st_slice{}, _st_slice_pos{},
        _st_scale_factor{}, _st_highlight{}, _st_list_sel{}, _st_cube_loading{}, _st_prelock{},
        _st_path_op{}, _st_model{}, _st_path{}, _st_selection{}, _st_drag{}, _st_stage{};
    // Primary states of _gl_state_man.
    primary _gst_closeup_cube{}, _gst_closeup_ch{}, _gst_global_cube{}, _gst_path{},
        _gst_pixel_ratio{}, _gst_scale_factor{};
    // Derived states and rules.
    secondary _st_ready{}, _st_unhighlighted{}, _can_edit{}, _st_hl_mode{}, _can_goto_target{},
        _can_pick_current{}, _can_create{}, _can_rename{}, _can_remove{}, _can_clear_state{},
        _can_resolve_error{}, _can_report_error{}, _can_raise{}, _can_connect{}, _can_extend{},
        _can_attach{}, _can_end{}, _can_delete{}, _can_examine{}, _st_channels{}, _st_started{},
        _can_refresh{};
    // The ready state under the names of what it enables.
    secondary _can_goto{}, _can_props{}, _can_data_only{}, _can_slice{};

    // ==== Editor canvas: members defined in canvas-lifecycle.hh, canvas-paint.hh and ==========
    // ==== canvas-pick.hh. The GL side exists only when Funcs is a GL function table. ==========
    static constexpr bool has_gl = requires(Funcs & f) { f.glFlush(); };

    // A scene handed to a ready canvas by tests (the cube and catalog callbacks of the session
    // fill the same fields).
    struct CanvasScene {
        cube global_cube, closeup_cube;               // either may be empty
        mat4 global_tex{}, closeup_tex{}, data_tex{}; // centre-relative um to texture
        double global_voxel = 1, closeup_voxel = 1;   // smallest voxel size (um)
        double global_extent = 1e6, closeup_extent = 1e6;
        vec3d data_centre{};
        double data_radius = 1;
        std::array<node_attr, 2> target_line{}; // vertices 0 and 1 of the line buffer
        std::vector<node_attr> frame_lines;     // vertices 2 ... of the line buffer
        std::array<std::array<std::int32_t, 3>, 3> axis_ends{};
    };

    void canvas_attach();
    void canvas_initialize(int ratio, int width, int height);
    void create_programs();
    void canvas_deinitialize();
    void canvas_resize(int width, int height);
    void resize_framebuffers();
    void update_global_view();
    void update_closeup_view();
    // The camera's axes and scale as two trace lines. Every mouse-drag step comes here, so the
    // lines are built only when the trace is on.
    void trace_camera(double scale) const
    {
        if (!print_enabled())
            return;
        print("rgt: ", _rgt[0], ',', _rgt[1], ',', _rgt[2]);
        print("up: ", _up[0], ',', _up[1], ',', _up[2], ' ', scale);
    }
    void canvas_set_scene(const CanvasScene& scene);
    bool upload_pending_cubes();
    void canvas_paint();
    void ensure_cache();
    void begin_pass(GLuint fbo);
    void edges_pass();
    void marks_pass();
    void volume_pass();
    void draw_volume_view(int view, int slot, const std::array<double, 2>& xfunc, double voxel,
                          bool data_view);
    void compose_pass();
    void canvas_press(int left, double x, double y, int shift, int control, int alt);
    void canvas_release(double x, double y);
    void canvas_move(double x, double y);
    void canvas_wheel(double notches);
    void rotate_view();
    void update_rect();
    std::optional<Position> pick_at(int x, int y);
    bool select_rect(int x0, int y0, int x1, int y1);
    void canvas_gl_resource(int which);
    void write_line_vertices(std::size_t first, const std::vector<node_attr>& vertices);
    float shown_umpp(double scale, int width) const;
    const ViewRecord& shown_view() const { return _views[_view_mode == 0 ? 0 : 1]; }
    double shown_scale() const { return _view_mode == 0 ? _global_scale : _closeup_scale; }
    Position free_position(const vec3f& relative) const;
    // The point the cameras orbit, in fixed point: the target position, or the current
    // position while no target is set. The model's geometry, the marks, the picks and the
    // cube textures are all drawn relative to it, so that the image and the tracing line up.
    std::array<std::int32_t, 3> view_centre() const
    {
        const Position& p = _tgt.set != 0 ? _tgt : _cur;
        return {p.x, p.y, p.z};
    }

    Funcs _gl;
    bool _gl_ready{};
    int _canvas_state{};      // 0, 1 GL ready, 2 model ready
    bool _canvas_was_ready{}; // canvas_ready has run
    int _widget_w{}, _widget_h{};
    OffscreenSizes _sizes;
    bool _allocated{};
    std::shared_ptr<ViewerShared<Funcs>> _viewer;
    bool _fps{};
    std::chrono::steady_clock::time_point _fps_time{};
    int _fps_frames{};
    std::string _glsl_dir{gl::glsl_dir};
    vec3d _up{0, 0, 1}, _rgt{1, 0, 0};
    double _global_scale{1000}, _closeup_scale{200};
    std::array<ViewRecord, 3> _views{}; // global, close-up, data
    int _slice_pos{};
    int _global_tex{}, _closeup_tex{};
    double _global_voxel{1}, _closeup_voxel{1}, _global_extent{1e6}, _closeup_extent{1e6};
    vec3d _data_centre{};
    double _data_radius{1};
    std::array<node_attr, 2> _target_line{};
    std::array<std::array<std::int32_t, 3>, 3> _axis_ends{};
    std::size_t _path_vertices{};
    std::array<vec3f, 2> _ray{};
    struct Mouse {
        int mode{}; // 0 none, 1 rectangle selection, 2 orbit or click, 4 another button
        int x0{}, y0{}, x{}, y{};
        bool moved{}, shift{};
        mat4 u{};
        vec3f up{}, rgt{};
    } _mouse;
    std::optional<Position> _last_pick; // the last click pick (pick_position takes it over)
    std::array<cube, 2> _pending_cubes; // global, close-up: uploaded at the start of a paint
    std::array<bool, 2> _pending_upload{};
    gl::Framebuffer<Funcs> _fb_opaque, _fb_surface, _fb_volume, _fb_final;
    gl::PickFramebuffer<Funcs> _fb_pick;
    EdgeProgram<Funcs> _prog_edge, _prog_vert2, _prog_edge_pick, _prog_vert2_pick;
    LineProgram<Funcs> _prog_line;
    MarkProgram<Funcs> _prog_mark;
    VolumeProgram<Funcs> _prog_volume;
    SortProgram<Funcs> _prog_sort;
    EdgePool<Funcs> _va_pool;
    std::uint32_t _line_slot{}, _path_slot{}, _point_slot{};
    RenderCache _cache;
    // ==== End of the editor canvas ===========================================================

    // Destroyed first: its load thread stops before the members it delivers into go. It goes
    // when the application's loop ends at the latest (_quit), while the download service that
    // its jobs hold files of still exists.
    std::unique_ptr<cube_builder> _builder;
    QMetaObject::Connection _quit;
    // Pool jobs of the session in flight; one PoolJob guard each.
    std::atomic<int> _pool_jobs{};
    struct PoolJob {
        std::atomic<int>* count;
        explicit PoolJob(std::atomic<int>& n) : count(&n) {}
        PoolJob(PoolJob&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
        PoolJob(const PoolJob&) = delete;
        PoolJob& operator=(const PoolJob&) = delete;
        PoolJob& operator=(PoolJob&&) = delete;
        ~PoolJob()
        {
            if (count && count->fetch_sub(1) == 1)
                count->notify_all();
        }
    };
    PoolJob pool_job()
    {
        _pool_jobs.fetch_add(1);
        return PoolJob(_pool_jobs);
    }

private:
    void report(std::string_view what) noexcept
    {
        try {
            this->critical_error("Error", what, "");
        } catch (...) {
        }
    }

    void create_primaries()
    {
        auto& s = _state_man;
        for (primary* p :
             {&_st_closeup_cube, &_st_closeup_ch, &_st_closeup_xfunc, &_st_closeup_zoom,
              &_st_global_cube,  &_st_global_ch,  &_st_global_xfunc,  &_st_global_zoom,
              &_st_cur,          &_st_tgt,        &_st_data_only,     &_st_direction,
              &_st_view_mode,    &_st_slice,      &_st_slice_pos,     &_st_scale_factor,
              &_st_highlight,    &_st_list_sel,   &_st_cube_loading,  &_st_prelock,
              &_st_path_op,      &_st_model,      &_st_path,          &_st_selection,
              &_st_drag,         &_st_stage})
            *p = s.add_primary();
        for (primary* p : {&_gst_closeup_cube, &_gst_closeup_ch, &_gst_global_cube, &_gst_path,
                           &_gst_pixel_ratio, &_gst_scale_factor})
            *p = _gl_state_man.add_primary();
    }

    int prelock() const { return _prelock_model.load(std::memory_order_relaxed); }

    // Whether Delete and Examined have something to act on. The model's lock is taken only when
    // the answer depends on the model.
    int can_delete_or_examine()
    {
        if (!_selection.empty())
            return 1;
        if (!on_model(_cur) || !on_model(_tgt))
            return 0;
        edge_model::reader lock(_model);
        return target_edge(_cur, _tgt, _model).edge != 0;
    }

    // Rule of Connect: no reserved change, no path edit in flight, both positions set, and the
    // view's channel chosen (its catalog entry gives the search its transform) and its cube
    // present and not loading.
    int connect_rule() const
    {
        if (prelock() == -1 || _path_op != 0 || !_cur.set || !_tgt.set)
            return 0;
        switch (_view_mode) {
        case 0:
            return _global_ch != 0 && _global_cube && !_global_loading;
        case 1:
        case 2:
            return _closeup_ch != 0 && _closeup_cube && !_closeup_loading;
        default:
            return 0;
        }
    }

    int extend_rule() const { return _path_op == 0 && _path.nodes.size() >= 2; }

    void initialize_states()
    {
        auto& s = _state_man;
        // A rule of the parent's value and the session data: 0 whenever the parent is 0.
        auto child = [](auto rule) {
            return [rule](int parent) -> int { return parent ? static_cast<int>(rule()) : 0; };
        };
        auto enable = [](auto* action) { return [action](int v) { action->setEnabled(v != 0); }; };
        auto& ui = this->ui();

        _st_ready = s.add_secondary({_st_stage}, {}, [this] { return int(_conn_stage == 2); });
        _st_unhighlighted = s.add_secondary({_st_stage, _st_highlight}, {_st_ready},
                                            child([this] { return !_highlight; }));
        _can_edit = s.add_secondary({_st_prelock}, {_st_unhighlighted},
                                    child([this] { return prelock() == 0; }));
        _st_hl_mode = s.add_secondary({_st_highlight, _st_prelock}, {_st_ready}, [this](int r) {
            if (!r)
                return -1;
            if (_highlight)
                return 0;
            return prelock() == 0 ? 1 : -1;
        });
        s.add_callback({}, {_st_hl_mode}, [&ui](int v) {
            for (auto* a : {ui.view_hl_loop, ui.view_hl_upstream, ui.view_hl_downstream,
                            ui.view_hl_neuron, ui.view_hl_raised, ui.view_hl_orphan})
                a->setEnabled(v > 0);
            ui.view_hl_reset->setEnabled(v == 0);
        });
        s.add_callback({_st_prelock}, {_st_ready}, [this](int v) {
            this->canvas()->setCursor(!v               ? Qt::ForbiddenCursor
                                      : prelock() == 0 ? Qt::CrossCursor
                                                       : Qt::BusyCursor);
        });
        s.add_callback({}, {_st_ready}, [&ui](int v) {
            ui.goto_position->setEnabled(v != 0);
            ui.next_error->setEnabled(v != 0);
        });
        _can_goto_target =
            s.add_secondary({_st_tgt}, {_st_ready}, child([this] { return _tgt.set != 0; }));
        s.add_callback({}, {_can_goto_target}, enable(ui.goto_target));
        _can_pick_current =
            s.add_secondary({_st_cur}, {_st_ready}, child([this] { return _cur.set != 0; }));
        s.add_callback({}, {_can_pick_current}, enable(ui.pick_current));
        auto tgt_set = child([this] { return _tgt.set != 0; });
        auto list_sel = child([this] { return _list_sel != 0; });
        _can_create = s.add_secondary({_st_tgt}, {_can_edit}, tgt_set);
        s.add_callback({}, {_can_create}, enable(ui.neuron_create));
        _can_rename = s.add_secondary({_st_list_sel}, {_can_edit}, list_sel);
        s.add_callback({}, {_can_rename}, enable(ui.neuron_rename));
        _can_remove = s.add_secondary({_st_list_sel}, {_can_edit}, list_sel);
        s.add_callback({}, {_can_remove}, enable(ui.neuron_remove));
        _can_clear_state = s.add_secondary({_st_tgt}, {_can_edit}, tgt_set);
        s.add_callback({}, {_can_clear_state}, enable(ui.clear_state));
        _can_resolve_error = s.add_secondary({_st_tgt}, {_can_edit}, tgt_set);
        s.add_callback({}, {_can_resolve_error}, enable(ui.resolve_error));
        _can_report_error = s.add_secondary({_st_tgt}, {_can_edit}, tgt_set);
        s.add_callback({}, {_can_report_error}, enable(ui.report_error));
        _can_raise = s.add_secondary({_st_tgt}, {_can_edit}, tgt_set);
        s.add_callback({}, {_can_raise}, enable(ui.raise_node));
        _can_connect = s.add_secondary(
            {_st_cube_loading, _st_prelock, _st_path_op, _st_tgt, _st_cur, _st_view_mode,
             _st_closeup_cube, _st_global_cube, _st_global_ch, _st_closeup_ch},
            {_st_unhighlighted}, child([this] { return connect_rule(); }));
        s.add_callback({}, {_can_connect}, enable(ui.tracing_connect));
        _can_extend = s.add_secondary({_st_path_op, _st_path}, {_can_edit},
                                      child([this] { return extend_rule(); }));
        s.add_callback({}, {_can_extend}, [&ui](int v) {
            ui.tracing_extend->setEnabled(v != 0);
            ui.tracing_branch->setEnabled(v != 0);
        });
        _can_attach =
            s.add_secondary({_st_path_op, _st_path}, {_can_edit},
                            child([this] { return extend_rule() && !_path.right.is_none(); }));
        s.add_callback({}, {_can_attach}, enable(ui.tracing_attach));
        _can_end = s.add_secondary({}, {_can_edit}, child([] { return 1; }));
        s.add_callback({}, {_can_end}, [&ui](int v) {
            ui.tracing_end->setEnabled(v != 0);
            ui.tracing_end_as->setEnabled(v != 0);
        });
        _can_delete = s.add_secondary({_st_model, _st_cur, _st_tgt, _st_selection}, {_can_edit},
                                      child([this] { return can_delete_or_examine(); }));
        s.add_callback({}, {_can_delete}, enable(ui.tracing_delete));
        // The same test as Delete's: read from its value, so that the model is locked once.
        _can_examine = s.add_secondary({_st_model, _st_cur, _st_tgt, _st_selection}, {_can_delete},
                                       [](int v) { return v; });
        s.add_callback({}, {_can_examine}, enable(ui.tracing_examine));
        _can_goto = _can_props = _can_data_only = _can_slice = _st_ready;
        s.add_callback({}, {_can_props}, enable(ui.file_props));
        s.add_callback({}, {_can_data_only}, enable(ui.view_data_only));
        s.add_callback({}, {_can_slice}, enable(ui.view_slice));
        _st_channels = s.add_secondary({}, {_st_ready}, child([this] {
                                           return (_has_global ? 1 : 0) | (_has_closeup ? 2 : 0);
                                       }));
        s.add_callback({}, {_st_channels}, [&ui](int v) {
            ui.view_global->setEnabled((v & 1) != 0);
            ui.view_closeup->setEnabled((v & 2) != 0);
            ui.view_mixed->setEnabled((v & 2) != 0);
            ui.view_channels->setEnabled(v != 0);
        });
        _st_started = s.add_secondary({_st_stage}, {}, [this] { return int(_conn_stage != 0); });
        s.add_callback({}, {_st_started}, enable(ui.file_close));
        s.add_callback({_st_stage}, {},
                       [this, &ui] { ui.file_open->setEnabled(_conn_stage == 0); });
        _can_refresh =
            s.add_secondary({_st_prelock}, {_st_ready}, child([this] { return prelock() == 0; }));
        s.add_callback({}, {_can_refresh}, enable(ui.view_refresh));
        s.add_callback({}, {_can_edit}, [this](int v) {
            this->status_icon(v ? "changes-allow-symbolic" : "changes-prevent-symbolic");
        });
        s.add_callback({_st_cube_loading}, {}, [this] {
            auto* bar = this->progress_bar();
            if (_global_loading) {
                bar->setEnabled(true);
                return;
            }
            bar->setEnabled(_closeup_loading);
            if (!_closeup_loading)
                bar->setValue(0);
        });

        // The view data; the canvas computes it (cameras, slices, textures, repaint).
        s.add_callback({_st_slice}, {_st_ready}, [this](int v) { view_data<28>(v); });
        s.add_callback({_st_slice_pos}, {_st_ready}, [this](int v) { view_data<29>(v); });
        s.add_callback({_st_closeup_ch, _st_direction}, {_st_ready},
                       [this](int v) { view_data<30>(v); });
        s.add_callback({_st_global_ch}, {_st_ready}, [this](int v) { view_data<31>(v); });
        s.add_callback({_st_closeup_zoom, _st_scale_factor, _st_direction}, {_st_ready},
                       [this](int v) { view_data<32>(v); });
        s.add_callback({_st_global_zoom, _st_scale_factor, _st_direction}, {_st_ready},
                       [this](int v) { view_data<33>(v); });
        // The stored click ray is relative to the view centre, which both positions move.
        s.add_callback({_st_cur, _st_tgt}, {_st_ready}, [this](int v) { view_data<34>(v); });
        s.add_callback({_st_closeup_cube, _st_cur, _st_tgt}, {_st_ready},
                       [this](int v) { view_data<35>(v); });
        s.add_callback({_st_global_cube, _st_cur, _st_tgt}, {_st_ready},
                       [this](int v) { view_data<36>(v); });
        s.add_callback({_st_model, _st_cur, _st_tgt, _st_view_mode}, {_st_ready},
                       [this](int v) { view_data<37>(v); });
        s.add_callback({_st_closeup_ch, _st_closeup_xfunc, _st_closeup_zoom, _st_cur, _st_data_only,
                        _st_direction, _st_global_cube, _st_closeup_cube, _st_global_xfunc,
                        _st_global_zoom, _st_model, _st_path, _st_selection, _st_drag,
                        _st_scale_factor, _st_slice_pos, _st_slice, _st_tgt, _st_view_mode},
                       {_st_ready}, [this](int v) { view_data<38>(v); });

        // GL resources, applied at the start of each paint; nothing before the session is ready.
        auto& g = _gl_state_man;
        g.add_callback({_gst_closeup_ch}, {}, [this] { gl_resource(1); });
        g.add_callback({_gst_closeup_cube}, {}, [this] { gl_resource(2); });
        g.add_callback({_gst_global_cube}, {}, [this] { gl_resource(3); });
        g.add_callback({_gst_scale_factor, _gst_pixel_ratio}, {}, [this] { gl_resource(4); });
        g.add_callback({_gst_path}, {}, [this] { gl_resource(5); });

        s.apply();
    }

    // The view-data callbacks (28 to 38, view-ops.hh) and the GL-resource callbacks (1 to 5).
    // The callback's number is a template argument: each callback compiles to its own case.
    template <int which>
    void view_data(int ready);
    void gl_resource(int which)
    {
        if constexpr (has_gl)
            canvas_gl_resource(which);
    }
};

} // namespace vorn::fix

#include "fix/session-impl/canvas-lifecycle.hh"
#include "fix/session-impl/canvas-paint.hh"
#include "fix/session-impl/canvas-pick.hh"
#include "fix/session-impl/connect.hh"
#include "fix/session-impl/edits-submit.hh"
#include "fix/session-impl/edits.hh"
#include "fix/session-impl/model-load.hh"
#include "fix/session-impl/road.hh"
#include "fix/session-impl/view-ops.hh"
