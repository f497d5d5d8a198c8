// The benchmarks' local HTTPS server: the tests' server script on 127.0.0.1 with a throw-away
// certificate, serving a scratch directory, and an io_context running on its own thread.
#pragma once

#include "vorn/asio.hh"
#include "vorn/detail/downloader-testing.hh"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace vorn_bench {

class https_server {
public:
    explicit https_server(const std::filesystem::path& root) : _root(root)
    {
        std::filesystem::create_directories(root);
        cert = (root / "cert.pem").string();
        std::string key = (root / "key.pem").string();
        // -nodes leaves the key without a passphrase, so nothing prompts. The address is also a
        // subjectAltName because clients match an IP host against that entry.
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                          "-keyout '" +
                          key + "' -out '" + cert + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
        // exec lets python3 take the place of the shell that popen starts.
        std::string run = "exec python3 '" + std::string(VORN_SOURCE_DIR) +
                          "/tests/corelib/http-test-server.py' '" + root.string() + "' '" +
                          (root / "requests.log").string() + "' '" + cert + "' '" + key + "'";
        _pipe = ::popen(run.c_str(), "r");
        int port = 0;
        // Blocks until the script prints its line: "PORT 4433 PID 1234" fills both numbers and
        // gives 2. A script that ends without printing gives EOF, hence the throw.
        if (!_pipe || std::fscanf(_pipe, "PORT %d PID %d", &port, &_pid) != 2)
            throw std::runtime_error("the HTTPS server did not start");
        base = "https://127.0.0.1:" + std::to_string(port);
    }
    ~https_server()
    {
        // The signal must come before pclose, which waits for the child to end. A _pid of 0 is
        // skipped, since kill would then signal the whole process group.
        if (_pid > 0)
            ::kill(_pid, SIGTERM);
        if (_pipe)
            ::pclose(_pipe);
    }

    std::string base;
    std::string cert;

private:
    std::filesystem::path _root;
    FILE* _pipe = nullptr;
    int _pid = 0;
};

struct running_context {
    boost::asio::io_context ctx;
    // Keeps run() from returning while no handler is pending.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;

    explicit running_context(const std::string& ca_file) : work(ctx.get_executor())
    {
        // Both calls precede the thread's start, so they are complete before any handler runs on
        // it.
        vorn::downloader_testing::attach(ctx);
        vorn::downloader_testing::set_ca_file(ca_file);
        thread = std::thread([this] { ctx.run(); });
    }
    ~running_context()
    {
        // stop() makes run() return even with operations outstanding; the join must follow before
        // ctx is destroyed.
        work.reset();
        ctx.stop();
        thread.join();
    }
};

} // namespace vorn_bench
