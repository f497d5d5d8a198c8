// Stream buffers over files and over memory files.
#include "vorn/detail/streambuf.hh"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <unistd.h>

namespace vorn {

namespace {

using streambuf_PRIV::piece;

std::system_error errno_error(int err)
{
    return std::system_error(err, std::generic_category());
}

// A file read through stdio with stdio's own buffering switched off: the stream buffer's 8 KiB
// buffer is the only copy.
class StdFile {
public:
    static constexpr std::size_t buffer_size = 8192;

    explicit StdFile(const char* path) : StdFile(std::fopen(path, "rb")) {}

    // Takes over the descriptor (closed here when it cannot be used), reading from where it
    // stands.
    explicit StdFile(int fd) : StdFile(adopt(fd))
    {
        off_t pos = ftello(_file);
        _pos = pos < 0 ? 0 : pos;
    }

    StdFile(const StdFile&) = delete;
    StdFile& operator=(const StdFile&) = delete;
    ~StdFile()
    {
        std::free(_buf);
        if (_file)
            std::fclose(_file);
    }

    piece fill(const char*, const char*, std::error_code& ec)
    {
        std::size_t n = read_into(_buf, buffer_size, ec);
        return {_buf, _buf, _buf + n};
    }

    std::size_t read_into(char* dest, std::size_t n, std::error_code& ec)
    {
        errno = 0;
        std::size_t got = std::fread(dest, 1, n, _file);
        _pos += static_cast<std::int64_t>(got);
        if (got < n) {
            if (std::ferror(_file)) {
                ec.assign(errno ? errno : EIO, std::generic_category());
            } else {
                // clang-format off
                vorn_assert(feof(_file));
                // clang-format on
                end = true;
            }
        }
        return got;
    }

    std::int64_t end_position() const { return _pos; }

    std::int64_t seek(std::int64_t off, std::ios_base::seekdir dir, std::size_t buffered)
    {
        int whence = SEEK_SET;
        if (dir == std::ios_base::cur) {
            whence = SEEK_CUR;
            off -= static_cast<std::int64_t>(buffered); // stdio stands at the end of the get area
        } else if (dir == std::ios_base::end) {
            whence = SEEK_END;
        }
        if (fseeko(_file, off, whence) != 0)
            throw errno_error(errno);
        end = false;
        off_t pos = ftello(_file);
        if (pos < 0)
            throw errno_error(errno);
        _pos = pos;
        return _pos;
    }

    std::streamsize avail() const { return end ? -1 : 16384; }

    void close()
    {
        vorn_assert(_file);
        errno = 0;
        int rc = std::fclose(_file);
        _file = nullptr;
        if (rc != 0 && errno != 0)
            throw errno_error(errno);
    }

    bool end = false;

private:
    // Takes over the stream just opened; null: the opening failed with errno.
    explicit StdFile(std::FILE* file) : _file(file)
    {
        if (!_file)
            throw errno_error(errno);
        if (std::setvbuf(_file, nullptr, _IONBF, 0) != 0) {
            int err = errno;
            std::fclose(_file);
            throw errno_error(err ? err : EINVAL);
        }
        _buf = static_cast<char*>(std::malloc(buffer_size));
        if (!_buf) {
            std::fclose(_file);
            throw std::bad_alloc();
        }
    }

    // The stream of a descriptor; null, with the descriptor closed, when it cannot be made.
    static std::FILE* adopt(int fd)
    {
        std::FILE* f = ::fdopen(fd, "rb");
        if (!f && fd >= 0) {
            int err = errno;
            ::close(fd);
            errno = err;
        }
        return f;
    }

    std::FILE* _file;
    char* _buf;
    std::int64_t _pos = 0;
};

// A memory file read in place: the get area is each mapped block in turn.
class MemFileIn {
public:
    explicit MemFileIn(mem_file&& file) : _file(std::move(file)) {}

    piece fill(const char*, const char*, std::error_code&)
    {
        auto p = _file.map(_off);
        _off += p.size();
        return {p.data(), p.data(), p.data() + p.size()};
    }

    std::size_t read_into(char* dest, std::size_t n, std::error_code&)
    {
        std::size_t done = 0;
        while (done < n) {
            auto p = _file.map(_off);
            if (p.empty()) {
                end = true;
                break;
            }
            std::size_t k = std::min(p.size(), n - done);
            std::memcpy(dest + done, p.data(), k);
            done += k;
            _off += k;
        }
        return done;
    }

    std::int64_t end_position() const { return static_cast<std::int64_t>(_off); }

    std::int64_t seek(std::int64_t off, std::ios_base::seekdir dir, std::size_t buffered)
    {
        const std::int64_t size = static_cast<std::int64_t>(_file.size());
        const std::int64_t target =
            streambuf_PRIV::seek_target(off, dir, _off, buffered, [size] { return size; });
        if (target > size)
            throw errno_error(EINVAL);
        _off = static_cast<std::uint64_t>(target);
        end = target == size;
        return target;
    }

    std::streamsize avail() const
    {
        return _off == _file.size() ? -1 : static_cast<std::streamsize>(_file.size() - _off);
    }

    std::int64_t bytes_after() const { return static_cast<std::int64_t>(_file.size() - _off); }

    void close()
    {
        vorn_assert(_file);
        _file = mem_file();
    }

    bool end = false;

private:
    mem_file _file;
    std::uint64_t _off = 0; // offset of the end of the get area
};

} // namespace

std::unique_ptr<Streambuf> make_streambuf(mem_file&& file)
{
    if (!file) // an empty handle (a reply without a body) reads as an empty file
        file = mem_file(mutable_mem_file(true));
    return std::make_unique<Streambuf_Input<MemFileIn>>(std::move(file));
}

std::unique_ptr<Streambuf> make_streambuf(const char* path)
{
    return std::make_unique<Streambuf_Input<StdFile>>(path);
}

std::unique_ptr<Streambuf> make_fd_streambuf(int fd)
{
    return std::make_unique<Streambuf_Input<StdFile>>(fd);
}

} // namespace vorn
