// The SWC writer's formatting of the walk's lines: batches of lines are formatted into text on
// several threads at once, and one more thread writes the texts, in the order of their batches,
// to the output's stream buffer. The walk only hands batches over; formatting a line costs more
// than walking to it, and the writes go on beside both.
#pragma once

#include "export/traversal.hh"
#include "export/walk-graph.hh"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

namespace vorn::exporter {

class format_pool final : public line_sink {
public:
    // The graph gives the lines' ids and attributes; both it and out must outlive the pool.
    format_pool(const walk_graph& g, std::streambuf& out, unsigned formatters);
    // Stops the threads; lines not yet written are dropped.
    ~format_pool() override;
    format_pool(const format_pool&) = delete;
    format_pool& operator=(const format_pool&) = delete;

    // Queues the batch, waiting while every batch's place is taken. Rethrows the first failure
    // of the formatting or the writing.
    void take(std::vector<walk_line>& lines) override;
    // Waits until every batch is written and stops the threads; rethrows the first failure
    // (a short write gives std::ios_base::failure "failed to write node").
    void finish();

private:
    enum class stage { free, queued, formatting, formatted, writing };
    struct job {
        stage at = stage::free;
        std::vector<walk_line> lines;
        std::vector<char> text;
        std::size_t text_size = 0; // the bytes of text that hold the formatted lines
    };

    void format_loop();
    void write_loop();
    void format(job& j) const;
    void fail(std::exception_ptr e);
    // Runs f with the lock released and takes it again; false, with the failure recorded, when
    // f threw.
    template <class F>
    bool unlocked(std::unique_lock<std::mutex>& lock, F&& f);
    void stop() noexcept;
    job& at(std::size_t seq) { return _jobs[seq % _jobs.size()]; }

    const walk_graph& _g;
    std::streambuf& _out;
    std::vector<job> _jobs; // batch seq is in _jobs[seq % size]
    std::mutex _mutex;
    std::condition_variable _cv;
    std::size_t _queued = 0;  // batches taken
    std::size_t _claimed = 0; // batches a formatter has begun
    std::size_t _written = 0; // batches written
    bool _stop = false;
    std::exception_ptr _error;
    std::vector<std::thread> _threads;
};

} // namespace vorn::exporter
