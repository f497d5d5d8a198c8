#include "gather/commit-series.hh"

#include "gather/model.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

using impl = connection::impl;

namespace {

// A chunk's data and its 5-byte head fill one TLS record exactly, so the series goes out in
// full records.
constexpr std::size_t piece_bytes = framing::MAX_CHUNK - framing::CHUNK_HEAD_LEN;
// Batches are held in blocks of whole pieces.
constexpr std::size_t block_bytes = 4 * piece_bytes;
// A batch: about 256 KiB of the series, read on one archive snapshot and sent as one run of
// chunks. A transfer holds at most two batches (one being sent, the next being read or queued
// behind it), whatever the size of its commits.
constexpr std::uint64_t batch_bytes = 4 * block_bytes;

// The next commit to send: the history's base. The history then moves past it and past the
// commits the client already holds (the tail is kept largest first, so its smallest id is at
// the back).
std::uint32_t take_next(commit_history& history, std::uint64_t upto)
{
    std::uint32_t cur = history._base;
    vorn_assert(cur < upto);
    std::uint32_t v = cur + 1;
    vorn_assert(v != 0);
    auto& tail = history._sparse;
    while (!tail.empty() && tail.back() <= v) {
        if (tail.back() == v)
            ++v;
        tail.pop_back();
    }
    history._base = v;
    return cur;
}

} // namespace

commit_series::batch commit_series::read_batch(const gather_model& model, read_point&& p)
{
    batch b;
    archive::snapshot snap = model.commit_snapshot();
    if (!snap)
        throw std::runtime_error("no archive");
    std::size_t used = block_bytes; // bytes used in the last block; full before the first
    while (b.size < batch_bytes && !p.done()) {
        if (!p.in_commit) {
            p.cur = take_next(p.history, p.upto);
            p.offset = 0;
            p.in_commit = true;
        }
        if (!gather_model::open_commit(snap, p.cur, p.offset))
            throw std::runtime_error("no commit " + std::to_string(p.cur));
        for (;;) {
            if (used == block_bytes) {
                b.blocks.push_back(std::make_unique_for_overwrite<char[]>(block_bytes));
                used = 0;
            }
            std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(block_bytes - used, batch_bytes - b.size));
            std::size_t n = snap.read(b.blocks.back().get() + used, room);
            used += n;
            b.size += n;
            p.offset += n;
            if (n < room) {
                p.in_commit = false; // the commit has been read to its end
                break;
            }
            if (b.size >= batch_bytes) {
                p.in_commit = !snap.at_end();
                break;
            }
        }
    }
    b.next = std::move(p);
    return b;
}

void commit_series::pump()
{
    if (_stopped || _reading || _queued >= 2 || _point.done())
        return;
    _reading = true;
    future<batch> f =
        post_job<batch>(_pool->get_executor(), [model = _model, rp = std::move(_point)]() mutable {
            return read_batch(*model, std::move(rp));
        });
    f.async_wait(_io->get_executor(), [self = shared_from_this()](likely<batch>&& l) mutable {
        self->on_read(std::move(l));
    });
}

void commit_series::on_read(likely<batch>&& l)
{
    _reading = false;
    if (_stopped)
        return;
    if (!l) {
        // The client would wait for a last chunk that never comes: end the connection.
        std::cerr << "failed to send commit: " << error_text(l) << "\n";
        _stopped = true;
        _end->close();
        return;
    }
    batch b = std::move(l).get();
    _point = std::move(b.next);
    send(std::move(b));
    pump();
}

// A chunk item no longer than one chunk is written whole, so the items may be queued together
// without their chunks interleaving.
void commit_series::send(batch&& b)
{
    if (_end->send_state() == impl::ConnStErr) {
        _stopped = true;
        return;
    }
    ++_queued;
    bool last = _point.done();
    auto blocks = std::make_shared<std::vector<std::unique_ptr<char[]>>>(std::move(b.blocks));
    impl* c = _end.get();
    if (b.size == 0) {
        // Nothing was left to read: the series ends with an empty last chunk.
        c->do_write_str(make_op<impl::SendChkOp>(
            [self = shared_from_this()](auto&, const error_code& ec, unsigned long long) {
                self->on_written(ec);
            },
            nullptr, 0, last));
        return;
    }
    std::uint64_t off = 0;
    for (std::size_t i = 0; off < b.size; ++i) {
        const char* block = (*blocks)[i].get();
        for (std::size_t in = 0; in < block_bytes && off < b.size;) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, b.size - off));
            off += n;
            bool final_piece = off >= b.size;
            if (final_piece)
                c->do_write_str(make_op<impl::SendChkOp>(
                    [self = shared_from_this(), blocks](
                        auto&, const error_code& ec, unsigned long long) { self->on_written(ec); },
                    block + in, n, last));
            else
                c->do_write_str(make_op<impl::SendChkOp>(
                    [self = shared_from_this(), blocks](auto&, const error_code& ec,
                                                        unsigned long long) {
                        if (ec)
                            self->_stopped = true;
                    },
                    block + in, n, false));
            in += n;
        }
    }
}

void commit_series::on_written(const error_code& ec)
{
    --_queued;
    // After a failed write every later chunk fails too: stop reading commits.
    if (ec || _end->send_state() == impl::ConnStErr) {
        _stopped = true;
        return;
    }
    if (!_reading && _queued == 0 && _point.done())
        print("send file ended");
    pump();
}

void commit_series::start(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                          std::shared_ptr<gather_model> model, server_end&& end,
                          commit_history&& history, std::uint64_t upto)
{
    auto s = std::make_shared<commit_series>();
    s->_io = &io;
    s->_pool = &pool;
    s->_model = std::move(model);
    s->_end = std::move(end);
    s->_point.history = std::move(history);
    s->_point.upto = upto;
    s->pump();
}

} // namespace vorn
