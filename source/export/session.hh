// ExportSession: one run of vorn-export. The flow runs as a fiber on the session's io_context
// (on the thread that calls main_loop); CPU, file and console work runs as jobs on a pool of two
// threads, one job at a time, each awaited by the flow before it goes on.
#pragma once

#include "export/options.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/asio.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/mem-file.hh"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace vorn::exporter {

class ExportSession {
public:
    using tcp = boost::asio::ip::tcp;

    // Throws std::runtime_error when the TLS context cannot be set up (an unreadable
    // "client.certificate" file).
    explicit ExportSession(const export_args& args);
    ~ExportSession();
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

    // Starts the flow as a fiber, runs the io_context until it runs out of work, joins the
    // pool; the flow's result (0 or 1).
    int main_loop();

    // The flow: 0 after success, 1 after a failure reported on the error stream as "fatal: ".
    int run(fiber_ctx& ctx);

    // The steps of the flow.
    void login(fiber_ctx& ctx);
    std::string ask_password(fiber_ctx& ctx);
    // Loads the snapshot read from the stream buffer (which may wait for its bytes).
    std::uint64_t load_state(std::streambuf& snapshot);
    std::uint64_t apply_commit(std::streambuf& commits);

    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
    std::string repo;
    std::string output;
    std::uint32_t count = 0;
    bool split = false;
    bool raw = false;
    bool gzip = false;

    boost::asio::io_context ioc{1};
    boost::asio::thread_pool pool{2};
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    boost::asio::ssl::context tls;
    std::unique_ptr<tcp::resolver> resolver;
    std::vector<tcp::endpoint> addresses;
    tcp::endpoint endpoint;
    client_end connection;
    std::string banner, welcome;
    std::uint64_t available = 0;
    edge_model model;
    commit_history history;

    // Wall time of the flow's parts, in seconds: the server's replies that carry the snapshot
    // and the commits; loading the snapshot (as far as it goes on after the snapshot's body has
    // arrived: it starts with the body), applying the commits and publishing the model; and the
    // writer (for the benchmark and the debug trace).
    struct part_times {
        double download = 0;
        double replay = 0;
        double write = 0;
    } times;

    // Where the password is read from and where messages go (standard input and error; tests
    // put other streams here).
    int password_fd = 0;
    std::ostream* err;

private:
    void run_flow(fiber_ctx& ctx);
    // Looks up the server, asks for a missing password, connects.
    void connect(fiber_ctx& ctx);
    bool _count_given;
};

} // namespace vorn::exporter
