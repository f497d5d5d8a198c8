/*
 * Implements a stream buffer's output side on top of a mutable memory file. Single characters from
 * overflow() and blocks both go through xsputn(), which overwrites existing bytes first and then
 * appends. _pos is the shared write position; seekoff() keeps it within the file, so no gap can
 * arise.
 */
#include "vorn/mem-file-writer.hh"

#include <algorithm>
#include <cstring>

namespace vorn {

std::streamsize mem_file_writer::xsputn(const char* s, std::streamsize n)
{
    if (!_file || n <= 0)
        return 0;
    auto left = static_cast<std::uint64_t>(n);
    // Over bytes already written: overwrite them in place, block by block.
    while (left > 0 && _pos < _file.size()) {
        auto span = _file.map(_pos);
        // The mapped block may reach beyond the written bytes, hence the third limit. With size
        // 10, _pos 8 and n 5, two bytes are overwritten and three appended, leaving _pos at 13.
        std::uint64_t k = std::min<std::uint64_t>({left, span.size(), _file.size() - _pos});
        // The writer owns the file, so its committed bytes may be changed.
        std::memcpy(const_cast<char*>(span.data()), s, k);
        s += k;
        left -= k;
        _pos += k;
    }
    // Past the end: append in the file's free tail.
    while (left > 0) {
        auto tail = _file.map_tail();
        std::uint64_t k = std::min<std::uint64_t>(left, tail.size());
        std::memcpy(tail.data(), s, k);
        _file.commit(k);
        s += k;
        left -= k;
        _pos = _file.size();
    }
    return n;
}

mem_file_writer::int_type mem_file_writer::overflow(int_type c)
{
    // An eof argument carries no character to store, so success is reported with a value other
    // than eof.
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

mem_file_writer::pos_type mem_file_writer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which)
{
    if (!(which & std::ios_base::out) || !_file)
        return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur)
        base = static_cast<off_type>(_pos);
    else if (dir == std::ios_base::end)
        base = static_cast<off_type>(_file.size());
    off_type target = base + off;
    // The size itself is a valid target, from which the next write appends.
    if (target < 0 || static_cast<std::uint64_t>(target) > _file.size())
        return pos_type(off_type(-1));
    _pos = static_cast<std::uint64_t>(target);
    return pos_type(target);
}

mem_file_writer::pos_type mem_file_writer::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

} // namespace vorn
