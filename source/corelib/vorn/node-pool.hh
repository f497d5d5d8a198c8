// A memory resource for the entries of node-based tables (std::pmr::unordered_map): blocks of a
// few sizes cut from large slabs, and a free list per size that takes freed blocks back for the
// next entries. An entry then costs a pointer bump or a list pop instead of a trip through the
// heap's locks and bins, which a publication of a hundred thousand entries otherwise pays for
// each one. Larger blocks (the tables' bucket arrays) go to the heap.
//
// Not synchronized: one thread at a time allocates and frees, as the edge model's guards ensure.
// The memory goes back to the heap at release() or with the pool.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

namespace vorn {

class node_pool final : public std::pmr::memory_resource {
public:
    node_pool() = default;
    node_pool(const node_pool&) = delete;
    node_pool& operator=(const node_pool&) = delete;
    ~node_pool() { release(); }

    // Frees every slab; the blocks given out from them must no longer be in use.
    void release() noexcept
    {
        while (_slabs) {
            slab* s = _slabs;
            _slabs = s->prev;
            ::operator delete(static_cast<void*>(s), s->bytes);
        }
        for (auto& f : _free)
            f = nullptr;
        _cur = _end = nullptr;
        _next_slab = first_slab;
    }

    // Whether a block of n bytes aligned to align comes from the slabs.
    static constexpr bool pooled(std::size_t n, std::size_t align) noexcept
    {
        return n <= max_block && align <= granule;
    }

private:
    static constexpr std::size_t granule = alignof(std::max_align_t);
    static constexpr std::size_t max_block = 512;
    static constexpr std::size_t first_slab = std::size_t{64} << 10;
    static constexpr std::size_t max_slab = std::size_t{4} << 20;

    struct free_block {
        free_block* next;
    };
    // The head of a slab; its blocks follow.
    struct alignas(granule) slab {
        slab* prev;
        std::size_t bytes;
    };

    static std::size_t size_class(std::size_t n) noexcept
    {
        return (n == 0 ? 0 : (n - 1) / granule);
    }

    void* do_allocate(std::size_t n, std::size_t align) override
    {
        if (!pooled(n, align))
            return ::operator new(n, std::align_val_t(align));
        const std::size_t c = size_class(n);
        if (free_block* b = _free[c]) {
            _free[c] = b->next;
            return b;
        }
        const std::size_t bytes = (c + 1) * granule;
        if (static_cast<std::size_t>(_end - _cur) < bytes)
            add_slab();
        void* p = _cur;
        _cur += bytes;
        return p;
    }

    void do_deallocate(void* p, std::size_t n, std::size_t align) override
    {
        if (!pooled(n, align)) {
            ::operator delete(p, n, std::align_val_t(align));
            return;
        }
        auto* b = static_cast<free_block*>(p);
        const std::size_t c = size_class(n);
        b->next = _free[c];
        _free[c] = b;
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override
    {
        return this == &other;
    }

    // A new slab, each twice the last up to a bound. The rest of the current one stays unused.
    void add_slab()
    {
        const std::size_t bytes = _next_slab;
        auto* s = static_cast<slab*>(::operator new(bytes));
        s->prev = _slabs;
        s->bytes = bytes;
        _slabs = s;
        _cur = reinterpret_cast<char*>(s + 1);
        _end = reinterpret_cast<char*>(s) + bytes;
        if (_next_slab < max_slab)
            _next_slab *= 2;
    }

    free_block* _free[max_block / granule]{};
    char* _cur = nullptr;
    char* _end = nullptr;
    slab* _slabs = nullptr;
    std::size_t _next_slab = first_slab;
};

} // namespace vorn
