#include "export/session.hh"

#include "export/traversal.hh"
#include "export/writers.hh"
#include "vorn/assert.hh"
#include "vorn/commit-info.hh"
#include "vorn/console-echo.hh"
#include "vorn/detail/connection.hh"
#include "vorn/endpoint-text.hh"
#include "vorn/fiber-main.hh"
#include "vorn/fiber-resolve.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"

#include <boost/context/continuation.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vorn::exporter {

namespace {

using error_code = boost::system::error_code;

// Commits applied by one pool job.
constexpr std::uint32_t replay_batch = 1024;

// Adds the wall time from its construction to its destruction to a total.
class part_timer {
public:
    explicit part_timer(double& total) : _total(total), _start(std::chrono::steady_clock::now()) {}
    ~part_timer()
    {
        _total += std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    }
    part_timer(const part_timer&) = delete;
    part_timer& operator=(const part_timer&) = delete;

private:
    double& _total;
    std::chrono::steady_clock::time_point _start;
};

} // namespace

ExportSession::ExportSession(const export_args& a)
    : user(a.user), password(a.password), host(a.host), port(a.port), repo(a.repo),
      output(a.output), count(a.count), split(a.split), raw(a.raw), gzip(a.gzip),
      strand(boost::asio::make_strand(pool.get_executor())),
      tls(make_client_tls_context(a.certificate)), err(&std::cerr), _count_given(a.count != 0)
{
}

ExportSession::~ExportSession()
{
    connection.reset();
    pool.join();
}

int ExportSession::main_loop()
{
    return run_main_fiber(
        ioc, pool, [this](fiber_ctx& ctx) { return run(ctx); }, "the export ended early");
}

int ExportSession::run(fiber_ctx& ctx)
{
    int rc = 0;
    try {
        run_flow(ctx);
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        *err << "fatal: " << e.what() << std::endl;
        rc = 1;
    } catch (...) {
        *err << "fatal: unknown error" << std::endl;
        rc = 1;
    }
    // The connection's heartbeat would keep the io_context busy: let it go now.
    if (connection) {
        auto* c = connection.get();
        boost::asio::post(c->get_executor(), [keep = connection] { keep->close(); });
        connection.reset();
    }
    return rc;
}

