// The memory zlib stream of the tracer's float patches.
#include "vorn/detail/zlib-stream.hh"

#include "vorn/assert.hh"

#include <cstring>
#include <ios>
#include <stdexcept>
#include <system_error>

namespace vorn {

namespace {

// Error code 1 in the iostream category is std::io_errc::stream. The thrown type is plain
// std::system_error, so a handler for std::ios_base::failure does not catch it.
[[noreturn]] void stream_failure()
{
    throw std::system_error(1, std::iostream_category());
}

} // namespace

zlib_stream::zlib_stream(const deflate_params& p) : _writer(true)
{
    if (deflateInit2(&_z, p.level, Z_DEFLATED, p.window_bits, p.mem_level, p.strategy) != Z_OK)
        throw std::runtime_error("error Init2");
}

zlib_stream::zlib_stream(const void* data, std::size_t size, int window_bits) : _writer(false)
{
    if (inflateInit2(&_z, window_bits) != Z_OK)
        stream_failure();
    if (size != 0) {
        // Only the pointer is kept: the caller's bytes must stay alive and unchanged until
        // read_block has consumed them.
        _in = static_cast<const unsigned char*>(data);
        _in_size = size;
    }
}

zlib_stream::~zlib_stream()
{
    // finish and read_block end a completed zlib stream themselves and set _ended, so only a
    // stream dropped halfway is ended here.
    if (_ended)
        return;
    if (_writer)
        deflateEnd(&_z);
    else
        inflateEnd(&_z);
}

// One deflate call into the free part of the output, grown first when less than the slack is
// free; returns zlib's result.
int zlib_stream::deflate_call(int flush)
{
    if (_out.size() - _used < slack_size)
        _out.resize(_out.size() + block_size);
    // Set anew on each call, since resize may have moved the buffer. The fall in avail_out is what
    // was produced: 1000 offered and 400 left adds 600 to _used.
    _z.next_out = reinterpret_cast<Bytef*>(_out.data() + _used);
    _z.avail_out = static_cast<uInt>(_out.size() - _used);
    const uInt before = _z.avail_out;
    const int rc = deflate(&_z, flush);
    _used += before - _z.avail_out;
    return rc;
}

// Deflates the first n staged bytes with Z_NO_FLUSH until zlib has taken all of them.
void zlib_stream::deflate_staged(std::size_t n)
{
    _z.next_in = _buf;
    _z.avail_in = static_cast<uInt>(n);
    while (_z.avail_in != 0) {
        const int rc = deflate_call(Z_NO_FLUSH);
        // Input is pending and deflate_call has made room, so a call without progress is an error
        // here, not a request for more output.
        if (rc == Z_BUF_ERROR)
            throw std::runtime_error("error sync");
        if (rc != Z_OK)
            throw std::runtime_error("error deflate");
    }
    _total += n;
}

void zlib_stream::write(const void* data, std::size_t size)
{
    vorn_assert(_writer && !_ended);
    auto p = static_cast<const unsigned char*>(data);
    // zlib is fed blocks of exactly block_size however the caller splits its writes. Bytes staged
    // past a block move to the front of _buf and start the next one; the last partial block waits
    // for finish.
    while (size != 0) {
        vorn_assert(_i < block_size);
        std::size_t k = std::min(size, sizeof _buf - _i);
        std::memcpy(_buf + _i, p, k);
        _i += k;
        p += k;
        size -= k;
        vorn_assert(_i <= block_size + slack_size);
        if (_i >= block_size) {
            deflate_staged(block_size);
            std::memmove(_buf, _buf + block_size, _i - block_size);
            _i -= block_size;
        }
    }
}

void zlib_stream::finish()
{
    vorn_assert(_writer && !_ended);
    if (_i != 0) {
        _z.next_in = _buf;
        _z.avail_in = static_cast<uInt>(_i);
        while (_z.avail_in != 0) {
            const int rc = deflate_call(Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR)
                break;
            if (rc != Z_OK)
                throw std::runtime_error("error deflate");
        }
        if (_z.avail_in != 0)
            throw std::runtime_error("error sync2");
        _total += _i;
        _i = 0;
    }
    _z.next_in = nullptr;
    _z.avail_in = 0;
    for (;;) {
        const int rc = deflate_call(Z_FINISH);
        // With no input left, these results mean that the output needs more room, which the next
        // deflate_call provides.
        if (rc == Z_OK || rc == Z_BUF_ERROR)
            continue;
        if (rc != Z_STREAM_END)
            throw std::runtime_error("error deflate2");
        // Set before deflateEnd, so that the destructor does not end the stream again if the throw
        // below is taken.
        _ended = true;
        if (deflateEnd(&_z) != Z_OK)
            throw std::runtime_error("error End");
        return;
    }
}

std::vector<char> zlib_stream::take_output()
{
    std::vector<char> out = std::move(_out);
    // Cuts off the room that was grown but not filled.
    out.resize(_used);
    _out.clear();
    _used = 0;
    return out;
}

std::size_t zlib_stream::read_block(void* dst, std::size_t capacity)
{
    vorn_assert(!_writer);
    if (_ended)
        return 0;
    _z.next_in = _in ? const_cast<Bytef*>(_in + _in_off) : nullptr;
    _z.avail_in = _in ? static_cast<uInt>(_in_size - _in_off) : 0;
    _z.next_out = static_cast<Bytef*>(dst);
    _z.avail_out = static_cast<uInt>(capacity);
    const uInt offered = _z.avail_in;
    int rc = inflate(&_z, Z_FINISH);
    if (_in) {
        _in_off += offered - _z.avail_in;
        if (_in_off == _in_size)
            _in = nullptr;
    }
    const std::size_t produced = capacity - _z.avail_out;
    if (rc == Z_STREAM_END) {
        _ended = true;
        _in = nullptr;
        if (inflateEnd(&_z) != Z_OK)
            stream_failure();
        return produced;
    }
    // Z_BUF_ERROR is normal with Z_FINISH when dst fills up before the stream ends; the next call
    // goes on from _in_off.
    if (rc == Z_OK || rc == Z_BUF_ERROR)
        return produced;
    stream_failure();
}

} // namespace vorn
