// The receive state machine: header lines, terminators, short strings and body chunks, handed
// to the waiting header receivers and string readers.
#include "vorn/detail/connection.hh"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vorn {

using error_code = boost::system::error_code;

void connection::impl::start_recv()
{
    if (!(_refs.fetch_or(RefsRecvLoop) & RefsRecvLoop))
        pump_recv(recv_holder(this), true);
}

void connection::impl::do_recv_req(std::unique_ptr<RecvHdrOp>&& op)
{
    in_call guard(this);
    if (_st0 == ConnStErr)
        return post_failed(std::move(op));
    vorn_assert(_st0 == ConnStOk);
    vorn_assert(!_ops.recv);
    if (_insts.st0 != ReqStInit || _insts.st1 != ReqStInit) {
        vorn_assert(!_ops.delayed_recv);
        _ops.delayed_recv = std::move(op);
        return;
    }
    _ops.recv = std::move(op);
    _insts.st0 = ReqStWait;
    start_recv();
}

void connection::impl::do_recv_res(std::unique_ptr<RecvHdrOp>&& op)
{
    in_call guard(this);
    if (_st0 == ConnStErr)
        return post_failed(std::move(op));
    vorn_assert(_st0 == ConnStOk);
    vorn_assert(!_ops.recv_res);
    vorn_assert(_insts.st1 >= ReqStOpen);
    vorn_assert(_insts.st0 == ReqStInit);
    _ops.recv_res = std::move(op);
    ++_pending_res;
    _insts.st0 = ReqStWait;
    start_recv();
}

void connection::impl::do_read_str(std::unique_ptr<ReadStrOp>&& op)
{
    in_call guard(this);
    if (_st0 == ConnStErr)
        return post_failed(std::move(op));
    vorn_assert(_st0 == ConnStOk);
    vorn_assert(!_ops.read);
    // clang-format off
    vorn_assert(_insts.st0==ReqStOpen);
    // clang-format on
    _ops.read = std::move(op);
    ++_pending_read;
    start_recv();
}

void connection::impl::read_some_at(std::size_t off, std::size_t max,
                                    void (impl::*next)(const error_code&, std::size_t,
                                                       recv_holder&&),
                                    recv_holder&& h)
{
    _stream->async_read_some(boost::asio::buffer(_recv_buf + off, max),
                             [h = std::move(h), next](const error_code& ec, std::size_t n) mutable {
                                 impl* p = h.get();
                                 (p->*next)(ec, n, std::move(h));
                             });
}

void connection::impl::read_exact(std::size_t missing, RecvSt target, recv_holder&& h)
{
    boost::asio::async_read(
        *_stream, boost::asio::buffer(_recv_buf + _recv_off, missing),
        [h = std::move(h), missing, target](const error_code& ec, std::size_t n) mutable {
            impl* p = h.get();
            p->on_exact_read(ec, n, missing, target, std::move(h));
        });
}

void connection::impl::pump_recv(recv_holder&& h, bool posted)
{
    using framing::MAX_HEADER;
    for (;;) {
        if (_st0 == ConnStErr) {
            // Failed from outside the machine (a write error, a callback that closed it).
            fail_recv_ops(_err ? _err : error_code(boost::asio::error::bad_descriptor));
            return h.end();
        }
        bool more = true;
        switch (_recv_st) {
        case RecvSt::Reset:
            _recv_start = _recv_off = 0;
            _recv_st = RecvSt::ReadFirst;
            break;
        case RecvSt::ReadFirst:
            return read_some_at(_recv_start, MAX_HEADER, &impl::on_line_read, std::move(h));
        case RecvSt::Item:
            more = recv_item(h);
            break;
        case RecvSt::ReadLine:
            return read_some_at(_recv_off, _recv_start + MAX_HEADER - _recv_off,
                                &impl::on_line_more_read, std::move(h));
        case RecvSt::LineDone:
            more = recv_line_done(h);
            break;
        case RecvSt::ReadTerm:
            return read_some_at(_recv_start, MAX_HEADER, &impl::on_term_read, std::move(h));
        case RecvSt::Term:
            more = recv_term(h);
            break;
        case RecvSt::TermHdr:
        case RecvSt::TermStr:
        case RecvSt::TermBody:
            take_term();
            break;
        case RecvSt::DeliverHdr:
            more = deliver_hdr(h, posted);
            break;
        case RecvSt::ChunkData:
            more = feed_read(h);
            break;
        case RecvSt::ReadDone:
            more = deliver_read(h, posted);
            break;
        case RecvSt::ChunkHead:
            take_chunk_head();
            break;
        case RecvSt::Consumed:
            consume_item();
            break;
        case RecvSt::Idle:
            if (!_ops.recv && !_pending_res && !_pending_read)
                return h.end();
            _recv_st = RecvSt::Consumed;
            break;
        default: // the reserved items and the unused values
            more = violation(connection_errc::unknown_state, h);
            break;
        }
        if (!more)
            return;
    }
}

