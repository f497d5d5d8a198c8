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

void connection::impl::read_exact(std::size_t missing, int target, recv_holder&& h)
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
    auto violation = [&](connection_errc e) { recv_failed(make_error_code(e), std::move(h)); };
    auto* ubuf = reinterpret_cast<unsigned char*>(_recv_buf);
    for (;;) {
        if (_st0 == ConnStErr) {
            // Failed from outside the machine (a write error, a callback that closed it).
            fail_recv_ops(_err ? _err : error_code(boost::asio::error::bad_descriptor));
            return h.end();
        }
        switch (_recv_st) {
        case 0:
            _recv_start = _recv_off = 0;
            _recv_st = 1;
            continue;
        case 1:
            return read_some_at(_recv_start, MAX_HEADER, &impl::on_line_read, std::move(h));
        case 2: {
            unsigned char b = ubuf[_recv_start];
            if (b < 0x80) {
                if (b == '*') {
                    _recv_star = 1;
                    return violation(connection_errc::marked_header);
                }
                std::uint64_t end = std::min<std::uint64_t>(_recv_off, _recv_start + MAX_HEADER);
                auto* first = _recv_buf + _recv_start;
                auto* lf = static_cast<char*>(std::memchr(first, '\n', end - _recv_start));
                if (lf) {
                    *lf = 0;
                    _recv_hdr = msg_hdr_in{};
                    if (!msg_hdr_in::parse(_recv_hdr, first, lf))
                        return violation(connection_errc::fail_to_parse);
                    _recv_start = static_cast<std::uint64_t>(lf + 1 - _recv_buf);
                    _recv_st = 4;
                    continue;
                }
                if (_recv_off >= _recv_start + MAX_HEADER)
                    return violation(connection_errc::line_too_long);
                _recv_st = 3;
                continue;
            }
            std::uint64_t have = _recv_off - _recv_start;
            if (b <= 0xBF) {
                if (!_recv_body)
                    return violation(connection_errc::unexpected_chunk);
                _recv_type = b;
                if (have >= framing::CHUNK_HEAD_LEN) {
                    _recv_st = 13;
                    continue;
                }
                return read_exact(framing::CHUNK_HEAD_LEN - have, 13, std::move(h));
            }
            if (b <= 0xCF) {
                // A terminator with no line before it ends the incoming stream.
                _st0 = ConnStErr;
                fail_recv_ops(boost::asio::error::bad_descriptor);
                return h.end();
            }
            if (b >= 0xF0)
                return violation(connection_errc::unknown_state);
            if (have >= 3) {
                _recv_st = b <= 0xDF ? 15 : 14;
                continue;
            }
            return read_exact(3 - have, b <= 0xDF ? 15 : 14, std::move(h));
        }
        case 3:
            return read_some_at(_recv_off, _recv_start + MAX_HEADER - _recv_off,
                                &impl::on_line_more_read, std::move(h));
        case 4:
            if (_recv_hdr.len == 0) {
                std::fputs("empty line\n", stderr);
                _recv_st = 19;
                continue;
            }
            if (_recv_body)
                return violation(connection_errc::header_in_body);
            _recv_st = _recv_off > _recv_start ? 6 : 5;
            continue;
        case 5:
            return read_some_at(_recv_start, MAX_HEADER, &impl::on_term_read, std::move(h));
        case 6: {
            unsigned char t = ubuf[_recv_start];
            _recv_type = t;
            if (t < 0x80) {
                std::fprintf(stderr, "unknown char %02x\n", t);
                return violation(connection_errc::unknown_char);
            }
            std::size_t need;
            int target;
            switch (t & framing::TYPE_MASK) {
            case framing::TYPE_HDR:
                need = framing::TERM_HDR_LEN, target = 7;
                break;
            case framing::TYPE_STR:
                need = framing::TERM_STR_LEN, target = 8;
                break;
            case framing::TYPE_BODY:
                need = framing::TERM_BODY_LEN, target = 9;
                break;
            default:
                return violation(connection_errc::unknown_type);
            }
            std::uint64_t have = _recv_off - _recv_start;
            if (have >= need) {
                _recv_st = target;
                continue;
            }
            return read_exact(need - have, target, std::move(h));
        }
        case 7:
            _recv_start += framing::TERM_HDR_LEN;
            _recv_hdr.has_data = 0;
            _recv_hdr.tag = 0;
            _recv_hdr.str_len = 0;
            _recv_more = 0;
            _recv_st_next = 20;
            _recv_st = 10;
            continue;
        case 8: {
            const unsigned char* t = ubuf + _recv_start;
            std::uint16_t len = framing::get_be16(t + 5);
            _recv_hdr.tag = framing::get_be16(t + 3);
            _recv_start += framing::TERM_STR_LEN;
            _recv_hdr.has_data = 1;
            _recv_hdr.str_len = len;
            _recv_hdr.size = len;
            _recv_chk = len;
            _recv_last = 1;
            _recv_more = len != 0;
            _recv_st_next = len ? 11 : 20;
            _recv_st = 10;
            continue;
        }
        case 9: {
            const unsigned char* t = ubuf + _recv_start;
            // clang-format off
            vorn_assert(_recv_start+5+8<=_recv_off);
            // clang-format on
            _recv_hdr.tag = framing::get_be16(t + 3);
            _recv_hdr.size = framing::get_be64(t + 5);
            _recv_hdr.has_data = 1;
            _recv_start += framing::TERM_BODY_LEN;
            _recv_more = 1;
            _recv_body = true;
            _recv_st_next = 20;
            _recv_st = 10;
            continue;
        }
        case 10: {
            auto& slot = _server ? _ops.recv : _ops.recv_res;
            if (!slot)
                return h.end();
            _insts.st0 = _recv_more ? ReqStOpen : ReqStDone;
            _recv_info = {_recv_hdr.has_data, _recv_hdr.tag, _recv_hdr.str_len, _recv_hdr.size};
            if (!_server)
                --_pending_res;
            auto op = std::move(slot);
            resume_delayed_recv();
            if (!posted) {
                (*op)(error_code(), _recv_hdr);
                _recv_st = static_cast<std::int32_t>(_recv_st_next);
                op.reset();
                continue;
            }
            boost::asio::post(get_executor(), [op = std::move(op), h = std::move(h)]() mutable {
                impl* p = h.get();
                (*op)(error_code(), p->_recv_hdr);
                p->_recv_st = static_cast<std::int32_t>(p->_recv_st_next);
                op.reset();
                p->pump_recv(std::move(h), false);
            });
            return;
        }
        case 11: {
            if (!_ops.read)
                return h.end();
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
                _recv_st = 12;
                continue;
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
            return;
        }
        case 12: {
            ReadStrOp& op = *_ops.read;
            bool ended = false;
            if (_recv_chk == 0 && _recv_last) {
                ended = true;
                _insts.st0 = ReqStDone;
                _recv_body = false;
                resume_delayed_recv();
            } else if (_recv_chk == 0 && op.room != 0) {
                _recv_st = 19; // the reader waits for the next chunk
                continue;
            }
            --_pending_read;
            auto done = std::move(_ops.read);
            error_code res = ended ? error_code(boost::asio::error::eof) : error_code();
            if (!posted) {
                _recv_st = _recv_chk ? 11 : 20;
                (*done)(res, done->total);
                done.reset();
                continue;
            }
            boost::asio::post(get_executor(),
                              [done = std::move(done), h = std::move(h), res]() mutable {
                                  impl* p = h.get();
                                  p->_recv_st = p->_recv_chk ? 11 : 20;
                                  (*done)(res, done->total);
                                  done.reset();
                                  p->pump_recv(std::move(h), false);
                              });
            return;
        }
        case 13:
            // clang-format off
            vorn_assert(_recv_start+3+2<=_recv_off);
            // clang-format on
            _recv_chk = framing::get_be16(ubuf + _recv_start + 3);
            _recv_last = _recv_type & framing::CHUNK_LAST;
            _recv_start += framing::CHUNK_HEAD_LEN;
            _recv_st = 11;
            continue;
        case 19:
            if (_recv_start + 2 * MAX_HEADER > framing::RECV_BUF) {
                std::memmove(_recv_buf, _recv_buf + _recv_start, _recv_off - _recv_start);
                _recv_off -= _recv_start;
                _recv_start = 0;
            }
            _recv_st = _recv_off == _recv_start ? 1 : 2;
            continue;
        case 20:
            if (!_ops.recv && !_pending_res && !_pending_read)
                return h.end();
            _recv_st = 19;
            continue;
        default: // 14 to 18: reserved message starts
            return violation(connection_errc::unknown_state);
        }
    }
}

void connection::impl::on_line_read(const error_code& ec, std::size_t n, recv_holder&& h)
{
    if (ec)
        return recv_failed(ec, std::move(h));
    if (n) {
        _recv_off += n;
        _recv_st = 2;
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
        _recv_st = 4;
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
        _recv_st = 6;
    }
    pump_recv(std::move(h), false);
}

void connection::impl::on_exact_read(const error_code& ec, std::size_t n, std::size_t want,
                                     int target, recv_holder&& h)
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
    _recv_st = 12;
    pump_recv(std::move(h), false);
}

} // namespace vorn
