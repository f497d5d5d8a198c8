// The client calls of the own protocol. Each call queues one request on the connection and
// returns at once with a future of its result; the future becomes ready when the reply (and the
// reply's data) has arrived and been read, or when the connection fails.
//
// What a future can hold instead of a value:
// - a transport failure, or a call on a connection whose send side has failed
//   (boost::asio::error::bad_descriptor, nothing sent), as a std::error_code;
// - std::runtime_error "invalid reply: " and the reply line, "server failure: " and the
//   server's text ("ERR"), or the server's text alone ("NO" to select and the data calls);
// - std::invalid_argument when an argument holds a line feed, carriage return or NUL (or a ':'
//   where it would split a field), or the request line would exceed 512 bytes: nothing is sent;
// - vorn::broken_promise when the connection or its executor went away first.
// Calls on one connection are made one after another: wait for a future before the next call.
#pragma once

#include "vorn/commit-info.hh"
#include "vorn/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

class trace_api {
public:
    struct handshake_result {
        int version = 0;
        std::string banner;
    };
    struct login_result {
        int tier = 0; // 99 when the server refused the login
        std::string gecos;
    };
    struct select_result {
        int tier = 0;
        int stage = 0;
        std::uint64_t num_commits = 0;
        std::string secret;
        std::string description;
    };
    struct get_catalog_result {
        mem_file file;
    };
    // A null file: the server has none ("NO Not found.": no saved state, no snapshot).
    struct get_state_result {
        mem_file file;
    };
    struct get_model_result {
        mem_file file;
    };
    // A data reply's body as it arrives (see vorn/body-stream.hh): a stream buffer over it
    // that waits for the bytes still to come and throws the transport failure that breaks the
    // body off, and the whole body once it has ended.
    struct streamed_body {
        std::unique_ptr<Streambuf> reader;
        future<mem_file> whole;
    };
    // Null: the server has no snapshot ("NO Not found.").
    struct get_model_stream_result {
        std::unique_ptr<streamed_body> body;
    };
    struct get_commit_result {
        mem_file file;
    };
    struct get_commits_result {
        mem_file file;
    };
    struct commit_result {
        node_id nid0 = 0;     // 0 when not accepted
        std::uint64_t id = 0; // accepted: the commit's id; else 1 for RETRY, 0 for NO
        std::uint64_t upto = 0;
    };

    // TLS handshake with ALPN "vorn/1.1" on a connected connection.
    future<handshake_result> handshake(client_end& c);
    future<login_result> login(client_end& c, const std::string& user, const std::string& password);
    future<select_result> select(client_end& c, const std::string& repo);
    future<get_catalog_result> get_catalog(client_end& c);
    future<get_state_result> get_state(client_end& c);
    future<get_model_result> get_model(client_end& c);
    // GET.MODEL, ready once the reply's header has arrived: the body then comes in through the
    // result's stream buffer, which a pool job can decode while it arrives (it blocks: never
    // read it on the connection's thread). The next call may be made once whole is ready.
    future<get_model_stream_result> get_model_stream(client_end& c);
    future<get_commit_result> get_commit(client_end& c, std::uint64_t id);
    // history: the caller's commit history in its encoded form; the commits below upto that it
    // lacks come back.
    future<get_commits_result> get_commits(client_end& c, mem_file&& history, std::uint64_t upto);
    future<commit_result> commit(client_end& c, delta_type type, mem_file&& payload,
                                 std::uint64_t base, std::uint64_t tip);
    // 0 for "OK", 1 for "RETRY", -1 for "ERR".
    future<int> upload_fragment(client_end& c, mem_file&& payload, std::uint64_t first,
                                std::uint64_t second);
};

} // namespace vorn
