/*
 * Produces a file answer in two forms: head and contents together in the caller's buffer, or a
 * message for the library's serializer. The first form reads the file without taking it from the
 * answer, so after a 0 the same answer can still go to file_message, which does take it. A change
 * to the head's fields or their order has to be made in both forms.
 */
#include "gather/whole-answer.hh"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace vorn::gather_http {

namespace {

namespace http = boost::beast::http;

class head_writer {
public:
    head_writer(char* out, std::size_t cap) : _at(out), _end(out + cap) {}

    void put(std::string_view s)
    {
        // Once a piece has not fitted, _full stays set even if later, shorter ones fit, so one
        // check of end() covers the whole head.
        if (s.size() > static_cast<std::size_t>(_end - _at)) {
            _full = true;
            return;
        }
        std::memcpy(_at, s.data(), s.size());
        _at += s.size();
    }
    void field(std::string_view name, std::string_view value)
    {
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    // The end of what was written, or null when it did not fit.
    char* end() const { return _full ? nullptr : _at; }

private:
    char* _at;
    char* _end;
    bool _full = false;
};

} // namespace

std::size_t whole_answer(const file_answer& a, char* out, std::size_t cap)
{
    // The fields in the order the message gets them: the handler's four, then the length the
    // payload's preparation sets, then what keeping the connection alive asks of the version.
    head_writer h(out, cap);
    // The version's two digits replace those at 5 and 7: 10 gives HTTP/1.0. The size less one
    // leaves out the closing null.
    char status[] = "HTTP/1.1 200 OK\r\n";
    status[5] = static_cast<char>('0' + a.version / 10);
    status[7] = static_cast<char>('0' + a.version % 10);
    h.put(std::string_view(status, sizeof status - 1));
    h.field("Server", a.server);
    h.field("Content-Type", a.content_type);
    h.field("Cache-Control", "max-age=60");
    if (a.etag_len)
        h.field("ETag", std::string_view(a.etag, a.etag_len));
    char digits[24];
    auto length = std::to_chars(digits, digits + sizeof digits, a.body.size());
    h.field("Content-Length",
            std::string_view(digits, static_cast<std::size_t>(length.ptr - digits)));
    // HTTP/1.1 keeps a connection open by default and 1.0 closes it, so the field is written only
    // to depart from the default.
    if (a.version >= 11 && !a.keep_alive)
        h.field("Connection", "close");
    else if (a.version < 11 && a.keep_alive)
        h.field("Connection", "keep-alive");
    h.put("\r\n");
    char* body = h.end();
    if (!body)
        return 0;
    std::size_t head_len = static_cast<std::size_t>(body - out);
    std::uint64_t size = a.body.size();
    // The head fitted, so the subtraction cannot wrap, and the size is compared before it is
    // narrowed.
    if (size > cap - head_len)
        return 0;
    std::size_t want = static_cast<std::size_t>(size);
    // pread takes its own offset and leaves the file position alone; a short read just goes round
    // again. An empty file skips the loop.
    for (std::size_t got = 0; got < want;) {
        ssize_t n = ::pread(a.body.fd(), body + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the file came before the length already announced in the head, or the read
        // failed.
        if (n <= 0)
            return 0;
        got += static_cast<std::size_t>(n);
    }
    return head_len + want;
}

http::response<file_piece_body> file_message(file_answer& a)
{
    http::response<file_piece_body> res{http::status::ok, a.version};
    set_file_fields(res, a);
    res.body() = std::move(a.body);
    // The length is taken from the body, so the body must be in place first; Connection comes
    // after it, as in whole_answer.
    res.prepare_payload();
    res.keep_alive(a.keep_alive);
    return res;
}

} // namespace vorn::gather_http
