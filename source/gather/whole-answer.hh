// A file answer: what its head says and the open file it sends. A small one goes in one piece:
// the head, written here with exactly the bytes the HTTP library's serializer would write for
// the same answer, followed by all of the file's bytes, in one buffer that the connection keeps
// from one answer to the next. Written with one TLS write, it costs one record and one send
// instead of the serializer's rounds, and no header storage or buffer of its own. Any other goes
// through the library as a message.
#pragma once

#include "gather/etag.hh"
#include "gather/file-piece-body.hh"

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string_view>

namespace vorn::gather_http {

// Room for the head of a file answer (its status line and a handful of short fields) beside the
// largest file sent whole.
constexpr std::size_t whole_answer_head = 1024;
constexpr std::size_t whole_answer_size = whole_answer_head + file_piece_body::small_piece;

// A "200 OK" with the file as its body. The texts viewed must outlive the answer's writing
// (the server's name and a content type from the fixed table do).
struct file_answer {
    unsigned version = 11;
    bool keep_alive = true;
    std::string_view server;
    std::string_view content_type;
    char etag[etag_buffer_size] = {};
    std::size_t etag_len = 0; // 0: no ETag field
    file_piece_body::value_type body;
};

// Writes the answer into out[0, cap) and returns its length, or 0 when it does not fit or the
// file could not be read whole (it shrank, or a read failed); the caller then writes it through
// the serializer, which ends the answer with the read's error. A file that grew is sent with the
// size its head announces.
std::size_t whole_answer(const file_answer& a, char* out, std::size_t cap);

// The fields every file answer's head carries, in the order they are sent: the server, the
// content type, how long it may be cached, and the tag when there is one. Also for a 304.
template <class Message>
void set_file_fields(Message& res, const file_answer& a)
{
    namespace http = boost::beast::http;
    auto view = [](std::string_view s) { return boost::beast::string_view(s.data(), s.size()); };
    res.set(http::field::server, view(a.server));
    res.set(http::field::content_type, view(a.content_type));
    res.set(http::field::cache_control, "max-age=60");
    if (a.etag_len)
        res.set(http::field::etag, boost::beast::string_view(a.etag, a.etag_len));
}

// The same answer as the library's message, for its serializer; the body moves into it.
boost::beast::http::response<file_piece_body> file_message(file_answer& a);

} // namespace vorn::gather_http
