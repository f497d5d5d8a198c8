// The send pump: header messages, short strings, bodies in chunks of at most 16,384 bytes and
// the client's heartbeat, one write at a time on the TLS stream.
#include "vorn/detail/connection.hh"

#include <array>
#include <cstdio>
#include <cstring>

namespace vorn {

using error_code = boost::system::error_code;

// An op submitted to a failed connection completes with bad_descriptor through the executor,
// never inside the call.
template <class Op>
void connection::impl::post_failed(std::unique_ptr<Op>&& op)
{
    boost::asio::post(get_executor(), [op = std::move(op)]() mutable {
        error_code ec = boost::asio::error::bad_descriptor;
        if constexpr (std::is_same_v<Op, SendChkOp>)
            (*op)(ec, op->written);
        else if constexpr (std::is_same_v<Op, SendHdrOp>)
            (*op)(ec);
        else if constexpr (std::is_same_v<Op, ReadStrOp>)
            (*op)(ec, op->total);
        else
            (*op)(ec, msg_hdr_in{});
    });
}
template void connection::impl::post_failed(std::unique_ptr<RecvHdrOp>&&);
template void connection::impl::post_failed(std::unique_ptr<ReadStrOp>&&);

std::uint64_t connection::impl::whole_len(std::uint64_t text_len, const mem_file& body)
{
    std::uint64_t n = text_len + framing::TERM_BODY_LEN + framing::CHUNK_HEAD_LEN;
    for (std::uint64_t off = 0; off < body.size();) {
        const std::uint64_t piece = body.map(off).size();
        // A piece is cut into chunks of at most MAX_CHUNK bytes, each with its head.
        n +=
            piece + (piece + framing::MAX_CHUNK - 1) / framing::MAX_CHUNK * framing::CHUNK_HEAD_LEN;
        off += piece;
    }
    return n;
}

bool connection::impl::joins_whole(const MsgHdr& h, const mem_file& body)
{
    // The size test first keeps the walk over the pieces short.
    return !h.overflow() && body.size() <= RECORD_MAX && whole_len(h.count, body) <= RECORD_MAX;
}

void connection::impl::queue_send(SendOp* op)
{
    op->next = nullptr;
    if (_sendq.tail)
        _sendq.tail->next = op;
    else
        _sendq.head = op;
    _sendq.tail = op;
    if (!(_refs.fetch_or(RefsSendLoop) & RefsSendLoop)) {
        send_holder h(this);
        pump_send(std::move(h));
    }
}

void connection::impl::do_send_req(std::unique_ptr<SendHdrOp>&& op)
{
    in_call guard(this);
    vorn_assert(_st1 == ConnStOk || _st1 == ConnStErr);
    if (_st1 == ConnStErr)
        return post_failed(std::move(op));
    vorn_assert(op->text_len <= MAX_HEADER);
    if (_insts.st0 != ReqStInit || _insts.st1 != ReqStInit) {
        vorn_assert(!_ops.delayed_req);
        _ops.delayed_req = std::move(op);
        return;
    }
    _insts.st1 = ReqStWait;
    op->to_wire();
    queue_send(op.release());
}

void connection::impl::do_send_res(std::unique_ptr<SendHdrOp>&& op)
{
    in_call guard(this);
    vorn_assert(_st1 == ConnStOk || _st1 == ConnStErr);
    if (_st1 == ConnStErr)
        return post_failed(std::move(op));
    vorn_assert(op->text_len <= MAX_HEADER);
    vorn_assert(_insts.st0 >= ReqStOpen);
    vorn_assert(_insts.st1 == ReqStInit);
    op->to_wire();
    _insts.st1 = ReqStWait;
    queue_send(op.release());
}

void connection::impl::do_write_str(std::unique_ptr<SendChkOp>&& op)
{
    in_call guard(this);
    std::uint32_t st = _st1;
    // clang-format off
    vorn_assert(st==ConnStOk || st==ConnStErr);
    // clang-format on
    if (st == ConnStErr)
        return post_failed(std::move(op));
    // clang-format off
    vorn_assert(_insts.st1==ReqStOpen);
    // clang-format on
    if (op->last)
        _insts.st1 = ReqStLast;
    op->head[0] = framing::CHUNK;
    op->head[1] = op->head[2] = 0;
    queue_send(op.release());
}

void connection::impl::pump_send(send_holder&& h)
{
    SendOp* head = _sendq.head;
    vorn_assert(head);
    _sendq.head = head->next;
    if (!_sendq.head)
        _sendq.tail = nullptr;
    head->next = nullptr;
    switch (head->kind) {
    case SendKind::Hdr:
    case SendKind::HdrBody: {
        std::unique_ptr<SendHdrOp> op(static_cast<SendHdrOp*>(head));
        vorn_assert(!op->ptr);
        op->ptr = std::move(h);
        auto buf = boost::asio::buffer(op->hdr.data(), op->hdr.size());
        boost::asio::async_write(*_stream, buf,
                                 [op = std::move(op)](const error_code& ec, std::size_t n) mutable {
                                     impl* p = op->ptr.get();
                                     p->on_hdr_written(ec, n, std::move(op));
                                 });
        return;
    }
    case SendKind::HdrStr: {
        std::unique_ptr<SendHdrOp> op(static_cast<SendHdrOp*>(head));
        vorn_assert(!op->ptr);
        op->ptr = std::move(h);
        std::size_t hl = op->hdr.size(), sl = op->str.len;
        auto done = [op = std::move(op)](const error_code& ec, std::size_t n) mutable {
            impl* p = op->ptr.get();
            p->on_str_written(ec, n, std::move(op));
        };
        SendHdrOp& o = *static_cast<SendHdrOp*>(head);
        if (hl + sl <= framing::CHUNK_HEAD_LEN + framing::MAX_CHUNK) {
            // One TLS record for header and string.
            if (!_stage)
                _stage.reset(new char[framing::CHUNK_HEAD_LEN + framing::MAX_CHUNK]);
            std::memcpy(_stage.get(), o.hdr.data(), hl);
            if (sl)
                std::memcpy(_stage.get() + hl, o.str.ptr, sl);
            boost::asio::async_write(*_stream, boost::asio::buffer(_stage.get(), hl + sl),
                                     std::move(done));
        } else {
            std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(o.hdr.data(), hl),
                                                          boost::asio::buffer(o.str.ptr, sl)};
            boost::asio::async_write(*_stream, bufs, std::move(done));
        }
        return;
    }
    case SendKind::HdrWhole: {
        std::unique_ptr<SendHdrOp> op(static_cast<SendHdrOp*>(head));
        vorn_assert(!op->ptr);
        op->ptr = std::move(h);
        // Asio's TLS stream makes a record of each buffer of a sequence, so the message is laid
        // out in the staging block and goes out as one record.
        const std::uint64_t len = whole_len(op->text_len, op->whole);
        vorn_assert(len <= RECORD_MAX);
        if (!_stage)
            _stage.reset(new char[framing::CHUNK_HEAD_LEN + framing::MAX_CHUNK]);
        char* out = _stage.get();
        std::memcpy(out, op->hdr.data(), op->hdr.size());
        out += op->hdr.size();
        for (std::uint64_t off = 0; off < op->whole.size();) {
            auto piece = op->whole.map(off);
            auto* chunk = reinterpret_cast<unsigned char*>(out);
            chunk[0] = framing::CHUNK;
            chunk[1] = chunk[2] = 0;
            framing::put_be16(chunk + 3, static_cast<std::uint16_t>(piece.size()));
            std::memcpy(out + framing::CHUNK_HEAD_LEN, piece.data(), piece.size());
            out += framing::CHUNK_HEAD_LEN + piece.size();
            off += piece.size();
        }
        auto* end = reinterpret_cast<unsigned char*>(out);
        end[0] = framing::CHUNK | framing::CHUNK_LAST;
        end[1] = end[2] = end[3] = end[4] = 0;
        out += framing::CHUNK_HEAD_LEN;
        vorn_assert(static_cast<std::uint64_t>(out - _stage.get()) == len);
        boost::asio::async_write(*_stream, boost::asio::buffer(_stage.get(), len),
                                 [op = std::move(op)](const error_code& ec, std::size_t n) mutable {
                                     impl* p = op->ptr.get();
                                     p->on_str_written(ec, n, std::move(op));
                                 });
        return;
    }
    case SendKind::Chunk: {
        std::unique_ptr<SendChkOp> op(static_cast<SendChkOp*>(head));
        vorn_assert(!op->ptr);
        op->ptr = std::move(h);
        std::uint64_t n = op->left <= framing::MAX_CHUNK ? op->left : framing::MAX_CHUNK;
        framing::put_be16(op->head + 3, static_cast<std::uint16_t>(n));
        if (op->left <= framing::MAX_CHUNK && op->last)
            op->head[0] |= framing::CHUNK_LAST;
        // Asio's TLS stream writes each buffer of a sequence as a record of its own; the head
        // and its data are joined so that one chunk costs one record.
        if (!_stage)
            _stage.reset(new char[framing::CHUNK_HEAD_LEN + framing::MAX_CHUNK]);
        std::memcpy(_stage.get(), op->head, framing::CHUNK_HEAD_LEN);
        if (n)
            std::memcpy(_stage.get() + framing::CHUNK_HEAD_LEN, op->data, n);
        auto buf = boost::asio::buffer(_stage.get(), framing::CHUNK_HEAD_LEN + n);
        boost::asio::async_write(
            *_stream, buf, [op = std::move(op), n](const error_code& ec, std::size_t k) mutable {
                impl* p = op->ptr.get();
                p->on_chk_written(ec, k, n, std::move(op));
            });
        return;
    }
    default:
        // clang-format off
        vorn_assert(0);
        // clang-format on
    }
}

