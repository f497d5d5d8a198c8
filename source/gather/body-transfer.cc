/*
 * Moves whole bodies between a connection, streams and block-wise memory files. Incoming bodies
 * are read by handlers that start the next read themselves, passing their state along by move
 * until the end of the body, an error or the limit. Outgoing streams are first read completely on
 * the pool; the reply is then chosen on the io_context: an error line, a header carrying the
 * content, or a header followed by chunks. Raw pointers into buffers are taken before the owner
 * moves into the completion handler, which keeps both the bytes and the connection alive while the
 * operation is pending.
 */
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

// State of one body read, owned by exactly one pending handler at a time and moved from step to
// step. The promise is settled once, by the step that ends the read.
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
    // Cannot wrap: a step that takes the file past the limit ends the read, so size is at most
    // limit here. With limit 10 and 8 bytes held, left is 2 and room is 3; a third byte makes the
    // size 11 and shows the excess. At exactly 10 bytes, room is 1, enough to tell the end of the
    // body from one byte too many.
    std::uint64_t left = st.limit - st.file.size();
    std::uint64_t room = left < tail.size() ? left + 1 : tail.size();
    c->do_read_str(make_op<impl::ReadStrOp>(
        [st = std::move(st)](impl::ReadStrOp&, const error_code& ec, unsigned long long n) mutable {
            // The error text is built only for the trace: each body chunk passes here.
            if (print_enabled())
                print("read stream : ", ec.message());
            // The end of the body may arrive together with its last bytes, so they are committed
            // on eof as well.
            if (!ec || ec == boost::asio::error::eof)
                st.file.commit(n);
            if ((!ec || ec == boost::asio::error::eof) && st.file.size() > st.limit) {
                // Nothing of it is kept; the rest is read and dropped so that the connection can
                // go on to the next request.
                mutable_mem_file dropped = std::move(st.file);
                // On eof the body is already used up, so there is nothing left to drain.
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

// One heap buffer serves the whole drain, each read overwriting the last. Its address stays the
// same when the struct is moved into the handler.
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
            // Any error ends the drain, eof being the normal one. Nobody waits for the result, so
            // it is not reported.
            if (!ec)
                discard_func(std::move(st));
        },
        dst, framing::MAX_CHUNK));
}

// A null connection counts as having no body, so callers may pass one.
bool body_unread(const server_end& end)
{
    return end && end->in_state() == impl::ReqStOpen;
}

// The empty handler exists to hold the connection until the header has been sent; the outcome is
// ignored.
void send_header_only(server_end&& end, connection::msg_hdr&& hdr)
{
    impl* c = end.get();
    c->do_send_res(make_op<impl::SendHdrOp>([end = std::move(end)](auto&, const error_code&) {},
                                            std::move(hdr), nullptr));
}

// Builds a finished "ERR" line from at most the first 400 characters of text.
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
        // A short read is taken as the end of the stream. Content that exactly fills a tail needs
        // one more round, which reads 0 bytes and stops.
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
    // Taken before st is moved into the first step, which carries the promise away.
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

// Sends one contiguous piece per call and continues from its own completion handler, so one write
// is pending at a time. If size is 10 and the first piece holds 6 bytes, 0 + 6 is below 10 and the
// chunk is not last; the next call starts at 6, sends 4 and flags them last. With size 0 a single
// empty chunk goes out, already flagged last.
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
            // Returning destroys the handler and with it this transfer's hold on the file and the
            // connection.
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
    // Read before file is moved into the handler below.
    std::uint64_t size = file.size();
    c->do_send_res(make_op<impl::SendHdrOp>(
        [file = std::move(file), end = std::move(end), size](auto&, const error_code& ec) mutable {
            if (!ec)
                async_send_file_loop(std::move(file), std::move(end), size, 0);
        },
        std::move(hdr), 0, static_cast<unsigned long long>(size)));
}

namespace {

// Thrown on the pool for a null stream, so that the completion can tell it from a failed read.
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
        // Destroys the stream here, on the thread that opened it, rather than leaving that to the
        // end of the scope.
        file.reset();
        print("read done");
        return m;
    });
    // The completion is run by io, since it uses the connection, which belongs to that thread.
    f.async_wait(io.get_executor(),
                 [&io, hdr = std::move(hdr), end = std::move(end)](likely<mem_file>&& l) mutable {
                     if (!l) {
                         bool missing = false;
                         // error() is called only for the exception it throws; the type caught
                         // selects the "NO" or the "ERR" reply.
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
                     // True when the first block holds the entire content, so one view covers it.
                     if (m.size() > 0 && first.size() == m.size()) {
                         impl* c = end.get();
                         std::string_view str(first.data(), first.size());
                         // str points into m's block, so m travels with the handler to keep those
                         // bytes until the header is written.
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
    // std::function needs a copyable callable and a unique_ptr is not one, hence the shared
    // holder. The lambda gives the stream away on its first call, and send_opened calls it just
    // once. A null file passed in is answered "NO Not found." as well.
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

} // namespace vorn::gather_transfer
