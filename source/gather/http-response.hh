// The one implementation of a pending HTTPS answer: a Beast response message with its body and
// the serializer that writes it on the connection's TLS stream.
#pragma once

#include "gather/server-priv.hh"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace vorn {

template <class Body>
struct gather_server::PRIV::HttpResponseImpl final : HttpResponse {
    using message_type = boost::beast::http::response<Body>;

    explicit HttpResponseImpl(message_type&& m) : msg(std::move(m)), sr(msg) {}

    void async_write(HttpConnection& conn,
                     std::function<void(error_code, std::size_t)> callback) override
    {
        boost::beast::http::async_write(*conn.ssl_stream, sr, std::move(callback));
    }

    void end_connection() override { msg.keep_alive(false); }

    message_type msg;
    boost::beast::http::response_serializer<Body> sr;
};

} // namespace vorn
