// The input stream buffer template that every source of bytes shares (memory files, files,
// decoding filters, archive entries).
//
// A Source provides:
//   bool end;                        set when the source has nothing more; cleared by a seek
//   piece fill(const char* old_begin, const char* old_end, std::error_code& ec);
//       the next bytes for the get area: [begin, next) is kept data that may be stepped back
//       into, [next, end) the new bytes (empty at the end of data). old_* is the get area being
//       replaced. Errors go to ec.
//   std::size_t read_into(char* dest, std::size_t n, std::error_code& ec);
//       up to n bytes straight into dest (large reads that bypass the get area); sets end at the
//       end of data.
//   std::int64_t end_position() const;   logical position of the end of the get area
//   std::int64_t seek(std::int64_t off, std::ios_base::seekdir dir, std::size_t buffered);
//       repositions (buffered = bytes still unread in the get area); returns the new position;
//       throws std::system_error when it cannot.
//   std::streamsize avail() const;   estimate of the bytes left, -1 at the end
//   void close();                    releases the source; throws on failure
// and may provide
//   std::int64_t bytes_after() const;  the exact number of bytes after the get area
#pragma once

#include "vorn/assert.hh"
#include "vorn/streambuf.hh"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ios>
#include <system_error>
#include <utility>

namespace vorn {

namespace streambuf_PRIV {

struct piece {
    const char* begin;
    const char* next;
    const char* end;
};

// Access to the get area of a Streambuf for a filter that reads it in place.
struct get_area {
    static const char* next(Streambuf& sb) { return sb.gptr(); }
    static const char* end(Streambuf& sb) { return sb.egptr(); }
    static void advance(Streambuf& sb, std::size_t n) { sb.gbump(static_cast<int>(n)); }
};

// Runs a fetch of the source: an exception escaping it is logged and rethrown unchanged; an
// error the source reports through its error code becomes std::system_error.
template <typename Fetch>
auto fetch(Fetch&& f)
{
    std::error_code ec;
    auto result = [&] {
        try {
            return f(ec);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception: %s\n", e.what());
            throw;
        }
    }();
    if (ec)
        throw std::system_error(ec);
    return result;
}

// Large reads go straight to the caller in multiples of this many bytes.
inline constexpr std::size_t direct_unit = 8192;

// The position that a Source's seek of off from dir names: from the start, from the source's
// position pos less the buffered bytes the get area holds unread, or from the end that end()
// gives (called for a seek from the end only). Throws std::system_error EINVAL for a position
// before the start or one that overflows; the caller checks it against its own end.
template <typename End>
std::int64_t seek_target(std::int64_t off, std::ios_base::seekdir dir, std::uint64_t pos,
                         std::size_t buffered, End&& end)
{
    std::int64_t base = 0;
    if (dir == std::ios_base::cur)
        base = static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(buffered);
    else if (dir == std::ios_base::end)
        base = static_cast<std::int64_t>(end());
    std::int64_t target;
    if (__builtin_add_overflow(base, off, &target) || target < 0)
        throw std::system_error(EINVAL, std::generic_category());
    return target;
}

} // namespace streambuf_PRIV

template <typename Source>
class Streambuf_Input : public Streambuf {
public:
    template <typename... Args>
    explicit Streambuf_Input(Args&&... args) : _src(std::forward<Args>(args)...)
    {
    }

    void close() override { _src.close(); }

    Source& source() { return _src; }

    std::int64_t bytes_left() override
    {
        if constexpr (requires(const Source& s) { s.bytes_after(); })
            return (egptr() - gptr()) + _src.bytes_after();
        else
            return -1;
    }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (_src.end)
            return traits_type::eof();
        auto p = streambuf_PRIV::fetch(
            [&](std::error_code& ec) { return _src.fill(eback(), egptr(), ec); });
        if (p.next == p.end) {
            // At the end, a source that keeps nothing leaves the last get area in place, so that
            // a reader which read ahead to the end can still give its unused bytes back.
            if (p.begin)
                setg(const_cast<char*>(p.begin), const_cast<char*>(p.next),
                     const_cast<char*>(p.end));
            _src.end = true;
            return traits_type::eof();
        }
        setg(const_cast<char*>(p.begin), const_cast<char*>(p.next), const_cast<char*>(p.end));
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* dest, std::streamsize n) override
    {
        using streambuf_PRIV::direct_unit;
        std::streamsize buffered = egptr() - gptr();
        if (n < buffered + static_cast<std::streamsize>(direct_unit))
            return std::streambuf::xsgetn(dest, n);
        if (buffered > 0)
            std::memcpy(dest, gptr(), static_cast<std::size_t>(buffered));
        setg(nullptr, nullptr, nullptr);
        std::size_t want = static_cast<std::size_t>(n - buffered) / direct_unit * direct_unit;
        std::size_t got = streambuf_PRIV::fetch(
            [&](std::error_code& ec) { return _src.read_into(dest + buffered, want, ec); });
        std::streamsize total = buffered + static_cast<std::streamsize>(got);
        if (got == want && total < n)
            total += std::streambuf::xsgetn(dest + total, n - total);
        return total;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        if (dir == std::ios_base::cur && off >= eback() - gptr() && off <= egptr() - gptr()) {
            gbump(static_cast<int>(off));
            return pos_type(_src.end_position() - (egptr() - gptr()));
        }
        return reposition(off, dir);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        return reposition(off_type(pos), std::ios_base::beg);
    }

    int sync() override { return 0; }

    std::streamsize showmanyc() override
    {
        // clang-format off
        vorn_assert(egptr()==gptr());
        // clang-format on
        return _src.avail();
    }

    // Steps back one byte; the byte is the one that was there, never the given character.
    int_type pbackfail(int_type c) override
    {
        if (gptr() > eback()) {
            gbump(-1);
            return traits_type::not_eof(c);
        }
        std::int64_t here = _src.end_position() - (egptr() - gptr());
        reposition(here - 1, std::ios_base::beg);
        underflow();
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    pos_type reposition(off_type off, std::ios_base::seekdir dir)
    {
        std::int64_t pos = _src.seek(off, dir, static_cast<std::size_t>(egptr() - gptr()));
        setg(nullptr, nullptr, nullptr);
        return pos_type(off_type(pos));
    }

    Source _src;
};

} // namespace vorn
