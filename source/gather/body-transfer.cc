#include "gather/body-transfer.hh"

#include "gather/model.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn::gather_transfer {

namespace {

using impl = connection::impl;
using error_code = boost::system::error_code;

struct body_read {
    mutable_mem_file file{true};
    promise<mem_file> done;
    server_end end;
    std::uint64_t limit = 0;
};

// One step of a body read: straight into the memory file's writable tail, never more than one
// byte past the limit, which is how a body over it shows.
void receive_file_func(body_read&& st)
{
    impl* c = st.end.get();
    auto tail = st.file.map_tail();
    std::uint64_t left = st.limit - st.file.size();
    std::uint64_t room = left < tail.size() ? left + 1 : tail.size();
    c->do_read_str(make_op<impl::ReadStrOp>(
        [st = std::move(st)](impl::ReadStrOp&, const error_code& ec, unsigned long long n) mutable {
            print("read stream : ", ec.message());
            if (!ec || ec == boost::asio::error::eof)
                st.file.commit(n);
            if ((!ec || ec == boost::asio::error::eof) && st.file.size() > st.limit) {
                // Nothing of it is kept; the rest is read and dropped so that the connection can
                // go on to the next request.
                mutable_mem_file dropped = std::move(st.file);
                if (!ec)
                    discard_file(st.end);
                return st.done.set_error(std::make_exception_ptr(body_too_large()));
            }
            if (!ec)
                return receive_file_func(std::move(st));
            if (ec == boost::asio::error::eof)
                return st.done.set(mem_file(std::move(st.file)));
            st.done.set_error(static_cast<std::error_code>(ec));
        },
        tail.data(), room));
}

struct sink_read {
    std::unique_ptr<char[]> buf;
    server_end end;
};

void discard_func(sink_read&& st)
{
    impl* c = st.end.get();
    char* dst = st.buf.get();
    c->do_read_str(make_op<impl::ReadStrOp>(
        [st = std::move(st)](impl::ReadStrOp&, const error_code& ec, unsigned long long) mutable {
            if (!ec)
                discard_func(std::move(st));
        },
        dst, framing::MAX_CHUNK));
}

bool body_unread(const server_end& end)
{
    return end && end->in_state() == impl::ReqStOpen;
}

void send_header_only(server_end&& end, connection::msg_hdr&& hdr)
{
    impl* c = end.get();
    c->do_send_res(make_op<impl::SendHdrOp>([end = std::move(end)](auto&, const error_code&) {},
                                            std::move(hdr), nullptr));
}

connection::msg_hdr err_hdr(const std::string& text)
{
    connection::msg_hdr h;
    h.do_format("ERR");
    h.mark_cmd();
    h.put(' ');
    // Keep the reply inside one header line whatever the error says.
    for (char ch : text.substr(0, 400))
        h.put(ch == '\n' || ch == '\r' || ch == '\0' ? ' ' : ch);
    h.finish();
    return h;
}

} // namespace

mem_file read_stream(std::streambuf& sb)
{
    mutable_mem_file f(true);
    for (;;) {
        auto tail = f.map_tail();
        std::streamsize n = sb.sgetn(tail.data(), static_cast<std::streamsize>(tail.size()));
        f.commit(static_cast<std::uint64_t>(n));
        if (static_cast<std::uint64_t>(n) < tail.size())
            break;
    }
    if (auto* vs = dynamic_cast<Streambuf*>(&sb))
        vs->close();
    return mem_file(std::move(f));
}

body_too_large::body_too_large() : std::runtime_error("body too large") {}

future<mem_file> receive_file(const server_end& end, std::uint64_t limit)
{
    body_read st;
    future<mem_file> f = st.done.get_future();
    if (!body_unread(end)) {
        st.done.set(mem_file(std::move(st.file)));
        return f;
    }
    st.end = end;
    st.limit = limit;
    receive_file_func(std::move(st));
    return f;
}

void discard_file(const server_end& end)
{
    if (!body_unread(end))
        return;
    discard_func(sink_read{std::make_unique<char[]>(framing::MAX_CHUNK), end});
}

void async_send_file_loop(mem_file&& file, server_end&& end, std::uint64_t size,
                          std::uint64_t offset)
{
    auto piece = file.map(offset);
    std::uint64_t len = std::min<std::uint64_t>(piece.size(), size - offset);
    impl* c = end.get();
    const char* data = piece.data();
    c->do_write_str(make_op<impl::SendChkOp>(
        [file = std::move(file), end = std::move(end), size, offset](auto&, const error_code& ec,
                                                                     unsigned long long n) mutable {
            if (ec)
                return;
            if (offset + n < size)
                return async_send_file_loop(std::move(file), std::move(end), size, offset + n);
            print("send file ended");
        },
        data, len, offset + len >= size));
}

void async_send_mem_file(boost::asio::io_context&, connection::msg_hdr&& hdr, mem_file&& file,
                         server_end&& end)
{
    impl* c = end.get();
    std::uint64_t size = file.size();
    c->do_send_res(make_op<impl::SendHdrOp>(
        [file = std::move(file), end = std::move(end), size](auto&, const error_code& ec) mutable {
            if (!ec)
                async_send_file_loop(std::move(file), std::move(end), size, 0);
        },
        std::move(hdr), 0, static_cast<unsigned long long>(size)));
}

