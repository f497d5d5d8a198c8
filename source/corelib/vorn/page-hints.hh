// Hints to the kernel about the pages of large arrays.
//
// A thread that maps, unmaps or protects memory (the allocator growing a thread's heap, for one)
// needs the process's address-space lock for writing. madvise() holds that lock for reading while
// it works, and a thread that takes it for reading again right away goes ahead of a waiting writer
// until the writer has waited some milliseconds: madvise() calls back to back over a large array,
// however small each, hold up every such writer that long, and a server's commits with it. So
// pages are faulted in by writing to them, one fault per page, which the kernel takes without the
// address-space lock (or holds it only for that one page); only dropping pages goes through
// madvise(), a few megabytes at a time, each piece quickly done.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vorn {

namespace page_hints_PRIV {

inline constexpr std::size_t piece_bytes = std::size_t{4} << 20;

inline std::uintptr_t page_size()
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// The whole pages inside [p, p + bytes): [first, last).
inline void inner_pages(const void* p, std::size_t bytes, std::uintptr_t& first,
                        std::uintptr_t& last)
{
    const std::uintptr_t page = page_size();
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

// Faults the whole pages inside [p, p + bytes) in for writing, which the caller is about to fill,
// all in one go rather than one at a time amid the filling. Every page gets one atomic write that
// leaves its bytes as they are: a write, so that an untouched page is not first mapped to the
// shared zero page by a read and faulted again at the first real write. Nothing else may use the
// range meanwhile.
inline void populate_pages(void* p, std::size_t bytes)
{
    std::uintptr_t at, last;
    page_hints_PRIV::inner_pages(p, bytes, at, last);
    for (const std::uintptr_t page = page_hints_PRIV::page_size(); at < last; at += page)
        std::atomic_ref<unsigned char>(*reinterpret_cast<unsigned char*>(at))
            .fetch_or(0, std::memory_order_relaxed);
}

// Asks for huge pages for the whole pages inside [p, p + bytes), where the system gives them on
// request: an array about to be filled then takes a fault per 2 MiB instead of one per small
// page. One call for the whole range; only a hint.
inline void want_huge_pages(const void* p, std::size_t bytes)
{
    std::uintptr_t first, last;
    page_hints_PRIV::inner_pages(p, bytes, first, last);
    if (first < last)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// For a large array that the caller is about to fill: asks for huge pages, then faults the
// pages in for writing as populate_pages does. Only hints.
inline void prepare_fill(void* p, std::size_t bytes)
{
    want_huge_pages(p, bytes);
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
