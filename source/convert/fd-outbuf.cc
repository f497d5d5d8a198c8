/*
 * Collects stream output in a fixed buffer and pushes it to the descriptor in drain(), which
 * overflow, sync and the seeks all go through.
 */
#include "convert/fd-outbuf.hh"

#include <cerrno>
#include <unistd.h>

namespace vorn::convert {

fd_outbuf::int_type fd_outbuf::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    // An eof argument asks just for a flush; not_eof then turns it into a value that still reads
    // as success.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int fd_outbuf::sync()
{
    return drain() ? 0 : -1;
}

fd_outbuf::pos_type fd_outbuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                       std::ios_base::openmode which)
{
    // Buffered bytes belong at the old offset, so they go out before lseek; a plain tellp drains
    // too.
    if (!(which & std::ios_base::out) || !drain())
        return pos_type(off_type(-1));
    int whence = dir == std::ios_base::beg   ? SEEK_SET
                 : dir == std::ios_base::cur ? SEEK_CUR
                                             : SEEK_END;
    off_t r = ::lseek(_fd, static_cast<off_t>(off), whence);
    return pos_type(off_type(r < 0 ? -1 : r));
}

fd_outbuf::pos_type fd_outbuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

bool fd_outbuf::drain()
{
    const char* p = pbase();
    while (p < pptr()) {
        ssize_t n = ::write(_fd, p, static_cast<std::size_t>(pptr() - p));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take part of the range: 16384 of 65536 leaves 49152 for the next round.
        p += n;
    }
    setp(_buf, _buf + sizeof _buf);
    return true;
}

} // namespace vorn::convert
