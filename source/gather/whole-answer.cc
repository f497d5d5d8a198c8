#include "gather/whole-answer.hh"

#include "vorn/asio.hh"

#include <boost/beast/http/fields.hpp>
#include <cerrno>
#include <unistd.h>

namespace vorn::gather_http {

std::size_t whole_answer(const boost::beast::http::response<file_piece_body>& msg, char* out,
                         std::size_t cap)
{
    if (msg.chunked())
        return 0;
    // The library's own head writer, so that the bytes are those its serializer would send.
    boost::beast::http::fields::writer head(msg.base(), msg.version(), msg.result_int());
    std::size_t head_len = boost::asio::buffer_size(head.get());
    std::uint64_t size = msg.body().size();
    if (head_len > cap || size > cap - head_len)
        return 0;
    boost::asio::buffer_copy(boost::asio::buffer(out, head_len), head.get());
    char* body = out + head_len;
    std::size_t want = static_cast<std::size_t>(size);
    for (std::size_t got = 0; got < want;) {
        ssize_t n = ::pread(msg.body().fd(), body + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        got += static_cast<std::size_t>(n);
    }
    return head_len + want;
}

} // namespace vorn::gather_http
