/*
 * Serves the Matroska reader's random-access reads from a std::streambuf, seeking before each
 * non-empty read and reporting failure as -1.
 */
#include "vorn/mkv-reader.hh"
#include "vorn/streambuf.hh"

namespace vorn::mkv {

int streambuf_reader::read(long long pos, long len, unsigned char* buf)
{
    if (len == 0)
        return 0;
    if (pos < 0 || len < 0)
        return -1;
    constexpr auto both = std::ios::in | std::ios::out;
    if (_stream.pubseekpos(pos, both) != std::streampos(pos))
        return -1;
    return _stream.sgetn(reinterpret_cast<char*>(buf), len) == len ? 0 : -1;
}

int streambuf_reader::length(long long* total, long long* available)
{
    // -2 means not measured yet. A failed seek stores -1, so the failure is remembered and not
    // retried. The seek moves the stream, which is harmless because read positions it again.
    if (_length == -2) {
        constexpr auto both = std::ios::in | std::ios::out;
        _length =
            static_cast<long long>(std::streamoff(_stream.pubseekoff(0, std::ios::end, both)));
    }
    if (_length < 0)
        return -1;
    if (total)
        *total = _length;
    if (available)
        *available = _length;
    return 0;
}

} // namespace vorn::mkv
