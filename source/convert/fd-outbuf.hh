// A buffered output stream buffer over a file descriptor that it does not own. A failed write
// (EPIPE included) fails the stream. Seeks work where the descriptor can seek (a file, not a
// pipe).
#pragma once

#include <streambuf>

namespace vorn::convert {

class fd_outbuf : public std::streambuf {
public:
    explicit fd_outbuf(int fd) : _fd(fd) { setp(_buf, _buf + sizeof _buf); }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    bool drain();

    int _fd;
    char _buf[65536];
};

} // namespace vorn::convert
