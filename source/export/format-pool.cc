/*
 * Formats batches of walk lines into text on worker threads and has one further thread write the
 * texts in batch order. The jobs form a ring shared under one mutex: take fills a free slot, a
 * formatter claims it and fills its text, and the writer sends the text out and frees the slot.
 * The counters only grow, with _written <= _claimed <= _queued. finish has to run before
 * destruction if queued batches are to reach the output.
 */
#include "export/format-pool.hh"

#include "vorn/assert.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ios>
#include <ostream>
#include <system_error>
#include <utility>

namespace vorn::exporter {

namespace {

// A put area over a vector that grows as needed. The vector keeps its size from batch to batch
// (so that it is not cleared each time); only the first size() bytes are the text.
class text_buf final : public std::streambuf {
public:
    explicit text_buf(std::vector<char>& v) : _v(v)
    {
        if (_v.size() < initial)
            _v.resize(initial);
        setp(_v.data(), _v.data() + _v.size());
    }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

protected:
    int_type overflow(int_type c) override
    {
        // Called with eof there is no character to store, and not_eof reports success.
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        room(1);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        room(static_cast<std::size_t>(n));
        std::memcpy(pptr(), s, static_cast<std::size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }

private:
    static constexpr std::size_t initial = 1 << 20;

    void room(std::size_t n)
    {
        if (static_cast<std::size_t>(epptr() - pptr()) >= n)
            return;
        // The resize may move the storage, so the used length is taken while the old pointers are
        // still valid.
        std::size_t used = size();
        // pbump takes an int, so the text of one batch has to stay below INT_MAX bytes.
        vorn_assert(n < INT_MAX && used < INT_MAX - n);
        // With 1048000 of 1048576 bytes used, a 1000-byte write finds 576 free and the vector
        // doubles to 2097152; a write too big for that gets exactly used + n.
        _v.resize(std::max(2 * _v.size(), used + n));
        setp(_v.data(), _v.data() + _v.size());
        // setp puts the write position back at the start; this moves it past the text already
        // there.
        pbump(static_cast<int>(used));
    }

    std::vector<char>& _v;
};

} // namespace

format_pool::format_pool(const walk_graph& g, std::streambuf& out, unsigned formatters)
    : _g(g), _out(out)
{
    formatters = std::max(formatters, 1u);
    // Enough batches in flight for every formatter to have one while the writer writes another
    // and the walk fills the next.
    _jobs.resize(2 * formatters + 2);
    // The ring already has its final size, as the threads index it from their first batch. If a
    // later thread cannot be started, the pool runs with the formatters it has.
    try {
        _threads.emplace_back([this] { write_loop(); });
        for (unsigned k = 0; k < formatters; ++k)
            _threads.emplace_back([this] { format_loop(); });
    } catch (...) {
        // A pool without a formatter would never write: none at all is a failure.
        if (_threads.size() < 2) {
            // The destructor does not run when the constructor throws, so a writer already started
            // has to be joined here.
            stop();
            throw;
        }
    }
}

format_pool::~format_pool()
{
    stop();
}

void format_pool::take(std::vector<walk_line>& lines)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The slot is free once the batch one ring earlier is written: with 4 formatters there are 10
    // slots, and batch 12 waits for batch 2.
    _cv.wait(lock, [this] { return at(_queued).at == stage::free || _error; });
    if (_error)
        std::rethrow_exception(_error);
    job& j = at(_queued);
    // The caller gets back the vector the writer emptied, so line storage is reused.
    std::swap(j.lines, lines);
    j.at = stage::queued;
    ++_queued;
    _cv.notify_all();
    lock.unlock();
    lines.clear();
}

void format_pool::finish()
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _written == _queued || _error; });
    }
    // Called outside the block above, because stop locks the same mutex.
    stop();
    // The threads are joined by now, so _error can be read without the lock.
    if (_error)
        std::rethrow_exception(_error);
}

// The caller holds the mutex. Later failures are dropped, and _stop sends the other threads home.
void format_pool::fail(std::exception_ptr e)
{
    if (!_error)
        _error = std::move(e);
    _stop = true;
    _cv.notify_all();
}

void format_pool::stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
        _cv.notify_all();
    }
    // Joined without the mutex, which the threads need in order to leave their waits. A second
    // call finds nothing joinable.
    for (auto& t : _threads) {
        if (t.joinable())
            t.join();
    }
}

template <class F>
bool format_pool::unlocked(std::unique_lock<std::mutex>& lock, F&& f)
{
    lock.unlock();
    std::exception_ptr error;
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
    // The lock is retaken before fail touches the shared state, and the loops expect to hold it on
    // return.
    lock.lock();
    if (!error)
        return true;
    fail(std::move(error));
    return false;
}

void format_pool::format_loop()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _cv.wait(lock, [this] { return _claimed < _queued || _stop; });
        if (_stop)
            return;
        // Claiming under the lock gives each batch to a single formatter; batches may still finish
        // out of order.
        job& j = at(_claimed++);
        j.at = stage::formatting;
        // take leaves a job alone until it is free again: it is ours to use unlocked.
        if (!unlocked(lock, [&] { format(j); }))
            return;
        j.at = stage::formatted;
        _cv.notify_all();
    }
}

void format_pool::format(job& j) const
{
    text_buf buf(j.text);
    std::ostream os(&buf);
    swc_output out(os);
    for (const walk_line& l : j.lines) {
        if (l.loop)
            out.loop(_g.id(l.node), _g.id(l.other));
        else
            out.node(_g.id(l.node), l.other == walk_graph::none ? 0 : _g.id(l.other),
                     _g.attr(l.node));
    }
    j.text_size = buf.size();
}

void format_pool::write_loop()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        // Looks at the oldest unwritten batch alone: if batch 3 is formatted before batch 2, it
        // waits.
        _cv.wait(lock, [this] {
            return (_written < _queued && at(_written).at == stage::formatted) || _stop;
        });
        if (_stop)
            return;
        job& j = at(_written);
        j.at = stage::writing;
        const bool written = unlocked(lock, [&] {
            auto n = static_cast<std::streamsize>(j.text_size);
            if (_out.sputn(j.text.data(), n) != n)
                throw std::ios_base::failure("failed to write node",
                                             std::make_error_code(std::io_errc::stream));
        });
        if (!written)
            return;
        j.at = stage::free;
        j.lines.clear();
        ++_written;
        _cv.notify_all();
    }
}

} // namespace vorn::exporter
