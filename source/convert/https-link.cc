/*
 * Turns each GET and PUT into a shared session for the client and hands the numeric status and the
 * body to the callback, leaving the caller to judge the status.
 */
#include "convert/https-link.hh"

#include "vorn/mem-file-copy.hh"

#include <memory>

namespace vorn::convert {

namespace http = boost::beast::http;

https_link::https_link(boost::asio::io_context& io, const ServerArgs& server)
    : _ex(io.get_executor()), _client(_ex, server)
{
}

void https_link::get(const std::string& target, answer done)
{
    auto s = std::make_shared<network_helper::session>();
    s->step = "pending";
    s->req_plain.method(http::verb::get);
    s->req_plain.target(target);
    s->on_file = [done = std::move(done)](mem_file&& body,
                                          const network_helper::response_header& h) {
        done(h.result_int(), std::move(body));
    };
    _client.submit(s, _ex);
}

void https_link::put(const std::string& target, mem_file body, answer done)
{
    auto s = std::make_shared<network_helper::session>();
    // Both slashes count: a target that merely ends in "/catalog" is labelled "data".
    s->step = target.find("/catalog/") != std::string::npos ? "catalog" : "data";
    s->with_body = true;
    s->body = std::move(body);
    s->req_file.method(http::verb::put);
    s->req_file.target(target);
    // The reply text is copied into a mem_file so that put and get answers share one callback
    // type.
    s->on_text = [done = std::move(done)](std::string&& text,
                                          const network_helper::response_header& h) {
        done(h.result_int(), copy_to_mem_file(text));
    };
    _client.submit(s, _ex);
}

} // namespace vorn::convert
