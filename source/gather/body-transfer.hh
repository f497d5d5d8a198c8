// Moving whole files over a server-role connection: a request's body into memory, a stream or a
// memory file out as a reply's body (the series of stored commits a client lacks is in
// gather/commit-series.hh).
//
// Everything but the reading of streams into memory runs on the connection's executor (the
// server's io_context thread). Each pending operation holds its own reference to the connection
// and to the memory file it reads or sends.
#pragma once

#include "vorn/asio.hh"
#include "vorn/connection.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <streambuf>

namespace vorn {

class gather_model;

namespace gather_transfer {

// What receive_file's future holds for a body over its limit: "body too large".
struct body_too_large : std::runtime_error {
    body_too_large();
};

// Reads the current request's body to its end. A request without an unread body gives an empty
// file at once. A failed read (a connection lost mid-body) is the future's error; so is a body of
// more than limit bytes (body_too_large), whose bytes are then read and dropped, not held.
future<mem_file> receive_file(const server_end& end, std::uint64_t limit);
// Reads the current request's body, if one is unread, and drops it.
void discard_file(const server_end& end);

// Replies hdr (its line finished) with the whole content of file, read on the pool. A file that
// fits the memory file's first block travels in the header as a short string; a larger or an
// empty one as a body. When the stream fails while it is read the reply is "ERR" and the error's
// text instead, never "OK" with a shortened file.
void async_send_file(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                     connection::msg_hdr&& hdr, std::unique_ptr<std::streambuf>&& file,
                     server_end&& end);
// The same for a stream that open() makes on the pool thread that reads it (archive streams
// belong to the thread that opened them). A null stream is answered "NO Not found.".
void async_send_opened(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                       connection::msg_hdr&& hdr,
                       std::function<std::unique_ptr<std::streambuf>()>&& open, server_end&& end);
// Replies hdr announcing the memory file's size, then its bytes as chunks.
void async_send_mem_file(boost::asio::io_context& io, connection::msg_hdr&& hdr, mem_file&& file,
                         server_end&& end);
// Sends the memory file from offset as body chunks, the last one flagged last.
void async_send_file_loop(mem_file&& file, server_end&& end, std::uint64_t size,
                          std::uint64_t offset);
// Reads the stream to its end into a memory file. Throws what the stream throws.
mem_file read_stream(std::streambuf& sb);

} // namespace gather_transfer
} // namespace vorn
