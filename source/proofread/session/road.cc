// The start-up road of the proofreading session: look-up, connection over each address, TLS
// handshake, login with the password dialog, selection, catalog and state, then the hand-over
// to the window. Every step runs on the network thread and starts the next one from its
// completion; a failure ends in the retry box (the road starts again at connect) or in the
// critical box.
#include "proofread/session/priv.hh"
#include "vorn/client-road.hh"
#include "vorn/detail/connection.hh"
#include "vorn/downloader.hh"
#include "vorn/endpoint-text.hh"
#include "vorn/print.hh"

#include <stdexcept>

namespace vorn::proofread {

namespace {

// The texts are converted before they are queued, so the queued call owns its copies and never
// reads the caller's references.
QString qs(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// The text of the exception a failed step carries.
template <class R>
std::string exception_text(likely<R>& r)
{
    // The call is made only for what it throws; its result is discarded and the handlers turn the
    // exception into text.
    try {
        (void)r.error();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    // Reached when the exception is not a std::exception, or when error() throws nothing.
    return "unknown exception";
}

} // namespace

// Runs one step of the road: nothing once the window has gone; an exception becomes the
// critical box.
template <class Fn>
static void road_step(Window::PRIV& p, Fn&& step) noexcept
{
    // Checked at the start of each step, so a completion that arrives after the window has closed
    // neither reads its result nor starts another request.
    if (p._closed.load())
        return;
    try {
        std::forward<Fn>(step)();
    } catch (const std::exception& e) {
        p.critical_err("Error", e.what(), "");
    } catch (...) {
        p.critical_err("Error", "unknown exception", "");
    }
}

// Hands the reply of a request to fn(value, connection) on the network thread; a network failure
// asks for a retry, any other failure is critical.
template <class R, class Fn>
static void then_on_io(Window::PRIV& p, future<R> f, client_end ce, const char* retry_message,
                       const char* critical_message, Fn fn)
{
    // The callback's shared hold keeps the private part alive until the reply arrives. That is why
    // the fn passed in by the steps below may capture a bare this. The callback holds the
    // connection too and passes it on to fn.
    f.async_wait(Application::io_context().get_executor(),
                 [self = p.shared_from_this(), ce = std::move(ce), retry_message, critical_message,
                  fn = std::move(fn)](likely<R>&& r) mutable {
                     road_step(*self, [&] {
                         if (!r) {
                             // An error without an exception is a plain error code from the
                             // network and may pass on a second try; a stored exception would not,
                             // so it goes to the critical box.
                             if (!r.has_exception())
                                 self->ask_retry(retry_message, r.error().message(), "");
                             else
                                 self->critical_err(critical_message, exception_text(r), "");
                             return;
                         }
                         // The value goes on as an lvalue, so a step may move out of it, as
                         // get_catalog does with the file.
                         fn(r.get(), std::move(ce));
                     });
                 });
}

void Window::PRIV::resolve()
{
    road_step(*this, [&] {
        boost::system::error_code ec;
        const auto addr = boost::asio::ip::make_address(_args->host, ec);
        print("resolve");
        if (ec) {
            resolve_host();
            return;
        }
        _endpoint = tcp::endpoint(addr, _args->port);
        after_lookup();
    });
}

void Window::PRIV::resolve_host()
{
    if (!_resolver)
        _resolver = std::make_unique<tcp::resolver>(Application::io_context());
    // The service "0" is a placeholder, since only the addresses are wanted; range_connect joins
    // each one with the port from _args.
    _resolver->async_resolve(_args->host, "0",
                             [self = shared_from_this()](const boost::system::error_code& e,
                                                         tcp::resolver::results_type res) {
                                 road_step(*self, [&] {
                                     if (e) {
                                         self->critical_err("Unable to look up `" +
                                                                self->_args->host + "'.",
                                                            e.message(), "");
                                         return;
                                     }
                                     self->_resolved.clear();
                                     for (const auto& entry : res)
                                         self->_resolved.push_back(entry.endpoint());
                                     // The throw ends in road_step's critical box. Past this point
                                     // _resolved has at least one entry, which range_connect needs
                                     // for position 0.
                                     if (self->_resolved.empty())
                                         throw std::runtime_error("no address");
                                     self->after_lookup();
                                 });
                             });
}

// With no password yet the road pauses here without a connection; got_password resumes it at
// connect.
void Window::PRIV::after_lookup()
{
    if (_args->password.empty())
        get_passwd({});
    else
        connect();
}

// Starts over with a fresh connection object each time. A remembered endpoint is used directly;
// otherwise the resolved addresses are tried from the first one.
void Window::PRIV::connect()
{
    using impl = connection::impl;
    auto* c = new impl(Application::io_context().get_executor(), Application::tls_context());
    client_end ce(c);
    // Stored before the connect starts, so that close_connections can reach a connection that is
    // still being set up.
    _road_conn = ce;
    // SNI and the check of the server's certificate against the name (or address) typed.
    c->set_peer_host(_args->host);
    if (_endpoint.port() == 0) {
        range_connect(0, std::move(ce));
        return;
    }
    print("connect");
    // The operation holds its own copy of ce, so the connection outlives this function until the
    // handler has run.
    c->do_connect_cli(_endpoint,
                      make_op<impl::ConnOp>([self = shared_from_this(), ce](
                                                auto&, const boost::system::error_code& e) mutable {
                          road_step(*self, [&] {
                              if (e) {
                                  self->ask_retry("Unable to connect to [" +
                                                      endpoint_text(self->_endpoint) + "].",
                                                  e.message(), "");
                                  return;
                              }
                              self->handshake(std::move(ce));
                          });
                      }));
}

// Tries one address per call and moves on from its own completion, reusing the same connection
// object. With two addresses, a failure at 0 shows a status text and calls again with 1; a failure
// there gives 1 + 1 >= 2 and ends in the retry box.
void Window::PRIV::range_connect(std::size_t pos, client_end ce)
{
    using impl = connection::impl;
    const tcp::endpoint ep(_resolved.at(pos).address(), _args->port);
    print("range_connect: ", endpoint_text(ep));
    impl* c = ce.get();
    c->do_connect_cli(
        ep, make_op<impl::ConnOp>([self = shared_from_this(), ce, ep,
                                   pos](auto&, const boost::system::error_code& e) mutable {
            road_step(*self, [&] {
                if (!e) {
                    self->_endpoint = ep; // later connects go straight to this address
                    self->handshake(std::move(ce));
                    return;
                }
                self->show_message("Unable to connect to [" + endpoint_text(ep) +
                                   "]: " + e.message());
                if (pos + 1 >= self->_resolved.size()) {
                    self->ask_retry("Unable to connect to `" + self->_args->host + ":" +
                                        std::to_string(self->_args->port) + "'.",
                                    "Tried each resolved address.", "");
                    return;
                }
                self->range_connect(pos + 1, std::move(ce));
            });
        }));
}

void Window::PRIV::handshake(client_end ce)
{
    print("handshake");
    // ce is copied rather than moved, because the same argument list also hands it to the request
    // and the evaluation order of arguments is unspecified. The later steps do the same.
    then_on_io(*this, _api.handshake(ce), ce, "Unable to handshake.", "Unable to handshake.",
               [this](trace_api::handshake_result&, client_end conn) { login(std::move(conn)); });
}

void Window::PRIV::login(client_end ce)
{
    print("login");
    then_on_io(*this, _api.login(ce, _args->user, _args->password), ce,
               "Login error: network failure.", "Login error.",
               [this](trace_api::login_result& v, client_end conn) {
                   // Tier 10 ends the road: no other password is asked for.
                   if (v.tier == 10) {
                       critical_err("Login error.", "User locked.", "");
                       return;
                   }
                   // The cast folds negative tiers into the refused range: -1 becomes 4294967295,
                   // which is above 10. Only 0 to 9 get past both checks and go on to select.
                   if (static_cast<unsigned>(v.tier) > 10) {
                       // Kept open past its handshake, so the next password needs only another
                       // login.
                       _kept = std::move(conn);
                       get_passwd(v.gecos);
                       return;
                   }
                   // The cube downloads log in with the same account.
                   downloader::update_login(*Application::_instance, std::string(_args->user),
                                            std::string(_args->password));
                   select(std::move(conn));
               });
}

void Window::PRIV::select(client_end ce)
{
    then_on_io(*this, _api.select(ce, _args->repo), ce, "Select error: network failure.",
               "Select error.", [this](trace_api::select_result& v, client_end conn) {
                   _num_commits = v.num_commits;
                   _stage = v.stage;
                   _tier = v.tier;
                   // The first road still has to load the catalog and the state. A later one,
                   // after a reconnect, already has them and only replaces the model's connection.
                   if (!_established) {
                       get_catalog(std::move(conn));
                       return;
                   }
                   // _conn is in place before the window is told to go on, as the model's fibers
                   // take their connection from it.
                   _conn = std::move(conn);
                   _road_conn.reset();
                   post_ui([this] { _window->enter_stage3(); });
               });
}

void Window::PRIV::get_catalog(client_end ce)
{
    then_on_io(*this, _api.get_catalog(ce), ce, "Unable to load catalog: network failure.",
               "Unable to load catalog.",
               [this](trace_api::get_catalog_result& v, client_end conn) {
                   // Caught here rather than in road_step, so that the box names the catalog
                   // instead of the general "Error".
                   try {
                       apply_catalog(std::move(v.file));
                   } catch (const std::exception& e) {
                       critical_err("Unable to load catalog.", e.what(), "");
                       return;
                   }
                   get_state(std::move(conn));
               });
}

void Window::PRIV::get_state(client_end ce)
{
    then_on_io(*this, _api.get_state(ce), ce, "Unable to load state: network failure.",
               "Unable to load state.", [this](trace_api::get_state_result&, client_end conn) {
                   // The body is not read; a null one (no saved state) is fine.
                   _conn = std::move(conn);
                   _road_conn.reset();
                   // Set only after both the catalog and the state have arrived; a road that fails
                   // at either one loads the catalog again next time.
                   _established = true;
                   post_ui([this] { _window->enter_stage3(); });
               });
}

void Window::PRIV::got_password(std::string password)
{
    road_step(*this, [&] {
        // An empty password is never sent: the dialog opens again with "Empty." as its message.
        if (password.empty()) {
            get_passwd("Empty.");
            return;
        }
        // Stored for good, so a later reconnect logs in with it without asking.
        _args->password = std::move(password);
        if (_kept)
            login(std::move(_kept));
        else
            connect();
    });
}

// Closing the sockets makes the operations in flight fail, and the reset drops this object's
// references. After a refused login _kept and _road_conn can name the same connection, so close()
// may be called on it twice.
void Window::PRIV::close_connections()
{
    // The loop runs over pointers, so that reset() empties the members themselves and not copies.
    for (client_end* c : {&_conn, &_kept, &_road_conn}) {
        if (*c)
            (*c)->close();
        c->reset();
    }
    // Destroying the resolver cancels a look-up still in flight; its handler then finds _closed
    // set if the window is closing.
    _resolver.reset();
}

// Returns at once; the answer comes back through got_password. The label is built here, so the GUI
// thread does not read _args for it.
void Window::PRIV::get_passwd(const std::string& message)
{
    print("ask_passwd");
    post_ui([this, label = qs(account_text(_args->user, _args->host, _args->port)),
             m = qs(message)] { _window->ask_password(label, m); });
}

void Window::PRIV::critical_err(const std::string& message, const std::string& info,
                                const std::string& detail)
{
    // A bare this is enough in these message calls: post_ui adds the shared hold and skips the
    // call once the window has gone.
    post_ui([this, m = qs(message), i = qs(info), d = qs(detail)] {
        _window->show_critical_error(m, i, d);
    });
}

void Window::PRIV::ask_retry(const std::string& message, const std::string& info,
                             const std::string& detail)
{
    post_ui([this, m = qs(message), i = qs(info), d = qs(detail)] {
        _window->show_retry_dlg(m, i, d);
    });
}

void Window::PRIV::warning_msg(const std::string& message, const std::string& info)
{
    post_ui([this, m = qs(message), i = qs(info)] { _window->show_warning(m, i); });
}

// Unlike the boxes, this does not end the road: range_connect reports a failed address with it and
// carries on.
void Window::PRIV::show_message(const std::string& message)
{
    post_ui([this, m = qs(message)] { _window->show_status(m); });
}

} // namespace vorn::proofread