// ---- header: line and terminator ------------------------------------------------------------

// The byte at _recv_start begins an item: a header line, a chunk head, or one that ends or
// refuses the stream.
bool connection::impl::recv_item(recv_holder& h)
{
    using framing::frame_kind;
    const auto b = static_cast<std::uint8_t>(_recv_buf[_recv_start]);
    switch (framing::classify(framing::frame_at::item, b)) {
    case frame_kind::line:
        return recv_line(h);
    case frame_kind::marked_line:
        _recv_star = 1;
        return violation(connection_errc::marked_header, h);
    case frame_kind::chunk:
        if (!_recv_body)
            return violation(connection_errc::unexpected_chunk, h);
        _recv_type = b;
        return need_bytes(framing::CHUNK_HEAD_LEN, RecvSt::ChunkHead, h);
    case frame_kind::stream_end:
        // A terminator with no line before it ends the incoming stream.
        _st0 = ConnStErr;
        fail_recv_ops(boost::asio::error::bad_descriptor);
        h.end();
        return false;
    case frame_kind::reserved_d:
        return need_bytes(framing::RESERVED_LEN, RecvSt::ReservedD, h);
    case frame_kind::reserved_e:
        return need_bytes(framing::RESERVED_LEN, RecvSt::ReservedE, h);
    default:
        return violation(connection_errc::unknown_state, h);
    }
}

// A header line begins at _recv_start. It must end with a line feed within MAX_HEADER bytes;
// while the buffer holds no line feed yet, more of the line is read.
bool connection::impl::recv_line(recv_holder& h)
{
    using framing::MAX_HEADER;
    std::uint64_t end = std::min<std::uint64_t>(_recv_off, _recv_start + MAX_HEADER);
    auto* first = _recv_buf + _recv_start;
    auto* lf = static_cast<char*>(std::memchr(first, '\n', end - _recv_start));
    if (lf) {
        *lf = 0;
        _recv_hdr = msg_hdr_in{};
        if (!msg_hdr_in::parse(_recv_hdr, first, lf))
            return violation(connection_errc::fail_to_parse, h);
        _recv_start = static_cast<std::uint64_t>(lf + 1 - _recv_buf);
        _recv_st = RecvSt::LineDone;
        return true;
    }
    if (_recv_off >= _recv_start + MAX_HEADER)
        return violation(connection_errc::line_too_long, h);
    _recv_st = RecvSt::ReadLine;
    return true;
}

// An empty line is a heartbeat and is skipped; any other line needs its terminator, which may
// still have to be read.
bool connection::impl::recv_line_done(recv_holder& h)
{
    if (_recv_hdr.len == 0) {
        std::fputs("empty line\n", stderr);
        _recv_st = RecvSt::Consumed;
        return true;
    }
    if (_recv_body)
        return violation(connection_errc::header_in_body, h);
    _recv_st = _recv_off > _recv_start ? RecvSt::Term : RecvSt::ReadTerm;
    return true;
}

// The terminator's type byte says how long the terminator is and what follows it.
bool connection::impl::recv_term(recv_holder& h)
{
    using framing::frame_kind;
    const auto t = static_cast<std::uint8_t>(_recv_buf[_recv_start]);
    _recv_type = t;
    switch (framing::classify(framing::frame_at::terminator, t)) {
    case frame_kind::stray:
        std::fprintf(stderr, "unknown char %02x\n", t);
        return violation(connection_errc::unknown_char, h);
    case frame_kind::term_hdr:
        return need_bytes(framing::TERM_HDR_LEN, RecvSt::TermHdr, h);
    case frame_kind::term_str:
        return need_bytes(framing::TERM_STR_LEN, RecvSt::TermStr, h);
    case frame_kind::term_body:
        return need_bytes(framing::TERM_BODY_LEN, RecvSt::TermBody, h);
    default:
        return violation(connection_errc::unknown_type, h);
    }
}