void connection::impl::send_loop_next(send_holder&& h)
{
    if (_st1 == ConnStErr) {
        // The receive side failed the connection while this write was in flight.
        fail_send_ops(_err ? _err : error_code(boost::asio::error::bad_descriptor));
        h.end();
        return;
    }
    // clang-format off
    vorn_assert(_st1==ConnStOk || _st1==ConnStSd);
    // clang-format on
    if (_sendq.head)
        pump_send(std::move(h));
    else
        h.end();
}

// A failed write fails the connection (its other ops complete with the error), ends the loop,
// then invokes the op.
void connection::impl::on_hdr_written(const error_code& ec, std::size_t n,
                                      std::unique_ptr<SendHdrOp> op)
{
    if (ec) {
        error_code e = _err ? _err : ec;
        fail(e);
        fail_send_ops(e);
        op->ptr.end();
        (*op)(e);
        return;
    }
    std::size_t nbytes = n;
    // clang-format off
    vorn_assert(nbytes==op->hdr.size());
    // clang-format on
    _insts.st1 = op->kind == SendKind::HdrBody ? ReqStOpen : ReqStDone;
    resume_delayed_recv();
    send_loop_next(std::move(op->ptr));
    (*op)(error_code());
}

// Kinds HdrStr and HdrWhole: the message is complete once its one write is.
void connection::impl::on_str_written(const error_code& ec, std::size_t /*n*/,
                                      std::unique_ptr<SendHdrOp> op)
{
    if (ec) {
        error_code e = _err ? _err : ec;
        fail(e);
        fail_send_ops(e);
        op->ptr.end();
        (*op)(e);
        return;
    }
    _insts.st1 = ReqStDone;
    resume_delayed_recv();
    send_loop_next(std::move(op->ptr));
    (*op)(error_code());
}