namespace {

struct not_found {};

// Reads what open() gives on the pool and replies on the io_context.
void send_opened(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                 connection::msg_hdr&& hdr, std::function<std::unique_ptr<std::streambuf>()>&& open,
                 server_end&& end)
{
    future<mem_file> f = post_job<mem_file>(pool.get_executor(), [open = std::move(open)] {
        print("read begin");
        std::unique_ptr<std::streambuf> file = open();
        if (!file)
            throw not_found{};
        mem_file m = read_stream(*file);
        file.reset();
        print("read done");
        return m;
    });
    f.async_wait(io.get_executor(),
                 [&io, hdr = std::move(hdr), end = std::move(end)](likely<mem_file>&& l) mutable {
                     if (!l) {
                         bool missing = false;
                         try {
                             (void)l.error();
                         } catch (const not_found&) {
                             missing = true;
                         } catch (...) {
                         }
                         if (missing) {
                             connection::msg_hdr h;
                             h.do_format("NO");
                             h.mark_cmd();
                             h.do_format(" Not found.");
                             h.finish();
                             return send_header_only(std::move(end), std::move(h));
                         }
                         // A file that cannot be read completely is not answered "OK" with part of
                         // it.
                         return send_header_only(std::move(end), err_hdr(error_text(l)));
                     }
                     mem_file m = std::move(l).get();
                     print("read done: ", m.size());
                     auto first = m.map(0);
                     if (m.size() > 0 && first.size() == m.size()) {
                         impl* c = end.get();
                         std::string_view str(first.data(), first.size());
                         c->do_send_res(make_op<impl::SendHdrOp>(
                             [m = std::move(m), end = std::move(end)](auto&, const error_code& ec) {
                                 if (!ec)
                                     print("send file ended");
                             },
                             std::move(hdr), 0, str));
                         return;
                     }
                     // Larger files, and empty ones (one empty last chunk, which every client reads
                     // as an empty file), go as a body.
                     async_send_mem_file(io, std::move(hdr), std::move(m), std::move(end));
                 });
}

} // namespace

void async_send_file(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                     connection::msg_hdr&& hdr, std::unique_ptr<std::streambuf>&& file,
                     server_end&& end)
{
    auto holder = std::make_shared<std::unique_ptr<std::streambuf>>(std::move(file));
    send_opened(
        io, pool, std::move(hdr), [holder] { return std::move(*holder); }, std::move(end));
}

void async_send_opened(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                       connection::msg_hdr&& hdr,
                       std::function<std::unique_ptr<std::streambuf>()>&& open, server_end&& end)
{
    send_opened(io, pool, std::move(hdr), std::move(open), std::move(end));
}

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

// Where the reading of a series stands: the history still to serve and, when a batch ended
// inside a commit, that commit and the offset reached in it.
struct read_point {
    commit_history history;
    std::uint64_t upto = 0;
    bool in_commit = false;
    std::uint32_t cur = 0;
    std::uint64_t offset = 0;

    bool done() const { return !in_commit && history._base >= upto; }
};

struct batch {
    std::vector<std::unique_ptr<char[]>> blocks;
    std::uint64_t size = 0;
    read_point next;
};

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

// Reads the series from p on, on one archive snapshot, until the batch is full or the series
// is complete. Throws when a commit cannot be read.
batch read_batch(const gather_model& model, read_point&& p)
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

// One GET.COMMITS transfer. Lives, shared, in the pending read and in the chunks queued on the
// connection; touched only on the io_context thread.
struct series : std::enable_shared_from_this<series> {
    boost::asio::io_context* io;
    boost::asio::thread_pool* pool;
    std::shared_ptr<gather_model> model;
    server_end end;
    read_point point;
    bool reading = false;
    unsigned queued = 0; // batches handed to the connection and not yet written
    bool stopped = false;

    void pump();
    void on_read(likely<batch>&& l);
    void send(batch&& b);
    void on_written(const error_code& ec);
};

// Reads the next batch while the connection still has one to write, so that neither the pool
// nor the socket waits for the other.
void series::pump()
{
    if (stopped || reading || queued >= 2 || point.done())
        return;
    reading = true;
    future<batch> f =
        post_job<batch>(pool->get_executor(), [model = model, rp = std::move(point)]() mutable {
            return read_batch(*model, std::move(rp));
        });
    f.async_wait(io->get_executor(), [self = shared_from_this()](likely<batch>&& l) mutable {
        self->on_read(std::move(l));
    });
}

void series::on_read(likely<batch>&& l)
{
    reading = false;
    if (stopped)
        return;
    if (!l) {
        // The client would wait for a last chunk that never comes: end the connection.
        std::cerr << "failed to send commit: " << error_text(l) << "\n";
        stopped = true;
        end->close();
        return;
    }
    batch b = std::move(l).get();
    point = std::move(b.next);
    send(std::move(b));
    pump();
}

// Queues the batch as chunks of at most one piece each: a chunk item no longer than one chunk
// is written whole, so the items may be queued together without their chunks interleaving.
void series::send(batch&& b)
{
    if (end->send_state() == impl::ConnStErr) {
        stopped = true;
        return;
    }
    ++queued;
    bool last = point.done();
    auto blocks = std::make_shared<std::vector<std::unique_ptr<char[]>>>(std::move(b.blocks));
    impl* c = end.get();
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
                            self->stopped = true;
                    },
                    block + in, n, false));
            in += n;
        }
    }
}

void series::on_written(const error_code& ec)
{
    --queued;
    // After a failed write every later chunk fails too: stop reading commits.
    if (ec || end->send_state() == impl::ConnStErr) {
        stopped = true;
        return;
    }
    if (!reading && queued == 0 && point.done())
        print("send file ended");
    pump();
}

} // namespace

void async_send_files(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                      std::shared_ptr<gather_model> model, server_end&& end,
                      commit_history&& history, std::uint64_t upto)
{
    auto s = std::make_shared<series>();
    s->io = &io;
    s->pool = &pool;
    s->model = std::move(model);
    s->end = std::move(end);
    s->point.history = std::move(history);
    s->point.upto = upto;
    s->pump();
}

} // namespace vorn::gather_transfer
