// A stored file of an archive as a vorn::Streambuf: the get area is each window of the reading
// state in turn, so chunk payloads are read in place from LMDB's map.
#include "archive-priv.hh"
#include "vorn/assert.hh"
#include "vorn/detail/streambuf.hh"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vorn {

namespace archive_PRIV {

namespace {

using streambuf_PRIV::piece;

class ArchiveSource {
public:
    explicit ArchiveSource(std::unique_ptr<ArchiveIn> file) : _file(std::move(file)) {}

    piece fill(const char*, const char*, std::error_code&)
    {
        vorn_assert(_file);
        auto [p, n] = _file->next_window();
        return {p, p, p + n};
    }

    // Copies whole windows; the unused rest of the last one is given back to the reading state.
    std::size_t read_into(char* dest, std::size_t n, std::error_code&)
    {
        vorn_assert(_file);
        std::size_t done = 0;
        while (done < n) {
            auto [p, len] = _file->next_window();
            if (!p) {
                end = true;
                break;
            }
            std::size_t k = std::min(len, n - done);
            std::memcpy(dest + done, p, k);
            done += k;
            _file->give_back(len - k);
        }
        return done;
    }

    std::int64_t end_position() const
    {
        return _file ? static_cast<std::int64_t>(_file->position()) : 0;
    }

    // Only moves inside the get area are possible; the stream template serves those itself.
    std::int64_t seek(std::int64_t, std::ios_base::seekdir dir, std::size_t)
    {
        vorn_assert(dir == std::ios_base::beg || dir == std::ios_base::cur ||
                    dir == std::ios_base::end);
        throw std::system_error(EINVAL, std::generic_category());
    }

    std::streamsize avail() const { return end ? -1 : 16384; }

    void close()
    {
        vorn_assert(_file);
        _file.reset();
    }

    bool end = false;

private:
    std::unique_ptr<ArchiveIn> _file;
};

} // namespace

} // namespace archive_PRIV

std::unique_ptr<Streambuf> archive::reader_streambuf(std::string_view name) const
{
    auto in = std::make_unique<archive_PRIV::ArchiveIn>(_priv, name);
    if (!in->first_chunk())
        return nullptr;
    return std::make_unique<Streambuf_Input<archive_PRIV::ArchiveSource>>(std::move(in));
}

} // namespace vorn
