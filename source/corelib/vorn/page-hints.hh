// Hints to the kernel about the pages of large arrays, given a few megabytes at a time.
//
// Faulting in or dropping a large range in one call holds the process's address-space lock for
// the whole range, and a thread that maps or unmaps memory meanwhile waits for all of it, with
// every thread that faults a page queued behind that one: a server's commits would stall for the
// length of a snapshot's largest array. In pieces, each waits at most one piece's worth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vorn {

namespace page_hints_PRIV {

inline constexpr std::size_t piece_bytes = std::size_t{4} << 20;

// The whole pages inside [p, p + bytes): [first, last).
inline void inner_pages(const void* p, std::size_t bytes, std::uintptr_t& first,
                        std::uintptr_t& last)
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto b = reinterpret_cast<std::uintptr_t>(p);
    first = (b + page - 1) & ~(page - 1);
    last = (b + bytes) & ~(page - 1);
}

inline void advise_in_pieces(const void* p, std::size_t bytes, int advice)
{
    std::uintptr_t at, last;
    inner_pages(p, bytes, at, last);
    while (at < last) {
        const std::size_t n = std::min<std::uintptr_t>(last - at, piece_bytes);
        if (::madvise(reinterpret_cast<void*>(at), n, advice) != 0)
            return; // only a hint
        at += n;
    }
}

} // namespace page_hints_PRIV

// Faults the whole pages inside [p, p + bytes) in for writing, which the caller is about to
// fill: one call per piece instead of one fault per page. Only a hint.
inline void populate_pages(void* p, std::size_t bytes)
{
    page_hints_PRIV::advise_in_pieces(p, bytes, MADV_POPULATE_WRITE);
}

// For a large array that the caller is about to fill: asks for huge pages where the system
// gives them on request, then faults the pages in for writing as populate_pages does. Only hints.
inline void prepare_fill(void* p, std::size_t bytes)
{
    std::uintptr_t first, last;
    page_hints_PRIV::inner_pages(p, bytes, first, last);
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    populate_pages(p, bytes);
}

// Drops the whole pages inside [p, p + bytes) of private anonymous memory that is about to be
// freed, so that freeing it has no pages left to unmap. The pages read as zeros afterwards;
// bytes in the partial pages at either end (an allocator's own header among them) stay.
inline void release_pages(void* p, std::size_t bytes)
{
    page_hints_PRIV::advise_in_pieces(p, bytes, MADV_DONTNEED);
}

} // namespace vorn