void connection::impl::on_chk_written(const error_code& ec, std::size_t nbytes,
                                      std::uint64_t towrite, std::unique_ptr<SendChkOp> op)
{
    if (ec) {
        error_code e = _err ? _err : ec;
        fail(e);
        fail_send_ops(e);
        op->ptr.end();
        (*op)(e, op->written);
        return;
    }
    // clang-format off
    vorn_assert(nbytes==op->hdr.size()+towrite);
    // clang-format on
    op->written += towrite;
    op->data += towrite;
    op->left -= towrite;
    if (op->left) {
        send_holder h(std::move(op->ptr));
        op->next = nullptr;
        SendOp* raw = op.release();
        if (_sendq.tail)
            _sendq.tail->next = raw;
        else
            _sendq.head = raw;
        _sendq.tail = raw;
        send_loop_next(std::move(h));
        return;
    }
    if (op->last) {
        _insts.st1 = ReqStDone;
        resume_delayed_recv();
    }
    send_loop_next(std::move(op->ptr));
    (*op)(error_code(), op->written);
}

void connection::impl::heartbeat_check()
{
    in_call guard(this);
    if (!(_refs.fetch_or(RefsSendLoop) & RefsSendLoop))
        heartbeat(send_holder(this));
}

void connection::impl::heartbeat(send_holder&& h)
{
    std::fputs("heartbeat\n", stderr);
    static const char beat = framing::HEARTBEAT;
    boost::asio::async_write(*_stream, boost::asio::buffer(&beat, 1),
                             [h = std::move(h)](const error_code& ec, std::size_t n) mutable {
                                 impl* p = h.get();
                                 p->on_heartbeat_written(ec, n, std::move(h));
                             });
}

void connection::impl::on_heartbeat_written(const error_code& ec, std::size_t n, send_holder&& h)
{
    if (ec) {
        error_code e = _err ? _err : ec;
        fail(e);
        fail_send_ops(e);
        h.end();
        return;
    }
    std::size_t nbytes = n;
    // clang-format off
    vorn_assert(nbytes==1);
    // clang-format on
    send_loop_next(std::move(h));
}

// Starts the next exchange once both directions have finished the current one: a parked
// request receiver (server) moves into place, a parked request (client) is queued.
void connection::impl::resume_delayed_recv()
{
    if (_insts.st0 != ReqStDone || _insts.st1 != ReqStDone)
        return;
    _insts.st0 = _insts.st1 = ReqStInit;
    if (_ops.delayed_recv) {
        impl* ptr = this;
        // clang-format off
        vorn_assert(!ptr->_ops.recv);
        // clang-format on
        _ops.recv = std::move(_ops.delayed_recv);
    }
    if (_ops.recv) {
        _insts.st0 = ReqStWait;
        if (!(_refs.fetch_or(RefsRecvLoop) & RefsRecvLoop))
            pump_recv(recv_holder(this), true);
    }
    if (auto op = std::move(_ops.delayed_req)) {
        _insts.st1 = ReqStWait;
        op->to_wire();
        queue_send(op.release());
    }
}

} // namespace vorn
