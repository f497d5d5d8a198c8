// The body of a GET.COMMITS answer: the stored commits a client lacks, as one series of chunks.
//
// The series is read on the pool in batches of about 256 KiB, each on one archive snapshot, and
// the next batch is read while the current one is written; at most two batches are held,
// whatever the size of the commits. A commit that cannot be read closes the connection, so the
// client never waits for a last chunk. Everything but the reading runs on the io_context thread.
#pragma once

#include "vorn/asio.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/detail/connection.hh"
#include "vorn/likely.hh"

#include <cstdint>
#include <memory>
#include <vector>

namespace vorn {

class gather_model;

class commit_series : public std::enable_shared_from_this<commit_series> {
public:
    // Streams every commit from history._base up to, not including, upto that the history does
    // not hold, after the reply header announcing size 0 has been sent. Requires _base < upto.
    static void start(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                      std::shared_ptr<gather_model> model, server_end&& end,
                      commit_history&& history, std::uint64_t upto);

    // Where the reading of a series stands: the history still to serve and, when a batch ended
    // inside a commit, that commit and the offset reached in it.
    struct read_point {
        commit_history history;
        std::uint64_t upto = 0;
        bool in_commit = false;
        std::uint32_t cur = 0;
        std::uint64_t offset = 0;

        bool done() const { return !in_commit && history._base >= upto; }
    };

    struct batch {
        std::vector<std::unique_ptr<char[]>> blocks;
        std::uint64_t size = 0;
        read_point next;
    };

    // Reads the series from p on, on one archive snapshot, until the batch is full or the
    // series is complete. Throws when a commit cannot be read.
    static batch read_batch(const gather_model& model, read_point&& p);

private:
    using error_code = boost::system::error_code;

    // Reads the next batch while the connection still has one to write, so that neither the
    // pool nor the socket waits for the other.
    void pump();
    void on_read(likely<batch>&& l);
    // Queues the batch as chunks of at most one piece each.
    void send(batch&& b);
    void on_written(const error_code& ec);

    // The series lives, shared, in the pending read and in the chunks queued on the
    // connection.
    boost::asio::io_context* _io = nullptr;
    boost::asio::thread_pool* _pool = nullptr;
    std::shared_ptr<gather_model> _model;
    server_end _end;
    read_point _point;
    bool _reading = false;
    unsigned _queued = 0; // batches handed to the connection and not yet written
    bool _stopped = false;
};

} // namespace vorn
