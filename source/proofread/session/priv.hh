// The private part of the proofreading window: the session with the server (look-up,
// connection, login, selection, catalog and state, run as a chain of continuations on the
// network thread), the catalog's channels, the access mode, the model with its history and the
// positions. The window holds it by shared pointer; every pending continuation holds another,
// and reaches the window only through a guarded pointer checked on the GUI thread.
#pragma once

#include "fix/misc/path-search.hh"
#include "proofread/canvas/canvas.hh"
#include "proofread/session/access-mode.hh"
#include "proofread/window/display-dialog.hh"
#include "proofread/window/main-form.hh"
#include "proofread/window/window.hh"
#include "proofread/work/anchors.hh"
#include "proofread/work/commit-reply.hh"
#include "vorn/catalog.hh"
#include "vorn/cli.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/cube-builder.hh"
#include "vorn/cube.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/future.hh"
#include "vorn/gui/application"
#include "vorn/mem-file.hh"
#include "vorn/trace-api.hh"

#include <QPointer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::proofread {

struct Window::PRIV : std::enable_shared_from_this<Window::PRIV> {
    using tcp = boost::asio::ip::tcp;

    explicit PRIV(Window* w);
    ~PRIV();

    // ---- GUI side ----------------------------------------------------------------------------
    QPointer<Window> _window;
    Ui::Window _ui{};
    DisplayDialog* _display{}; // a child of the window

    // Runs f on the GUI thread, always queued; once the window has gone f is only destroyed.
    template <class F>
    void post_ui(F f)
    {
        Application::gui_executor().execute(
            [self = shared_from_this(), f = std::move(f)]() mutable {
                if (self->_window)
                    std::move(f)();
            });
    }
    // Queues f on the network thread with a hold on the private part.
    template <class F>
    void post_io(F f)
    {
        boost::asio::post(Application::io_executor(),
                          [self = shared_from_this(), f = std::move(f)]() mutable { f(); });
    }

    // ---- Session (network thread) ------------------------------------------------------------
    std::optional<client_address> _args;
    // Set by the window's destructor: the road stops at its next step and drops its connection.
    std::atomic<bool> _closed{false};
    trace_api _api;
    std::unique_ptr<tcp::resolver> _resolver;
    std::vector<tcp::endpoint> _resolved;
    tcp::endpoint _endpoint; // port 0: none remembered
    client_end _conn;        // the connection of the model, commits and edits
    client_end _kept;        // a connection whose login was refused, for the next password
    client_end _road_conn;   // the connection of the road in flight
    bool _established = false;
    int _stage = 0;
    int _tier = 0;
    std::uint64_t _num_commits = 0;

    void resolve();
    void resolve_host();
    void connect();
    void range_connect(std::size_t pos, client_end ce);
    void handshake(client_end ce);
    void login(client_end ce);
    void select(client_end ce);
    void get_catalog(client_end ce);
    void get_state(client_end ce);
    void after_lookup();
    // The password typed into the dialog, on the network thread.
    void got_password(std::string password);
    void close_connections();

    // Message members: the texts go to the GUI thread, where the window shows them.
    void get_passwd(const std::string& message);
    void critical_err(const std::string& message, const std::string& info,
                      const std::string& detail);
    void ask_retry(const std::string& message, const std::string& info, const std::string& detail);
    void warning_msg(const std::string& message, const std::string& info);
    void show_message(const std::string& message);

    // ---- Catalog, channels and cubes ---------------------------------------------------------
    std::vector<cube_info> _channels;
    std::vector<std::array<double, 4>> _xfunc_states;
    unsigned _closeup_ch = 0; // 1-based, 0: none
    void apply_catalog(mem_file body);
    // The view point around which cubes are built; the current cube of the shown channel and
    // its voxel offset; the builder (made on first use, dropped with the window).
    Position _view{};
    cube _cube;
    std::array<std::uint32_t, 3> _cube_offset{};
    std::unique_ptr<cube_builder> _builder;
    std::chrono::steady_clock::time_point _build_start{};
    void build_cubes();
    cube_builder& builder();
    void wait_cubes();
    void cube_finished(std::error_code ec, int progress);

    // ---- Access mode and the start of proofreading (GUI thread) ------------------------------
    AccessMode _mode = AccessMode::readonly;
    bool _mode_applied = false;
    Position _cur{};
    Position _tgt{};
    void postConstruct();
    void apply_access_mode();

