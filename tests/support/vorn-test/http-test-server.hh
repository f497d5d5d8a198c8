// The downloader's local HTTP(S) server for tests and benchmarks (http-test-server.py beside
// this library) on 127.0.0.1, serving a temporary directory, and an io_context running on a
// thread of its own for the downloads. Free of GoogleTest.
#pragma once

#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/asio.hh"
#include "vorn/detail/downloader-testing.hh"
#include "vorn/downloader.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

namespace fs = std::filesystem;

struct log_entry {
    int order = 0;
    std::string path;
    int active = 0;
    std::string auth; // empty when absent
    std::vector<std::string> willget;
};

// With tls the server speaks HTTPS with the certificate of test_certs.
class test_server {
public:
    explicit test_server(bool tls = true)
        : root(_dir / "www"), _log(_dir / "requests.log"),
          _proc("python3", script_args(root, _log, tls))
    {
        if (std::fscanf(_proc.out(), "PORT %d", &port) != 1)
            throw std::runtime_error("the test server did not start");
        base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }

    std::string url(const std::string& path) const { return base + path; }
    void put(const std::string& rel, const std::string& bytes) const
    {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    void release(const std::string& name) const { put("release-" + name, ""); }

    // The requests seen so far, in arrival order.
    std::vector<log_entry> log() const
    {
        std::vector<log_entry> out;
        std::ifstream in(_log);
        std::string line;
        while (std::getline(in, line))
            out.push_back(parse(line));
        return out;
    }
    // Waits (at most 20 s) until the server has seen n requests.
    std::vector<log_entry> wait_log(std::size_t n) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            auto l = log();
            if (l.size() >= n || std::chrono::steady_clock::now() > end)
                return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    temp_dir _dir; // first: the members below name files in it

public:
    fs::path root;
    int port = 0;
    std::string base;

private:
    static std::vector<std::string> script_args(const fs::path& root, const fs::path& log, bool tls)
    {
        fs::create_directories(root);
        std::vector<std::string> args = {VORN_TEST_SUPPORT_DIR "/http-test-server.py",
                                         root.string(), log.string()};
        if (tls) {
            args.push_back(test_certs::get().cert.string());
            args.push_back(test_certs::get().key.string());
        }
        return args;
    }

    // Reads the few fields of the server's JSON line (strings without escapes but \").
    static log_entry parse(const std::string& line)
    {
        log_entry e;
        auto str_at = [&](std::size_t pos) {
            std::string s;
            for (std::size_t i = pos + 1; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\')
                    ++i;
                s += line[i];
            }
            return s;
        };
        auto field = [&](const char* name) { return line.find(std::string("\"") + name + "\": "); };
        auto num = [&](const char* name) {
            return std::atoi(line.c_str() + field(name) + std::strlen(name) + 4);
        };
        e.order = num("order");
        e.active = num("active");
        e.path = str_at(field("path") + 8);
        std::size_t a = field("auth") + 8;
        if (line[a] == '"')
            e.auth = str_at(a);
        std::size_t w = field("willget") + 11;
        for (std::size_t i = w + 1; i < line.size() && line[i] != ']'; ++i) {
            if (line[i] == '"') {
                e.willget.push_back(str_at(i));
                i = line.find('"', i + 1);
            }
        }
        return e;
    }

    fs::path _log;
    tool_process _proc; // last: started once the paths are set, ended before they go
};

// An io_context run by a thread of its own while the fixture lives, attached to the downloader,
// which trusts the certificate of test_certs.
struct running_context {
    boost::asio::io_context ctx;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;

    running_context() : work(ctx.get_executor())
    {
        vorn::downloader_testing::attach(ctx);
        vorn::downloader::set_ca_file(ctx, test_certs::get().cert.string());
        thread = std::thread([this] { ctx.run(); });
    }
    ~running_context() { stop(); }
    void stop()
    {
        if (thread.joinable()) {
            work.reset();
            ctx.stop();
            thread.join();
        }
    }
    boost::asio::any_io_executor ex() { return ctx.get_executor(); }
};

} // namespace vorn::test
