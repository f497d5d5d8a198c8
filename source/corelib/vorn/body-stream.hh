// A message body while it arrives: the connection's thread appends the bytes as they come in,
// and readers on other threads take them through a stream buffer that waits for what has not
// arrived yet, so that decoding a large download overlaps its transfer.
//
// Threads: room, commit, finish and fail are the receiving side's (one thread, the
// connection's); reader and whole may be called on any thread, and the stream buffers reader
// gives block while they wait, so they are read on a thread that may block (a pool job), never
// on the connection's.
#pragma once

#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

namespace vorn {

class body_stream : public std::enable_shared_from_this<body_stream> {
public:
    body_stream();
    body_stream(const body_stream&) = delete;
    body_stream& operator=(const body_stream&) = delete;
    // A body neither finished nor failed ends as broken_promise for whole().
    ~body_stream();

    // ---- the receiving side ----------------------------------------------------------------
    // The size the sender announced: until the body has ended, readers take it for the size of
    // the body (a loader reserves its arrays by it). Receivers never rely on it otherwise: a
    // body smaller than announced just ends, a larger one goes on, and a size of 0 or one
    // beyond the machine's memory (no body that large could be held) counts as unknown.
    void announce(std::uint64_t size);
    // The writable room at the end (never empty); throws std::bad_alloc.
    std::span<char> room();
    // Adds n bytes written into the room.
    void commit(std::uint64_t n);
    // The body is complete.
    void finish();
    // The body ends with an error: the readers throw it (std::system_error for an error code)
    // once they have read what came before it, and whole() delivers it.
    void fail(const std::error_code& ec);
    void fail(std::exception_ptr e);

    // ---- the reading side ------------------------------------------------------------------
    // A stream buffer over the body from its first byte: it waits for bytes still to come, ends
    // at the body's end, and throws the error the body failed with. It holds the body.
    std::unique_ptr<Streambuf> reader();
    // The whole body once it has arrived, or its error; may be taken once.
    future<mem_file> whole();
    // The bytes arrived so far.
    std::uint64_t size() const;

    // The stream buffers' source (in body-stream.cc).
    class input;

private:
    // The committed bytes from off that are contiguous in memory, once there are any; empty at
    // the end of a finished body; throws the failure at the end of a failed one.
    std::span<const char> wait_map(std::uint64_t off);
    // Waits until the body holds at least n bytes or has ended; returns its size then.
    std::uint64_t wait_size(std::uint64_t n);
    // Waits for the end of the body; returns its size, or throws its failure.
    std::uint64_t wait_end();
    void end(std::unique_lock<std::mutex>& lock);
    // The bytes after off: exact once the body has ended, else as announced; -1 when unknown.
    std::int64_t expected_after(std::uint64_t off) const;

    mutable std::mutex _mutex;
    std::condition_variable _more;
    mutable_mem_file _file{false}; // while the body arrives
    mem_file _done;                // once it is complete (the same storage)
    std::uint64_t _len = 0;
    std::uint64_t _announced = 0;
    bool _ended = false;
    std::exception_ptr _error;
    promise<mem_file> _whole;
    future<mem_file> _whole_f;
};

} // namespace vorn
