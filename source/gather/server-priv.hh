// The private state of the server: everything that lives for the whole run, the own-protocol
// session type, the per-connection state of accepting, and the handlers of the command table.
//
// Threads: the io_context thread runs every completion, handler and continuation below and is
// the only one that touches the registry, the session list and the tables. The thread pool does
// model work (loading, commit checks, snapshots, password checks, file reading) and reaches the
// io_context thread only through futures. The stop-signal thread and the save thread share only
// the stop level and the environment.
#pragma once

#include "gather/body-budget.hh"
#include "gather/commit-queue.hh"
#include "gather/env.hh"
#include "gather/io-loop.hh"
#include "gather/login-throttle.hh"
#include "gather/opened-file.hh"
#include "gather/project-registry.hh"
#include "gather/request-arena.hh"
#include "gather/server.hh"
#include "gather/stats.hh"
#include "gather/string-map.hh"
#include "gather/unique-fd.hh"
#include "gather/wanted-list.hh"
#include "vorn/acceptor.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/commit-history.hh"
#include "vorn/connection.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/stop-signal.hh"

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn {

class gather_model;

class gather_server::PRIV {
public:
    using error_code = boost::system::error_code;
    using tcp = boost::asio::ip::tcp;
    using ssl_stream_type = connection::impl::stream_type;
    using request_allocator = gather_http::arena_allocator<char>;
    using request_parser_type =
        boost::beast::http::request_parser<boost::beast::http::string_body, request_allocator>;

    // One own-protocol client.
    struct Session : std::enable_shared_from_this<Session> {
        boost::asio::ip::address peer; // where the connection comes from
        std::string user;
        std::uint32_t tier = 99;
        std::string project;
        std::uint32_t stage = 0;
        std::uint32_t project_tier = 99;
        commit_history history;
    };

    struct HttpConnection;

    // Who sent an HTTPS request, with the account's tier as it is now.
    struct auth_info {
        std::string user;
        std::uint32_t tier = 99;
    };

    // The body of an upload (a data or catalog PUT), written to a temporary file in the data
    // directory piece by piece on the pool while it arrives, so that the server never holds a
    // whole upload in memory. The file is removed with this object unless it was moved into
    // place.
    struct upload_spool {
        gather_fs::unique_fd dir; // the data directory, which the file lies in
        std::string tag;          // unique to this upload: process id and upload number
        std::string name;         // the file's name in dir; empty when it could not be made
        int fd = -1;
        std::uint64_t size = 0; // bytes handed to the pool so far
        bool failed = false;    // a piece could not be written; the rest is dropped
        bool writing = false;   // a piece is being written
        bool waiting = false;   // the read waits for that write to end
        bool kept = false;      // moved into place
        std::string spare;      // the storage of the piece written last, for the next one
        // What the upload's handler does once the whole body is in the file.
        std::function<void(HttpConnection&)> done;
        upload_spool() = default;
        upload_spool(const upload_spool&) = delete;
        upload_spool& operator=(const upload_spool&) = delete;
        ~upload_spool();
    };

    // A pending HTTPS answer; the connection keeps it alive while it is written.
    struct HttpResponse {
        virtual ~HttpResponse() = default;
        // Writes the answer on the connection; priv.response_written follows.
        virtual void async_write(HttpConnection& conn, PRIV& priv) = 0;
        // Tells the peer that the connection ends with this answer ("Connection: close").
        virtual void end_connection() = 0;
    };

    template <class Body>
    struct HttpResponseImpl;

    // One accepted connection until it is known what it speaks; afterwards it holds the TLS
    // stream of an own-protocol session or serves HTTPS.
    struct HttpConnection : std::enable_shared_from_this<HttpConnection>, wanted_list::waiter {
        explicit HttpConnection(tcp::socket&& s)
            : socket(std::move(s)), timer(socket.get_executor()), read_timer(socket.get_executor()),
              watch(socket.get_executor())
        {
            error_code ec;
            tcp::endpoint ep = socket.remote_endpoint(ec);
            if (!ec)
                peer = ep.address();
        }
        tcp::socket socket;
        boost::asio::ip::address peer; // where the connection comes from
        boost::beast::flat_buffer buffer;
        std::optional<ssl_stream_type> ssl_stream;
        // The request being read; its target and fields live in the arena.
        gather_http::request_arena arena;
        std::optional<request_parser_type> parser;
        std::optional<boost::beast::http::response<boost::beast::http::string_body>> redirect_res;
        // Bounds detection, handshake and the plain and HTTPS answers of this step.
        boost::asio::steady_timer timer;
        // The time limit of the HTTPS request being read (its header, then its body); none
        // while an answer is made or written. Requests follow each other far faster than the
        // limits run out, so the limit is a time point that each request moves, and its timer
        // is only set again when it fires early or must fire earlier.
        boost::asio::steady_timer read_timer;
        std::chrono::steady_clock::time_point read_deadline =
            std::chrono::steady_clock::time_point::max();
        bool read_timer_set = false;
        void close_now();
        // Whether the HTTPS peer has closed its end or reset the connection; bytes it sent and
        // nobody has read yet stay where they are.
        bool peer_gone();

        // HTTPS: the API argument text (a view into the request target), the answer being
        // written, and the HTTP Basic credentials this connection has already verified (a
        // SHA-256 digest of the header value, never the password itself).
        std::string_view args;
        std::unique_ptr<HttpResponse> res_ptr;
        // Holds a small file answer whole while it is written; kept for the next one.
        std::unique_ptr<char[]> answer_buf;
        std::string basic_digest;
        std::string basic_user;
        // The sender of the current API request, checked from its header before any of its
        // body is read; none when it carries no valid credentials.
        std::optional<auth_info> who;
        // The current answer ends the connection: the request's body was refused unread.
        bool close_after = false;
        // Set while the connection waits for a data file that has not arrived yet; the watch
        // looks again whether its client has gone after the client sent bytes meanwhile.
        bool parked = false;
        boost::asio::steady_timer watch;
        // The body of the current request when it is an upload.
        std::shared_ptr<upload_spool> spool;
    };

    struct token_entry {
        std::string user;
        std::chrono::steady_clock::time_point expires;
    };
    using http_handler = std::unique_ptr<HttpResponse> (PRIV::*)(HttpConnection&);
    using http_request =
        boost::beast::http::request<boost::beast::http::string_body,
                                    boost::beast::http::basic_fields<request_allocator>>;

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
    void start_session(std::shared_ptr<HttpConnection> conn);
    static int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                           const unsigned char* in, unsigned int inlen, void* arg);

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
    // COMMIT once its body has room: reads at most limit bytes of it and runs the commit job.
    void receive_commit(std::shared_ptr<Session> s, server_end&& end,
                        std::shared_ptr<gather_model> model, std::shared_ptr<commit_queue> queue,
                        std::uint16_t type, std::string project, std::uint64_t limit,
                        body_budget::hold held);
    // Replies "OK" with the whole stored file, opened beneath its directory on the pool; a file
    // missing by then, or a link in its place, is answered "NO Not found.".
    void send_file_reply(server_end&& end, gather_env::stored_file file);
    void sweep_sessions();
    // Reads the account's tier and, with a project selected, the tier in it after its access
    // list again; an account that is gone is nobody.
    void refresh_rights(Session& session);

    // The HTTPS request cycle.
    void init_http_handlers();
    void read_http_request(HttpConnection& conn);
    // The header has arrived: the body's limit, the sender's credentials, then the body (an
    // upload's body only once its handler has accepted it).
    void on_http_header(HttpConnection& conn);
    void after_http_header(HttpConnection& conn, bool upload);
    void handle_http_request(HttpConnection& conn, error_code ec);
    void route_http_request(HttpConnection& conn);
    void handle_http_api(HttpConnection& conn);
    void write_response(HttpConnection& conn, std::unique_ptr<HttpResponse> res);
    // An answer has been written (or failed to be): read the next request, or end the
    // connection when the answer ends it.
    void response_written(HttpConnection& conn, error_code ec);
    // After an answer that refused a body unread: the connection ends without its reset
    // overtaking the answer.
    void close_after_answer(HttpConnection& conn);
    // The time limit of reading a request's header or body, and its end once that is read.
    void arm_read_limit(HttpConnection& conn, std::chrono::steady_clock::duration limit);
    static void end_read_limit(HttpConnection& conn);
    static void wait_read_limit(HttpConnection& conn);
    // Uploads: whether a request is one (by its header), the start of the reading of its body
    // into the spool, after which done runs, and the reading itself.
    static bool is_upload(const http_request& req);
    bool begin_spool(HttpConnection& conn);
    void receive_upload(HttpConnection& conn, std::function<void(HttpConnection&)> done);
    void read_spooled_body(HttpConnection& conn);
    void spool_step(HttpConnection& conn);
    // On the pool: syncs a complete spool and renames it to the stored file (copying it there
    // when that lies on another file system), beneath the file's directory with no symbolic
    // link followed; make_dirs creates its missing directories. Throws std::runtime_error(failure)
    // when it cannot (also for a link on the way), std::filesystem::filesystem_error when a
    // directory cannot be made.
    static void place_upload(upload_spool& sp, const gather_env::stored_file& target,
                             bool make_dirs, const char* failure);

    // Fixed answers.
    std::unique_ptr<HttpResponse> redirect_response(const http_request& req,
                                                    std::string_view location);
    std::unique_ptr<HttpResponse> bad_request_response(const http_request& req);
    std::unique_ptr<HttpResponse> unauthorized_response(const http_request& req);
    std::unique_ptr<HttpResponse> server_error_response(const http_request& req);
    std::unique_ptr<HttpResponse> not_found_response(const http_request& req);
    std::unique_ptr<HttpResponse> text_response(const http_request& req, unsigned status,
                                                std::string body);
    std::unique_ptr<HttpResponse> too_large_response(const http_request& req);

    // A password check of a log-in (own protocol, web log-in or HTTP Basic) from a peer, paced by
    // the throttle. A refused or failed check is logged as "Authentication failure", whatever
    // the cause; a refused one comes back as a wrong password.
    future<gather_env::login_match> check_login(std::string user, std::string password,
                                                const boost::asio::ip::address& peer);
    // Runs k on the io_context thread at start (at once when that has come).
    void run_at(login_throttle::time_point start, std::function<void()> k);
    // The throttle's key of a peer address: IPv4 addresses mapped into IPv6 count as IPv4.
    static std::string source_key(const boost::asio::ip::address& peer);
    // The account of a registration whose password has been hashed (or has failed to), and
    // the answer.
    void register_account(HttpConnection& conn, const std::string& user, const std::string& gecos,
                          likely<std::array<unsigned char, 16>>&& hash);
    // Writes the accounts (or projects) file on the pool, then answers 200 with ok_text; when the
    // write fails, undo has put the change back in memory and the answer is 500 with the
    // failure.
    void answer_after_save(HttpConnection& conn, bool projects, std::function<void()> undo,
                           std::string ok_text);

    // Who is asking: a token (cookie or bearer), checked at once, else HTTP Basic credentials,
    // which may take the pool. The continuation of the latter gets the account with its current
    // tier, or nothing; it may run before this returns, and it never runs under the accounts
    // lock.
    std::optional<auth_info> check_token(const http_request& req);
    using auth_cont = std::function<void(HttpConnection&, std::optional<auth_info>)>;
    void authenticate_basic(HttpConnection& conn, auth_cont k);
    // The tier a user has in a project after its access list; 99 when it has none or the
    // project does not exist.
    std::uint32_t project_tier(const auth_info& who, std::string_view project);
    // The same for a project already held (so its lock is taken once).
    static std::uint32_t project_tier(const auth_info& who, const gather_env::project_reader& pr);

    // Static files.
    std::unique_ptr<HttpResponse> handle_http_static(HttpConnection& conn);
    // One file as the answer: the content type by path, an entity tag from the file's time, 304
    // when the client has that version, the 404 page when it is missing. A stored file is
    // opened beneath its directory; a link planted there is answered as a missing file.
    std::unique_ptr<HttpResponse> serve_file(const http_request& req, const std::string& path,
                                             gather_http::opened_file&& file);
    std::unique_ptr<HttpResponse> serve_file(const http_request& req,
                                             const gather_env::stored_file& file);

    // The API.
    std::unique_ptr<HttpResponse> handle_http_login(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_register(HttpConnection& conn);
    // The body of a chtier or chstage request from an administrator: "name number" lines.
    // Returns the refusal of any other request.
    std::unique_ptr<HttpResponse>
    read_admin_lines(HttpConnection& conn,
                     std::vector<std::pair<std::string, std::uint32_t>>& lines);
    std::unique_ptr<HttpResponse> handle_http_chtier(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_chstage(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_stats(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_rank(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_progress(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_proofread_stats(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_catalog(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_data(HttpConnection& conn);
    std::unique_ptr<HttpResponse> handle_http_pending(HttpConnection& conn);
    void answer_report(HttpConnection& conn, bool per_project, bool proofread);
    void store_upload(HttpConnection& conn, gather_env::stored_file target, bool data_file,
                      std::string project, std::string file, std::string description);

    // Downloads parked on the wanted list.
    bool wait_for_file(const std::string& project, const std::string& file, HttpConnection& conn,
                       const gather_env::stored_file& stored);
    void unpark(HttpConnection& conn, const std::string& project, const std::string& file);
    void watch_parked(HttpConnection& conn, const std::string& project, const std::string& file);
    void recheck_parked(HttpConnection& conn, const std::string& project, const std::string& file);
    void drop_parked(HttpConnection& conn, const std::string& project, const std::string& file);
    void parked_wake(const std::weak_ptr<HttpConnection>& w, const std::string& project,
                     const std::string& file, const error_code& ec);
    void file_arrived(const std::string& project, const std::string& file,
                      const gather_env::stored_file& stored);
    void note_will_get(const http_request& req);

    std::shared_ptr<gather_env> env;
    boost::asio::io_context _io_ctx{1};
    // Sleeps while commit jobs are out on their threads rather than polling: a job's completion
    // wakes the loop, and a poll would burn its whole length in CPU time after each commit.
    io_loop loop{_io_ctx, std::chrono::microseconds(0)};
    boost::asio::thread_pool pool;
    project_registry registry{_io_ctx, pool};
    boost::asio::ssl::context ssl_ctx{boost::asio::ssl::context::tls};
    Acceptor acceptor{_io_ctx.get_executor()};
    std::vector<std::weak_ptr<Session>> sessions;
    std::uint32_t sweep_counter = 0;
    std::unordered_map<std::string, msg_handler> msg_handlers;
    gather_stats stats;
    stop_signal stop;
    // Paces log-ins and registrations (io_context thread only).
    login_throttle throttle;
    // Time an accepted connection may take to show TLS or plain HTTP and finish its handshake
    // (and, for the answers of this step, its one request).
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
    // Time an own-protocol client has, from its handshake, for a successful LOGIN.
    std::chrono::steady_clock::duration login_limit = std::chrono::seconds(30);
    // The largest body of one COMMIT and of one GET.COMMITS history, and the bytes that the
    // bodies of all commits in flight may hold together.
    std::uint64_t commit_body_cap = std::uint64_t{256} << 20;
    std::uint64_t history_body_cap = std::uint64_t{1} << 20;
    std::shared_ptr<body_budget> commit_budget =
        std::make_shared<body_budget>(std::uint64_t{1} << 30);

    // HTTPS.
    gather_string_map<token_entry> tokens;
    gather_string_map<http_handler> http_handlers;
    wanted_list wanted;
    // The roots of the stored files that answers are read from (on the io_context thread).
    gather_fs::root_cache answer_roots;
    std::uint64_t upload_seq = 0;
    // Size of the pieces in which an upload's body goes to its file.
    std::size_t upload_piece = std::size_t{4} << 20;
    // A login token's lifetime.
    std::chrono::steady_clock::duration token_lifetime = std::chrono::hours(12);
    // Time for a request's header to arrive (also the idle time of a kept-alive connection),
    // and for its body.
    std::chrono::steady_clock::duration header_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration body_limit = std::chrono::minutes(15);
};

} // namespace vorn
