// The gzip-decoding filter: inflates straight from its source's get area, so compressed bytes
// are never copied, and leaves the source on the first byte after the gzip member.
#include "vorn/detail/streambuf.hh"

#include <cstdlib>
#include <new>
#include <zlib.h>

namespace vorn {

struct GzipInfl {};

template <typename Codec>
class FilterInput;

template <>
class FilterInput<GzipInfl> {
public:
    // Decoded bytes of the previous get area kept in front of new ones, so that a reader can give
    // back up to this many bytes across a refill (a record reader gives back at most 4,096).
    static constexpr std::size_t keep_size = 4096;
    static constexpr std::size_t out_size = 8192;

    explicit FilterInput(Streambuf& source) : _src(source)
    {
        _z.zalloc = Z_NULL;
        _z.zfree = Z_NULL;
        _z.opaque = Z_NULL;
        _z.next_in = Z_NULL;
        _z.avail_in = 0;
        int rc = inflateInit2(&_z, 31); // 32 KiB window, gzip wrapper required
        if (rc != Z_OK)
            throw std::system_error(make_error_code(std::io_errc::stream),
                                    _z.msg ? _z.msg : zError(rc));
        _buf = static_cast<char*>(std::malloc(keep_size + out_size));
        if (!_buf) {
            inflateEnd(&_z);
            throw std::bad_alloc();
        }
    }
    FilterInput(const FilterInput&) = delete;
    FilterInput& operator=(const FilterInput&) = delete;
    ~FilterInput()
    {
        std::free(_buf);
        if (!_closed)
            inflateEnd(&_z);
    }

    streambuf_PRIV::piece fill(const char* old_begin, const char* old_end, std::error_code& ec)
    {
        std::size_t keep = 0;
        if (old_begin) {
            keep = std::min<std::size_t>(keep_size, static_cast<std::size_t>(old_end - old_begin));
            std::memmove(_buf, old_end - keep, keep);
        }
        std::size_t n = read(_buf + keep, out_size, ec);
        return {_buf, _buf + keep, _buf + keep + n};
    }

    std::size_t read_into(char* dest, std::size_t n, std::error_code& ec)
    {
        // zlib counts its window in 32 bits; very large requests go in pieces.
        constexpr std::size_t max_piece = std::size_t{1} << 30;
        std::size_t done = 0;
        while (done < n) {
            std::size_t want = std::min(n - done, max_piece);
            std::size_t got = read(dest + done, want, ec);
            done += got;
            if (got < want)
                break;
        }
        return done;
    }

    std::int64_t end_position() const { return static_cast<std::int64_t>(_z.total_out); }

    std::int64_t seek(std::int64_t, std::ios_base::seekdir, std::size_t)
    {
        throw std::system_error(ESPIPE, std::generic_category());
    }

    std::streamsize avail() const { return end ? -1 : 16384; }

    void close()
    {
        vorn_assert(!_closed);
        // Decode and check the rest of the member, discarding it.
        while (!_done) {
            _z.next_out = reinterpret_cast<Bytef*>(_buf);
            _z.avail_out = 512;
            int rc = step();
            if (rc == Z_STREAM_END)
                _done = true;
            else if (rc != Z_OK)
                throw std::system_error(make_error_code(std::io_errc::stream));
        }
        _closed = true;
        if (inflateEnd(&_z) != Z_OK)
            throw std::system_error(make_error_code(std::io_errc::stream));
    }

    bool end = false; // no more data for the get area

private:
    using area = streambuf_PRIV::get_area;

    // One inflate call, first refilling zlib's input window from the source when it is empty.
    int step()
    {
        if (_z.avail_in == 0) {
            if (_src.sgetc() == std::char_traits<char>::eof()) {
                _z.next_in = Z_NULL;
                return inflate(&_z, Z_FINISH);
            }
            _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(area::next(_src)));
            _z.avail_in = static_cast<uInt>(area::end(_src) - area::next(_src));
        }
        uInt before = _z.avail_in;
        int rc = inflate(&_z, Z_NO_FLUSH);
        area::advance(_src, before - _z.avail_in);
        return rc;
    }

    std::size_t read(char* dest, std::size_t n, std::error_code& ec)
    {
        if (_done || n == 0)
            return 0;
        _z.next_out = reinterpret_cast<Bytef*>(dest);
        _z.avail_out = static_cast<uInt>(n);
        for (;;) {
            int rc = step();
            std::size_t written = n - _z.avail_out;
            switch (rc) {
            case Z_OK:
                if (_z.avail_out == 0)
                    return n;
                continue;
            case Z_STREAM_END:
                _done = end = true;
                return written;
            case Z_BUF_ERROR: // no progress possible: the input stopped early
                return written;
            default:
                ec = make_error_code(std::io_errc::stream);
                return written;
            }
        }
    }

    Streambuf& _src;
    z_stream _z;
    char* _buf;
    bool _done = false; // the end of the gzip member has been decoded
    bool _closed = false;
};

std::unique_ptr<Streambuf> make_filter_streambuf(Streambuf& source, const char* encoding)
{
    if (!encoding || std::strcmp(encoding, "gzip") != 0)
        return nullptr;
    return std::make_unique<Streambuf_Input<FilterInput<GzipInfl>>>(source);
}

} // namespace vorn
