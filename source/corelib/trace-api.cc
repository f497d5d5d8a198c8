// The client calls: request lines, body sending, reply grammars and reading reply data.
#include "vorn/trace-api.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/body-stream.hh"
#include "vorn/detail/connection.hh"
#include "vorn/print.hh"

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace vorn {

namespace {

using impl = connection::impl;
using error_code = boost::system::error_code;
using ref = connection_PRIV::counted_ref;
using clock = std::chrono::steady_clock;

ref take_ref(impl* c)
{
    c->add_ref();
    return ref(c);
}

std::exception_ptr invalid_reply(const connection::msg_hdr_in& h)
{
    return std::make_exception_ptr(std::runtime_error("invalid reply: " + std::string(h.line())));
}

std::exception_ptr text_error(const std::string& prefix, std::string_view text)
{
    return std::make_exception_ptr(std::runtime_error(prefix + std::string(text)));
}

// ---- reply numbers ------------------------------------------------------------------------

// An optional '-' and one or more decimal digits at pos, read up to the first non-digit; digits
// beyond the width wrap around.
template <class T>
bool read_num(std::string_view s, std::size_t& pos, T& out)
{
    using U = std::make_unsigned_t<T>;
    std::size_t p = pos;
    bool neg = p < s.size() && s[p] == '-';
    if (neg)
        ++p;
    U v = 0;
    std::size_t first = p;
    for (; p < s.size(); ++p) {
        unsigned d = AsciiTables::of(s[p]).hex;
        if (d > 9)
            break;
        v = static_cast<U>(v * 10u + d);
    }
    if (p == first)
        return false;
    out = static_cast<T>(neg ? static_cast<U>(U(0) - v) : v);
    pos = p;
    return true;
}

// A number followed by ':' and at least one more character; pos ends after the ':'.
template <class T>
bool read_field(std::string_view s, std::size_t& pos, T& out)
{
    if (!read_num(s, pos, out) || pos + 1 >= s.size() || s[pos] != ':')
        return false;
    ++pos;
    return true;
}

// ---- request lines ------------------------------------------------------------------------

// Header arguments never carry the bytes that would end or split the line.
void check_arg(std::string_view what, std::string_view v, bool single_field)
{
    for (char c : v)
        if (c == '\n' || c == '\r' || c == '\0' || (single_field && c == ':'))
            throw std::invalid_argument(std::string(what) + " holds a forbidden character");
}

void check_length(const impl::MsgHdr& h)
{
    if (h.overflow())
        throw std::invalid_argument("request line too long");
}

impl::MsgHdr start(const char* cmd)
{
    impl::MsgHdr h;
    h.do_format(cmd);
    h.mark_cmd();
    return h;
}

// ---- operations ---------------------------------------------------------------------------

// Sends the body from offset on, piece by piece, then the empty last chunk.
void send_map(ref c, mem_file body, std::uint64_t offset)
{
    auto piece = body.map(offset);
    print("send map: ", piece.size());
    impl* p = c.get();
    if (!piece.empty()) {
        const char* data = piece.data();
        std::uint64_t n = piece.size();
        p->do_write_str(make_op<impl::SendChkOp>(
            [c = std::move(c), body = std::move(body), offset](auto&, const error_code& ec,
                                                               unsigned long long written) mutable {
                if (!ec)
                    send_map(std::move(c), std::move(body), offset + written);
            },
            data, n, false));
        return;
    }
    p->do_write_str(make_op<impl::SendChkOp>(
        [c = std::move(c)](auto&, const error_code&, unsigned long long) {}, nullptr, 0, true));
}

// Reads the current message's data into a growing memory file.
struct body_reader {
    mutable_mem_file file{true};
    promise<mem_file> done;
    ref c;
};

void read_body(body_reader&& st)
{
    auto tail = st.file.map_tail();
    impl* p = st.c.get();
    p->do_read_str(make_op<impl::ReadStrOp>(
        [st = std::move(st)](impl::ReadStrOp&, const error_code& ec, unsigned long long n) mutable {
            if (!ec || ec == boost::asio::error::eof)
                st.file.commit(n);
            if (!ec)
                return read_body(std::move(st));
            if (ec == boost::asio::error::eof)
                return st.done.set(mem_file(std::move(st.file)));
            st.done.set_error(static_cast<std::error_code>(ec));
        },
        tail.data(), tail.size()));
}

// Reads the current message's data into a body stream as it arrives. A feed dropped before
// the data has ended (the connection or its executor went away) breaks the body.
struct stream_feed {
    std::shared_ptr<body_stream> body;
    ref c;

    stream_feed(std::shared_ptr<body_stream> b, ref r) : body(std::move(b)), c(std::move(r)) {}
    stream_feed(stream_feed&&) noexcept = default;
    stream_feed& operator=(stream_feed&&) = delete;
    ~stream_feed()
    {
        if (body)
            body->fail(std::make_exception_ptr(broken_promise()));
    }
};

// A read completes only when its room is full (or at the body's end), so the room is kept to a
// few chunks: the reader then lags no further behind the wire.
constexpr std::size_t feed_room = 65536;

void feed_body(stream_feed&& st)
{
    auto tail = st.body->room();
    if (tail.size() > feed_room)
        tail = tail.first(feed_room);
    impl* p = st.c.get();
    p->do_read_str(make_op<impl::ReadStrOp>(
        [st = std::move(st)](impl::ReadStrOp&, const error_code& ec, unsigned long long n) mutable {
            if (!ec || ec == boost::asio::error::eof)
                st.body->commit(n);
            if (!ec)
                return feed_body(std::move(st));
            auto body = std::move(st.body);
            if (ec == boost::asio::error::eof)
                return body->finish();
            body->fail(static_cast<std::error_code>(ec));
        },
        tail.data(), tail.size()));
}

// Reads and drops data that a reply carries but the call does not want, so that the
// connection stays usable for the next call.
void discard_body(ref c)
{
    impl* p = c.get();
    if (p->in_state() != impl::ReqStOpen)
        return;
    auto buf = std::make_unique<char[]>(4096);
    char* dst = buf.get();
    p->do_read_str(make_op<impl::ReadStrOp>(
        [c = std::move(c), buf = std::move(buf)](impl::ReadStrOp&, const error_code& ec,
                                                 unsigned long long) mutable {
            if (!ec)
                discard_body(std::move(c));
        },
        dst, 4096));
}

template <class R>
void forward_error(promise<R>& p, const likely<mem_file>& l)
{
    try {
        p.set_error(l.error());
    } catch (...) {
        p.set_error(std::current_exception());
    }
}

// The request steps shared by every call: send the header (and body), then hand the reply
// header to interpret(promise, header, connection).
template <class R, class Interpret>
future<R> request(client_end& ce, impl::MsgHdr&& h, mem_file* body, Interpret interpret)
{
    promise<R> p;
    future<R> f = p.get_future();
    impl* c = ce.get();
    // The header announces the body's size: read it before the body moves into the callback.
    const std::uint64_t size = body ? body->size() : 0;
    // A small body goes out with its header in one write; a larger one follows it piece by piece.
    const bool whole = body && impl::joins_whole(h, *body);
    const bool pieces = body && !whole;
    std::unique_ptr<impl::SendHdrOp> op;
    auto on_sent = [c0 = take_ref(c), p = std::move(p), interpret,
                    body = pieces ? std::move(*body) : mem_file(),
                    pieces](auto&, const error_code& ec) mutable {
        if (ec)
            return p.set_error(static_cast<std::error_code>(ec));
        impl* conn = c0.get();
        if (pieces)
            send_map(take_ref(conn), std::move(body), 0);
        conn->do_recv_res(make_op<impl::RecvHdrOp>(
            [c1 = take_ref(conn), p = std::move(p),
             interpret](auto&, const error_code& e, const connection::msg_hdr_in& hdr) mutable {
                if (e)
                    return p.set_error(static_cast<std::error_code>(e));
                interpret(p, hdr, c1);
            }));
    };
    if (whole) {
        op = make_op<impl::SendHdrOp>(std::move(on_sent), std::move(h), 1, std::move(*body));
    } else if (body) {
        op = make_op<impl::SendHdrOp>(std::move(on_sent), std::move(h), 1, size);
    } else {
        op = make_op<impl::SendHdrOp>(std::move(on_sent), std::move(h), nullptr);
    }
    c->do_send_req(std::move(op));
    return f;
}

template <class R>
future<R> failed(std::exception_ptr e)
{
    promise<R> p;
    future<R> f = p.get_future();
    p.set_error(std::move(e));
    return f;
}

// A data call's reply other than its data: with absent_is_null, "NO Not found." (the server has
// no such file) gives the empty result, R{}; else the server's refusal, its failure or an
// invalid reply is the error. A body the reply carries is dropped.
template <class R>
void not_data(promise<R>& p, const connection::msg_hdr_in& h, ref& c, bool absent_is_null)
{
    std::string_view args = h.args();
    if (absent_is_null && h.is("NO") && args == "Not found.")
        p.set(R{});
    else if (h.is("NO") && !args.empty())
        p.set_error(text_error("", args));
    else if (h.is("ERR") && !args.empty())
        p.set_error(text_error("server failure: ", args));
    else
        p.set_error(invalid_reply(h));
    discard_body(std::move(c));
}

// Data calls: "OK" with no arguments and data reads the data into the result's file. With
// absent_is_null, "NO Not found." (the server has no such file) gives a null file instead of an
// error: a project without a snapshot, a user without a saved state.
template <class R>
struct data_reply {
    bool absent_is_null = false;

    void operator()(promise<R>& p, const connection::msg_hdr_in& h, ref& c) const
    {
        impl* conn = c.get();
        if (h.is("OK") && h.args_pos == h.len && conn->last_info().has_data) {
            if (conn->in_state() != impl::ReqStOpen) {
                // A zero-length short string: nothing follows, the file is empty.
                p.set(R{mem_file(mutable_mem_file(true))});
                return;
            }
            body_reader st;
            future<mem_file> mf = st.done.get_future();
            st.c = take_ref(conn);
            read_body(std::move(st));
            mf.async_wait(conn->get_executor(), [p = std::move(p)](likely<mem_file>&& l) mutable {
                if (l)
                    p.set(R{std::move(l).get()});
                else
                    forward_error(p, l);
            });
            return;
        }
        not_data(p, h, c, absent_is_null);
    }
};

// GET.MODEL's reply read as it arrives: like data_reply, with the result ready at the header.
struct stream_reply {
    void operator()(promise<trace_api::get_model_stream_result>& p, const connection::msg_hdr_in& h,
                    ref& c) const
    {
        impl* conn = c.get();
        if (h.is("OK") && h.args_pos == h.len && conn->last_info().has_data) {
            auto body = std::make_shared<body_stream>();
            body->announce(conn->last_info().size);
            if (conn->in_state() != impl::ReqStOpen)
                body->finish(); // a zero-length short string: the body is empty
            else
                feed_body(stream_feed(body, take_ref(conn)));
            p.set(trace_api::get_model_stream_result{std::make_unique<trace_api::streamed_body>(
                trace_api::streamed_body{body->reader(), body->whole()})});
            return;
        }
        not_data(p, h, c, true);
    }
};

template <class R>
future<R> data_call(client_end& ce, impl::MsgHdr&& h, mem_file* body = nullptr,
                    bool absent_is_null = false)
{
    return request<R>(ce, std::move(h), body, data_reply<R>{absent_is_null});
}

} // namespace

future<trace_api::handshake_result> trace_api::handshake(client_end& ce)
{
    promise<handshake_result> p;
    auto f = p.get_future();
    ce->do_handshake_cli(make_op<impl::CliHsOp>(
        [p = std::move(p)](auto&, const error_code& ec, const connection::msg_hdr_in& h) mutable {
            if (ec)
                return p.set_error(static_cast<std::error_code>(ec));
            std::string_view a = h.args();
            std::size_t pos = 0;
            int version = 0;
            if (!read_num(a, pos, version) || (pos < a.size() && a[pos] != ':'))
                return p.set_error(invalid_reply(h));
            if (version != 0)
                return p.set_error(text_error("wrong protocol version: ", std::to_string(version)));
            std::string banner = pos < a.size() ? std::string(a.substr(pos + 1)) : std::string();
            p.set(handshake_result{version, std::move(banner)});
        }));
    return f;
}

future<trace_api::login_result> trace_api::login(client_end& ce, const std::string& user,
                                                 const std::string& password)
{
    impl::MsgHdr line = start("LOGIN");
    try {
        check_arg("user name", user, true);
        check_arg("password", password, false);
        line.put(' ');
        line.do_format(user);
        line.put(':');
        line.do_format(password);
        line.finish();
        check_length(line);
    } catch (...) {
        return failed<login_result>(std::current_exception());
    }
    return request<login_result>(
        ce, std::move(line), nullptr,
        [](promise<login_result>& p, const connection::msg_hdr_in& h, ref& c) {
            std::string_view a = h.args();
            std::size_t pos = 0;
            int tier = 0;
            if (h.is("OK") && read_num(a, pos, tier) && (pos == a.size() || a[pos] == ':'))
                p.set(login_result{tier, pos < a.size() ? std::string(a.substr(pos + 1)) : ""});
            else if (h.is("NO") && !a.empty())
                p.set(login_result{99, std::string(a)});
            else if (h.is("ERR") && !a.empty())
                p.set_error(text_error("server failure: ", a));
            else
                p.set_error(invalid_reply(h));
            discard_body(std::move(c));
        });
}

future<trace_api::select_result> trace_api::select(client_end& ce, const std::string& repo)
{
    impl::MsgHdr line = start("SELECT");
    try {
        check_arg("repository name", repo, true);
        line.put(' ');
        line.do_format(repo);
        line.finish();
        check_length(line);
    } catch (...) {
        return failed<select_result>(std::current_exception());
    }
    return request<select_result>(
        ce, std::move(line), nullptr,
        [](promise<select_result>& p, const connection::msg_hdr_in& h, ref& c) {
            std::string_view a = h.args();
            std::size_t pos = 0;
            select_result r;
            if (h.is("OK") && read_field(a, pos, r.tier) && read_field(a, pos, r.stage) &&
                read_field(a, pos, r.num_commits)) {
                std::size_t colon = a.find(':', pos);
                if (colon != std::string_view::npos) {
                    r.secret = std::string(a.substr(pos, colon - pos));
                    r.description = std::string(a.substr(colon + 1));
                    p.set(std::move(r));
                    return discard_body(std::move(c));
                }
                p.set_error(invalid_reply(h));
            } else if (h.is("NO") && !a.empty()) {
                p.set_error(text_error("", a));
            } else if (h.is("ERR") && !a.empty()) {
                p.set_error(text_error("server failure: ", a));
            } else {
                p.set_error(invalid_reply(h));
            }
            discard_body(std::move(c));
        });
}

future<trace_api::get_catalog_result> trace_api::get_catalog(client_end& ce)
{
    impl::MsgHdr h = start("GET.CATALOG");
    h.finish();
    return data_call<get_catalog_result>(ce, std::move(h));
}

future<trace_api::get_state_result> trace_api::get_state(client_end& ce)
{
    impl::MsgHdr h = start("GET.STATE");
    h.finish();
    return data_call<get_state_result>(ce, std::move(h), nullptr, true);
}

future<trace_api::get_model_result> trace_api::get_model(client_end& ce)
{
    impl::MsgHdr h = start("GET.MODEL");
    h.finish();
    return data_call<get_model_result>(ce, std::move(h), nullptr, true);
}

future<trace_api::get_model_stream_result> trace_api::get_model_stream(client_end& ce)
{
    impl::MsgHdr h = start("GET.MODEL");
    h.finish();
    return request<get_model_stream_result>(ce, std::move(h), nullptr, stream_reply{});
}

future<trace_api::get_commit_result> trace_api::get_commit(client_end& ce, std::uint64_t id)
{
    impl::MsgHdr h = start("GET.COMMIT");
    h.put(' ');
    impl::do_format_int<unsigned long long>(h, id);
    h.finish();
    return data_call<get_commit_result>(ce, std::move(h));
}

future<trace_api::get_commits_result> trace_api::get_commits(client_end& ce, mem_file&& history,
                                                             std::uint64_t upto)
{
    impl::MsgHdr h = start("GET.COMMITS");
    h.put(' ');
    impl::do_format_int<unsigned long long>(h, upto);
    h.finish();
    mem_file body = std::move(history);
    return data_call<get_commits_result>(ce, std::move(h), &body);
}

future<trace_api::commit_result> trace_api::commit(client_end& ce, delta_type type,
                                                   mem_file&& payload, std::uint64_t base,
                                                   std::uint64_t tip)
{
    impl::MsgHdr line = start("COMMIT");
    line.put(' ');
    impl::do_format_int<unsigned int>(line, static_cast<std::uint16_t>(type));
    line.put(':');
    impl::do_format_int<unsigned long long>(line, base);
    line.put(':');
    impl::do_format_int<unsigned long long>(line, tip);
    line.finish();
    mem_file body = std::move(payload);
    auto t0 = clock::now();
    return request<commit_result>(
        ce, std::move(line), &body,
        [t0](promise<commit_result>& p, const connection::msg_hdr_in& h, ref& c) {
            print("commit rtt: ",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count() /
                      1000,
                  "us");
            std::string_view a = h.args();
            std::size_t pos = 0;
            commit_result r;
            if (h.is("OK")) {
                if (read_field(a, pos, r.nid0) && read_field(a, pos, r.id) &&
                    read_num(a, pos, r.upto) && pos == a.size())
                    p.set(r);
                else
                    p.set_error(invalid_reply(h));
            } else if ((h.is("RETRY") || h.is("NO")) && read_num(a, pos, r.upto) &&
                       pos == a.size()) {
                r.id = h.is("RETRY") ? 1 : 0;
                p.set(r);
            } else if (h.is("ERR") && !a.empty()) {
                p.set_error(text_error("server failure: ", a));
            } else {
                p.set_error(invalid_reply(h));
            }
            discard_body(std::move(c));
        });
}

future<int> trace_api::upload_fragment(client_end& ce, mem_file&& payload, std::uint64_t first,
                                       std::uint64_t second)
{
    impl::MsgHdr line = start("FRAGMENT");
    line.put(' ');
    impl::do_format_int<unsigned long long>(line, first);
    line.put(':');
    impl::do_format_int<unsigned long long>(line, second);
    line.finish();
    mem_file body = std::move(payload);
    auto t0 = clock::now();
    return request<int>(
        ce, std::move(line), &body, [t0](promise<int>& p, const connection::msg_hdr_in& h, ref& c) {
            print("fragment rtt: ",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count() /
                      1000,
                  "us");
            bool bare = h.args_pos == h.len;
            if (h.is("OK") && bare)
                p.set(0);
            else if (h.is("RETRY") && bare)
                p.set(1);
            else if (h.is("ERR") && !bare)
                p.set(-1);
            else
                p.set_error(invalid_reply(h));
            discard_body(std::move(c));
        });
}

} // namespace vorn
