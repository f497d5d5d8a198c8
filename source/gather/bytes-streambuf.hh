// An input stream buffer over bytes held in memory, which can move anywhere inside them. The
// record decoder gives back the bytes it read beyond a record; the archive's own streams cannot
// take them back once their data has ended, so stored commits are decoded from a copy.
#pragma once

#include <ios>
#include <streambuf>
#include <string>

namespace vorn::gather_PRIV {

class bytes_streambuf : public std::streambuf {
public:
    explicit bytes_streambuf(std::string bytes) : _bytes(std::move(bytes))
    {
        setg(_bytes.data(), _bytes.data(), _bytes.data() + _bytes.size());
    }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        const off_type size = static_cast<off_type>(_bytes.size());
        off_type base = dir == std::ios_base::beg ? 0
                        : dir == std::ios_base::cur ? gptr() - eback()
                                                    : size;
        const off_type to = base + off;
        if (to < 0 || to > size)
            return pos_type(off_type(-1));
        setg(eback(), eback() + to, egptr());
        return pos_type(to);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::string _bytes;
};

} // namespace vorn::gather_PRIV
