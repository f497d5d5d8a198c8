#include "vorn/model-cache.hh"

#include "vorn/paths.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <cerrno>
#include <fcntl.h>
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

std::unique_ptr<Streambuf> open_state_cache(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec)
        return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The whole file in memory, read straight into the memory file's blocks: the loader then
    // reads it in place, and the length it knows lets a long array take its storage at once.
    mutable_mem_file file(false);
    bool ok = true;
    for (;;) {
        const std::span<char> tail = file.map_tail();
        const ssize_t n = ::read(fd, tail.data(), tail.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        file.commit(static_cast<std::uint64_t>(n));
    }
    ::close(fd);
    if (!ok)
        return nullptr;
    return make_streambuf(mem_file(std::move(file)));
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
