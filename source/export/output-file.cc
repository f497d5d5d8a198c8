#include "export/output-file.hh"

#include "export/write-behind.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace vorn::exporter {

namespace {

[[noreturn]] void fail_open()
{
    throw std::runtime_error("failed to open file");
}

[[noreturn]] void fail_close()
{
    throw std::runtime_error("failed to close file");
}

constexpr std::size_t plain_buffer = 1 << 18;
constexpr std::size_t gzip_buffer = 4096;

mode_t current_umask()
{
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

} // namespace

// The stream buffer: a put area in front of the file descriptor, or of the deflate stream.
// A failed write leaves the buffer in a failed state (overflow returns eof), so the stream
// above it fails and the SWC writer reports the line it could not write. Without gzip, once
// the first buffer is full, full buffers go to a write-behind thread while the next one fills;
// a block larger than the buffer is written from where it is, on the caller's thread.
class output_file::sink : public std::streambuf {
public:
    sink(const std::string& path, bool gzip) : _gzip(gzip)
    {
        std::string dir = ".";
        auto slash = path.rfind('/');
        if (slash != std::string::npos)
            dir = slash == 0 ? "/" : path.substr(0, slash);
        // A short name of our own: the final name may already be as long as names can be.
        _tmp = dir + "/.vorn-export-XXXXXX";
        _fd = ::mkostemp(_tmp.data(), O_CLOEXEC);
        if (_fd < 0)
            fail_open();
        // mkostemp gives 0600; the finished file gets what a newly created file would get.
        ::fchmod(_fd, 0666 & ~current_umask());
        _buf.resize(gzip ? gzip_buffer : plain_buffer);
        setp(_buf.data(), _buf.data() + _buf.size());
        if (gzip) {
            std::memset(&_z, 0, sizeof _z);
            if (deflateInit2(&_z, 4, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                discard();
                fail_open();
            }
            _zout.resize(gzip_buffer);
            _z_open = true;
        }
    }
    ~sink() override
    {
        if (_z_open)
            deflateEnd(&_z);
        discard();
    }

    void commit(const std::string& path)
    {
        bool ok = drain() && (!_gzip || deflate_all(Z_FINISH));
        if (_behind)
            ok = _behind->finish() && ok;
        ok = ok && ::fsync(_fd) == 0;
        ok = ::close(std::exchange(_fd, -1)) == 0 && ok;
        ok = ok && ::rename(_tmp.c_str(), path.c_str()) == 0;
        if (!ok)
            fail_close();
        _tmp.clear();
    }

protected:
    int_type overflow(int_type c) override
    {
        // A file larger than one buffer: the writes go behind from now on.
        if (!_gzip && !_behind && !_failed)
            _behind = std::make_unique<write_behind>(_fd);
        if (_failed || !drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        // A block larger than the buffer goes to the file from where it is, after the bytes
        // before it.
        if (_gzip || n < static_cast<std::streamsize>(plain_buffer))
            return std::streambuf::xsputn(s, n);
        if (!_behind && !_failed)
            _behind = std::make_unique<write_behind>(_fd);
        if (_failed || !drain())
            return 0;
        _failed = !_behind->write_now(s, static_cast<std::size_t>(n));
        return _failed ? 0 : n;
    }

private:
    void discard() noexcept
    {
        _behind.reset();
        if (_fd >= 0)
            ::close(std::exchange(_fd, -1));
        if (!_tmp.empty())
            ::unlink(_tmp.c_str());
        _tmp.clear();
    }

    bool write_all(const char* p, std::size_t n) { return write_fully(_fd, p, n); }

    bool deflate_all(int flush)
    {
        for (;;) {
            _z.next_out = reinterpret_cast<Bytef*>(_zout.data());
            _z.avail_out = static_cast<uInt>(_zout.size());
            int rc = deflate(&_z, flush);
            if (rc == Z_STREAM_ERROR)
                return false;
            if (!write_all(_zout.data(), _zout.size() - _z.avail_out))
                return false;
            if (flush == Z_FINISH ? rc == Z_STREAM_END : _z.avail_out != 0)
                return true;
        }
    }

    // Hands the put area to the file (or the compressor) and empties it.
    bool drain()
    {
        if (_failed)
            return false;
        std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        bool ok;
        if (_gzip) {
            _z.next_in = reinterpret_cast<Bytef*>(pbase());
            _z.avail_in = static_cast<uInt>(n);
            ok = deflate_all(Z_NO_FLUSH) && _z.avail_in == 0;
        } else if (_behind) {
            // The buffer goes to the writer; an earlier one, already written, comes back.
            ok = _behind->submit(_buf, n);
            if (_buf.size() != plain_buffer)
                _buf.resize(plain_buffer);
        } else {
            ok = write_all(pbase(), n);
        }
        setp(_buf.data(), _buf.data() + _buf.size());
        _failed = !ok;
        return ok;
    }

    bool _gzip;
    bool _failed = false;
    bool _z_open = false;
    int _fd = -1;
    std::string _tmp;
    std::vector<char> _buf;
    std::vector<char> _zout;
    z_stream _z;
    std::unique_ptr<write_behind> _behind;
};

output_file::output_file(std::string path, bool gzip)
    : _path(std::move(path)), _sink(std::make_unique<sink>(_path, gzip))
{
}

output_file::~output_file() = default;

std::streambuf& output_file::buf()
{
    return *_sink;
}

void output_file::commit()
{
    _sink->commit(_path);
}

} // namespace vorn::exporter