    // ---- Positions and navigation (GUI thread) -----------------------------------------------
    // The anchors of the two positions (see TrackedPosition), the nodes passed over in the
    // current cube, the path that Connect found (emptied whenever the current position moves)
    // and the generator that chooses the start node of each new cube.
    vorn::fix::PositionAnchor _cur_saved{}, _tgt_saved{};
    vorn::fix::PositionFixup _cur_pending{}, _tgt_pending{};
    std::unordered_set<node_id> _skipped;
    vorn::fix::path_delta _path;
    std::minstd_rand0 _rng{std::random_device{}()};
    // The first node id of the own commit that the pending layer holds, 0 when none.
    std::atomic<node_id> _own_first_new{0};
    // The setters; the caller holds the model's reader lock. A re-anchoring after a load's
    // publication keeps the pending anchor, which the own commit's result still needs.
    void set_current(const Position& p, bool keep_pending = false);
    void set_target(const Position& p, bool keep_pending = false);
    void pick_position();
    void goto_target();
    void pick_current();
    void goto_next_node();
    void goto_next_cube();
    // The start node of a new cube, then the view filter around the cubes loaded for it.
    void start_cube();
    bool set_filter(fiber_ctx& ctx, std::array<double, 6> box);
    void finish_filter(likely<bool>&& r);
    // Both positions follow a publication of the model (the caller holds its updater).
    void reanchor_positions(bool published, bool after_result);

    // ---- Commits of the edits ----------------------------------------------------------------
    // One submission: the delta encoded on the pool, COMMIT with the history's base and tip,
    // the catch-up below the reply's bound, then the own delta applied with the reply's first
    // node id (accepted), or the "Commit failed" warning (RETRY, NO).
    template <delta_type T>
    SubmitResult submit_commit(fiber_ctx& ctx, delta<T>& d);
    // What the result handler does beyond publishing: plain edits, or Examined (the path, its
    // preview and the selection).
    enum class FinishKind { plain, examine, path };
    // Takes the model prelock and starts the submission; its result reaches finish_submit.
    template <delta_type T>
    void start_edit(FinishKind kind, delta<T> d);
    void finish_submit(FinishKind kind, likely<SubmitResult>&& r);

    // Connect: the path search from the current to the target position through the current
    // cube, on the pool. Each press cancels the search before it (its result is dropped) and,
    // on unchanged positions, tries the next variant. The model prelock counts the searches.
    std::shared_ptr<vorn::fix::ConnectSt> _connect;
    void tracing_connect();
    void finish_connect(const vorn::fix::ConnectSt& st, likely<vorn::fix::path_delta>&& r);
    // Extend and Branch commit the path; the path prelock keeps Connect from replacing it
    // meanwhile (non-zero while one is in flight).
    int _prelock_path = 0;
    void tracing_extend(bool branch);

    // The edits (GUI thread). Each does nothing while another model-changing run holds the
    // prelock.
    void tracing_end(const std::string& value, bool select_stretch);
    void report_error(const std::string& text);
    void create_neuron(const std::string& name);
    void change_error_state(std::string_view state);
    void tracing_delete();
    void tracing_examine();
    // The current cube of the close-up channel as the bound of the automatic selection.
    vorn::fix::CubeBox closeup_box() const;

    // ---- Model ---------------------------------------------------------------------------------
    edge_model _model;
    commit_history _hist;
    int _prelock_model = 0; // -1: a model-changing run in flight; GUI thread only
    // Bytes of commits applied since the cache file was last written.
    std::atomic<std::uint64_t> _cache_bytes{0};
    // The commit number a cache dump may store with the published model: the history base
    // while no commit is held above a gap, else 0.
    std::atomic<std::uint32_t> _published_base{0};
    std::atomic<bool> _dumping{false};
    std::array<double, 6> _bbox{0, 0, 0, -1, 0, 0};
    // Publications during loads (the view updates at the marks of a reply).
    unsigned _load_publications = 0;

    std::filesystem::path cache_path() const;
    // The connection of a model fiber, taken when it starts; throws once the window has
    // closed (its connections are then gone).
    client_end model_conn() const;
    // Fibers on the network thread.
    bool load_model(fiber_ctx& ctx, client_end c);
    bool load_commits(fiber_ctx& ctx, client_end c, std::uint64_t upto);
    bool merge_filter(fiber_ctx& ctx);
    bool sync_model(fiber_ctx& ctx);
    bool refresh(fiber_ctx& ctx);
    // GUI thread.
    bool update_model(bool after_result);
    void start_sync();
    void start_refresh();
    void finish_load(likely<bool>&& r, bool refreshing);
    void dump_cache();

    // Hands the future's result to fn(likely<T>&&) on the GUI thread, always queued; once the
    // window has gone the result is only dropped, releasing the hold on the private part.
    template <class T, class Fn>
    void complete_on_ui(future<T> f, Fn fn)
    {
        f.async_wait(Application::gui_executor(),
                     [self = shared_from_this(), fn = std::move(fn)](likely<T>&& r) mutable {
                         if (self->_window)
                             fn(std::move(r));
                     });
    }
};

} // namespace vorn::proofread
