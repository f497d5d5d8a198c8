// The start-up road of the editing session: name lookup, connection, TLS handshake, login with
// the password prompt, repository selection, catalog and state, then on the GUI thread the
// permission check, the viewers and the start of the model loading. Every network step runs on
// the network thread and starts the next one from its completion; a failure ends in the retry
// prompt (the road starts again from the connection) or in the critical-error box.
#pragma once

#include "fix/session-impl/session-impl.hh"
#include "vorn/client-road.hh"
#include "vorn/commit-info.hh"
#include "vorn/detail/connection.hh"
#include "vorn/downloader.hh"
#include "vorn/endpoint-text.hh"

#include <stdexcept>

namespace vorn::fix {

// With arguments at hand the road starts at once; without them the login dialog is opened and the
// stage stays as it is.
template <class A, class F>
void SessionImpl<A, F>::canvas_ready()
{
    guarded([&] {
        if (_args) {
            // Set before the road is posted, so that start_road, which goes on only from stage 0,
            // cannot start a second one.
            set_conn_stage(1);
            _state_man.apply();
            post_io([this] { road_step([&] { resolve(); }); });
            return;
        }
        post_ui([this] { this->open_login_dialog(); });
        this->ui().file_open->setEnabled(false);
    });
}

// Does nothing unless the stage is 0, so a repeated call while a road runs or the session is open
// has no effect.
template <class A, class F>
void SessionImpl<A, F>::start_road()
{
    if (_conn_stage != 0)
        return;
    set_conn_stage(1);
    if (!_args)
        return;
    this->set_title(window_title(_args->user, _args->host, _args->port, _args->repo));
    _state_man.apply();
    post_io([this] { road_step([&] { resolve(); }); });
}

// Takes the answer to the password prompt. An empty password gives up: the stage returns to 0,
// from which start_road can begin again.
template <class A, class F>
void SessionImpl<A, F>::road_password(std::string&& password)
{
    if (password.empty()) {
        set_conn_stage(0);
        // The pending login is used on the network thread, so it is dropped there too.
        post_io([this] { _pending_login.reset(); });
        return;
    }
    post_io([this, pw = std::move(password)]() mutable {
        road_step([&] {
            _args->password = std::move(pw);
            // A pending login means that the server has already answered on an open connection, so
            // only the login is repeated. Otherwise the prompt came from after_lookup, before any
            // connection existed.
            if (_pending_login)
                login(std::move(_pending_login));
            else
                connect();
        });
    });
}

// Runs one step and turns whatever it throws into the critical-error box, so that no exception
// leaves a completion handler and unwinds the network thread's loop. It is noexcept: a throw while
// reporting would end the program.
template <class A, class F>
template <class Fn>
void SessionImpl<A, F>::road_step(Fn&& step) noexcept
{
    try {
        std::forward<Fn>(step)();
    } catch (const std::exception& e) {
        post_critical_error("Error", e.what(), "");
    } catch (...) {
        post_critical_error("Error", "unknown exception", "");
    }
}

// Sorts a result three ways: a value lets the road go on, an error code leads to the retry prompt,
// and a stored exception leads to the critical-error box. On false the user has already been told,
// so the caller just returns.
template <class A, class F>
template <class R>
bool SessionImpl<A, F>::road_ok(likely<R>& r, const char* retry_message,
                                const char* critical_message)
{
    if (r)
        return true;
    if (!r.has_exception()) {
        post_ask_retry(retry_message, r.error().message(), "");
        return false;
    }
    // Refusals and protocol errors are runtime errors whose text is for the user; anything
    // else (a broken promise of the client machinery) is reported the same way.
    std::string text;
    // Called only to rethrow the stored exception, so that its text can be caught below.
    try {
        (void)r.error();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown exception";
    }
    post_critical_error(critical_message, std::move(text), "");
    return false;
}

// Waits for f on the network thread and then hands fn the result and the connection. The handler
// owns ce during the wait, which keeps the connection alive, and fn can move it into the next
// step.
template <class A, class F>
template <class R, class Fn>
void SessionImpl<A, F>::then_on_io(future<R> f, client_end ce, Fn fn)
{
    f.async_wait(Application::io_context().get_executor(),
                 [this, ce = std::move(ce), fn = std::move(fn)](likely<R>&& r) mutable {
                     road_step([&] { fn(r, std::move(ce)); });
                 });
}

// A numeric host needs no lookup and fills the endpoint at once. A name fills the resolved list
// instead and leaves the endpoint alone, and connect uses that difference to choose its way.
template <class A, class F>
void SessionImpl<A, F>::resolve()
{
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(_args->host, ec);
    if (!ec) {
        print("resolve");
        _endpoint = tcp::endpoint(addr, _args->port);
        after_lookup();
        return;
    }
    // Kept as a member because the lookup outlives this call; close_connection destroys it.
    if (!_resolver)
        _resolver = std::make_unique<tcp::resolver>(Application::io_context());
    // The service "0" is only a filler: range_connect takes just the address from each entry and
    // adds the port of the arguments.
    _resolver->async_resolve(
        _args->host, "0",
        [this](const boost::system::error_code& e, tcp::resolver::results_type res) {
            road_step([&] {
                if (e) {
                    post_critical_error("Unable to look up `" + _args->host + "'.", e.message(),
                                        "");
                    return;
                }
                vorn_assert(!res.empty());
                // Addresses of an earlier lookup must not be tried again.
                _resolved.clear();
                for (const auto& entry : res)
                    _resolved.push_back(entry.endpoint());
                after_lookup();
            });
        });
}

// Asks for a missing password before connecting, so that no open connection has to wait for the
// user. road_password then goes on with connect.
template <class A, class F>
void SessionImpl<A, F>::after_lookup()
{
    if (_args->password.empty())
        request_password({});
    else
        connect();
}

// Makes a new connection object on each call, so a retry never reuses one that failed.
template <class A, class F>
void SessionImpl<A, F>::connect()
{
    using impl = connection::impl;
    auto* c = new impl(Application::io_context().get_executor(), Application::tls_context());
    client_end ce(c);
    // Held until the road hands it on, so that closing the session also ends a road in flight.
    _road_conn = ce;
    // SNI and the check of the server's certificate against the name (or address) we asked for.
    c->set_peer_host(_args->host);
    // A default endpoint has port 0: the host was a name and none of its addresses has answered
    // yet.
    if (_endpoint.port() == 0) {
        range_connect(0, std::move(ce));
        return;
    }
    print("connect");
    // The handler's copy of ce keeps the connection alive until the operation completes.
    c->do_connect_cli(
        _endpoint,
        make_op<impl::ConnOp>([this, ce](auto&, const boost::system::error_code& e) mutable {
            road_step([&] {
                if (e) {
                    post_ask_retry("Unable to connect to [" + endpoint_text(_endpoint) + "].",
                                   e.message(), "");
                    return;
                }
                handshake(std::move(ce));
            });
        }));
}

// Tries the resolved addresses in order on the same connection object, each attempt started from
// the failure of the last. With three addresses of which two fail, pos runs 0, 1, 2 and the third
// goes on to the handshake.
template <class A, class F>
void SessionImpl<A, F>::range_connect(std::size_t pos, client_end ce)
{
    using impl = connection::impl;
    const tcp::endpoint ep(_resolved.at(pos).address(), _args->port);
    print("range_connect: ", endpoint_text(ep));
    impl* c = ce.get();
    c->do_connect_cli(
        ep, make_op<impl::ConnOp>([this, ce, ep, pos](auto&,
                                                      const boost::system::error_code& e) mutable {
            road_step([&] {
                if (!e) {
                    _endpoint = ep; // later connects go straight to this address
                    handshake(std::move(ce));
                    return;
                }
                post_message("Unable to connect to [" + endpoint_text(ep) + "]: " + e.message());
                // Checked before pos + 1 is used as an index: with three addresses a failure at
                // pos 2 ends in the retry prompt.
                if (pos + 1 >= _resolved.size()) {
                    post_ask_retry("Unable to connect to `" + _args->host + ":" +
                                       std::to_string(_args->port) + "'.",
                                   "Tried each resolved address.", "");
                    return;
                }
                range_connect(pos + 1, std::move(ce));
            });
        }));
}

// The connection goes on to login only after the handshake succeeds; road_ok reports both kinds of
// failure under the same text.
template <class A, class F>
void SessionImpl<A, F>::handshake(client_end ce)
{
    then_on_io(_api.handshake(ce), ce,
               [this](likely<trace_api::handshake_result>& r, client_end conn) {
                   if (road_ok(r, "Unable to handshake.", "Unable to handshake."))
                       login(std::move(conn));
               });
}

// The tier in the answer decides: below 10 the account is accepted, exactly 10 is locked, and
// above 10 the password is asked for again.
template <class A, class F>
void SessionImpl<A, F>::login(client_end ce)
{
    then_on_io(_api.login(ce, _args->user, _args->password), ce,
               [this](likely<trace_api::login_result>& r, client_end conn) {
                   if (!road_ok(r, "Login error: network failure.", "Login error."))
                       return;
                   auto& v = r.get();
                   if (v.tier == 10) {
                       post_critical_error("Login error.", "User locked.", "");
                       return;
                   }
                   // The cast turns a negative tier into a huge number, so it also leads to the
                   // prompt and never counts as accepted.
                   if (static_cast<unsigned>(v.tier) > 10) {
                       // Stored before the prompt is posted, so that road_password finds the open
                       // connection and can log in again without connecting anew. The text of the
                       // answer becomes the message of the prompt.
                       _pending_login = std::move(conn);
                       request_password(std::move(v.gecos));
                       return;
                   }
                   _account_tier = v.tier;
                   _account_text = std::move(v.gecos);
                   // The image downloads use the same account.
                   downloader::update_login(*Application::_instance, std::string(_args->user),
                                            std::string(_args->password));
                   select(std::move(conn));
               });
}

// The message is empty on the first question and holds the server's text after a refused login.
template <class A, class F>
void SessionImpl<A, F>::request_password(std::string message)
{
    post_ask_password(account_text(_args->user, _args->host, _args->port), std::move(message));
}

// Refreshes the commit count, stage and tier of the repository on every pass, also when the road
// runs again after the state was loaded.
template <class A, class F>
void SessionImpl<A, F>::select(client_end ce)
{
    then_on_io(_api.select(ce, _args->repo), ce,
               [this](likely<trace_api::select_result>& r, client_end conn) {
                   if (!road_ok(r, "Select error: network failure.", "Select error."))
                       return;
                   const auto& v = r.get();
                   _num_commits = v.num_commits;
                   _repo_stage = v.stage;
                   _repo_tier = v.tier;
                   // Once an earlier pass has loaded the catalog and state, a new connection skips
                   // both and reuses the stored series.
                   if (!_state_loaded) {
                       get_catalog(std::move(conn));
                       return;
                   }
                   _conn = std::move(conn);
                   // The series and the endpoint text are copied here on the network thread, so
                   // the GUI thread never reads the road's own members for them.
                   post_ui([this, series = _road_series, ep = endpoint_text(_endpoint)] {
                       enter_stage3(series, ep);
                   });
               });
}

// Has its own catch although road_step would also report the error: this one names the catalog as
// the cause and stops before get_state.
template <class A, class F>
void SessionImpl<A, F>::get_catalog(client_end ce)
{
    then_on_io(
        _api.get_catalog(ce), ce,
        [this](likely<trace_api::get_catalog_result>& r, client_end conn) {
            if (!road_ok(r, "Unable to load catalog: network failure.", "Unable to load catalog."))
                return;
            // A fresh list replaces the one of an earlier try, so that a retry
            // never lists a series twice.
            try {
                _road_series = read_catalog(std::move(r.get().file),
                                            data_address(_args->host, _args->port, _args->repo));
            } catch (const std::exception& e) {
                post_critical_error("Unable to load catalog.", e.what(), "");
                return;
            }
            get_state(std::move(conn));
        });
}

template <class A, class F>
void SessionImpl<A, F>::get_state(client_end ce)
{
    then_on_io(
        _api.get_state(ce), ce, [this](likely<trace_api::get_state_result>& r, client_end conn) {
            if (!road_ok(r, "Unable to load state: network failure.", "Unable to load state."))
                return;
            // The state body is not read; a null one (no saved state) is fine.
            _conn = std::move(conn);
            // Set only after the last request succeeded, so a road that fails earlier fetches the
            // catalog again.
            _state_loaded = true;
            post_ui([this, series = _road_series, ep = endpoint_text(_endpoint)] {
                enter_stage3(series, ep);
            });
        });
}

// Runs on the GUI thread once the network part is done, both on the first pass and after a new
// connection.
template <class A, class F>
void SessionImpl<A, F>::enter_stage3(std::vector<cube_info> series, std::string endpoint)
{
    // Tiers 0 to 2 may go on. The cast makes a negative tier large, so it is refused like 3.
    if (static_cast<unsigned>(_repo_tier) > 2) {
        this->critical_error("Permission error.", "Using Vorn Fix not allowed.", "");
        return;
    }
    _cube_series = std::move(series);
    // Entries already there keep their values; new ones start with {0, 1, 0, 1}. The series and
    // these states must be in place before postConstruct, which indexes both and hands out
    // pointers to the states.
    _xfunc_states.resize(_cube_series.size(), {0, 1, 0, 1});
    postConstruct();
    start_cubes();
    // Loading starts only when the model is free. The prelock goes to -1 first because load_model
    // and load_commits assert it; finish_loading sets it back to 0.
    if (prelock() == 0) {
        set_prelock(-1);
        // Copied, so that a later select cannot move the goal of a load under way.
        const std::uint64_t upto = _num_commits;
        auto f = start_fiber([this, upto](fiber_ctx& ctx) {
            // A snapshot is worth loading only for an empty history and more than 100 commits: 100
            // are fetched as commits, 101 start from the snapshot. When the history already holds
            // something, only the missing commits are loaded.
            if (upto > 100 && _hist._base == 0 && _hist._sparse.empty() && !load_model(ctx, _conn))
                return false;
            return load_commits(ctx, _conn, upto);
        });
        complete_on_ui(std::move(f), [this](likely<bool>&& r) {
            finish_loading(std::move(r), "load commit error", "load commit error2");
        });
    }
    this->set_property("addr", endpoint);
    this->set_property("user", _args->user + " (" + _account_text + ")");
    this->set_property("tier", std::string(to_string(static_cast<tier>(_account_tier))));
    this->set_property("stage", std::string(to_string(static_cast<stage>(_repo_stage))));
    this->set_property("tier2", std::string(to_string(static_cast<tier>(_repo_tier))));
    set_conn_stage(2);
    _state_man.apply();
}

// Resets the view's channels from the series and chooses the first of each kind. Changes are
// marked along the way and applied once at the end, when all values agree.
template <class A, class F>
void SessionImpl<A, F>::postConstruct()
{
    this->reset_neuron_list();
    _cur_anchor = PositionAnchor{1, 0, 0};
    _tgt_anchor = PositionAnchor{4, 0, 0};
    _state_man.change(_st_cur);

    using items = std::vector<std::pair<std::string, unsigned>>;
    items global{{"Disabled", 0}}, closeup{{"Disabled", 0}};
    // A channel number is the place in the series plus 1, and 0 is "Disabled". With is_pattern
    // false, true, true, the global channel becomes 1 and the closeup channel 2.
    _global_ch = _closeup_ch = 0;
    for (std::size_t i = 0; i < _cube_series.size(); ++i) {
        const auto& c = _cube_series[i];
        const auto id = static_cast<unsigned>(i + 1);
        (c.is_pattern ? closeup : global).emplace_back(c.name, id);
        auto& ch = c.is_pattern ? _closeup_ch : _global_ch;
        if (ch == 0)
            ch = id;
    }
    _has_global = _global_ch != 0;
    _has_closeup = _closeup_ch != 0;
    // The last argument is a row of the list, not a channel number: row 0 is "Disabled" and row 1
    // the first channel of that kind, which is the one chosen above.
    this->set_channel_list(false, global, _has_global ? 1 : 0);
    this->set_channel_list(true, closeup, _has_closeup ? 1 : 0);
    this->set_frame_enabled(false, _has_global);
    this->set_frame_enabled(true, _has_closeup);

    // Takes the longest side over the three axes, scaled by k, and returns four thirds of it. With
    // k 1, a longest side of 300 points and a resolution of 0.5, m is 150 and the extent 200.
    auto extent = [](const cube_info& c, const std::array<std::uint32_t, 3>& size, double k) {
        double m = 0;
        for (int i = 0; i < 3; ++i)
            m = std::max(m, k * size[i] * c.xform.resolution[i]);
        return 2.0 / 3.0 * 2 * m;
    };
    // Each channel's range widget shows its display-range state, the chosen range its first
    // two values.
    this->set_xfunc(true, _has_closeup ? &_xfunc_states[_closeup_ch - 1] : nullptr);
    this->set_xfunc(false, _has_global ? &_xfunc_states[_global_ch - 1] : nullptr);
    if (_has_closeup) {
        const auto& c = _cube_series[_closeup_ch - 1];
        _closeup_xfunc = transfer_function(_closeup_ch);
        // The closeup extent is based on two cube widths, the global one below on the size of the
        // whole image.
        _closeup_extent = extent(c, c.cube_sizes, 2);
        _state_man.change(_st_closeup_ch);
        _gl_state_man.change(_gst_closeup_ch);
        _state_man.change(_st_closeup_xfunc);
        _state_man.change(_st_closeup_zoom);
    }
    if (_has_global) {
        const auto& c = _cube_series[_global_ch - 1];
        _global_xfunc = transfer_function(_global_ch);
        _global_extent = extent(c, c.sizes, 1);
        _state_man.change(_st_global_ch);
        _state_man.change(_st_global_xfunc);
        _state_man.change(_st_global_zoom);
    }
    _view_mode = 0;
    _state_man.change(_st_view_mode);
    this->set_xfunc_master(false);
    _state_man.apply();
}

// Must run on the network thread, where the road's steps use these same members.
template <class A, class F>
void SessionImpl<A, F>::close_connection()
{
    vorn_assert(Application::io_context().get_executor().running_in_this_thread());
    // _road_conn keeps a copy of the connection that the road later hands to _conn or
    // _pending_login, so two of these can name the same object.
    for (client_end* c : {&_conn, &_pending_login, &_road_conn}) {
        if (*c)
            (*c)->close();
        c->reset();
    }
    // Destroying the resolver cancels a lookup that is still waiting.
    _resolver.reset();
}

} // namespace vorn::fix
