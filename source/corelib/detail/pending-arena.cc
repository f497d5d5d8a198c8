/*
 * Hands out memory by advancing _next through a list of chunks. The first _used chunks serve the
 * allocations since the last rewind, and those behind them are spare. A rewind invalidates
 * everything handed out, keeps leading chunks of up to keep_bytes in total and frees the rest.
 */
#include "vorn/detail/pending-arena.hh"

#include <algorithm>
#include <cstdint>
#include <new>

namespace vorn::edge_model_PRIV {

pending_arena::~pending_arena()
{
    for (const chunk& c : _chunks)
        ::operator delete(c.begin);
}

void pending_arena::rewind() noexcept
{
    std::size_t kept = 0, n = 0;
    while (n < _chunks.size() && kept + _chunks[n].size <= keep_bytes)
        kept += _chunks[n++].size;
    for (std::size_t i = n; i < _chunks.size(); ++i)
        ::operator delete(_chunks[i].begin);
    _chunks.resize(n);
    _used = 0;
    _next = _end = nullptr;
}

std::size_t pending_arena::held() const noexcept
{
    std::size_t n = 0;
    for (const chunk& c : _chunks)
        n += c.size;
    return n;
}

void* pending_arena::do_allocate(std::size_t bytes, std::size_t align)
{
    for (;;) {
        if (_next) {
            const auto at = reinterpret_cast<std::uintptr_t>(_next);
            const std::uintptr_t start = (at + align - 1) & ~(std::uintptr_t{align} - 1);
            // The gap is tested first so that the subtraction after it cannot wrap. At address
            // 0x1003 with align 8, start is 0x1008 and the gap is 5. The mask needs align to be a
            // power of two.
            if (start - at <= static_cast<std::size_t>(_end - _next) &&
                bytes <= static_cast<std::size_t>(_end - _next) - (start - at)) {
                _next += (start - at) + bytes;
                return reinterpret_cast<void*>(start);
            }
        }
        // The extra align bytes cover the largest possible gap, so the next pass succeeds.
        next_chunk(bytes + align);
    }
}

void pending_arena::next_chunk(std::size_t need)
{
    if (_used < _chunks.size() && _chunks[_used].size >= need) {
        const chunk& c = _chunks[_used++];
        _next = c.begin;
        _end = c.begin + c.size;
        return;
    }
    // Sizes double with the chunks in use: with three in use this is 8 * first_chunk, capped by
    // last_chunk.
    const std::size_t grown = std::min(last_chunk, first_chunk << std::min<std::size_t>(_used, 6));
    const std::size_t size = std::max(grown, need);
    _chunks.reserve(_chunks.size() + 1); // the insertion below cannot throw then
    chunk c{static_cast<char*>(::operator new(size)), size};
    _chunks.insert(_chunks.begin() + static_cast<std::ptrdiff_t>(_used), c);
    ++_used;
    _next = c.begin;
    _end = c.begin + c.size;
}

} // namespace vorn::edge_model_PRIV