// The whole terminator is in the buffer: its fields go into _recv_hdr, it is consumed, and the
// header is delivered next. A short string is then read like one last chunk of its length.
void connection::impl::take_term()
{
    const auto* t = reinterpret_cast<const unsigned char*>(_recv_buf) + _recv_start;
    switch (_recv_st) {
    case RecvSt::TermHdr:
        _recv_start += framing::TERM_HDR_LEN;
        _recv_hdr.has_data = 0;
        _recv_hdr.tag = 0;
        _recv_hdr.str_len = 0;
        _recv_more = 0;
        _recv_st_next = RecvSt::Idle;
        break;
    case RecvSt::TermStr: {
        std::uint16_t len = framing::get_be16(t + 5);
        _recv_hdr.tag = framing::get_be16(t + 3);
        _recv_start += framing::TERM_STR_LEN;
        _recv_hdr.has_data = 1;
        _recv_hdr.str_len = len;
        _recv_hdr.size = len;
        _recv_chk = len;
        _recv_last = 1;
        _recv_more = len != 0;
        _recv_st_next = len ? RecvSt::ChunkData : RecvSt::Idle;
        break;
    }
    default: // RecvSt::TermBody
        // clang-format off
        vorn_assert(_recv_start+5+8<=_recv_off);
        // clang-format on
        _recv_hdr.tag = framing::get_be16(t + 3);
        _recv_hdr.size = framing::get_be64(t + 5);
        _recv_hdr.has_data = 1;
        _recv_start += framing::TERM_BODY_LEN;
        _recv_more = 1;
        _recv_body = true;
        _recv_st_next = RecvSt::Idle;
        break;
    }
    _recv_st = RecvSt::DeliverHdr;
}

// Hands the header to the receiver of the connection's role; without one the loop stops until
// a receiver comes. Inside an initiating call the delivery goes through the executor.
bool connection::impl::deliver_hdr(recv_holder& h, bool posted)
{
    auto& slot = _server ? _ops.recv : _ops.recv_res;
    if (!slot) {
        h.end();
        return false;
    }
    _insts.st0 = _recv_more ? ReqStOpen : ReqStDone;
    _recv_info = {_recv_hdr.has_data, _recv_hdr.tag, _recv_hdr.str_len, _recv_hdr.size};
    if (!_server)
        --_pending_res;
    auto op = std::move(slot);
    resume_delayed_recv();
    if (!posted) {
        (*op)(error_code(), _recv_hdr);
        _recv_st = _recv_st_next;
        op.reset();
        return true;
    }
    boost::asio::post(get_executor(), [op = std::move(op), h = std::move(h)]() mutable {
        impl* p = h.get();
        (*op)(error_code(), p->_recv_hdr);
        p->_recv_st = p->_recv_st_next;
        op.reset();
        p->pump_recv(std::move(h), false);
    });
    return false;
}

// ---- body: chunks and the body reader -------------------------------------------------------

// The whole chunk head is in the buffer: its length and last flag are taken, and its data goes
// to the body reader.
void connection::impl::take_chunk_head()
{
    // clang-format off
    vorn_assert(_recv_start+3+2<=_recv_off);
    // clang-format on
    const auto* head = reinterpret_cast<const unsigned char*>(_recv_buf) + _recv_start;
    _recv_chk = framing::get_be16(head + 3);
    _recv_last = _recv_type & framing::CHUNK_LAST;
    _recv_start += framing::CHUNK_HEAD_LEN;
    _recv_st = RecvSt::ChunkData;
}

// Gives the body reader as much of the current chunk as it has room for: copied from the
// buffer when all of it is there, else the buffered part is copied and the rest read straight
// into the reader's memory. Without a reader the loop stops until one comes.
bool connection::impl::feed_read(recv_holder& h)
{
    if (!_ops.read) {
        h.end();
        return false;
    }
    ReadStrOp& op = *_ops.read;
    std::uint64_t n = std::min<std::uint64_t>(op.room, _recv_chk);
    _recv_chk = static_cast<std::uint16_t>(_recv_chk - n);
    std::uint64_t k = _recv_off - _recv_start;
    if (k >= n) {
        std::memcpy(op.dst, _recv_buf + _recv_start, n);
        op.dst += n;
        op.total += n;
        op.room -= n;
        _recv_start += n;
        _recv_st = RecvSt::ReadDone;
        return true;
    }
    std::memcpy(op.dst, _recv_buf + _recv_start, k);
    op.dst += k;
    op.total += k;
    op.room -= k;
    _recv_start = _recv_off;
    std::size_t want = n - k;
    boost::asio::async_read(
        *_stream, boost::asio::buffer(op.dst, want),
        [h = std::move(h), want](const error_code& ec, std::size_t got) mutable {
            impl* p = h.get();
            p->on_data_read(ec, got, want, std::move(h));
        });
    return false;
}

