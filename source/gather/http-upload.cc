// The body of an upload (a PUT of a data file or a catalog) goes to a temporary file in the data
// directory while it arrives: the connection reads it in pieces of `upload_piece` bytes, and each
// full piece is written on the pool while the next one is read. At most two pieces are held in
// memory per upload, and the io_context thread never waits for the disk. The upload's handler
// sees the request before its body and takes the body only when it accepts the request; once
// the body is in the file, the handler moves the file into place (or drops it).

#include "gather/http-util.hh"
#include "gather/open-beneath.hh"
#include "gather/placement.hh"
#include "gather/server-priv.hh"
#include "vorn/assert.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace vorn {

namespace http = boost::beast::http;

namespace {

bool write_all(int fd, const char* p, std::size_t n, std::uint64_t off)
{
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, std::min<std::size_t>(n, 1 << 20), static_cast<off_t>(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<std::uint64_t>(w);
    }
    return true;
}

// Copies the spool into a temporary file beside the target (for a target on another file
// system) and renames that into place, both within the target's directory.
bool copy_into_place(int from, const gather_fs::placement& to, const std::string& tag)
{
    std::string temp = "." + to.name + "." + tag + ".copy.part";
    int out = ::openat(to.dir.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    bool ok = true;
    char buf[1 << 16];
    for (off_t off = 0;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!write_all(out, buf, static_cast<std::size_t>(n), static_cast<std::uint64_t>(off))) {
            ok = false;
            break;
        }
        off += n;
    }
    ok = ::fsync(out) == 0 && ok;
    ok = ::close(out) == 0 && ok;
    if (!ok || ::renameat(to.dir.get(), temp.c_str(), to.dir.get(), to.name.c_str()) != 0) {
        ::unlinkat(to.dir.get(), temp.c_str(), 0);
        return false;
    }
    return true;
}

} // namespace

gather_server::PRIV::upload_spool::~upload_spool()
{
    if (fd >= 0)
        ::close(fd);
    if (!kept && !name.empty())
        ::unlinkat(dir.get(), name.c_str(), 0);
}

void gather_server::PRIV::place_upload(upload_spool& sp, const gather_env::stored_file& target,
                                       bool make_dirs, const char* failure)
{
    if (sp.failed || sp.fd < 0)
        throw std::runtime_error(failure);
    bool ok = ::fsync(sp.fd) == 0;
    gather_fs::placement to = gather_fs::open_placement(target, make_dirs, failure);
    // The rename replaces whatever has the name, a planted link included, and never writes
    // through it.
    if (ok && ::renameat(sp.dir.get(), sp.name.c_str(), to.dir.get(), to.name.c_str()) != 0)
        ok = errno == EXDEV && copy_into_place(sp.fd, to, sp.tag);
    else
        sp.kept = ok;
    if (!ok)
        throw std::runtime_error(failure);
}

bool gather_server::PRIV::is_upload(const http_request& req)
{
    std::string_view target(req.target().data(), req.target().size());
    return req.method() == http::verb::put &&
           (target.substr(0, 10) == "/api/data/" || target.substr(0, 13) == "/api/catalog/");
}

bool gather_server::PRIV::begin_spool(HttpConnection& conn)
{
    if (!is_upload(conn.parser->get()))
        return false;
    auto sp = std::make_shared<upload_spool>();
    sp->tag = std::to_string(::getpid()) + "-" + std::to_string(++upload_seq);
    sp->name = ".upload." + sp->tag + ".part";
    sp->dir = gather_fs::open_root(env->data_dir);
    if (sp->dir)
        sp->fd = ::openat(sp->dir.get(), sp->name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sp->fd < 0) {
        print("failed to open upload file: ", std::strerror(errno));
        sp->name.clear();
        sp->failed = true;
    }
    conn.spool = std::move(sp);
    conn.parser->eager(true);
    return true;
}

void gather_server::PRIV::receive_upload(HttpConnection& conn,
                                         std::function<void(HttpConnection&)> done)
{
    bool upload = begin_spool(conn);
    vorn_assert(upload);
    conn.spool->done = std::move(done);
    read_spooled_body(conn);
}

void gather_server::PRIV::read_spooled_body(HttpConnection& conn)
{
    if (conn.parser->is_done())
        return spool_step(conn);
    http::async_read_some(
        *conn.ssl_stream, conn.buffer, *conn.parser,
        [this, self = conn.shared_from_this()](const error_code& ec, std::size_t) {
            if (ec) {
                end_read_limit(*self);
                return handle_http_request(*self, ec);
            }
            spool_step(*self);
        });
}

void gather_server::PRIV::spool_step(HttpConnection& conn)
{
    upload_spool& sp = *conn.spool;
    std::string& body = conn.parser->get().body();
    bool done = conn.parser->is_done();
    if (!done && body.size() < upload_piece)
        return read_spooled_body(conn);
    if (sp.writing) {
        sp.waiting = true; // resumed when the piece in flight is on disk
        return;
    }
    if (!body.empty()) {
        if (sp.failed) {
            body.clear();
        } else {
            // The piece written before comes back as the next one's storage, so that its pages
            // are not faulted in and cleared again for every piece.
            auto piece = std::make_shared<std::string>(std::move(body));
            body = std::move(sp.spare);
            body.clear();
            body.reserve(upload_piece + (64 << 10));
            std::uint64_t off = sp.size;
            sp.size += piece->size();
            sp.writing = true;
            // Both ends hold the spool (and so its descriptor) and let it go before the other
            // runs, so that the file is gone as soon as the connection lets go of it.
            auto f =
                post_job<bool>(pool.get_executor(), [piece, off, spool = conn.spool]() mutable {
                    bool ok = write_all(spool->fd, piece->data(), piece->size(), off);
                    piece.reset();
                    spool.reset();
                    return ok;
                });
            f.async_wait(_io_ctx.get_executor(),
                         [this, self = conn.shared_from_this(), spool = conn.spool,
                          piece](likely<bool>&& l) mutable {
                             spool->writing = false;
                             spool->spare = std::move(*piece);
                             piece.reset();
                             if (!l || !l.get()) {
                                 print("failed to write upload file");
                                 spool->failed = true;
                             }
                             // A connection that failed meanwhile has moved on or ended.
                             bool resume = self->spool == spool && spool->waiting;
                             spool->waiting = false;
                             spool.reset();
                             if (resume)
                                 spool_step(*self);
                         });
        }
    }
    if (!done)
        return read_spooled_body(conn);
    if (sp.writing) {
        sp.waiting = true;
        return;
    }
    end_read_limit(conn);
    auto then = std::move(sp.done);
    then(conn);
}

} // namespace vorn
