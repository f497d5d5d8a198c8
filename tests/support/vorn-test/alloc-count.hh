// Counts every allocation of the program through the global operator new, so that a test or a
// benchmark can show that a stretch of code allocates nothing:
//
//     const long before = vorn::test::allocations();
//     ... the stretch ...
//     EXPECT_EQ(vorn::test::allocations() - before, 0);
//
// It replaces the global operator new and delete, so exactly one source file of a program may
// include it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace vorn::test {
inline std::atomic<long> g_allocations{0};

// The number of allocations made so far, by any thread.
inline long allocations() noexcept
{
    return g_allocations.load(std::memory_order_relaxed);
}
} // namespace vorn::test

void* operator new(std::size_t n)
{
    vorn::test::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
