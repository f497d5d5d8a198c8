// The object behind every repository mode of vorn-trace: the io_context that runs the main
// fiber and every completion on the main thread, the pool that runs the CPU work, the session
// with the server, and the local copy of the repository's model with its commit history.
#pragma once

#include "driver/block-queue.hh"
#include "driver/options.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/asio.hh"
#include "vorn/catalog.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/cube-builder.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/mem-file.hh"
#include "vorn/trace-api.hh"

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::trace {

// The result of a commit: 0 failed or refused, 1 accepted, 2 the server asks to retry.
struct CommitOutcome {
    int status = 0;
    std::string message;
};

// The waits of the cube loading and of the benchmark's pacing; the test program shortens them.
struct tracer_waits {
    // The first wait for a requested block.
    std::chrono::microseconds load{std::chrono::seconds(1000)};
    // The step of the waits between further attempts (120 s, 240 s, … 1200 s).
    std::chrono::microseconds retry_step{std::chrono::seconds(120)};
    // The shortest time between two benchmark commits.
    std::chrono::microseconds pace{std::chrono::seconds(2)};
};
// The waits of every Tracer made later; returns the ones they replace.
tracer_waits set_tracer_waits(const tracer_waits& w);
tracer_waits current_tracer_waits();

class Tracer {
public:
    using tcp = boost::asio::ip::tcp;

    // Throws std::runtime_error when the TLS context cannot be set up.
    explicit Tracer(TracerOptions&& options);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // Runs the main fiber on the io_context until it runs out of work; the fiber's result
    // (0, or -1 after a failure reported on the error stream as "fatal: ").
    int main_loop();

    // The main fiber: chooses the mode from the options and runs it.
    int run(fiber_ctx& ctx);

    // Session with the server.
    void login(fiber_ctx& ctx);
    void select(fiber_ctx& ctx);
    std::string get_passwd(fiber_ctx& ctx);
    bool ask_retry(fiber_ctx& ctx);

    // Model synchronisation and commits.
    bool load_commits(fiber_ctx& ctx, client_end& c, std::uint64_t upto);
    bool apply_model();
    template <delta_type T>
    CommitOutcome commit_delta(fiber_ctx& ctx, delta<T>& d);
    // The steps of commit_delta one by one, for a caller that keeps other work going between
    // them: the canonical form and encoding (a pool job; throws std::runtime_error); sending
    // the encoded delta with the history's base and tip; the catch-up to the reply's bound and
    // the outcome (status 1: accepted, the delta still to be prepared); and the prepare job,
    // which moves the accepted delta into the pending layer with its new nodes numbered from
    // nid0 (the caller then records the commit's id in the history).
    template <delta_type T>
    static mem_file encode_delta(delta<T>& d);
    future<trace_api::commit_result> start_commit(delta_type t, mem_file&& payload);
    CommitOutcome catch_up(fiber_ctx& ctx, const trace_api::commit_result& r);
    template <delta_type T>
    future<bool> prepare_delta(delta<T>&& d, node_id nid0);

    // Cube choice and loading.
    void choose_channels();
    void start_cube_builder();
    void cube_finished(std::error_code ec, int progress);
    void load_cube(fiber_ctx& ctx, const block_key& key, const world_point& centre);
    void wait_timer(fiber_ctx& ctx);
    block_key block_offset(const world_point& pos) const { return grid->block_offset(pos); }

    // The modes.
    int trace_loop(fiber_ctx& ctx);
    int evaluate(fiber_ctx& ctx);
    int import_swc(fiber_ctx& ctx);
    int benchmark(fiber_ctx& ctx);
    int sample(fiber_ctx& ctx);
    int reset_proofread(fiber_ctx& ctx);

    boost::asio::io_context _io_ctx{1};
    boost::asio::thread_pool pool;
    boost::asio::ssl::context ssl_ctx;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    TracerOptions args;
    boost::asio::steady_timer timer{_io_ctx};
    std::shared_ptr<vorn::cube_builder> cube_builder;
    std::unique_ptr<tcp::resolver> resolver;
    std::vector<tcp::endpoint> _addrs;
    tcp::endpoint endpoint;
    client_end conn;
    std::string banner, gecos;
    std::uint64_t commit_count = 0;
    std::vector<cube_info> catalog;
    edge_model model;
    std::mutex model_mutex;
    commit_history history;
    trace_api api;
    bool model_changed = true;
    node_id last_nid0 = 0;

    // The channels (1-based catalog indices, 0: none), the block grid of the high-definition
    // one, and the cubes last delivered.
    std::size_t hd_channel = 0, ds_channel = 0;
    std::optional<block_grid> grid;
    vorn::cube hd_cube, ds_cube;
    block_key hd_offset{0, 0, 0};
    // The robot's candidate blocks.
    block_queue queue;
    tracer_waits waits;

    // Where the console is read (standard input by default).
    int console_fd = 0;

private:
    void connect(fiber_ctx& ctx);
    void drop_connection();

    // First node id of the own commit whose delta waits in the pending layer (0: none).
    node_id _pending_nid0 = 0;
};

} // namespace vorn::trace
