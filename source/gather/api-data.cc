// A project's data files over HTTPS and the list of wanted files that joins downloads and
// uploads: a download of a file that is not there yet waits (within limits) until its upload
// arrives, downloads announce the further files they will fetch, and the uploader polls the
// list.
#include "gather/hashing.hh"
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "gather/name-check.hh"
#include "gather/placement.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/assert.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn {

namespace http = boost::beast::http;

namespace {

struct upload_outcome {
    std::string error; // empty: stored
    gather_bytes16 secret{};
};

// Writes the body to a temporary name beside the target and renames it into place, both within
// the target's directory opened beneath the data directory, so that a failed upload leaves the
// old file and nothing partial, and a planted link is never written through. Runs on the pool.
void write_whole(const gather_env::stored_file& target, const std::string& tag,
                 const std::string& body, bool make_dirs, const char* failure)
{
    gather_fs::placement to = gather_fs::open_placement(target, make_dirs, failure);
    std::string temp = "." + to.name + "." + tag + ".part";
    int fd = ::openat(to.dir.get(), temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(failure);
    std::size_t off = 0;
    bool ok = true;
    while (off < body.size()) {
        ssize_t n =
            ::write(fd, body.data() + off, std::min<std::size_t>(body.size() - off, 1 << 20));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(to.dir.get(), temp.c_str(), to.dir.get(), to.name.c_str()) != 0) {
        ::unlinkat(to.dir.get(), temp.c_str(), 0);
        throw std::runtime_error(failure);
    }
}

std::string hex_of(const gather_bytes16& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// A data target's project and file: the project an existing project's valid name, the file
// made of valid segments.
bool data_parts(std::string_view args, std::string_view& project, std::string_view& file)
{
    return gather_http::split_project_rest(args, project, file) && valid_project_name(project) &&
           gather_http::valid_file_segments(file);
}

} // namespace

void gather_server::PRIV::store_upload(HttpConnection& conn, gather_env::stored_file target,
                                       bool data_file, std::string project, std::string file,
                                       std::string description)
{
    auto spool = conn.spool;
    auto body =
        std::make_shared<std::string>(spool ? std::string() : std::move(conn.parser->get().body()));
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++upload_seq);
    auto f = post_job<upload_outcome>(
        pool.get_executor(), [body, spool, target, tag, data_file, project]() mutable {
            upload_outcome r;
            const char* failure = data_file ? "failed to write data" : "failed to write catalog";
            try {
                if (spool)
                    place_upload(*spool, target, data_file, failure);
                else
                    write_whole(target, tag, *body, data_file, failure);
                if (!data_file)
                    r.secret = hash_secret(project);
            } catch (const std::exception& e) {
                r.error = e.what();
            }
            body.reset();
            spool.reset();
            return r;
        });
    f.async_wait(_io_ctx.get_executor(), [this, self = conn.shared_from_this(),
                                          target = std::move(target), data_file, project, file,
                                          description](likely<upload_outcome>&& l) {
        auto& rq = self->parser->get();
        std::string error = l ? l.get().error : "failed to store the upload";
        if (!error.empty()) {
            print(error);
            // Downloads waiting for the file are answered all the same, with what is there now
            // (normally the 404 page), instead of waiting out their time limit.
            if (data_file)
                file_arrived(project, file, target);
            return write_response(*self, text_response(rq, 500, error));
        }
        if (data_file) {
            file_arrived(project, file, target);
            return write_response(*self, text_response(rq, 200, "ok"));
        }
        bool existed = static_cast<bool>(gather_env::project_reader(*env, project));
        if (existed)
            return write_response(*self, text_response(rq, 200, "Catalog replaced: " + project));
        try {
            if (!env->create_project(project, l.get().secret, description))
                return write_response(*self,
                                      text_response(rq, 500, "Project not created: " + project));
        } catch (const std::exception& e) {
            return write_response(*self, text_response(rq, 500, e.what()));
        }
        answer_after_save(
            *self, true, [env = env, project] { env->remove_project(project); },
            hex_of(l.get().secret));
    });
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_data(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    bool get = req.method() == http::verb::get;
    std::string_view project_v, file_v;
    if ((!get && req.method() != http::verb::put) || !data_parts(conn.args, project_v, file_v))
        return server_error_response(req);
    const std::optional<auth_info>& who = conn.who;
    if (!who)
        return unauthorized_response(req);
    // The project is held once for both checks: that it exists and what the sender may do in it.
    bool known = false, allowed = false;
    {
        gather_env::project_reader pr(*env, project_v);
        known = static_cast<bool>(pr);
        allowed = known && (get ? project_tier(*who, pr) <= 4 : who->tier <= 1);
    }
    if (!known)
        return server_error_response(req);
    if (!allowed)
        return unauthorized_response(req);
    gather_env::stored_file stored = env->data_file(project_v, file_v);
    if (!stored)
        return server_error_response(req);
    if (!get) {
        // An upload: this runs on its header, and only now is the body read.
        receive_upload(conn, [this, stored = std::move(stored), project = std::string(project_v),
                              file = std::string(file_v)](HttpConnection& c) {
            store_upload(c, stored, true, project, file, {});
        });
        return nullptr;
    }
    // Opened once, beneath the data directory: a link planted on the way or in the file's place
    // counts as a file not there yet.
    gather_http::opened_file opened = gather_http::open_for_answer(stored, answer_roots);
    if (opened.present()) {
        wanted.note(project_v, file_v);
        note_will_get(req);
        return serve_file(req, stored.path(), std::move(opened));
    }
    bool parked = wait_for_file(std::string(project_v), std::string(file_v), conn, stored);
    note_will_get(req);
    if (!parked)
        return not_found_response(req);
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_pending(HttpConnection& conn)
{
    vorn_assert(_io_ctx.get_executor().running_in_this_thread());
    auto& req = conn.parser->get();
    if (req.method() != http::verb::get)
        return server_error_response(req);
    std::string_view a = conn.args;
    if (a.size() < 2 || a[0] != '/')
        return server_error_response(req);
    a.remove_prefix(1);
    std::uint64_t since = 0;
    std::size_t slash = a.find('/');
    std::string project(a.substr(0, slash));
    if (slash != std::string_view::npos && !parse_decimal(a.substr(slash + 1), since))
        return server_error_response(req);
    if (!conn.who || conn.who->tier > 1)
        return unauthorized_response(req);
    if (!gather_env::project_reader(*env, project))
        return server_error_response(req);
    auto it = registry.find(project);
    if (it != registry.end())
        it->second.last_poll = std::chrono::steady_clock::now();
    return text_response(req, 200, wanted.list_since(project, since));
}

// Downloads parked on the wanted list.

bool gather_server::PRIV::wait_for_file(const std::string& project, const std::string& file,
                                        HttpConnection& conn, const gather_env::stored_file& stored)
{
    std::optional<wanted_list::clock::time_point> until =
        wanted.park(project, file, conn.shared_from_this(), wanted_list::clock::now());
    if (!until)
        return false;
    conn.parked = true;
    // The wait ends with the file, with the time limit (then the file is looked at once more,
    // normally a 404), or when the client goes away.
    conn.timer.expires_at(*until);
    conn.timer.async_wait(
        [this, w = conn.weak_from_this(), project, file, stored](const error_code& ec) {
            auto c = w.lock();
            if (ec || !c || !c->parked)
                return;
            unpark(*c, project, file);
            boost::system::error_code ignored;
            c->ssl_stream->next_layer().cancel(ignored);
            write_response(*c, serve_file(c->parser->get(), stored));
        });
    watch_parked(conn, project, file);
    return true;
}

// Whether the client (of a waiting download, or of a refused body) has gone: its end closed or
// reset. Bytes it sent meanwhile (a TLS alert such as close_notify, a pipelined request, part
// of a body) stay unread for the TLS stream; the end of its stream is seen behind them.
bool gather_server::PRIV::HttpConnection::peer_gone()
{
    int fd = ssl_stream->next_layer().native_handle();
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    if (n < 0)
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void gather_server::PRIV::watch_parked(HttpConnection& conn, const std::string& project,
                                       const std::string& file)
{
    conn.ssl_stream->next_layer().async_wait(
        tcp::socket::wait_read, [this, w = conn.weak_from_this(), project, file](
                                    const error_code& ec) { parked_wake(w, project, file, ec); });
}

// The socket stays readable once the client has sent something: look again from time to time.
void gather_server::PRIV::recheck_parked(HttpConnection& conn, const std::string& project,
                                         const std::string& file)
{
    conn.watch.expires_after(std::chrono::milliseconds(250));
    conn.watch.async_wait([this, w = conn.weak_from_this(), project, file](const error_code& ec) {
        parked_wake(w, project, file, ec);
    });
}

// The socket became readable or the recheck time came: a client that has closed its end is
// dropped, otherwise it is looked at again later.
void gather_server::PRIV::parked_wake(const std::weak_ptr<HttpConnection>& w,
                                      const std::string& project, const std::string& file,
                                      const error_code& ec)
{
    auto c = w.lock();
    if (ec || !c || !c->parked)
        return;
    if (c->peer_gone())
        return drop_parked(*c, project, file);
    recheck_parked(*c, project, file);
}

void gather_server::PRIV::drop_parked(HttpConnection& conn, const std::string& project,
                                      const std::string& file)
{
    unpark(conn, project, file);
    conn.timer.cancel();
    conn.close_now();
}

void gather_server::PRIV::unpark(HttpConnection& conn, const std::string& project,
                                 const std::string& file)
{
    conn.parked = false;
    conn.watch.cancel();
    wanted.unpark(project, file, conn);
}

void gather_server::PRIV::file_arrived(const std::string& project, const std::string& file,
                                       const gather_env::stored_file& stored)
{
    for (auto& w : wanted.arrived(project, file)) {
        auto c = std::static_pointer_cast<HttpConnection>(std::move(w));
        c->parked = false;
        c->timer.cancel();
        c->watch.cancel();
        boost::system::error_code ignored;
        c->ssl_stream->next_layer().cancel(ignored);
        boost::asio::post(_io_ctx, [this, c, stored] {
            write_response(*c, serve_file(c->parser->get(), stored));
        });
    }
}

void gather_server::PRIV::note_will_get(const http_request& req)
{
    std::string_view base(req.target().data(), req.target().size());
    for (const auto& f : req) {
        if (f.name_string() != "VornWillGet")
            continue;
        std::string r = gather_http::resolve_reference(
            base, std::string_view(f.value().data(), f.value().size()));
        if (r.size() <= 10 || r.compare(0, 10, "/api/data/") != 0)
            continue;
        std::string_view project, file;
        if (!data_parts(std::string_view(r).substr(9), project, file))
            continue;
        if (!gather_env::project_reader(*env, project))
            continue;
        std::string path = env->data_path(project, file, true);
        if (path.empty())
            wanted.note(project, file);
    }
}

} // namespace vorn
