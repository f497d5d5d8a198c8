// Helpers of the benchmarks that run a server: a scratch data directory with a throw-away
// certificate, account and project lines, and commits stored straight into a model; the port,
// certificate and memory-file helpers are the test helpers' own.
#pragma once

#include "gather/hashing.hh"
#include "gather/model.hh"
#include "gather/server.hh"
#include "vorn-test/hex.hh"
#include "vorn-test/loopback.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/cli.hh"
#include "vorn/delta.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn_bench {

using vorn::test::free_port;
using vorn::test::hex;
using vorn::test::make_mem_file;

// A line of the "accounts" or "projects" file, with the password's hash.
inline std::string entry_line(const std::string& name, unsigned tier, const std::string& password)
{
    return name + ":" + std::to_string(tier) + ":" + hex(vorn::hash_password(password)) +
           ":bench\n";
}

// Makes an empty directory (a temporary one of the caller's) a data directory: a self-signed
// certificate for localhost and 127.0.0.1 with its key, and the sub-directories the server
// expects.
inline void make_data_dir(const std::filesystem::path& dir)
{
    vorn::test::make_certificate(dir / "certificate", dir / "private.key");
    for (const char* sub : {"ACL", "REPO", "DATA", "STATE"})
        std::filesystem::create_directories(dir / sub);
}

