// Helpers of the benchmarks that run a server: a scratch data directory with a throw-away
// certificate, account and project lines, and commits stored straight into a model; the port,
// certificate and memory-file helpers are the test helpers' own.
#pragma once

#include "gather/hashing.hh"
#include "gather/model.hh"
#include "vorn-test/hex.hh"
#include "vorn-test/loopback.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/trace-api.hh"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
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
};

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
