// Reading a stored commit of a repository archive: its header and its decoded delta, through a
// stream of its own or from a view that reads many.
#pragma once

#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/error.hh"
#include "vorn/streambuf.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <cstdint>
#include <ios>
#include <streambuf>
#include <vector>

namespace vorn::gather_PRIV {

// Reads commit i into info and hands its delta to f. Throws std::runtime_error "failed to open
// file" (no such commit), "commit file no commit info", "failed to load delta" and those of
// with_delta for the type.
template <typename F>
void read_stored_commit(const archive& a, std::uint32_t i, commit_info& info, F&& f)
{
    char name[32];
    auto sb = a.reader_streambuf(to_string_lex(name, i));
    if (!sb)
        throw_runtime_error("failed to open file");
    if (!info.load(*sb))
        throw_runtime_error("commit file no commit info");
    with_delta(info.type, *sb, "failed to load delta", f);
}

// The bytes of one stored commit, read whole, as a stream for its decoders.
class commit_bytes final : public std::streambuf {
public:
    // Reads the open file of snap and returns its size; the buffer is kept for the next commit.
    std::size_t read(archive::snapshot& snap)
    {
        std::size_t n = 0;
        for (;;) {
            if (_buf.size() - n < 4096)
                _buf.resize(std::max<std::size_t>(16384, 2 * _buf.size()));
            const std::size_t want = _buf.size() - n;
            const std::size_t got = snap.read(_buf.data() + n, want);
            n += got;
            if (got < want)
                break;
        }
        setg(_buf.data(), _buf.data(), _buf.data() + n);
        return n;
    }

protected:
    // The decoders give back the unused rest of what they took by moving back.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override
    {
        if (!(which & std::ios_base::in) || (which & std::ios_base::out))
            return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = gptr() - eback();
        else if (dir == std::ios_base::end)
            base = egptr() - eback();
        const off_type to = base + off;
        if (to < 0 || to > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + to, egptr());
        return pos_type(to);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    std::vector<char> _buf;
};

// Reads commit i from the view into sb and info and hands its delta to f; throws as the other
// form does.
template <typename F>
void read_stored_commit(archive::snapshot& view, commit_bytes& sb, std::uint32_t i,
                        commit_info& info, F&& f)
{
    char name[32];
    if (!view.open(to_string_lex(name, i)))
        throw_runtime_error("failed to open file");
    sb.read(view);
    if (!info.load(sb))
        throw_runtime_error("commit file no commit info");
    with_delta(info.type, sb, "failed to load delta", f);
}

} // namespace vorn::gather_PRIV
