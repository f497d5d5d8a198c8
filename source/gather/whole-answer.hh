// A small file answer in one piece: the head exactly as the HTTP library's serializer writes it,
// followed by all of the file's bytes, in one buffer that the connection keeps from one answer to
// the next. Written with one TLS write, it costs one record and one send instead of the
// serializer's rounds, and no buffer of its own.
#pragma once

#include "gather/file-piece-body.hh"

#include <boost/beast/http/message.hpp>
#include <cstddef>

namespace vorn::gather_http {

// Room for the head of a file answer (its status line and a handful of short fields) beside the
// largest file sent whole.
constexpr std::size_t whole_answer_head = 1024;
constexpr std::size_t whole_answer_size = whole_answer_head + file_piece_body::small_piece;

// Writes the answer msg into out[0, cap) and returns its length, or 0 when it does not fit or
// the file could not be read whole (it shrank, or a read failed); the caller then writes it
// through the serializer, which ends the answer with the read's error. A file that grew is sent
// with the size its head announces.
std::size_t whole_answer(const boost::beast::http::response<file_piece_body>& msg, char* out,
                         std::size_t cap);

} // namespace vorn::gather_http
