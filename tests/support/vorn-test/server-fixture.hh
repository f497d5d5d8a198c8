// The real vorn-gather process on loopback for end-to-end tests: a data directory with a
// certificate made by `openssl req`, accounts of every tier and a few projects, the server
// started on a free port, and clients that speak to it through the core's connection layer.
#pragma once

#include "gather/hashing.hh"
#include "vorn-test/await.hh"
#include "vorn-test/hex.hh"
#include "vorn-test/loopback.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-until.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/commit-history.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;
using error_code = boost::system::error_code;
using impl = connection::impl;
using tcp = boost::asio::ip::tcp;

struct account {
    std::string name;
    unsigned tier;
    std::string password;
};

struct project {
    std::string name;
    unsigned stage;
    std::string acl; // access-list file text; empty: none
};

// A data directory: certificate, key, accounts and projects.
class data_dir {
    temp_dir _dir; // first: path is its path

public:
    data_dir(const std::vector<account>& accounts, const std::vector<project>& projects)
        : path(_dir.path())
    {
        make_certificate(path / "certificate", path / "private.key");
        std::ofstream acc(path / "accounts");
        acc << "# List of accounts:: name:tier:password-hash:gecos\n";
        for (const auto& a : accounts)
            acc << a.name << ":" << a.tier << ":" << hex(hash_password(a.password)) << ":" << a.name
                << " gecos\n";
        std::ofstream prj(path / "projects");
        prj << "# List of projects:: name:stage:secret:description\n";
        for (const char* sub : {"ACL", "REPO", "DATA", "STATE"})
            fs::create_directories(path / sub);
        for (const auto& p : projects) {
            prj << p.name << ":" << p.stage << ":" << hex(hash_password("secret of " + p.name))
                << ":about " << p.name << "\n";
            if (!p.acl.empty())
                std::ofstream(path / "ACL" / p.name) << p.acl;
        }
    }
    fs::path path;
};

// The server process.
class server_proc {
public:
    // in_child runs in the forked child just before the program is started (to set limits or
    // the environment of the server alone).
    server_proc(const fs::path& dir, std::vector<std::string> extra = {},
                const std::function<void()>& in_child = {})
        : port(free_port())
    {
        log = dir / "server.log";
        std::vector<std::string> args = {VORN_GATHER_BIN, "-b", "127.0.0.1:" + std::to_string(port),
                                         "-d", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 2);
            ::dup2(fd, 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            if (in_child)
                in_child();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Ready when it accepts a connection.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(port)) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                throw std::runtime_error("server ended early: " + read_file(log));
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~server_proc()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
    server_proc(const server_proc&) = delete;
    server_proc& operator=(const server_proc&) = delete;

    void signal(int sig) { ::kill(pid, sig); }
    // The exit status, or -1 when it has not ended within the timeout.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool running()
    {
        int st;
        return pid > 0 && ::waitpid(pid, &st, WNOHANG) == 0;
    }
    tcp::endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

    std::uint16_t port;
    pid_t pid = -1;
    fs::path log;
};

template <class R>
std::string error_of(const std::optional<likely<R>>& l)
{
    if (!l)
        return "timeout";
    if (*l)
        return "value";
    return error_text(*l);
}

// A GET.COMMITS history body: the base and the commits held beyond it.
inline std::string history_body(std::uint32_t base, std::deque<std::uint32_t> sparse)
{
    commit_history h;
    h._base = base;
    h._sparse = std::move(sparse);
    std::stringbuf sb;
    EXPECT_TRUE(h.save(sb));
    return sb.str();
}

// One client connection of the own protocol, with blocking calls.
class client {
public:
    // from: the local address to connect from (any loopback address), else the system's choice.
    client(const server_proc& srv, const fs::path& cert, const char* from = nullptr)
        : client(srv.endpoint(), cert, from)
    {
    }
    client(const tcp::endpoint& ep, const fs::path& cert, const char* from = nullptr)
        : cctx(make_client_tls_context(cert.string()))
    {
        auto* c = new impl(ioc.get_executor(), cctx);
        ce = client_end(c);
        c->set_peer_host("localhost");
        if (from) {
            auto& sock = c->stream().lowest_layer();
            sock.open(tcp::v4());
            sock.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        }
        bool done = false;
        error_code err;
        c->do_connect_cli(ep, make_op<impl::ConnOp>([&](auto&, const error_code& ec) {
                              err = ec;
                              done = true;
                          }));
        run_until(ioc, [&] { return done; });
        if (err)
            throw std::runtime_error("connect: " + err.message());
        auto hs = await(ioc, api.handshake(ce));
        if (!hs || !*hs)
            throw std::runtime_error("handshake: " + error_of(hs));
    }