// The body reader got its bytes. It completes when its room is full or the message's data has
// ended (then with eof); with room left between two chunks it waits for the next one. Inside
// an initiating call the completion goes through the executor.
bool connection::impl::deliver_read(recv_holder& h, bool posted)
{
    ReadStrOp& op = *_ops.read;
    bool ended = false;
    if (_recv_chk == 0 && _recv_last) {
        ended = true;
        _insts.st0 = ReqStDone;
        _recv_body = false;
        resume_delayed_recv();
    } else if (_recv_chk == 0 && op.room != 0) {
        _recv_st = RecvSt::Consumed; // the reader waits for the next chunk
        return true;
    }
    --_pending_read;
    auto done = std::move(_ops.read);
    error_code res = ended ? error_code(boost::asio::error::eof) : error_code();
    if (!posted) {
        _recv_st = _recv_chk ? RecvSt::ChunkData : RecvSt::Idle;
        (*done)(res, done->total);
        done.reset();
        return true;
    }
    boost::asio::post(get_executor(), [done = std::move(done), h = std::move(h), res]() mutable {
        impl* p = h.get();
        p->_recv_st = p->_recv_chk ? RecvSt::ChunkData : RecvSt::Idle;
        (*done)(res, done->total);
        done.reset();
        p->pump_recv(std::move(h), false);
    });
    return false;
}

// ---- the buffer ------------------------------------------------------------------------------

// An item is consumed. When too little room is left behind it for a header read, the unconsumed
// bytes move to the front of the buffer.
void connection::impl::consume_item()
{
    if (_recv_start + 2 * framing::MAX_HEADER > framing::RECV_BUF) {
        std::memmove(_recv_buf, _recv_buf + _recv_start, _recv_off - _recv_start);
        _recv_off -= _recv_start;
        _recv_start = 0;
    }
    _recv_st = _recv_off == _recv_start ? RecvSt::ReadFirst : RecvSt::Item;
}

// Goes on to `then` when `len` bytes from _recv_start are in the buffer; else reads exactly the
// missing ones, whose completion enters `then`.
bool connection::impl::need_bytes(std::size_t len, RecvSt then, recv_holder& h)
{
    std::uint64_t have = _recv_off - _recv_start;
    if (have >= len) {
        _recv_st = then;
        return true;
    }
    read_exact(len - have, then, std::move(h));
    return false;
}

// A framing violation fails the connection and ends the loop.
bool connection::impl::violation(connection_errc e, recv_holder& h)
{
    recv_failed(make_error_code(e), std::move(h));
    return false;
}

void connection::impl::on_line_read(const error_code& ec, std::size_t n, recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    if (n) {
        _recv_off += n;
        _recv_st = RecvSt::Item;
    }
    pump_recv(std::move(h), false);
}

void connection::impl::on_line_more_read(const error_code& ec, std::size_t n, recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    std::uint64_t old = _recv_off;
    _recv_off += n;
    auto* lf = static_cast<char*>(std::memchr(_recv_buf + old, '\n', _recv_off - old));
    if (lf) {
        *lf = 0;
        _recv_hdr = msg_hdr_in{};
        if (!msg_hdr_in::parse(_recv_hdr, _recv_buf + _recv_start, lf))
            return recv_failed(make_error_code(connection_errc::fail_to_parse2), std::move(h));
        _recv_st = RecvSt::LineDone;
        _recv_start = static_cast<std::uint64_t>(lf + 1 - _recv_buf);
    } else if (_recv_off >= _recv_start + framing::MAX_HEADER) {
        return recv_failed(make_error_code(connection_errc::line_too_long), std::move(h));
    }
    pump_recv(std::move(h), false);
}

void connection::impl::on_term_read(const error_code& ec, std::size_t n, recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    if (n) {
        _recv_off += n;
        _recv_st = RecvSt::Term;
    }
    pump_recv(std::move(h), false);
}

void connection::impl::on_exact_read(const error_code& ec, std::size_t n, std::size_t want,
                                     RecvSt target, recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    vorn_assert(n == want);
    _recv_off += n;
    _recv_st = target;
    pump_recv(std::move(h), false);
}

void connection::impl::on_data_read(const error_code& ec, std::size_t n, std::size_t want,
                                    recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    vorn_assert(n == want);
    ReadStrOp& op = *_ops.read;
    op.total += n;
    op.dst += n;
    op.room -= n;
    _recv_st = RecvSt::ReadDone;
    pump_recv(std::move(h), false);
}

} // namespace vorn
