// The connection object: construction, references and loop tokens, failure, client
// establishment and the heartbeat timer.
#include "vorn/detail/connection.hh"

#include "vorn/tls-client.hh"

#include <cstdio>
#include <cstring>
#include <openssl/ssl.h>

namespace vorn {

using error_code = boost::system::error_code;

void connection_PRIV::add_ref(connection::impl* p) noexcept
{
    p->add_ref();
}

void connection_PRIV::release(connection::impl* p) noexcept
{
    p->release();
}

connection::impl::impl(const boost::asio::any_io_executor& ex, boost::asio::ssl::context& ctx)
    : _st0(ConnStPreCon), _st1(ConnStPreCon), _stream(std::make_shared<stream_type>(ex, ctx))
{
}

namespace {

// Requests and replies are small writes that each wait for an answer: without this, Nagle's
// algorithm and delayed acknowledgements cost tens of milliseconds per exchange.
void no_delay(connection::impl::stream_type& s)
{
    boost::system::error_code ignored;
    s.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

} // namespace

connection::impl::impl(socket_type&& sock, boost::asio::ssl::context& ctx)
    : _st0(ConnStPreHs), _st1(ConnStPreHs),
      _stream(std::make_shared<stream_type>(std::move(sock), ctx))
{
    no_delay(*_stream);
}

connection::impl::impl(std::shared_ptr<stream_type> stream, bool server)
    : _st0(ConnStOk), _st1(ConnStOk), _stream(std::move(stream)), _server(server)
{
    no_delay(*_stream);
}

connection::impl::~impl()
{
    if (_ops_engaged) {
        _ops.delayed_recv.reset();
        _ops.delayed_req.reset();
        _ops.read.reset();
        while (SendOp* op = _sendq.head) {
            _sendq.head = op->next;
            delete op;
        }
        _ops.recv_res.reset();
        _ops.recv.reset();
    }
    destroy_timer();
}

void connection::impl::destroy(impl* p) noexcept
{
    delete p;
}

connection::impl* connection::impl::add_ref_if_alive() noexcept
{
    std::uint32_t old = _refs.load();
    do {
        if (old == 0)
            return nullptr;
    } while (!_refs.compare_exchange_weak(old, old + RefsOne));
    return this;
}

connection::impl* connection::impl::try_take_loops(std::uint32_t bits) noexcept
{
    std::uint32_t old = _refs.load();
    do {
        if (old & bits)
            return nullptr;
    } while (!_refs.compare_exchange_weak(old, old | bits));
    return this;
}

// Drops one counted reference. The last one frees the connection when no loop runs; otherwise
// it marks the connection closing (in the same atomic step) and the last loop to end frees it.
// A heartbeat wait would hold it for up to 96 s, so the closing release keeps its reference,
// hands it to a task on the executor that cancels the wait, and that task drops it.
void connection::impl::release() noexcept
{
    std::uint32_t r = _refs.load();
    for (;;) {
        // clang-format off
        vorn_assert(r>=(1<<BIT_COUNT));
        // clang-format on
        std::uint32_t next;
        bool free_now = false, cancel_timer = false;
        if (r >= 2 * RefsOne) {
            next = r - RefsOne;
        } else if (!(r & RefsLoops)) {
            next = r - RefsOne;
            free_now = true;
        } else if ((r & RefsTimerLoop) && !(r & RefsClosing)) {
            next = r | RefsClosing;
            cancel_timer = true;
        } else {
            next = (r - RefsOne) | RefsClosing;
        }
        if (!_refs.compare_exchange_weak(r, next))
            continue;
        if (free_now) {
            destroy(this);
        } else if (cancel_timer) {
            boost::asio::post(get_executor(), [keep = connection_PRIV::counted_ref(this)] {
                if (keep->_timer)
                    keep->_timer->cancel();
            });
        }
        return;
    }
}

void connection::impl::end_loops(impl* p, std::uint32_t bits) noexcept
{
    std::uint32_t v = p->_refs.fetch_and(~bits);
    if (!(v & RefsLoops & ~bits) && v < RefsOne)
        destroy(p);
}

// A loop's handler was destroyed unrun: the executor is going away. The connection cannot be
// used any more; its ops are destroyed without being invoked (their functors tell the callers).
void connection::impl::abandon_loops(impl* p, std::uint32_t bits) noexcept
{
    if (bits & RefsTimerLoop)
        p->destroy_timer();
    // A reference of our own keeps the object alive while the ops go, whatever their functors
    // and other threads release meanwhile.
    p->add_ref();
    p->_refs.fetch_and(~bits);
    if (p->_ops_engaged) {
        p->_ops_engaged = false;
        p->drop_ops();
    }
    p->release();
}

void connection::impl::drop_ops() noexcept
{
    auto delayed_recv = std::move(_ops.delayed_recv);
    auto delayed_req = std::move(_ops.delayed_req);
    auto read = std::move(_ops.read);
    SendOp* q = std::exchange(_sendq.head, nullptr);
    _sendq.tail = nullptr;
    auto recv_res = std::move(_ops.recv_res);
    auto recv = std::move(_ops.recv);
    delayed_recv.reset();
    delayed_req.reset();
    read.reset();
    while (q)
        delete std::exchange(q, q->next);
    recv_res.reset();
    recv.reset();
}

void connection::impl::close()
{
    error_code ignored;
    _stream->lowest_layer().close(ignored);
}

// ---- failure ------------------------------------------------------------------------------

// The connection has failed (a transport error or a framing violation). Both sides are marked
// failed and the socket is closed, so that whatever is in flight completes with an error; the
// ops of a side whose loop is idle are completed here, a running loop completes its own.
// The caller holds a loop token, so the object outlives this call.
void connection::impl::fail(const error_code& ec)
{
    if (!_err)
        _err = ec;
    _st0 = _st1 = ConnStErr;
    close();
    if (impl* p = try_take_loops(RefsSendLoop)) {
        send_holder h(p);
        fail_send_ops(_err);
        h.end();
    }
    if (impl* p = try_take_loops(RefsRecvLoop)) {
        recv_holder h(p);
        fail_recv_ops(_err);
        h.end();
    }
}

namespace {

void complete_send(connection::impl::SendOp* op, const error_code& ec)
{
    using impl = connection::impl;
    std::unique_ptr<impl::SendOp> own(op);
    if (op->kind == impl::SendKind::Chunk) {
        auto* c = static_cast<impl::SendChkOp*>(op);
        (*c)(ec, c->written);
    } else {
        (*static_cast<impl::SendHdrOp*>(op))(ec);
    }
}

} // namespace

void connection::impl::fail_send_ops(const error_code& ec)
{
    SendOp* q = std::exchange(_sendq.head, nullptr);
    _sendq.tail = nullptr;
    auto parked = std::move(_ops.delayed_req);
    while (q)
        complete_send(std::exchange(q, q->next), ec);
    if (parked)
        (*parked)(ec);
}

void connection::impl::fail_recv_ops(const error_code& ec)
{
    namespace ae = boost::asio::error;
    bool ended = ec == ae::eof || ec == boost::asio::ssl::error::stream_truncated;
    error_code e_recv = ended ? error_code(ae::eof) : ec;
    error_code e_read = ended ? error_code(boost::asio::ssl::error::stream_truncated) : ec;
    auto recv = std::move(_ops.recv);
    auto delayed = std::move(_ops.delayed_recv);
    auto read = std::move(_ops.read);
    auto res = std::move(_ops.recv_res);
    _pending_read = _pending_res = 0;
    const msg_hdr_in none{};
    if (recv) {
        _insts.st0 = ReqStInit;
        (*recv)(e_recv, none);
    }
    if (delayed)
        (*delayed)(e_recv, none);
    if (read)
        (*read)(e_read, read->total);
    if (res)
        (*res)(ec, none);
}

void connection::impl::recv_failed(const error_code& ec, recv_holder&& h)
{
    error_code e = _err ? _err : ec;
    fail(e);
    fail_recv_ops(e);
    h.end();
}

// ---- client establishment -----------------------------------------------------------------

void connection::impl::set_peer_host(const std::string& host)
{
    // A name that SNI refuses still has to match the certificate, so the handshake fails then.
    (void)set_tls_peer_host(_stream->native_handle(), host);
}

void connection::impl::do_connect_cli(const boost::asio::ip::tcp::endpoint& ep,
                                      std::unique_ptr<ConnOp>&& op)
{
    std::uint32_t st = _st1;
    // clang-format off
    vorn_assert(st==ConnStPreCon);
    // clang-format on
    vorn_assert(!op->ptr);
    impl* self = try_take_loops(RefsLoops);
    vorn_assert(self);
    op->ptr = setup_holder(self);
    auto& sock = _stream->lowest_layer();
    if (!sock.is_open()) {
        error_code ec;
        sock.open(ep.protocol(), ec);
        if (ec) {
            boost::asio::post(get_executor(), [op = std::move(op), ec]() mutable {
                impl* p = op->ptr.get();
                p->connect_done(ec, std::move(op));
            });
            return;
        }
    }
    sock.async_connect(ep, [op = std::move(op)](const error_code& ec) mutable {
        impl* p = op->ptr.get();
        p->connect_done(ec, std::move(op));
    });
}

void connection::impl::connect_done(const error_code& ec, std::unique_ptr<ConnOp> op)
{
    _st1 = ec ? ConnStPreCon : ConnStPreHs;
    if (!ec)
        no_delay(*_stream);
    else
        close(); // a socket whose connect failed cannot connect again; the next try opens anew
    op->ptr.end();
    (*op)(ec);
}

void connection::impl::do_handshake_cli(std::unique_ptr<CliHsOp>&& op)
{
    std::uint32_t st = _st1;
    // clang-format off
    vorn_assert(st==ConnStPreHs);
    // clang-format on
    vorn_assert(!op->ptr);
    impl* self = try_take_loops(RefsLoops);
    vorn_assert(self);
    op->ptr = setup_holder(self);
    static const unsigned char protos[] = {8, 'v', 'o', 'r', 'n', '/', '1', '.', '1'};
    if (SSL_set_alpn_protos(_stream->native_handle(), protos, sizeof protos) != 0) {
        boost::asio::post(get_executor(), [op = std::move(op)]() mutable {
            impl* p = op->ptr.get();
            p->handshake_done(boost::asio::error::no_memory, std::move(op));
        });
        return;
    }
    // The op is invoked with a header that lives in this object: a reference of the op's own
    // keeps it alive until then.
    add_ref();
    _stream->async_handshake(
        boost::asio::ssl::stream_base::client,
        [op = std::move(op), keep = connection_PRIV::counted_ref(this)](
            const error_code& ec) mutable { keep->handshake_done(ec, std::move(op)); });
}

void connection::impl::handshake_done(const error_code& ec, std::unique_ptr<CliHsOp> op)
{
    error_code e = ec;
    if (!e) {
        const unsigned char* sel = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(_stream->native_handle(), &sel, &len);
        std::fprintf(stderr, "alpn: %u\n", len);
        if (len != 8 || std::memcmp(sel, "vorn/1.1", 8) != 0)
            e = boost::asio::error::no_protocol_option;
    }
    if (e) {
        _st0 = _st1 = ConnStErr;
        _err = e;
        op->ptr.end();
        (*op)(e, msg_hdr_in{});
        return;
    }
    std::memcpy(_recv_buf, "x 0:", 5);
    _recv_hdr = msg_hdr_in{};
    msg_hdr_in::parse(_recv_hdr, _recv_buf, _recv_buf + 4);
    _server = false;
    _st0 = _st1 = ConnStOk;
    _recv_st = RecvSt::Reset;
    op->ptr.end();
    start_timer();
    (*op)(error_code(), _recv_hdr);
}

// ---- heartbeat timer ------------------------------------------------------------------------

void connection::impl::start_timer()
{
    _timer.emplace(get_executor());
    _refs.fetch_or(RefsTimerInit);
    if (!(_refs.fetch_or(RefsTimerLoop) & RefsTimerLoop))
        arm_timer(timer_holder(this));
}

void connection::impl::arm_timer(timer_holder&& h)
{
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    auto at =
        clock::time_point::max() - now < _beat_every ? clock::time_point::max() : now + _beat_every;
    _timer->expires_at(at);
    _timer->async_wait([h = std::move(h)](const error_code& ec) mutable {
        impl* p = h.get();
        p->on_timer(ec, std::move(h));
    });
}

void connection::impl::on_timer(const error_code& ec, timer_holder&& h)
{
    if (!ec && !(_refs.load() & RefsClosing) && _st0 == ConnStOk && _st1 == ConnStOk) {
        heartbeat_check();
        arm_timer(std::move(h));
        return;
    }
    destroy_timer();
    h.end();
}

void connection::impl::destroy_timer() noexcept
{
    if (_timer) {
        _timer.reset();
        _refs.fetch_and(~RefsTimerInit);
    }
}

} // namespace vorn