// Starts the server program on 127.0.0.1:port over the data directory, its output going to
// "server.log" there; returns its process id.
inline pid_t start_gather(const std::string& bin, const std::filesystem::path& dir,
                          std::uint16_t port)
{
    std::vector<std::string> args = {bin, "-b", "127.0.0.1:" + std::to_string(port), "-d",
                                     dir.string()};
    const std::filesystem::path log = dir / "server.log";
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// start_gather, then waits (at most 20 s) until the server accepts connections; throws when it
// ends or does not listen in time.
inline pid_t start_gather_listening(const std::string& bin, const std::filesystem::path& dir,
                                    std::uint16_t port)
{
    const pid_t pid = start_gather(bin, dir, port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!vorn::test::accepts(port)) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the server did not start; see its log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
}

// The client side of a benchmark: an io_context run on the calling thread, the TLS context
// (the caller makes it trust the data directory's certificate) and the client calls.
struct bench_client {
    boost::asio::io_context ioc;
    boost::asio::ssl::context cctx{boost::asio::ssl::context::tls_client};
    vorn::trace_api api;

    // One handler, or a fresh start when the context ran out of work.
    void pump()
    {
        if (ioc.run_one() == 0)
            ioc.restart();
    }

    template <class R>
    vorn::likely<R> await(vorn::future<R>&& f)
    {
        std::optional<vorn::likely<R>> out;
        f.async_wait(ioc.get_executor(), [&](vorn::likely<R>&& l) { out.emplace(std::move(l)); });
        while (!out)
            pump();
        return std::move(*out);
    }

    // A TCP connection to 127.0.0.1:port with its TLS stream checked against peer_host, before
    // the protocol's handshake; err tells whether it was made.
    vorn::client_end open(std::uint16_t port, const char* peer_host, boost::system::error_code& err)
    {
        using impl = vorn::connection::impl;
        auto* c = new impl(ioc.get_executor(), cctx);
        vorn::client_end ce(c);
        c->set_peer_host(peer_host);
        bool done = false;
        c->do_connect_cli({boost::asio::ip::make_address("127.0.0.1"), port},
                          vorn::make_op<impl::ConnOp>([&](auto&, const auto& e) {
                              err = e;
                              done = true;
                          }));
        while (!done)
            pump();
        return ce;
    }

    // A logged-in client of the server at 127.0.0.1:port with project selected, waiting for the
    // server to listen and for the project's load. Aborts when the login is refused.
    vorn::client_end connect(std::uint16_t port, const std::string& user,
                             const std::string& password, const std::string& project)
    {
        for (;;) {
            boost::system::error_code err;
            vorn::client_end ce = open(port, "localhost", err);
            if (err) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (!await(api.handshake(ce)))
                std::abort();
            auto l = await(api.login(ce, user, password));
            if (!l || l.get().tier != 2)
                std::abort();
            for (;;) {
                if (await(api.select(ce, project)))
                    return ce;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
};

// A chain of n new nodes from (x, y) along x, encoded as the body of an add_edge_ commit.
inline std::string chain(double x, double y, std::uint32_t n = 2)
{
    using vorn::node_attr;
    vorn::delta<vorn::delta_type::add_edge_> d;
    for (std::uint32_t i = 0; i < n; ++i)
        d.nodes.push_back(
            node_attr{{node_attr::double_to_ipos(x + i), node_attr::double_to_ipos(y), 0},
                      vorn::misc_attr{0}});
    std::stringbuf sb;
    vorn::delta_traits<void, vorn::delta_type::add_edge_>::save(d, sb);
    return sb.str();
}

// The account of client i. (Built with append: g++ 12 warns falsely about the inlined copy of
// a literal followed by a string.)
inline std::string user_name(int i)
{
    return std::string("u").append(std::to_string(i));
}

// The server of a data directory, run on a thread of this process on a free port of
// 127.0.0.1; destruction stops it (SIGTERM, which its stop signal catches) and joins the thread.
struct in_process_server {
    std::uint16_t port = free_port();
    std::thread thread;

    explicit in_process_server(const std::filesystem::path& dir)
        : thread([this, d = dir.string()] {
              vorn::gather_server s({d, "127.0.0.1", port});
              s.configure();
              s.run();
          })
    {
    }
    ~in_process_server()
    {
        ::kill(::getpid(), SIGTERM);
        thread.join();
    }
    in_process_server(const in_process_server&) = delete;
    in_process_server& operator=(const in_process_server&) = delete;
};

// A scratch data directory with accounts u0 … u<accounts - 1> (tier 2, "bench-pw") and the
// projects (tier 1), the client side trusting its certificate, and the server on a thread of
// this process. fill stores what the projects hold before the server starts.
struct server_world : bench_client {
    vorn::test::temp_dir data; // first: removed once the server has ended
    std::filesystem::path dir = data.path();
    std::unique_ptr<in_process_server> server; // last: stopped first

    server_world(int accounts, const std::vector<std::string>& projects,
                 const std::function<void(const std::filesystem::path&)>& fill = {})
    {
        make_data_dir(dir);
        {
            std::ofstream acc(dir / "accounts");
            for (int i = 0; i < accounts; ++i)
                acc << entry_line(user_name(i), 2, "bench-pw");
            std::ofstream prj(dir / "projects");
            for (const auto& p : projects)
                prj << entry_line(p, 1, "bench-secret");
        }
        if (fill)
            fill(dir);
        cctx = vorn::make_client_tls_context((dir / "certificate").string());
        server = std::make_unique<in_process_server>(dir);
    }

    // A logged-in client with project selected (waiting for the project's load).
    vorn::client_end connect(int user, const std::string& project)
    {
        return bench_client::connect(server->port, user_name(user), "bench-pw", project);
    }

    // The address with which a client program's session logs in as user to project.
    vorn::client_address address(int user, const std::string& project) const
    {
        vorn::client_address a;
        a.user = user_name(user);
        a.password = "bench-pw";
        a.host = "127.0.0.1";
        a.port = server->port;
        a.repo = project;
        return a;
    }

    // The bytes of the project's first snapshot, which the server takes after loading it; waits
    // at most 30 s, then gives "" (also when a request fails).
    std::string await_snapshot(int user, const std::string& project)
    {
        vorn::client_end ce = connect(user, project);
        std::string snapshot;
        for (int i = 0; i < 600 && snapshot.empty(); ++i) {
            auto r = await(api.get_model(ce));
            if (!r)
                break;
            if (r.get().file)
                snapshot = vorn::test::read_all(r.get().file);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ce->close();
        return snapshot;
    }
};

// A client of a commit benchmark: its connection, its number, the base of its next commit and
// the number of commits it has sent.
struct committer {
    vorn::client_end ce;
    int index;
    std::uint64_t base = 0;
    std::uint32_t n = 0;
};

// Takes the next commit's base from a reply; false unless the commit was accepted.
inline bool note_reply(committer& c, const vorn::likely<vorn::trace_api::commit_result>& r)
{
    if (r && r.get().nid0) {
        c.base = r.get().id + 1;
        return true;
    }
    if (r)
        c.base = r.get().upto;
    return false;
}

// CPU time of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD), in ms.
inline double cpu_ms(int who)
{
    rusage ru{};
    ::getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

struct open_loop_result {
    std::vector<double> rtt_ms; // per commit, from its due time
    double server_cpu_ms = 0;   // the process's CPU time less the calling thread's
    int refused = 0;
};

// Commits due at times fixed before the run: the j-th of `total` is due at start + j * period
// and goes to client j % clients, so that every client commits once per clients * period. A
// round trip counts from the due time; a client whose reply is late sends its next commit as
// soon as the reply is in. send sends a client's next commit. The clients run on the calling
// thread, the server on threads of its own.
template <class Send>
open_loop_result run_open_loop(bench_client& w, std::vector<committer>& cs,
                               std::chrono::microseconds period, int total, Send send_commit)
{
    using clock_type = std::chrono::steady_clock;
    open_loop_result out;
    std::vector<std::deque<clock_type::time_point>> due(cs.size());
    std::vector<bool> busy(cs.size(), false);
    int answered = 0;
    std::function<void(std::size_t)> send = [&](std::size_t k) {
        busy[k] = true;
        const auto t0 = due[k].front();
        due[k].pop_front();
        send_commit(cs[k]).async_wait(
            w.ioc.get_executor(), [&, k, t0](vorn::likely<vorn::trace_api::commit_result>&& r) {
                out.rtt_ms.push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                ++answered;
                if (!note_reply(cs[k], r))
                    ++out.refused;
                busy[k] = false;
                if (!due[k].empty())
                    send(k);
            });
    };
    boost::asio::steady_timer timer(w.ioc);
    const auto start = clock_type::now() + std::chrono::milliseconds(20);
    int scheduled = 0;
    std::function<void()> arm = [&] {
        if (scheduled == total)
            return;
        timer.expires_at(start + scheduled * period);
        timer.async_wait([&](const boost::system::error_code&) {
            // Every commit that is due by now goes out.
            while (scheduled < total && start + scheduled * period <= clock_type::now()) {
                const std::size_t k = static_cast<std::size_t>(scheduled) % cs.size();
                due[k].push_back(start + scheduled * period);
                ++scheduled;
                if (!busy[k])
                    send(k);
            }
            arm();
        });
    };
    const double cpu0 = cpu_ms(RUSAGE_SELF) - cpu_ms(RUSAGE_THREAD);
    arm();
    while (answered < total)
        w.pump();
    out.server_cpu_ms = cpu_ms(RUSAGE_SELF) - cpu_ms(RUSAGE_THREAD) - cpu0;
    return out;
}

// The p-th quantile (0 to 1) of v; 0 for none.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Stores an add_edge_ commit through the model's own commit path (set-up, not measured).
inline void store_edge(vorn::gather_model& m, const std::string& body)
{
    vorn::gather_model::pending_commit pc(
        m, static_cast<std::uint16_t>(vorn::delta_type::add_edge_), make_mem_file(body));
    if (!m.prepare(pc).first)
        std::abort();
    vorn::commit_history h;
    h._base = m.num_commits();
    m.apply(pc, "bench", h);
}

} // namespace vorn_bench
