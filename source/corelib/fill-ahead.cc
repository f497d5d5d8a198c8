#include "vorn/detail/fill-ahead.hh"

#include "vorn/detail/helper-thread.hh"
#include "vorn/page-hints.hh"

#include <algorithm>
#include <system_error>

namespace vorn {

namespace {

// One huge page: the caller waits at most for one such piece the helper is on.
constexpr std::size_t piece_bytes = std::size_t{2} << 20;

} // namespace

fill_ahead::fill_ahead(char* p, std::size_t bytes)
    : _p(p), _bytes(bytes), _pieces((bytes + piece_bytes - 1) / piece_bytes)
{
}

std::unique_ptr<fill_ahead> fill_ahead::start(void* p, std::size_t bytes)
{
    std::unique_ptr<fill_ahead> f(new fill_ahead(static_cast<char*>(p), bytes));
    // The hint first, on the caller's thread: the caller's own first writes then get huge pages.
    want_huge_pages(p, bytes);
    try {
        f->_thread = start_helper_thread([q = f.get()] { q->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return f;
}

fill_ahead::~fill_ahead()
{
    _stop.store(true, std::memory_order_relaxed);
    if (_thread.joinable())
        _thread.join();
}

void fill_ahead::run()
{
    // Only the whole pages inside a piece are touched; a page across two pieces is left to the
    // caller's own writes.
    std::size_t k = _next.load(std::memory_order_relaxed);
    while (k < _pieces && !_stop.load(std::memory_order_relaxed)) {
        if (!_next.compare_exchange_weak(k, k + 1, std::memory_order_relaxed))
            continue; // k is now the first piece not taken
        const std::size_t from = k * piece_bytes;
        populate_pages(_p + from, std::min(piece_bytes, _bytes - from));
        _ready.store(k + 1, std::memory_order_release);
        _ready.notify_all();
        k = _next.load(std::memory_order_relaxed);
    }
}

std::size_t fill_ahead::reach(std::size_t at)
{
    const std::size_t k = at / piece_bytes;
    for (;;) {
        // Pieces are taken in order, so every piece below the helper's last one is in or ours.
        const std::size_t r = _ready.load(std::memory_order_acquire);
        if (r > k)
            return std::min(_bytes, r * piece_bytes);
        std::size_t expected = k;
        if (_next.compare_exchange_strong(expected, k + 1, std::memory_order_relaxed))
            return std::min(_bytes, (k + 1) * piece_bytes); // ours: its pages come as written
        // The helper is on piece k.
        _ready.wait(r, std::memory_order_acquire);
    }
}

} // namespace vorn
