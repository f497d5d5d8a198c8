/*
 * Runs one session with the server inside a fiber: connecting, logging in, keeping the local model
 * in step with the commits and sending new ones. Network waits suspend the fiber, while encoding,
 * decoding and model loading are posted to the pool and awaited. Commits reach the model in two
 * steps: load_commits and prepare_delta leave changes pending under model_mutex, and apply_model,
 * on the io_context's thread, puts them in force. history records what has been loaded and is sent
 * along so that the server knows what this side has.
 */
#include "driver/tracer.hh"

#include "driver/trace-main.hh"
#include "trace/reset-selection.hh"
#include "vorn/assert.hh"
#include "vorn/cli.hh"
#include "vorn/commit-info.hh"
#include "vorn/console-echo.hh"
#include "vorn/detail/connection.hh"
#include "vorn/downloader.hh"
#include "vorn/endpoint-text.hh"
#include "vorn/fiber-main.hh"
#include "vorn/fiber-resolve.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"
#include "vorn/tls-client.hh"

#include <boost/context/continuation.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace vorn::trace {

namespace {

using error_code = boost::system::error_code;

// One line of the console, without its carriage returns. Throws std::system_error for a failed
// read and for the end of the input before any byte.
std::string read_console_line(int fd)
{
    // A false return becomes io_errc::stream, the code by which ask_retry recognises the end of
    // the input.
    std::string text;
    if (!vorn::read_console_line(fd, text))
        throw std::system_error(std::make_error_code(std::io_errc::stream));
    return text;
}

} // namespace

// hardware_concurrency may return 0, so the added one guarantees a thread. The strand runs on the
// same pool and keeps console reads from overlapping.
Tracer::Tracer(TracerOptions&& options)
    : pool(std::thread::hardware_concurrency() + 1),
      ssl_ctx(make_client_tls_context_without_platform(options.certificate)),
      strand(boost::asio::make_strand(pool.get_executor())), args(std::move(options)),
      waits(current_tracer_waits())
{
    // The platform's store is read only when a handshake meets a server whose chain does not
    // end in a configured certificate. Without a configured one that is sure to happen: then the
    // store is read on the pool at once, while the mode does its first work (reading an import
    // file, for one); a failure here is met again in the handshake. With one, reading it
    // anyway would only slow that work down.
    auto read_platform = defer_platform_trust(ssl_ctx);
    if (args.certificate.empty())
        boost::asio::post(pool, [read = std::move(read_platform)] {
            try {
                read();
            } catch (const std::bad_alloc&) {
            }
        });
}

// Waits for the pool before the members go, because jobs such as those of load_commits and
// prepare_delta reach model and model_mutex through this.
Tracer::~Tracer()
{
    cube_builder.reset();
    conn.reset();
    pool.join();
}

int Tracer::main_loop()
{
    return run_main_fiber(
        _io_ctx, pool, [this](fiber_ctx& ctx) { return run(ctx); }, "the run ended early");
}

// The close runs on the connection's own executor, and the copy in the closure keeps the
// connection alive until then. conn is null at once, so a second call does nothing.
void Tracer::drop_connection()
{
    if (!conn)
        return;
    auto* c = conn.get();
    boost::asio::post(c->get_executor(), [keep = conn] { keep->close(); });
    conn.reset();
}

// The first mode that matches wins, so an import takes precedence over the other options. Tracing
// is what remains when no other mode is asked for, and it alone needs an installed step.
int Tracer::run(fiber_ctx& ctx)
{
    int rc = -1;
    try {
        if (!args.import.empty())
            rc = import_swc(ctx);
        else if (args.benchmark)
            rc = benchmark(ctx);
        else if (args.evaluate)
            rc = evaluate(ctx);
        else if (args.reset)
            rc = reset_proofread(ctx);
        else if (!args.sample.empty())
            rc = sample(ctx);
        else if (!tracing_step_installed())
            throw reported_error("tracing step not implemented");
        else
            rc = trace_loop(ctx);
    } catch (const boost::context::detail::forced_unwind&) {
        // Boost.Context throws forced_unwind to unwind the stack of a fiber that is being
        // destroyed. It has to leave the function, so it is passed on and the clean-up below is
        // not run for it.
        throw;
    } catch (const std::exception& e) {
        std::string text = std::string("fatal: ") + e.what() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        rc = -1;
    }
    // The connection's heartbeat, the timer and the cube builder's waits would keep the
    // io_context busy: let them go on every path. Jobs still on the pool keep their own data.
    drop_connection();
    timer.cancel();
    cube_builder.reset();
    hd_cube.reset();
    ds_cube.reset();
    return rc;
}

