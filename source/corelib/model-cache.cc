#include "vorn/model-cache.hh"

#include "vorn/detail/streambuf.hh"
#include "vorn/paths.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vorn {

namespace fs = std::filesystem;

std::string model_cache_key(std::string_view host, std::uint16_t port, std::string_view repo)
{
    std::string key = "model_cache2";
    key += '\x01';
    key += host;
    key += '\x01';
    key += std::to_string(port);
    key += '\x01';
    key += repo;
    return key;
}

fs::path model_cache_path(std::string_view host, std::uint16_t port, std::string_view repo)
{
    return get_cachepath(model_cache_key(host, port, repo));
}

namespace {

// A file mapped read-only and read in place: the get area is the mapping itself, in windows of
// at most window bytes (a stream buffer steps through its get area by int). Unmapped on close or
// destruction.
class mapped_in {
public:
    static constexpr std::size_t window = std::size_t{1} << 30;

    mapped_in(const char* base, std::size_t size) : _base(base), _size(size) {}
    mapped_in(const mapped_in&) = delete;
    mapped_in& operator=(const mapped_in&) = delete;
    ~mapped_in() { unmap(); }

    streambuf_PRIV::piece fill(const char*, const char*, std::error_code&)
    {
        if (_off == _size)
            return {nullptr, nullptr, nullptr};
        const char* p = _base + _off;
        _off += std::min(_size - _off, window);
        return {p, p, _base + _off};
    }

    std::size_t read_into(char* dest, std::size_t n, std::error_code&)
    {
        const std::size_t k = std::min(n, _size - _off);
        std::memcpy(dest, _base + _off, k);
        _off += k;
        end = k < n;
        return k;
    }

    std::int64_t end_position() const { return static_cast<std::int64_t>(_off); }

    std::int64_t seek(std::int64_t off, std::ios_base::seekdir dir, std::size_t buffered)
    {
        const auto size = static_cast<std::int64_t>(_size);
        const std::int64_t target =
            streambuf_PRIV::seek_target(off, dir, _off, buffered, [size] { return size; });
        if (target > size)
            throw std::system_error(EINVAL, std::generic_category());
        _off = static_cast<std::size_t>(target);
        end = target == size;
        return target;
    }

    std::streamsize avail() const
    {
        return _off == _size ? -1 : static_cast<std::streamsize>(_size - _off);
    }

    std::int64_t bytes_after() const { return static_cast<std::int64_t>(_size - _off); }

    void close()
    {
        vorn_assert(_base);
        unmap();
    }

    bool end = false;

private:
    void unmap() noexcept
    {
        if (_base)
            ::munmap(const_cast<char*>(std::exchange(_base, nullptr)), _size);
    }

    const char* _base;
    std::size_t _size;
    std::size_t _off = 0; // offset of the end of the get area
};

// Pages are faulted in this many bytes at a time, so that no one call holds the address space
// for long.
constexpr std::size_t populate_bytes = std::size_t{4} << 20;

// The size bytes of the open file fd mapped and faulted in: nothing copied and no fresh memory
// to fault in while the loader reads, which for a large state costs about as much as reading it.
// Null: the file could not be read (a read error while faulting in, or a file that has shrunk),
// so it counts as one that cannot be opened. nullopt: no mapping here (mapping refused, or a
// kernel that cannot fault in ahead and report read errors), to be read instead. The cache file
// is only ever replaced by renaming a new file over it, never rewritten in place, so the mapped
// bytes stay as they were.
std::optional<std::unique_ptr<Streambuf>> map_state_cache(int fd, std::size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return std::nullopt;
    std::unique_ptr<Streambuf> sb;
    try {
        sb = std::make_unique<Streambuf_Input<mapped_in>>(static_cast<const char*>(p), size);
    } catch (...) {
        ::munmap(p, size);
        throw;
    }
    for (std::size_t at = 0; at < size; at += populate_bytes) {
        if (::madvise(static_cast<char*>(p) + at, std::min(populate_bytes, size - at),
                      MADV_POPULATE_READ) == 0)
            continue;
        if (errno == EINVAL && at == 0)
            return std::nullopt;
        return nullptr;
    }
    return sb;
}

// The whole file read into a memory file's blocks: the loader then reads it in place, and the
// length it knows lets a long array take its storage at once. Null on a read error.
std::unique_ptr<Streambuf> read_state_cache(int fd)
{
    mutable_mem_file file(false);
    for (;;) {
        const std::span<char> tail = file.map_tail();
        const ssize_t n = ::read(fd, tail.data(), tail.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        file.commit(static_cast<std::uint64_t>(n));
    }
    return make_streambuf(mem_file(std::move(file)));
}

} // namespace

std::unique_ptr<Streambuf> open_state_cache(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec)
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } guard{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    std::optional<std::unique_ptr<Streambuf>> mapped;
    if (st.st_size > 0)
        mapped = map_state_cache(fd, static_cast<std::size_t>(st.st_size));
    return mapped ? std::move(*mapped) : read_state_cache(fd);
}

// Closes the descriptor and removes the temporary file unless released.
class staged_state_cache::file {
public:
    explicit file(std::string name) : _name(std::move(name))
    {
        _fd = ::mkostemp(_name.data(), O_CLOEXEC);
        if (_fd < 0)
            throw std::system_error(errno, std::generic_category(), "create " + _name);
    }
    ~file()
    {
        if (_fd >= 0)
            ::close(_fd);
        if (!_kept)
            ::unlink(_name.c_str());
    }
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    void write(const char* p, std::size_t n)
    {
        while (n > 0) {
            ssize_t w = ::write(_fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("write");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void sync()
    {
        if (::fsync(_fd) != 0)
            fail("sync");
    }
    // After sync: puts the file in place.
    void finish(const fs::path& target)
    {
        int fd = std::exchange(_fd, -1);
        if (::close(fd) != 0)
            fail("close");
        if (::rename(_name.c_str(), target.c_str()) != 0)
            fail("rename");
        _kept = true;
    }

private:
    [[noreturn]] void fail(const char* what)
    {
        throw std::system_error(errno, std::generic_category(), std::string(what) + " " + _name);
    }

    std::string _name;
    int _fd = -1;
    bool _kept = false;
};

staged_state_cache::staged_state_cache(const fs::path& path, std::streambuf& sb)
    // mkostemp creates the file with mode 0600 under a name nobody else uses.
    : _file(std::make_unique<file>(path.string() + ".temp.XXXXXX")), _path(path)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        const std::streamsize n = sb.sgetn(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (n <= 0)
            break;
        _file->write(buf.data(), static_cast<std::size_t>(n));
    }
    _file->sync();
}

staged_state_cache::~staged_state_cache() = default;

void staged_state_cache::keep()
{
    _file->finish(_path);
}

void save_state_cache(const fs::path& path, std::streambuf& sb)
{
    print("state_cache saving cache.............");
    staged_state_cache(path, sb).keep();
}

void discard_state_cache(const fs::path& path) noexcept
{
    std::error_code ec;
    fs::remove(path, ec);
}

} // namespace vorn
