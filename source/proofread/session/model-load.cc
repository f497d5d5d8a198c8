// The model of the proofreading session: its start state (the cache file or the server's
// snapshot), the commits the history lacks, the filter pass, the publication on the GUI thread
// and the rewriting of the cache file after enough commit data.
#include "proofread/session/priv.hh"
#include "vorn/commit-catch-up.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-start.hh"
#include "vorn/print.hh"

#include <QAction>
#include <stdexcept>

namespace vorn::proofread {

std::filesystem::path Window::PRIV::cache_path() const
{
    return model_cache_path(_args->host, _args->port, _args->repo);
}

bool Window::PRIV::load_model(fiber_ctx& ctx, client_end c)
{
    // A downloaded snapshot's cache file is written on while the session goes on; it counts as
    // a cache dump, so none starts before it is settled. The job holds the private part.
    const auto n = load_start_state(
        ctx, Application::thread_pool(), _api, c, _model, cache_path(), _num_commits,
        [self = shared_from_this()](bool on) { self->_dumping.store(on); });
    if (!n)
        return false;
    if (*n != 0)
        _hist.advance_base(static_cast<std::uint32_t>(*n));
    return true;
}

bool Window::PRIV::load_commits(fiber_ctx& ctx, client_end c, std::uint64_t upto)
{
    std::uint64_t bytes = 0;
    const bool ok = load_missing_commits(
        ctx, Application::thread_pool(), _api, c, _model, _hist, upto, bytes, [&] {
            if (_closed.load() || !merge_filter(ctx))
                return false;
            promise<bool> p;
            auto f = p.get_future();
            post_ui([this, p = std::move(p)]() mutable { p.set(update_model(false)); });
            return ctx.await(std::move(f));
        });
    _cache_bytes.fetch_add(bytes);
    return ok;
}

bool Window::PRIV::merge_filter(fiber_ctx& ctx)
{
    const auto ex = Application::thread_pool().get_executor();
    return ctx.await(post_job<bool>(ex, [ex, this] {
        vorn_assert(ex.running_in_this_thread());
        edge_model::loader l(_model);
        return l.merge() && l.filter();
    }));
}

client_end Window::PRIV::model_conn() const
{
    if (_closed.load() || !_conn)
        throw std::runtime_error("the window has closed");
    return _conn;
}

bool Window::PRIV::sync_model(fiber_ctx& ctx)
{
    // The fiber holds its own reference to the connection: closing the window resets _conn
    // on this thread between two waits, and closes the socket, so that what is in flight fails.
    client_end c = model_conn();
    if (_hist._base == 0 && _hist.tail_tip() == 0 && !load_model(ctx, c))
        return false;
    if (_closed.load())
        return false;
    std::uint64_t upto = _num_commits;
    if (_hist.tail_tip() != 0 && _hist.tail_tip() + 1ULL > upto)
        upto = _num_commits = _hist.tail_tip() + 1ULL;
    if (!load_commits(ctx, c, upto))
        return false;
    return merge_filter(ctx);
}

bool Window::PRIV::refresh(fiber_ctx& ctx)
{
    client_end c = model_conn();
    const auto r = ctx.await(_api.select(c, _args->repo));
    if (_closed.load() || !load_commits(ctx, c, r.num_commits))
        return false;
    return merge_filter(ctx);
}

bool Window::PRIV::update_model(bool after_result)
{
    vorn_assert(Application::gui_executor().running_in_this_thread());
    {
        edge_model::updater u(_model);
        bool published = false;
        if (_model.has_pending() || _model._filter_stat != edge_model::filter_mode::none) {
            if (!u.apply())
                return false;
            published = true;
            print(1, "model changed");
            if (!after_result)
                ++_load_publications;
            _published_base.store(_hist.tail_tip() == 0 ? _hist._base : 0);
            if (_window) {
                _ui.canvas->set_model(&_model);
                if (!u.edges_del().empty())
                    _ui.canvas->set_changed_edges(u.edges_del());
            }
        }
        if (_window && (published || after_result))
            reanchor_positions(published, after_result);
    }
    if (!after_result)
        return true;
    const std::uint64_t bytes = _cache_bytes.load();
    if (bytes > cache_threshold && !_dumping.exchange(true)) {
        print("state_cache cache overflow: ", bytes, " dumping...");
        dump_cache();
    }
    return true;
}

void Window::PRIV::dump_cache()
{
    const std::uint64_t count = _cache_bytes.load();
    // The job holds the private part: the model it reads stays while it runs.
    boost::asio::post(
        Application::thread_pool(), [self = shared_from_this(), count, path = cache_path()] {
            try {
                // The commit number is read under the dump's only reader: it
                // belongs to the model that reader sees. 0: that model holds
                // commits above a gap, so no record describes it; the counter
                // stays and a later publication tries again.
                if (dump_model_cache(
                        self->_model, [&self] { return self->_published_base.load(); }, path))
                    self->_cache_bytes.fetch_sub(count);
            } catch (const std::exception& e) {
                print("state_cache dump failed: ", e.what());
            }
            self->_dumping.store(false);
        });
}

void Window::PRIV::start_sync()
{
    if (_prelock_model != 0)
        return;
    _prelock_model = -1;
    auto f = fiber(Application::io_context().get_executor(),
                   [this](fiber_ctx& ctx) { return sync_model(ctx); });
    complete_on_ui(std::move(f), [this](likely<bool>&& r) {
        finish_load(std::move(r), false);
        // The loaded model gets a new cube to proofread.
        start_cube();
    });
}

void Window::PRIV::start_refresh()
{
    if (_prelock_model != 0 || !_mode_applied)
        return;
    _prelock_model = -1;
    auto f = fiber(Application::io_context().get_executor(),
                   [this](fiber_ctx& ctx) { return refresh(ctx); });
    complete_on_ui(std::move(f), [this](likely<bool>&& r) { finish_load(std::move(r), true); });
}

void Window::PRIV::finish_load(likely<bool>&& r, bool refreshing)
{
    if (!r)
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("load commit error"),
                                     {});
    else if (!r.get())
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("load commit error2"),
                                     {});
    // Also after a failure: what was applied is published, and the model is free again.
    if (!update_model(true))
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("model apply error"),
                                     {});
    if (refreshing && _ui.canvas->pending_changes() != 0)
        _ui.canvas->apply_changes();
    _prelock_model = 0;
}

} // namespace vorn::proofread
