// The server object in the test's own process, for tests that shorten its limits or look into
// its state while it runs: configured from a data directory and run on a thread of its own until
// the SIGTERM that its stop signal catches (a forced stop).
#pragma once

#include "gather/server-priv.hh"
#include "vorn-test/loopback.hh"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace vorn::test {

class inproc_server {
public:
    // Limits and hooks of p are set before; returns once the server accepts connections.
    inproc_server(std::shared_ptr<gather_server::PRIV> p, const std::filesystem::path& dir)
        : priv(std::move(p)), port(free_port())
    {
        priv->configure(dir.string());
        runner = std::thread([this] { priv->run("127.0.0.1", port); });
        for (int i = 0; i < 500 && !accepts(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~inproc_server()
    {
        ::kill(::getpid(), SIGTERM);
        runner.join();
    }
    inproc_server(const inproc_server&) = delete;
    inproc_server& operator=(const inproc_server&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address("127.0.0.1"), port};
    }

    std::shared_ptr<gather_server::PRIV> priv;
    std::uint16_t port;
    std::thread runner;
};

} // namespace vorn::test
