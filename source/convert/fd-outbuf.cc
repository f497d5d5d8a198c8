#include "convert/fd-outbuf.hh"

#include <cerrno>
#include <unistd.h>

namespace vorn::convert {

fd_outbuf::int_type fd_outbuf::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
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

bool fd_outbuf::drain()
{
    const char* p = pbase();
    while (p < pptr()) {
        ssize_t n = ::write(_fd, p, static_cast<std::size_t>(pptr() - p));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
    }
    setp(_buf, _buf + sizeof _buf);
    return true;
}

} // namespace vorn::convert