    template <class R>
    std::optional<likely<R>> call(future<R>&& f)
    {
        return await(ioc, std::move(f));
    }

    // A raw request: the reply line and the data that came with it ("" when none).
    std::pair<std::string, std::string> raw(const std::string& line,
                                            const std::optional<std::string>& body = {})
    {
        send_line(line, body ? std::optional<std::uint64_t>(body->size()) : std::nullopt);
        if (body)
            send_body(*body, true);
        return reply();
    }

    // The pieces of a raw request: its line, announcing a body of the given size (none: no
    // body); the body's bytes in chunks, the last one flagged last when last is set; the reply.
    void send_line(const std::string& line, std::optional<std::uint64_t> announced)
    {
        impl* c = ce.get();
        impl::MsgHdr h;
        std::size_t sp = line.find(' ');
        h.do_format(line.substr(0, sp));
        h.mark_cmd();
        if (sp != std::string::npos)
            h.do_format(line.substr(sp));
        h.finish();
        bool sent = false;
        auto on_sent = [&](auto&, const error_code&) { sent = true; };
        if (announced)
            c->do_send_req(make_op<impl::SendHdrOp>(on_sent, std::move(h), 1,
                                                    static_cast<unsigned long long>(*announced)));
        else
            c->do_send_req(make_op<impl::SendHdrOp>(on_sent, std::move(h), nullptr));
        run_until(ioc, [&] { return sent; });
    }
    void send_body(const std::string& bytes, bool last)
    {
        impl* c = ce.get();
        std::size_t off = 0;
        do {
            std::size_t n = std::min<std::size_t>(bytes.size() - off, 16384);
            bool done = false;
            c->do_write_str(make_op<impl::SendChkOp>(
                [&](auto&, const error_code&, unsigned long long) { done = true; },
                bytes.data() + off, n, last && off + n >= bytes.size()));
            run_until(ioc, [&] { return done; });
            off += n;
        } while (off < bytes.size());
    }
    std::pair<std::string, std::string> reply()
    {
        impl* c = ce.get();
        bool got = false;
        std::string text;
        error_code rec;
        c->do_recv_res(make_op<impl::RecvHdrOp>(
            [&](auto&, const error_code& ec, const connection::msg_hdr_in& hd) {
                rec = ec;
                text = std::string(hd.line());
                got = true;
            }));
        if (!run_until(
                ioc, [&] { return got; }, std::chrono::seconds(20)))
            return {"timeout", ""};
        if (rec)
            return {"error: " + rec.message(), ""};
        std::string data;
        std::vector<char> buf(16384);
        while (c->in_state() == impl::ReqStOpen) {
            bool done = false;
            error_code e;
            c->do_read_str(make_op<impl::ReadStrOp>(
                [&](auto&, const error_code& ec, unsigned long long n) {
                    data.append(buf.data(), n);
                    e = ec;
                    done = true;
                },
                buf.data(), buf.size()));
            if (!run_until(
                    ioc, [&] { return done; }, std::chrono::seconds(20)))
                return {text, "timeout"};
            if (e)
                break;
        }
        return {text, data};
    }

    std::string line(const std::string& request, const std::optional<std::string>& body = {})
    {
        return raw(request, body).first;
    }

    // SELECT once the project's archive has been loaded (the server loads them after start).
    std::string select_loaded(const std::string& project)
    {
        std::string r;
        for (int i = 0; i < 500 && (r = line("SELECT " + project)) == "NO no repository"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return r;
    }

    boost::asio::io_context ioc;
    boost::asio::ssl::context cctx;
    client_end ce;
    trace_api api;
};

} // namespace vorn::test