void Tracer::connect(fiber_ctx& ctx)
{
    error_code ec;
    auto literal = boost::asio::ip::make_address(args.host, ec);
    if (ec) {
        if (!resolver)
            resolver = std::make_unique<tcp::resolver>(_io_ctx);
        error_code rec;
        _addrs = resolve_in_fiber(ctx, *resolver, args.host, rec);
        if (rec)
            throw reported_error("unable to look up `" + args.host + "': " + rec.message());
        vorn_assert(!_addrs.empty());
    } else {
        endpoint = tcp::endpoint(literal, args.port);
    }
    // The password is asked for before a socket is opened, so no connection sits idle while the
    // user types. An empty answer asks again.
    while (args.password.empty())
        args.password = get_passwd(ctx);

    // The handler writes to result by reference, which holds because the fiber waits for the
    // promise before this returns. The socket handed back is connected only when result is clear.
    auto try_connect = [&](const tcp::endpoint& ep, error_code& result) {
        tcp::socket sock(_io_ctx);
        sock.open(ep.protocol(), result);
        if (result)
            return sock;
        auto p = std::make_shared<promise<int>>();
        auto f = p->get_future();
        sock.async_connect(ep, [p, &result](const error_code& e) {
            result = e;
            p->set(0);
        });
        ctx.await(std::move(f));
        return sock;
    };
    tcp::socket sock(_io_ctx);
    // A port other than 0 marks an endpoint as settled, either from a literal address or by an
    // earlier success below. Otherwise the looked-up addresses are tried in order, and the first
    // that answers is kept in endpoint.
    if (endpoint.port() != 0) {
        error_code cec;
        sock = try_connect(endpoint, cec);
        if (cec)
            throw reported_error("unable to connect to [" + endpoint_text(endpoint) +
                                 "]: " + cec.message());
    } else {
        bool ok = false;
        for (auto ep : _addrs) {
            ep.port(args.port);
            error_code cec;
            sock = try_connect(ep, cec);
            if (!cec) {
                endpoint = ep;
                ok = true;
                break;
            }
            std::string line =
                "unable to connect to [" + endpoint_text(ep) + "]: " + cec.message() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        if (!ok)
            throw reported_error("unable to connect to `" + args.host + ":" +
                                 std::to_string(args.port) + "'");
    }
    auto* c = new connection::impl(std::move(sock), ssl_ctx);
    conn = client_end(c);
    // SNI and the check of the server's certificate against the name (or address) asked for.
    c->set_peer_host(args.host);
}

void Tracer::login(fiber_ctx& ctx)
{
    connect(ctx);
    banner = ctx.await(api.handshake(conn)).banner;
    for (;;) {
        auto r = ctx.await(api.login(conn, args.user, args.password));
        // Tiers 0 to 9 are accepted. The cast turns a negative tier into a huge number, so -1
        // counts as a refusal. Tier 10 ends the run; any other refusal prints the server's text
        // from gecos and asks for a new password on the same connection.
        if (static_cast<unsigned>(r.tier) < 10) {
            gecos = r.gecos;
            // The image files come from the same server: trust its certificate there too, and
            // queue the login so that the first refused download is answered at once.
            downloader::set_ca_file(_io_ctx, args.certificate);
            downloader::update_login(_io_ctx, std::string(args.user), std::string(args.password));
            break;
        }
        if (r.tier == 10)
            throw reported_error("login error: user locked");
        std::string line = "login failure: " + r.gecos + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        args.password.clear();
        while (args.password.empty())
            args.password = get_passwd(ctx);
    }
    // get_catalog is given no repository name, so the repository is selected on the connection
    // first.
    select(ctx);

    auto cat = ctx.await(api.get_catalog(conn));
    auto sb = make_streambuf(std::move(cat.file));
    std::istream in(sb.get());
    std::vector<mesh_info> meshes;
    // A literal IPv6 address needs its brackets in the URL.
    error_code ec;
    auto literal = boost::asio::ip::make_address(args.host, ec);
    const std::string host_part = !ec && literal.is_v6() ? "[" + args.host + "]" : args.host;
    const std::string url =
        "https://" + host_part + ":" + std::to_string(args.port) + "/api/data/" + args.repo + "/";
    catalog.clear();
    parse_catalog(in, catalog, meshes, url);
    if (catalog.empty())
        throw reported_error("no imaging data");
}

void Tracer::select(fiber_ctx& ctx)
{
    commit_count = ctx.await(api.select(conn, args.repo)).num_commits;
}

std::string Tracer::get_passwd(fiber_ctx& ctx)
{
    const std::string prompt =
        args.user + "@" + args.host + ":" + std::to_string(args.port) + "'s password: ";
    // This frame and the job both hold the guard, and echo stays off until the last of them lets
    // go. If the fiber is unwound during the read, the job's copy keeps the password hidden until
    // the line is in.
    auto quiet = std::make_shared<console_echo_off>(console_fd);
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    const int fd = console_fd;
    std::string answer;
    try {
        answer = ctx.await(post_job<std::string>(strand, [fd, quiet]() mutable {
            std::string line = read_console_line(fd);
            quiet.reset();
            return line;
        }));
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        // The user's Enter was not echoed, so the line is ended here, on failure as on success.
        std::fputc('\n', stderr);
        throw reported_error(std::string("unable to read password: ") + e.what());
    }
    std::fputc('\n', stderr);
    return answer;
}

// Asks until a line starts with a lower-case y or n. A read error other than the end of the input
// is thrown on to the caller through the await.
bool Tracer::ask_retry(fiber_ctx& ctx)
{
    std::fputs("retry? (y/n): ", stderr);
    std::fflush(stderr);
    const int fd = console_fd;
    // The end of the input answers no: a run nobody watches ends normally.
    bool yes = ctx.await(post_job<bool>(strand, [fd] {
        for (;;) {
            std::string line;
            try {
                line = read_console_line(fd);
            } catch (const std::system_error& e) {
                if (e.code() == std::make_error_code(std::io_errc::stream))
                    return false;
                throw;
            }
            if (!line.empty() && (line[0] == 'y' || line[0] == 'n'))
                return line[0] == 'y';
        }
    }));
    std::fputc('\n', stderr);
    return yes;
}

bool Tracer::load_commits(fiber_ctx& ctx, client_end& c, std::uint64_t upto)
{
    // A snapshot is fetched only while nothing is loaded and at least 10 commits are wanted; with
    // fewer, they are simply replayed one by one.
    if (upto > 9 && history._base == 0) {
        print("get model");
        mem_file snapshot = std::move(ctx.await(api.get_model(c)).file);
        if (snapshot.size() > 0) {
            std::uint64_t n = ctx.await(post_job<std::uint64_t>(
                pool.get_executor(), [this, f = std::move(snapshot)]() mutable {
                    vorn_assert(pool.get_executor().running_in_this_thread());
                    // The loader is taken before model_mutex, here, in the replay below and in
                    // prepare_delta. Keep to that order, since two jobs locking in opposite orders
                    // could wait for each other.
                    edge_model::loader l(model);
                    std::lock_guard lock(model_mutex);
                    auto sb = make_streambuf(std::move(f));
                    return l.init(*sb);
                }));
            // The loader also answers 0 for a snapshot taken before the first commit (the
            // server takes one when it loads an empty project): that one leaves the model
            // empty, and every commit is then fetched. Only a failure that left something
            // behind is one.
            if (n == 0 && model.has_pending())
                return false;
            if (n > 0xffff'ffffULL)
                return false;
            if (n > 0)
                history.advance_base(static_cast<std::uint32_t>(n));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    if (history._base >= upto)
        return true;
    // The job encodes its own copy of history, made here on the fiber's side.
    mem_file hist = ctx.await(
        post_job<mem_file>(pool.get_executor(), [h = history] { return save_to_mem_file(h); }));
    auto reply = ctx.await(api.get_commits(c, std::move(hist), upto));
    std::shared_ptr<Streambuf> sb = make_streambuf(std::move(reply.file));
    while (history._base < upto) {
        std::uint64_t id = ctx.await(post_job<std::uint64_t>(pool.get_executor(), [this, sb] {
            vorn_assert(pool.get_executor().running_in_this_thread());
            commit_info ci;
            if (!ci.load(*sb))
                throw std::runtime_error("commit file no commit info");
            edge_model::loader l(model);
            std::lock_guard lock(model_mutex);
            return l.replay<std::logic_error>(ci, *sb) ? (ci.id & 0xffff'ffffULL)
                                                       : ~std::uint64_t{0};
        }));
        // Commits must arrive without gaps: with a base of 12 the next one has to carry id 12,
        // after which the base is 13. A failed replay returns all ones, which no 32-bit base
        // equals. Commits replayed before a failure stay pending in the model.
        if (id != history._base)
            return false;
        history.advance_base(history._base + 1);
    }
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    std::fprintf(stderr, "load_commits time: %ld\n", ms);
    return true;
}

// Returns true with nothing pending, and then leaves model_changed alone, which spares the tracing
// loop a rebuild. The expected first node id is taken out in any case, so it cannot be matched to
// a later apply; last_nid0 becomes 0 when the pending changes came from load_commits alone.
bool Tracer::apply_model()
{
    vorn_assert(_io_ctx.get_executor().running_in_this_thread());
    print("model apply");
    edge_model::updater u(model);
    std::lock_guard lock(model_mutex);
    const node_id nid0 = std::exchange(_pending_nid0, 0);
    if (!model.has_pending())
        return true;
    if (!u.apply())
        return false;
    model_changed = true;
    last_nid0 = nid0;
    return true;
}

// The delta is brought into canonical form in place, so what commit_delta later loads into the
// model is the same form that was sent.
template <delta_type T>
mem_file Tracer::encode_delta(delta<T>& d)
{
    if (delta_traits<void, T>::cannolize(d) < 0)
        throw std::runtime_error("failed to bring the delta into canonical form");
    return save_to_mem_file(d);
}

future<trace_api::commit_result> Tracer::start_commit(delta_type t, mem_file&& payload)
{
    // Together with the base, the first entry of _sparse tells the server what is known here; 0
    // stands for none.
    const std::uint64_t tip = history._sparse.empty() ? 0 : history._sparse.front();
    return api.commit(conn, t, std::move(payload), history._base, tip);
}

// Loads the commits up to r.upto first, so that the model has them before the new delta is added.
// Status 1 means node ids were given and the delta is still to be loaded here; without them it is
// 2 if the commit got an id, else 0. A message is set only for a failure on this side.
CommitOutcome Tracer::catch_up(fiber_ctx& ctx, const trace_api::commit_result& r)
{
    print("commit res: ", r.nid0, r.id, r.upto);
    if (!load_commits(ctx, conn, r.upto))
        return {0, "err load"};
    if (r.nid0 == 0)
        return {r.id != 0 ? 2 : 0, {}};
    if (r.id > 0xffff'ffffULL)
        return {0, "err load2"};
    return {1, {}};
}

template <delta_type T>
future<bool> Tracer::prepare_delta(delta<T>&& d, node_id nid0)
{
    return post_job<bool>(pool.get_executor(), [this, d = std::move(d), nid0]() mutable {
        vorn_assert(pool.get_executor().running_in_this_thread());
        print("model prepare2");
        edge_model::loader l(model);
        std::lock_guard lock(model_mutex);
        // Set under the same lock as the load, so apply_model sees the id together with the
        // changes it belongs to.
        _pending_nid0 = nid0;
        return model.load<T>(nid0, std::move(d));
    });
}

// d may be captured by reference because the fiber waits for the encoding. It is moved from only
// when the server gave node ids, so callers must read what they need from it beforehand. history
// gets the id after the model has taken the delta, so it does not list a commit whose loading
// failed. The caller still has to call apply_model.
template <delta_type T>
CommitOutcome Tracer::commit_delta(fiber_ctx& ctx, delta<T>& d)
{
    mem_file payload =
        ctx.await(post_job<mem_file>(pool.get_executor(), [&d] { return encode_delta(d); }));
    const auto r = ctx.await(start_commit(T, std::move(payload)));
    CommitOutcome out = catch_up(ctx, r);
    if (out.status != 1)
        return out;
    if (!ctx.await(prepare_delta(std::move(d), r.nid0)))
        return {0, "err load2"};
    print("prepare ok");
    history.add(static_cast<std::uint32_t>(r.id));
    return out;
}

// The templates are defined in this file, so other files can link only to the delta types listed
// here; a new type needs its own line.
template mem_file Tracer::encode_delta(delta<delta_type::add_patch_>&);
template future<bool> Tracer::prepare_delta(delta<delta_type::add_patch_>&&, node_id);
template CommitOutcome Tracer::commit_delta(fiber_ctx&, delta<delta_type::add_patch_>&);
template CommitOutcome Tracer::commit_delta(fiber_ctx&, delta<delta_type::proofread_>&);
template CommitOutcome Tracer::commit_delta(fiber_ctx&, delta<delta_type::reset_proofread_>&);

int Tracer::reset_proofread(fiber_ctx& ctx)
{
    login(ctx);
    if (!load_commits(ctx, conn, commit_count))
        throw reported_error("failed to load commits");
    if (!apply_model())
        throw reported_error("failed to update model");
    using reset_delta = delta<delta_type::reset_proofread_>;
    reset_delta d = ctx.await(post_job<reset_delta>(pool.get_executor(), [this] {
        return read_diff_batches(model, args.diffs, args.reset_all);
    }));
    // With nothing to reset no commit is made, and run drops the connection.
    if (d.nodes.empty() && d.props.empty())
        return 0;
    CommitOutcome out = commit_delta(ctx, d);
    // Applied before the outcome is looked at, because catch_up may have loaded other commits even
    // when this one was refused.
    if (!apply_model())
        throw reported_error("failed to update model 2");
    if ((out.status == 0 || out.status == 2) && !out.message.empty())
        throw reported_error("failed to commit: " + out.message);
    drop_connection();
    return 0;
}

} // namespace vorn::trace
