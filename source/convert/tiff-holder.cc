/*
 * Lets libtiff work on a byte vector by routing its client callbacks to a MemBuf, whose address is
 * the client handle. The holder owns both the TIFF handle and a share of that buffer, and the
 * handle must be closed while the buffer still exists. Closing the handle leaves the bytes in
 * place, so they can be taken afterwards.
 */
#include "convert/tiff-holder.hh"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>

namespace vorn::convert {
namespace {

Tiff::MemBuf& buf_of(thandle_t h)
{
    return *static_cast<Tiff::MemBuf*>(h);
}

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n)
{
    return static_cast<tmsize_t>(buf_of(h).read(buf, static_cast<std::uint64_t>(n)));
}

tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n)
{
    return static_cast<tmsize_t>(buf_of(h).write(buf, static_cast<std::uint64_t>(n)));
}

toff_t seek_proc(thandle_t h, toff_t off, int whence)
{
    return buf_of(h).seek(static_cast<std::int64_t>(off), whence);
}

// Nothing to release: the holder owns the buffer, not the handle.
int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t h)
{
    return buf_of(h).data.size();
}

long count_w(const char* mode)
{
    std::string_view m(mode);
    return std::count(m.begin(), m.end(), 'w');
}

} // namespace

std::uint64_t Tiff::MemBuf::read(void* buf, std::uint64_t n)
{
    std::uint64_t size = data.size();
    std::uint64_t count = pos >= size ? 0 : std::min(n, size - pos);
    if (count)
        std::memcpy(buf, data.data() + pos, count);
    pos += count;
    return count;
}

std::uint64_t Tiff::MemBuf::write(const void* buf, std::uint64_t n)
{
    assert(!ro);
    // With 4 bytes held, pos 10 and n 2, the vector grows to 12 and bytes 4 to 9 become zeros.
    if (data.size() < pos + n)
        data.resize(pos + n, 0);
    if (n)
        std::memcpy(data.data() + pos, buf, n);
    pos += n;
    return n;
}

std::uint64_t Tiff::MemBuf::seek(std::int64_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        pos = static_cast<std::uint64_t>(offset);
        break;
    case SEEK_CUR:
        // A negative offset wraps in the unsigned sum and so subtracts: pos 10 with offset -4
        // gives 6.
        pos += static_cast<std::uint64_t>(offset);
        break;
    case SEEK_END:
        pos = data.size() + static_cast<std::uint64_t>(offset);
        break;
    default:
        assert(0);
    }
    return pos;
}

Tiff& Tiff::operator=(Tiff&& o) noexcept
{
    if (this != &o) {
        // Closing may still write to the old buffer, so it comes before _buf is replaced.
        close();
        _tif = o._tif;
        o._tif = nullptr;
        _buf = std::move(o._buf);
    }
    return *this;
}

Tiff::~Tiff()
{
    close();
}

void Tiff::close()
{
    if (_tif)
        TIFFClose(_tif);
    _tif = nullptr;
}

Tiff Tiff::open_buf(std::shared_ptr<MemBuf> buf, const char* mode)
{
    // The callbacks keep the raw MemBuf address; moving the shared_ptr afterwards does not change
    // it.
    Tiff t(TIFFClientOpen("", mode, buf.get(), read_proc, write_proc, seek_proc, close_proc,
                          size_proc, nullptr, nullptr));
    t._buf = std::move(buf);
    return t;
}

Tiff Tiff::open_mem(std::vector<unsigned char> bytes, const char* mode)
{
    [[maybe_unused]] long nw = count_w(mode);
    assert(nw == 0);
    auto buf = std::make_shared<MemBuf>();
    buf->data = std::move(bytes);
    buf->ro = true;
    return open_buf(std::move(buf), mode);
}

Tiff Tiff::create_mem(const char* mode)
{
    [[maybe_unused]] long nw = count_w(mode);
    assert(nw > 0);
    return open_buf(std::make_shared<MemBuf>(), mode);
}

// Close a writing handle first, since TIFFClose writes out what is still pending.
std::vector<unsigned char> Tiff::take_buffer()
{
    assert(_buf);
    return std::move(_buf->data);
}

} // namespace vorn::convert
