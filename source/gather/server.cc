// The server's construction, configuration and run.
#include "gather/model.hh"
#include "gather/server-priv.hh"
#include "vorn/cli.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <cstring>
#include <iostream>
#include <openssl/err.h>
#include <stdexcept>
#include <thread>

namespace vorn {

namespace {

// The TLS library's own words for a failed certificate or key load.
std::string tls_reason(const boost::system::error_code& ec)
{
    // OpenSSL packs a library number and a reason into one code. For the system library the reason
    // is an errno value, so a missing file reads "No such file or directory".
    if (ec.category() == boost::asio::error::get_ssl_category()) {
        auto code = static_cast<unsigned long>(ec.value());
        if (ERR_GET_LIB(code) == ERR_LIB_SYS)
            return std::strerror(ERR_GET_REASON(code));
        if (const char* r = ERR_reason_error_string(code))
            return r;
    }
    return ec.message();
}

unsigned pool_threads()
{
    // hardware_concurrency may return 0 when the count is unknown; the pool still needs threads
    // then.
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 4;
}

} // namespace

gather_server::gather_server(args a)
    : _dir(std::move(a.dir)), _host(std::move(a.host)), _port(a.port),
      _priv(std::make_shared<PRIV>())
{
}

gather_server::~gather_server() = default;

void gather_server::configure()
{
    _priv->configure(_dir);
}

bool gather_server::run()
{
    return _priv->run(_host, _port);
}

gather_server::PRIV::PRIV() : env(std::make_shared<gather_env>()), pool(pool_threads())
{
    // Keys stand in the form on_request folds a command word to: upper case, with dots turned into
    // underscores, so "get.commits" finds GET_COMMITS. A command that reads a body must also be
    // named in on_request's test, or its body is dropped.
    msg_handlers = {
        {"LOGIN", &PRIV::handle_CMD_LOGIN},
        {"SELECT", &PRIV::handle_CMD_SELECT},
        {"GET_CATALOG", &PRIV::handle_CMD_GET_CATALOG},
        {"GET_STATE", &PRIV::handle_CMD_GET_STATE},
        {"GET_COMMIT", &PRIV::handle_CMD_GET_COMMIT},
        {"GET_COMMITS", &PRIV::handle_CMD_GET_COMMITS},
        {"GET_MODEL", &PRIV::handle_CMD_GET_MODEL},
        {"COMMIT", &PRIV::handle_CMD_COMMIT},
    };
    init_http_handlers();
}

gather_server::PRIV::~PRIV()
{
    // Queued model work must not outlive the members it may reach.
    registry.close_queues();
    pool.join();
    // Commits still waiting for room are dropped while the event loop exists; a release from
    // then on posts nothing to it.
    commit_budget->close();
}

void gather_server::PRIV::configure(std::string_view dir)
{
    // Must come first: the certificate and key paths and the project names used below are read
    // from env.
    env->load(dir.empty() ? std::string_view(".") : dir);
    boost::system::error_code ec;
    ssl_ctx.use_certificate_chain_file(env->cert_file, ec);
    if (ec)
        throw CliErrorMsg{"use_certificate_file(`" + env->cert_file + "'): " + tls_reason(ec)};
    ssl_ctx.use_private_key_file(env->key_file, boost::asio::ssl::context::pem, ec);
    if (ec)
        throw CliErrorMsg{"use_private_key_file(`" + env->key_file + "'): " + tls_reason(ec)};
    SSL_CTX_set_alpn_select_cb(ssl_ctx.native_handle(), &PRIV::select_alpn, nullptr);
    for (auto& name : env->project_names()) {
        // The path is worked out in its own statement because the name is moved away in the next
        // one.
        std::string path = env->repo_path(name);
        registry.load(std::move(name), std::move(path));
    }
}

bool gather_server::PRIV::run(std::string_view host, unsigned short port)
{
    acceptor.add_address(std::string(host), port);
    acceptor.set_backlog(10);
    // A throw from this handler leaves through loop.run() below, whose catch block shuts the
    // threads down and passes it on to the caller.
    acceptor.do_listen(make_op<Acceptor::AsyncOp>([this](auto&, const error_code& ec) {
        if (ec)
            throw CliErrorMsg{"async_listen(): " + ec.message()};
        do_accept();
    }));
    // The callback only posts, so the listener is touched on the event loop. Below level 2 it
    // closes the listener and lets open connections finish; from level 2 the loop stops at once.
    stop.cb = [this](int level) {
        boost::asio::post(_io_ctx, [this, level] {
            if (level < 2) {
                boost::system::error_code ignored;
                try {
                    acceptor.close();
                } catch (const std::exception& e) {
                    std::cerr << "failed to close the listener: " << e.what() << "\n";
                }
            } else {
                _io_ctx.stop();
            }
        });
    };
    stop.start();
    std::thread saver([e = env] {
        print(1, "begin save thread");
        while (e->save_step()) {
        }
        print(1, "end save thread");
    });
    // The order matters: the saver leaves its loop only when save_step returns false, so
    // stop_saving comes before its join, and the queues are closed before the pool is waited for.
    auto finish = [&] {
        stop.stop();
        env->stop_saving();
        saver.join();
        print("after run");
        registry.close_queues();
        pool.join();
    };
    try {
        print("before run");
        std::size_t n = loop.run();
        print("server stopped normally, ", n, " events.");
    } catch (...) {
        // Destroying a std::thread that is still joinable ends the process, so the saver is joined
        // before the exception goes on.
        finish();
        throw;
    }
    finish();
    // A change that never reached its file is lost with this process: not a clean stop.
    if (env->final_save_failed)
        return true;
    if (stop.stop_state.load() > 1) {
        std::cerr << "forced stop\n";
        return true;
    }
    return false;
}

void gather_server::PRIV::sweep_sessions()
{
    // Only each 128th call scans the list; until then expired entries stay in it, so readers of
    // sessions must expect weak pointers that no longer lock.
    if (++sweep_counter % 128 != 0)
        return;
    std::erase_if(sessions, [](const std::weak_ptr<Session>& w) { return w.expired(); });
}

} // namespace vorn
