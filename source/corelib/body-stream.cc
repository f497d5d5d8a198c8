// A message body read while it arrives.
#include "vorn/body-stream.hh"

#include "vorn/detail/streambuf.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vorn {

// The reading side's source: the body's blocks in turn, each handed out in place.
class body_stream::input {
public:
    explicit input(std::shared_ptr<body_stream> s) : _s(std::move(s)) {}

    streambuf_PRIV::piece fill(const char*, const char*, std::error_code&)
    {
        auto p = _s->wait_map(_off);
        _off += p.size();
        return {p.data(), p.data(), p.data() + p.size()};
    }

    std::size_t read_into(char* dest, std::size_t n, std::error_code&)
    {
        std::size_t done = 0;
        while (done < n) {
            auto p = _s->wait_map(_off);
            if (p.empty()) {
                end = true;
                break;
            }
            const std::size_t k = std::min(p.size(), n - done);
            std::memcpy(dest + done, p.data(), k);
            done += k;
            _off += k;
        }
        return done;
    }

    std::int64_t end_position() const { return static_cast<std::int64_t>(_off); }

    std::int64_t seek(std::int64_t off, std::ios_base::seekdir dir, std::size_t buffered)
    {
        const std::int64_t target = streambuf_PRIV::seek_target(off, dir, _off, buffered,
                                                                [this] { return _s->wait_end(); });
        // A position beyond what has arrived is waited for; beyond the end it is refused.
        const std::uint64_t have = _s->wait_size(static_cast<std::uint64_t>(target));
        if (static_cast<std::uint64_t>(target) > have)
            throw std::system_error(EINVAL, std::generic_category());
        _off = static_cast<std::uint64_t>(target);
        end = false;
        return target;
    }

    std::int64_t bytes_after() const { return _s->expected_after(_off); }

    std::streamsize avail() const
    {
        const std::uint64_t have = _s->size();
        return have > _off ? static_cast<std::streamsize>(have - _off) : 0;
    }

    void close()
    {
        vorn_assert(_s);
        _s.reset();
    }

    bool end = false;

private:
    std::shared_ptr<body_stream> _s;
    std::uint64_t _off = 0; // offset of the end of the get area
};

namespace {

// Reports the bytes left as the body expects them: unknown while the size is.
class body_reader final : public Streambuf_Input<body_stream::input> {
public:
    using Streambuf_Input::Streambuf_Input;

    std::int64_t bytes_left() override
    {
        const std::int64_t after = source().bytes_after();
        return after < 0 ? -1 : (egptr() - gptr()) + after;
    }
};

std::uint64_t memory_size()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
               : 0;
}

} // namespace

body_stream::body_stream() : _whole_f(_whole.get_future()) {}

body_stream::~body_stream() = default;

void body_stream::announce(std::uint64_t size)
{
    static const std::uint64_t limit = memory_size();
    std::lock_guard lock(_mutex);
    _announced = size <= limit ? size : 0;
}

std::int64_t body_stream::expected_after(std::uint64_t off) const
{
    std::lock_guard lock(_mutex);
    std::uint64_t total = _len;
    if (!_ended) {
        if (_announced < _len || _announced == 0)
            return -1; // the announced size was wrong, or there was none
        total = _announced;
    }
    return total > off ? static_cast<std::int64_t>(total - off) : 0;
}

std::span<char> body_stream::room()
{
    std::lock_guard lock(_mutex);
    vorn_assert(!_ended);
    return _file.map_tail();
}

void body_stream::commit(std::uint64_t n)
{
    if (n == 0)
        return;
    {
        std::lock_guard lock(_mutex);
        vorn_assert(!_ended);
        _file.commit(n);
        _len = _file.size();
    }
    _more.notify_all();
}

void body_stream::end(std::unique_lock<std::mutex>& lock)
{
    _ended = true;
    lock.unlock();
    _more.notify_all();
}

void body_stream::finish()
{
    mem_file whole;
    {
        std::unique_lock lock(_mutex);
        vorn_assert(!_ended);
        _done = mem_file(std::move(_file));
        whole = _done;
        end(lock);
    }
    _whole.set(std::move(whole));
}

void body_stream::fail(const std::error_code& ec)
{
    {
        std::unique_lock lock(_mutex);
        vorn_assert(!_ended);
        _error = std::make_exception_ptr(std::system_error(ec));
        end(lock);
    }
    _whole.set_error(ec);
}

void body_stream::fail(std::exception_ptr e)
{
    {
        std::unique_lock lock(_mutex);
        vorn_assert(!_ended);
        _error = e;
        end(lock);
    }
    _whole.set_error(std::move(e));
}

std::unique_ptr<Streambuf> body_stream::reader()
{
    return std::make_unique<body_reader>(shared_from_this());
}

future<mem_file> body_stream::whole()
{
    return std::move(_whole_f);
}

std::uint64_t body_stream::size() const
{
    std::lock_guard lock(_mutex);
    return _len;
}

std::span<const char> body_stream::wait_map(std::uint64_t off)
{
    std::unique_lock lock(_mutex);
    _more.wait(lock, [&] { return _len > off || _ended; });
    if (_len > off)
        return _done ? _done.map(off) : _file.map(off);
    if (_error)
        std::rethrow_exception(_error);
    return {};
}

std::uint64_t body_stream::wait_size(std::uint64_t n)
{
    std::unique_lock lock(_mutex);
    _more.wait(lock, [&] { return _len >= n || _ended; });
    return _len;
}

std::uint64_t body_stream::wait_end()
{
    std::unique_lock lock(_mutex);
    _more.wait(lock, [&] { return _ended; });
    if (_error)
        std::rethrow_exception(_error);
    return _len;
}

} // namespace vorn