void ExportSession::run_flow(fiber_ctx& ctx)
{
    trace_api api;
    login(ctx);

    if (count == 0) {
        if (available == 0)
            throw std::runtime_error("repository is empty");
        if (available > 0xffff'ffffULL)
            throw std::runtime_error(std::to_string(available) + " commits are too many to export");
        count = static_cast<std::uint32_t>(available);
    } else if (available < count) {
        throw std::runtime_error(std::to_string(available) + " commits available, but " +
                                 std::to_string(count) + " requested");
    }

    if (raw) {
        mem_file commits;
        {
            part_timer timer(times.download);
            mem_file hist = ctx.await(post_job<mem_file>(
                pool.get_executor(), [] { return save_to_mem_file(commit_history{}); }));
            commits =
                std::move(ctx.await(api.get_commits(connection, std::move(hist), count)).file);
        }
        part_timer timer(times.write);
        ctx.await(post_job<int>(pool.get_executor(), [this, commits]() {
            write_raw(commits, count, output);
            return 0;
        }));
        return;
    }

    if (!_count_given) {
        // The snapshot is loaded on the pool while its body arrives: the job reads through a
        // stream buffer that waits for the bytes still to come. The fiber waits for the whole
        // body first (it is always read to its end, so that the connection can go on), then
        // for the load; the download's time is the body's, the replay's what the load takes
        // after it. An empty body is no snapshot, as a missing one.
        struct loaded {
            bool empty = true;
            std::uint64_t n = 0;
        };
        std::optional<future<loaded>> loading;
        std::exception_ptr broken; // the body's own failure
        {
            part_timer timer(times.download);
            auto reply = ctx.await(api.get_model_stream(connection));
            if (reply.body) {
                future<mem_file> whole = std::move(reply.body->whole);
                std::shared_ptr<Streambuf> sb = std::move(reply.body->reader);
                reply.body.reset();
                loading = post_job<loaded>(pool.get_executor(), [this, sb] {
                    if (Streambuf::traits_type::eq_int_type(sb->sgetc(),
                                                            Streambuf::traits_type::eof()))
                        return loaded{};
                    return loaded{false, load_state(*sb)};
                });
                try {
                    ctx.await(std::move(whole));
                } catch (const boost::context::detail::forced_unwind&) {
                    throw;
                } catch (...) {
                    broken = std::current_exception();
                }
            }
        }
        loaded state;
        if (loading) {
            part_timer timer(times.replay);
            try {
                state = ctx.await(std::move(*loading));
            } catch (const boost::context::detail::forced_unwind&) {
                throw;
            } catch (...) {
                // A body that broke off fails the load too: its own failure is the one told.
                if (!broken)
                    throw;
            }
        }
        if (broken)
            std::rethrow_exception(broken);
        if (!state.empty) {
            const std::uint64_t n = state.n;
            // The loader answers 0 both for a failure and for a snapshot taken before the
            // first commit (the server takes one when it loads an empty project). The latter
            // leaves the model empty, just as if there were no snapshot, and every commit is
            // then fetched; only a failure that left something behind is an error.
            if (n == 0 && model.has_pending())
                throw std::runtime_error("failed to load model state");
            if (n > 0xffff'ffffULL)
                throw std::runtime_error("failed to load model state");
            if (n > 0)
                history.advance_base(static_cast<std::uint32_t>(n));
            print("model state of ", n, " commits");
        }
    }
    if (history._base < count) {
        std::shared_ptr<Streambuf> sb;
        {
            part_timer timer(times.download);
            mem_file hist = ctx.await(post_job<mem_file>(
                pool.get_executor(), [h = history] { return save_to_mem_file(h); }));
            auto reply = ctx.await(api.get_commits(connection, std::move(hist), count));
            sb = make_streambuf(std::move(reply.file));
        }
        // The commits are applied strictly in order, a batch per job: a job for each commit
        // cost more in thread hand-overs than the commit itself. A job stops at the first
        // commit whose id is not the next one.
        part_timer timer(times.replay);
        while (history._base < count) {
            const std::uint32_t next = history._base;
            const std::uint32_t n = std::min(count - next, replay_batch);
            std::uint64_t applied =
                ctx.await(post_job<std::uint64_t>(pool.get_executor(), [this, sb, next, n] {
                    for (std::uint32_t k = 0; k < n; ++k) {
                        if (apply_commit(*sb) != std::uint64_t{next} + k)
                            return std::uint64_t{k};
                    }
                    return std::uint64_t{n};
                }));
            if (applied > 0)
                history.advance_base(next + static_cast<std::uint32_t>(applied));
            if (applied != n)
                throw std::runtime_error("failed to load commits");
        }
    }

    vorn_assert(ioc.get_executor().running_in_this_thread());
    print("model apply");
    {
        part_timer timer(times.replay);
        {
            edge_model::updater u(model);
            if (model.has_pending() && !u.apply())
                throw std::runtime_error("failed to update model");
        }
        model.apply_attach();
    }

    swc_target t{output, gzip, export_comment(host, port, repo, history._base)};
    part_timer timer(times.write);
    ctx.await(post_job<int>(pool.get_executor(), [this, t] {
        if (split)
            write_split(model, t);
        else
            write_swc(model, t);
        return 0;
    }));
}

void ExportSession::connect(fiber_ctx& ctx)
{
    error_code ec;
    auto literal = boost::asio::ip::make_address(host, ec);
    auto try_connect = [&](const tcp::endpoint& ep, error_code& result) {
        tcp::socket sock(ioc);
        promise<int> p;
        auto f = p.get_future();
        sock.open(ep.protocol(), result);
        if (result)
            return sock;
        auto shared = std::make_shared<promise<int>>(std::move(p));
        sock.async_connect(ep, [shared, &result](const error_code& e) {
            result = e;
            shared->set(0);
        });
        ctx.await(std::move(f));
        return sock;
    };
    tcp::socket sock(ioc);
    if (!ec) {
        while (password.empty())
            password = ask_password(ctx);
        endpoint = tcp::endpoint(literal, port);
        error_code cec;
        sock = try_connect(endpoint, cec);
        if (cec)
            throw std::runtime_error("unable to connect to [" + endpoint_text(endpoint) +
                                     "]: " + cec.message());
    } else {
        if (!resolver)
            resolver = std::make_unique<tcp::resolver>(ioc);
        error_code rec;
        addresses = resolve_in_fiber(ctx, *resolver, host, rec);
        if (rec)
            throw std::runtime_error("unable to look up `" + host + "': " + rec.message());
        while (password.empty())
            password = ask_password(ctx);
        bool ok = false;
        for (auto ep : addresses) {
            ep.port(port);
            error_code cec;
            sock = try_connect(ep, cec);
            if (!cec) {
                endpoint = ep;
                ok = true;
                break;
            }
            *err << "unable to connect to [" << endpoint_text(ep) << "]: " << cec.message()
                 << std::endl;
        }
        if (!ok)
            throw std::runtime_error("unable to connect to `" + host + ":" + std::to_string(port) +
                                     "'");
    }
    auto* c = new connection::impl(std::move(sock), tls);
    connection = client_end(c);
    // SNI and the check of the server's certificate against the name (or address) we asked for.
    c->set_peer_host(host);
}

void ExportSession::login(fiber_ctx& ctx)
{
    trace_api api;
    connect(ctx);
    banner = ctx.await(api.handshake(connection)).banner;
    for (;;) {
        auto r = ctx.await(api.login(connection, user, password));
        if (static_cast<unsigned>(r.tier) < 10) {
            welcome = r.gecos;
            break;
        }
        if (r.tier == 10)
            throw std::runtime_error("login error: user locked");
        *err << "login error: " << r.gecos << std::endl;
        password.clear();
        while (password.empty())
            password = ask_password(ctx);
    }
    available = ctx.await(api.select(connection, repo)).num_commits;
}

std::string ExportSession::ask_password(fiber_ctx& ctx)
{
    console_echo_off quiet(password_fd);
    *err << user << "@" << host << ":" << port << "'s password: " << std::flush;
    int fd = password_fd;
    try {
        auto line =
            ctx.await(post_job<std::string>(strand, [fd] { return read_password_line(fd); }));
        *err << std::endl;
        return line;
    } catch (...) {
        *err << std::endl;
        throw;
    }
}

std::uint64_t ExportSession::load_state(std::streambuf& snapshot)
{
    vorn_assert(pool.get_executor().running_in_this_thread());
    edge_model::loader l(model);
    return l.init(snapshot);
}

std::uint64_t ExportSession::apply_commit(std::streambuf& sb)
{
    vorn_assert(pool.get_executor().running_in_this_thread());
    commit_info ci;
    if (!ci.load(sb))
        throw std::runtime_error("commit file no commit info");
    edge_model::loader l(model);
    const bool ok = l.replay<std::runtime_error>(ci, sb);
    return ok ? ci.id : ~std::uint64_t{0};
}

} // namespace vorn::exporter
