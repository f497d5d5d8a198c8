// The body of a file answer: the file the handler opened stays open until the answer is destroyed
// and is sent from its descriptor in pieces of up to 256 KiB, read with pread on the io_context
// thread (the library's own file body reads 4 KiB at a time, which makes a large download cost
// a TLS record and a system call per 4 KiB). A file of at most small_piece bytes is normally
// sent whole from the connection's answer buffer instead (whole-answer.hh).
#pragma once

#include "gather/unique-fd.hh"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vorn::gather_http {

struct file_piece_body {
    static constexpr std::size_t piece = std::size_t{256} << 10;
    static constexpr std::size_t small_piece = std::size_t{16} << 10;

    class value_type {
    public:
        value_type() = default;
        value_type(value_type&& o) noexcept : _fd(std::exchange(o._fd, -1)), _size(o._size) {}
        value_type& operator=(value_type&& o) noexcept
        {
            if (this != &o) {
                reset();
                _fd = std::exchange(o._fd, -1);
                _size = o._size;
            }
            return *this;
        }
        ~value_type() { reset(); }

        // Takes over a descriptor opened for reading, with its status; it must name a regular
        // file, else the error is the system's (is_a_directory for a directory) and the
        // descriptor is closed.
        void adopt(gather_fs::unique_fd fd, const struct stat& st, boost::beast::error_code& ec)
        {
            reset();
            ec = {};
            if (!S_ISREG(st.st_mode)) {
                ec.assign(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, boost::system::generic_category());
                return;
            }
            _fd = fd.release();
            _size = static_cast<std::uint64_t>(st.st_size);
        }
        int fd() const noexcept { return _fd; }
        std::uint64_t size() const noexcept { return _size; }

    private:
        void reset() noexcept
        {
            if (_fd >= 0)
                ::close(_fd);
            _fd = -1;
            _size = 0;
        }
        int _fd = -1;
        std::uint64_t _size = 0;
    };

    static std::uint64_t size(const value_type& v) noexcept { return v.size(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : _body(body)
        {
        }
        void init(boost::beast::error_code& ec)
        {
            ec = {};
            _len = static_cast<std::size_t>(std::min<std::uint64_t>(_body.size(), piece));
            _buf = std::make_unique_for_overwrite<char[]>(_len);
        }
        // The next piece; a file that shrank meanwhile ends the answer with an error.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec)
        {
            ec = {};
            if (_off >= _body.size())
                return boost::none;
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(_body.size() - _off, _len));
            ssize_t n;
            do
                n = ::pread(_body.fd(), _buf.get(), want, static_cast<off_t>(_off));
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                ec.assign(n < 0 ? errno : EIO, boost::system::generic_category());
                return boost::none;
            }
            _off += static_cast<std::uint64_t>(n);
            return {
                {const_buffers_type(_buf.get(), static_cast<std::size_t>(n)), _off < _body.size()}};
        }

    private:
        value_type& _body;
        std::uint64_t _off = 0;
        std::size_t _len = 0;
        std::unique_ptr<char[]> _buf;
    };
};

} // namespace vorn::gather_http
