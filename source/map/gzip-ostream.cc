/*
 * Gathers written characters in _in, compresses them into _out and hands the result to the sink.
 * Both overflow and sync go through deflate_input without ending the stream; finish ends it and
 * has to come last. A failure in any of them sets _failed, which is never cleared, so later calls
 * report it again.
 */
#include "map/gzip-ostream.hh"

#include <new>
#include <stdexcept>

namespace vorn::map {

gzip_outbuf::gzip_outbuf(std::streambuf& sink) : _sink(sink), _in(1 << 16), _out(1 << 16)
{
    // Window bits 15 plus 16: the gzip wrapper with a default header.
    if (deflateInit2(&_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::bad_alloc();
    setp(_in.data(), _in.data() + _in.size());
}

// Frees zlib's state only: without an earlier finish(), pending input and the trailer never reach
// the sink.
gzip_outbuf::~gzip_outbuf()
{
    deflateEnd(&_z);
}

bool gzip_outbuf::deflate_input(int flush)
{
    _z.next_in = reinterpret_cast<Bytef*>(pbase());
    _z.avail_in = static_cast<uInt>(pptr() - pbase());
    for (;;) {
        _z.next_out = reinterpret_cast<Bytef*>(_out.data());
        _z.avail_out = static_cast<uInt>(_out.size());
        int rc = deflate(&_z, flush);
        // Z_BUF_ERROR, which deflate returns when called with nothing to do, is not a failure
        // here.
        if (rc == Z_STREAM_ERROR)
            return false;
        auto n = static_cast<std::streamsize>(_out.size() - _z.avail_out);
        if (n > 0 && _sink.sputn(_out.data(), n) != n)
            return false;
        // Output space left over means that zlib has taken all input; Z_FINISH instead repeats
        // until the trailer is out.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : _z.avail_out != 0)
            break;
    }
    setp(_in.data(), _in.data() + _in.size());
    return true;
}

gzip_outbuf::int_type gzip_outbuf::overflow(int_type c)
{
    if (_failed || _finished || !deflate_input(Z_NO_FLUSH)) {
        _failed = true;
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

// Only hands on what is compressed so far; the data stay in one deflate stream.
int gzip_outbuf::sync()
{
    if (_failed || _finished)
        return _failed ? -1 : 0;
    if (!deflate_input(Z_NO_FLUSH))
        _failed = true;
    return _failed ? -1 : 0;
}

bool gzip_outbuf::finish()
{
    if (!_failed && !_finished) {
        if (!deflate_input(Z_FINISH))
            _failed = true;
        _finished = true;
    }
    return !_failed;
}

} // namespace vorn::map
