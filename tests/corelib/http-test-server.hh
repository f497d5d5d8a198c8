// The downloader tests' local HTTP(S) server (http-test-server.py) on 127.0.0.1 and an
// io_context running on a thread of its own, with helpers to wait for downloads.
#pragma once

#include "vorn/detail/downloader-testing.hh"
#include "vorn/downloader.hh"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn_test {

namespace fs = std::filesystem;

// Gives an empty directory named after the running test, the tag and the process id. What was
// there is deleted first, so two calls in one test need different tags, or the second wipes the
// directory of the first.
inline fs::path fresh_dir(const std::string& tag)
{
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "x";
    // Parameterized tests have slashes in their names, which would otherwise become extra
    // directory levels.
    for (auto& c : name)
        if (c == '/')
            c = '_';
    fs::path p = fs::path(VORN_TEST_BINARY_DIR) / "scratch" /
                 (name + "." + tag + "." + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// A throw-away certificate for 127.0.0.1 and localhost, made once per test program.
struct server_cert {
    fs::path dir, cert, key;
    static const server_cert& get()
    {
        // The static's initializer runs once even when several threads arrive together. If it
        // throws, the static stays unset and the next call tries again.
        static server_cert c = [] {
            server_cert s;
            s.dir = fs::path(VORN_TEST_BINARY_DIR) / "scratch" /
                    ("http-cert." + std::to_string(::getpid()));
            fs::create_directories(s.dir);
            s.cert = s.dir / "cert.pem";
            s.key = s.dir / "key.pem";
            // The key is left unencrypted (-nodes) so that it can be loaded without a passphrase.
            // Both the address and localhost are listed as alternative names, because clients
            // match the host against those.
            std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                              "-nodes -days 1 -subj /CN=127.0.0.1 -addext "
                              "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                              s.key.string() + "' -out '" + s.cert.string() + "' 2>/dev/null";
            if (std::system(cmd.c_str()) != 0)
                throw std::runtime_error("openssl req failed");
            return s;
        }();
        return c;
    }
};

struct log_entry {
    int order = 0;
    std::string path;
    int active = 0;
    std::string auth; // empty when absent
    std::vector<std::string> willget;
};

// Owns the server process from the constructor, which returns once the port is known, to the
// destructor, which ends the process and then removes its files. The log lies beside root, not in
// it.
class test_server {
public:
    explicit test_server(bool tls = true, const std::string& tag = "srv")
        : root(fresh_dir(tag)), _log(root.string() + ".log")
    {
        fs::remove(_log);
        // With exec the server replaces the shell that popen starts, so no shell is left between
        // this process and it.
        std::string cmd = "exec python3 '" + std::string(VORN_TEST_SOURCE_DIR) +
                          "/tests/corelib/http-test-server.py' '" + root.string() + "' '" +
                          _log.string() + "'";
        if (tls)
            cmd += " '" + server_cert::get().cert.string() + "' '" +
                   server_cert::get().key.string() + "'";
        _pipe = ::popen(cmd.c_str(), "r");
        if (!_pipe)
            throw std::runtime_error("cannot start the test server");
        // Blocks until the server prints its first line; "PORT 8080 PID 77" fills both numbers and
        // gives 2. An early exit of the server gives end of file instead, and so the exception.
        if (std::fscanf(_pipe, "PORT %d PID %d", &port, &_pid) != 2)
            throw std::runtime_error("the test server did not start");
        base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    }
    ~test_server()
    {
        // The signal has to come before pclose, which waits for the process to end. A pid of 0
        // would send it to the test's own process group.
        if (_pid > 0)
            ::kill(_pid, SIGTERM);
        ::pclose(_pipe);
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove(_log, ec);
    }

    std::string url(const std::string& path) const { return base + path; }
    void put(const std::string& rel, const std::string& bytes) const
    {
        // The path must be relative, since an absolute one would replace root. The temporary
        // stream closes at the end of its statement, so the bytes are in the file when put
        // returns.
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
            // After the time limit the shorter list is returned without a failure, so callers have
            // to check its size.
            if (l.size() >= n || std::chrono::steady_clock::now() > end)
                return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Must stay declared before _log, whose initializer reads it.
    fs::path root;
    int port = 0;
    std::string base;

private:
    // Reads the few fields of the server's JSON line (strings without escapes but \").
    static log_entry parse(const std::string& line)
    {
        // Works by text search, so each name must be followed by a colon and exactly one space,
        // and all five fields must be present.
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
            // The 4 covers two quotes, the colon and the space: the value of "order" starts 5 + 4
            // = 9 characters after the field does.
            return std::atoi(line.c_str() + field(name) + std::strlen(name) + 4);
        };
        e.order = num("order");
        e.active = num("active");
        e.path = str_at(field("path") + 8);
        std::size_t a = field("auth") + 8;
        // A value that does not start with a quote counts as absent and leaves auth empty.
        if (line[a] == '"')
            e.auth = str_at(a);
        std::size_t w = field("willget") + 11;
        for (std::size_t i = w + 1; i < line.size() && line[i] != ']'; ++i) {
            if (line[i] == '"') {
                e.willget.push_back(str_at(i));
                // Jumps to the closing quote, which the loop then steps over; otherwise it would
                // be taken for the start of another string.
                i = line.find('"', i + 1);
            }
        }
        return e;
    }

    FILE* _pipe = nullptr;
    int _pid = 0;
    fs::path _log;
};

// An io_context run by a thread of its own while the fixture lives.
struct running_context {
    boost::asio::io_context ctx;
    // Keeps run() from returning while no download has work pending.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;

    running_context() : work(ctx.get_executor())
    {
        // Both settings are made before the thread starts, so no handler can run without them.
        vorn::downloader_testing::attach(ctx);
        vorn::downloader_testing::set_ca_file(server_cert::get().cert.string());
        thread = std::thread([this] { ctx.run(); });
    }
    ~running_context() { stop(); }
    // May be called early and again by the destructor, as a joined thread is no longer joinable.
    // Handlers still queued are dropped, not run. Not to be called on the context's own thread,
    // which cannot join itself.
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

struct wait_result {
    std::error_code ec;
    // Stays -1 in a default result; wait_for reports -2 when it times out.
    int progress = -1;
    bool on_context_thread = false;
};

// Registers a wait and blocks (at most 20 s) for its completion.
inline wait_result wait_for(vorn::downloader& dl, running_context& rc)
{
    // Shared with the handler, which may still run after a timeout has made this function return.
    auto p = std::make_shared<std::promise<wait_result>>();
    auto f = p->get_future();
    std::thread::id ctx_thread = rc.thread.get_id();
    dl.async_wait([p, ctx_thread](std::error_code ec, int progress) {
        p->set_value({ec, progress, std::this_thread::get_id() == ctx_thread});
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "download wait timed out";
        return {std::make_error_code(std::errc::timed_out), -2, false};
    }
    return f.get();
}

inline std::string read_all(vorn::Streambuf& sb)
{
    std::string out;
    char buf[65536];
    std::streamsize n;
    // A short read does not end the loop, only a count of zero or less does.
    while ((n = sb.sgetn(buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

} // namespace vorn_test
