// Memory for the header of one HTTPS request: a block the connection keeps, handed out in order
// and taken back all at once when the connection begins to read its next request, so that the
// target and fields of a usual request cost no allocation. What does not fit comes from the
// heap; so does everything of an allocator made without an arena.
#pragma once

#include <cstddef>
#include <new>

namespace vorn::gather_http {

class request_arena {
public:
    static constexpr std::size_t size = 2048;

    request_arena() = default;
    request_arena(const request_arena&) = delete;
    request_arena& operator=(const request_arena&) = delete;

    // n bytes aligned for any type, or null when they do not fit.
    void* take(std::size_t n) noexcept
    {
        constexpr std::size_t a = alignof(std::max_align_t);
        if (n > size)
            return nullptr;
        n = (n + a - 1) & ~(a - 1);
        if (n > size - _used)
            return nullptr;
        void* p = _buf + _used;
        _used += n;
        return p;
    }
    bool owns(const void* p) const noexcept
    {
        const char* c = static_cast<const char*>(p);
        return c >= _buf && c < _buf + size;
    }
    // Everything handed out is given back; nothing may use it any more.
    void clear() noexcept { _used = 0; }

private:
    alignas(std::max_align_t) char _buf[size];
    std::size_t _used = 0;
};

template <class T>
class arena_allocator {
public:
    using value_type = T;

    arena_allocator() noexcept = default;
    explicit arena_allocator(request_arena* a) noexcept : _arena(a) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& o) noexcept : _arena(o.arena())
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        if (_arena)
            if (void* p = _arena->take(n * sizeof(T)))
                return static_cast<T*>(p);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept
    {
        // Memory of the arena comes back with its clear.
        if (!_arena || !_arena->owns(p))
            ::operator delete(p);
    }

    request_arena* arena() const noexcept { return _arena; }

    friend bool operator==(const arena_allocator& a, const arena_allocator& b) noexcept
    {
        return a._arena == b._arena;
    }

private:
    request_arena* _arena = nullptr;
};

} // namespace vorn::gather_http
