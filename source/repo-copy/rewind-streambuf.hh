// A reading stream buffer over another one that can always step back over the last bytes it
// handed out. The commit header reader reads ahead in blocks and then gives the unused bytes
// back; the archive's own stream buffer hands large reads past its get area, where it cannot
// step back, so commits are read through this buffer instead.
#pragma once

#include <cstring>
#include <streambuf>
#include <vector>

namespace vorn::repo_copy {

class rewind_streambuf : public std::streambuf {
public:
    // Bytes that stay readable behind the read position across a refill.
    static constexpr std::size_t keep_size = 8192;
    static constexpr std::size_t block_size = 65536;

    explicit rewind_streambuf(std::streambuf& source) : _src(source), _buf(keep_size + block_size)
    {
        setg(_buf.data(), _buf.data(), _buf.data());
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        std::size_t have = static_cast<std::size_t>(egptr() - eback());
        std::size_t kept = have < keep_size ? have : keep_size;
        std::memmove(_buf.data(), egptr() - kept, kept);
        std::streamsize n =
            _src.sgetn(_buf.data() + kept, static_cast<std::streamsize>(block_size));
        if (n < 0)
            n = 0;
        setg(_buf.data(), _buf.data() + kept, _buf.data() + kept + n);
        if (n == 0)
            return traits_type::eof();
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override
    {
        if (dir == std::ios_base::cur && (which & std::ios_base::in) && off >= eback() - gptr() &&
            off <= egptr() - gptr()) {
            gbump(static_cast<int>(off));
            // Only relative moves are served; the position itself is not tracked.
            return pos_type(off_type(0));
        }
        return pos_type(off_type(-1));
    }

private:
    std::streambuf& _src;
    std::vector<char> _buf;
};

} // namespace vorn::repo_copy
