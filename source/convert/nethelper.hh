// The converter's HTTPS client: carries the requests of the result upload to the repository
// server over a small pool of persistent TLS connections and hands every answer to the
// completion its owner supplied.
//
// Every request logs in with HTTP Basic credentials. The server's certificate is verified
// through the core's client TLS context (the default trust store, and the configured
// certificate file when there is one) and must match the host name or address; SNI names the
// host; no ALPN list is sent.
//
// At most three connections are opened while at most three exchanges are in flight; later
// sessions wait in submission order for the first connection freed. A freed keep-alive
// connection goes to the oldest waiting session or is parked, and the connection parked last
// is reused first. A reused connection that fails before any byte of the answer (the server
// closes connections that stay idle) is replaced by a new one and the request sent once more.
//
// Failures leave the event loop's run call as exceptions: a transport failure as
// network_error "<step>: <message>" (step "resolve", "connect", "handshake", "write" or
// "read"), a 401 answer as std::runtime_error "<session step>: login refused (401)". Every
// other answer, a 404 or 500 among them, reaches the completion.
//
// Everything runs on the event loop's thread; the client is no thread-safe object.
#pragma once

#include "convert/mem-file-body.hh"
#include "convert/server-args.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/mem-file.hh"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::convert {

// A transport failure of the HTTPS client.
class network_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds of the client's waits on the server.
struct network_limits {
    // From the start of a connection to the end of its TLS handshake.
    std::chrono::steady_clock::duration open = std::chrono::seconds(30);
    // From the first byte of a request to the last byte of its answer.
    std::chrono::steady_clock::duration exchange = std::chrono::minutes(5);
};

class network_helper {
public:
    using executor_type = boost::asio::io_context::executor_type;
    using response_header = boost::beast::http::response_header<>;

    using limits = network_limits;

    // What the client has done so far.
    struct counters {
        std::uint64_t resolutions = 0; // host names resolved
        std::uint64_t connections = 0; // TCP connections made
        std::uint64_t resent = 0;      // requests sent again on a new connection
    };

    class session;

    // Connects to server.host and server.port as server.user with server.password, trusting
    // server.certificate besides the default store. No input or output happens yet. Throws
    // std::runtime_error when the certificate file cannot be read.
    network_helper(const executor_type& ex, const ServerArgs& server, limits lim = {});
    // Releases the waiting sessions (their completions never run) and closes the parked
    // connections; exchanges still in flight end without their completions.
    ~network_helper();
    network_helper(const network_helper&) = delete;
    network_helper& operator=(const network_helper&) = delete;

    // Hands a filled session to the client; the caller runs on the loop of ex. Returns at once;
    // the answer arrives through the session's completion. Throws network_error "handshake: …"
    // when the TLS layer refuses the host as server name.
    void submit(const std::shared_ptr<session>& s, const executor_type& ex);

    const counters& counts() const;

    struct core;

private:
    std::shared_ptr<core> _core;
};

// One HTTP exchange, always under shared ownership (std::make_shared). The owner fills either
// req_plain and on_file (a request without body, its answer received into a memory file) or,
// with with_body set, body, req_file and on_text (a request with a body, its answer received as
// text). The method and target are the owner's; the client adds "Host", "User-Agent",
// "Authorization" and, with a body, "Content-Type" and "Content-Length".
class network_helper::session : public std::enable_shared_from_this<session> {
public:
    using text_completion = std::function<void(std::string&&, const response_header&)>;
    using file_completion = std::function<void(mem_file&&, const response_header&)>;

    session();
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    std::string step = "request"; // names the request in the message of a refused login
    bool with_body = false;
    mem_file body;
    boost::beast::http::request<mem_file_body> req_file;
    text_completion on_text;
    boost::beast::http::request<boost::beast::http::empty_body> req_plain;
    file_completion on_file;

    struct state;

private:
    friend class network_helper;
    friend struct network_helper::core;
    std::unique_ptr<state> _st;
};

} // namespace vorn::convert
