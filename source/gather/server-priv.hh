// The private state of the server: everything that lives for the whole run, the own-protocol
// session type, the per-connection state of accepting, and the handlers of the command table.
//
// Threads: the io_context thread runs every completion, handler and continuation below and is
// the only one that touches the registry, the session list and the tables. The thread pool does
// model work (loading, commit checks, snapshots, password checks, file reading) and reaches the
// io_context thread only through futures. The stop-signal thread and the save thread share only
// the stop level and the environment.
#pragma once

#include "gather/env.hh"
#include "gather/server.hh"
#include "gather/stats.hh"
#include "gather/stop-signal.hh"
#include "vorn/acceptor.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/detail/connection.hh"
#include "vorn/mem-file.hh"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn {

class gather_model;

class gather_server::PRIV {
public:
    using error_code = boost::system::error_code;
    using tcp = boost::asio::ip::tcp;
    using ssl_stream_type = connection::impl::stream_type;

    // One own-protocol client.
    struct Session : std::enable_shared_from_this<Session> {
        std::string user;
        std::uint32_t tier = 99;
        std::string project;
        std::uint32_t stage = 0;
        std::uint32_t project_tier = 99;
        commit_history history;
    };

    // One accepted connection until it is known what it speaks; afterwards it holds the TLS
    // stream of an own-protocol session or serves HTTPS.
    struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
        explicit HttpConnection(tcp::socket&& s)
            : socket(std::move(s)), timer(socket.get_executor())
        {
        }
        tcp::socket socket;
        boost::beast::flat_buffer buffer;
        std::optional<ssl_stream_type> ssl_stream;
        std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
        std::optional<boost::beast::http::response<boost::beast::http::string_body>> redirect_res;
        // Bounds detection, handshake and the plain and HTTPS answers of this step.
        boost::asio::steady_timer timer;
        void close_now();
    };

    struct RepoEntry {
        std::shared_ptr<gather_model> model;
        mem_file state;
    };

    using msg_handler = void (PRIV::*)(Session&, connection::msg_hdr_in, server_end&&);

    PRIV();
    ~PRIV();

    void configure(std::string_view dir);
    bool run(std::string_view host, unsigned short port);

    // Accepting and detection.
    void do_accept();
    void on_accept(const error_code& ec, tcp::socket&& socket);
    void do_handshake(tcp::socket&& socket);
    void redirect_to_ssl(HttpConnection& conn);
    void answer_https_not_yet(HttpConnection& conn);
    void start_session(std::shared_ptr<HttpConnection> conn);
    static int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* arg);

    // Registry.
    void load_project(std::string&& name);
    void update_state(const std::string& name);

    // The session loop.
    void recv_request(Session& session, server_end&& end);
    void on_request(Session& session, server_end&& end, const connection::msg_hdr_in& hdr);
    void handle_message_simple_(server_end&& end, connection::msg_hdr&& hdr);
    void reply(server_end&& end, std::string_view word, std::string_view args = {});

    // Commands.
    void handle_CMD_LOGIN(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_SELECT(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_GET_CATALOG(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_GET_STATE(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_GET_COMMIT(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_GET_COMMITS(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_GET_MODEL(Session&, connection::msg_hdr_in, server_end&&);
    void handle_CMD_COMMIT(Session&, connection::msg_hdr_in, server_end&&);
    void send_file_reply(server_end&& end, const std::string& path);
    void sweep_sessions();

    std::shared_ptr<gather_env> env;
    boost::asio::io_context _io_ctx{1};
    boost::asio::thread_pool pool;
    boost::asio::ssl::context ssl_ctx{boost::asio::ssl::context::tls};
    Acceptor acceptor{_io_ctx.get_executor()};
    std::vector<std::weak_ptr<Session>> sessions;
    std::uint32_t sweep_counter = 0;
    std::unordered_map<std::string, msg_handler> msg_handlers;
    std::unordered_map<std::string, RepoEntry> repos;
    // Projects whose load is under way, so that no project is loaded twice at once.
    std::unordered_set<std::string> loading;
    gather_stats stats;
    stop_signal stop;
    // Time an accepted connection may take to show TLS or plain HTTP and finish its handshake
    // (and, for the answers of this step, its one request).
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
};

} // namespace vorn
