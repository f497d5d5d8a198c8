// The one implementation of a pending HTTPS answer: a Beast response message with its body and
// the serializer that writes it on the connection's TLS stream. A file answer small enough is
// written whole from the connection's answer buffer instead, in one TLS write.
#pragma once

#include "gather/file-piece-body.hh"
#include "gather/server-priv.hh"
#include "gather/whole-answer.hh"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <optional>

namespace vorn {

// The completion of an answer's write: it keeps the connection alive until then. A plain handler
// (no std::function) so that the write's operation state comes from the I/O thread's recycled
// storage instead of the heap.
inline auto written_handler(gather_server::PRIV::HttpConnection& conn, gather_server::PRIV& priv)
{
    return
        [&priv, self = conn.shared_from_this()](gather_server::PRIV::error_code ec, std::size_t) {
            priv.response_written(*self, ec);
        };
}

template <class Body>
struct gather_server::PRIV::HttpResponseImpl final : HttpResponse {
    using message_type = boost::beast::http::response<Body>;

    explicit HttpResponseImpl(message_type&& m) : msg(std::move(m)), sr(msg) {}

    void async_write(HttpConnection& conn, PRIV& priv) override
    {
        boost::beast::http::async_write(*conn.ssl_stream, sr, written_handler(conn, priv));
    }

    void end_connection() override { msg.keep_alive(false); }

    message_type msg;
    boost::beast::http::response_serializer<Body> sr;
};

// A file answer: written whole from the connection's answer buffer when it fits there, else
// as the library's message through its serializer.
template <>
struct gather_server::PRIV::HttpResponseImpl<gather_http::file_piece_body> final : HttpResponse {
    using body_type = gather_http::file_piece_body;
    using message_type = boost::beast::http::response<body_type>;

    explicit HttpResponseImpl(gather_http::file_answer&& a) : answer(std::move(a)) {}

    void async_write(HttpConnection& conn, PRIV& priv) override
    {
        if (!conn.answer_buf)
            conn.answer_buf =
                std::make_unique_for_overwrite<char[]>(gather_http::whole_answer_size);
        std::size_t n = gather_http::whole_answer(answer, conn.answer_buf.get(),
                                                  gather_http::whole_answer_size);
        if (n != 0)
            return boost::asio::async_write(*conn.ssl_stream,
                                            boost::asio::buffer(conn.answer_buf.get(), n),
                                            written_handler(conn, priv));
        // A large file goes in pieces; so does one that could not be read whole, whose read
        // error then ends the answer.
        msg.emplace(gather_http::file_message(answer));
        sr = std::make_unique<boost::beast::http::response_serializer<body_type>>(*msg);
        boost::beast::http::async_write(*conn.ssl_stream, *sr, written_handler(conn, priv));
    }

    void end_connection() override { answer.keep_alive = false; }

    gather_http::file_answer answer;
    std::optional<message_type> msg;
    std::unique_ptr<boost::beast::http::response_serializer<body_type>> sr;
};

} // namespace vorn
