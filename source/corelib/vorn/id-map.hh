// A flat map from 32-bit ids to small trivially copyable values, for the node tables of the edge
// model: a few allocations for the whole table instead of one per entry, and ids that are dense
// (servers number nodes consecutively from 1) are placed by their value, so that filling or
// walking a table of millions of nodes streams through memory.
//
// Two parts: a direct array for the ids from a start below a bound, where id k lives in slot k
// minus the start, and an open-addressing table (linear probing, deletion by backward shift,
// doubling at three quarters load) for the other ids. The bound grows with the ids inserted as
// long as the array stays at least a quarter full; sparse ids go to the table. The start is 1
// unless rebase moves it (a table of new ids that all lie above the ids of another table); the id
// 0 always has slot 0.
//
// Unlike std::unordered_map, inserting may move every entry (iterators, pointers and references
// into the map are invalidated by any insertion and erasure), and erasing while iterating is not
// supported. The bucket interface treats every slot as one bucket of at most one entry, so that a
// map can be shared among threads by slot ranges.
#pragma once

#include "vorn/page-hints.hh"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <sys/mman.h>
#include <type_traits>
#include <utility>

namespace vorn {

template <typename V>
class id_map {
    static_assert(std::is_trivially_copyable_v<V> && std::is_trivially_destructible_v<V>,
                  "id_map moves its values as bytes");

public:
    using key_type = std::uint32_t;
    using mapped_type = V;
    struct value_type {
        std::uint32_t first; // never to be changed through an iterator
        V second;
    };
    using size_type = std::size_t;

    template <bool Const>
    class basic_iterator {
    public:
        using map_type = std::conditional_t<Const, const id_map, id_map>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = id_map::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        basic_iterator() = default;
        basic_iterator(map_type* m, std::size_t i) : _m(m), _i(i) {}
        operator basic_iterator<true>() const { return {_m, _i}; }
        reference operator*() const { return *_m->slot(_i); }
        pointer operator->() const { return _m->slot(_i); }
        basic_iterator& operator++()
        {
            _i = _m->next_used(_i + 1);
            return *this;
        }
        basic_iterator operator++(int)
        {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b)
        {
            return a._i == b._i;
        }
        std::size_t index() const { return _i; }

    private:
        map_type* _m = nullptr;
        std::size_t _i = 0;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    // One slot as a bucket: its entry, or nothing.
    class const_local_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = id_map::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = const value_type&;
        using pointer = const value_type*;

        const_local_iterator() = default;
        explicit const_local_iterator(const value_type* p) : _p(p) {}
        reference operator*() const { return *_p; }
        pointer operator->() const { return _p; }
        const_local_iterator& operator++()
        {
            ++_p;
            return *this;
        }
        friend bool operator==(const const_local_iterator&, const const_local_iterator&) = default;

    private:
        const value_type* _p = nullptr;
    };

    id_map() = default;
    id_map(const id_map& o) : id_map(converted(o, [](const V& v) { return v; })) {}
    id_map(id_map&& o) noexcept { swap(o); }
    id_map& operator=(const id_map& o)
    {
        if (this != &o) {
            id_map copy(o);
            swap(copy);
        }
        return *this;
    }
    id_map& operator=(id_map&& o) noexcept
    {
        if (this != &o) {
            id_map gone;
            swap(gone);
            swap(o);
        }
        return *this;
    }
    ~id_map()
    {
        release(_direct, _dcap);
        release(_hash, _hcap);
    }

    void swap(id_map& o) noexcept
    {
        std::swap(_direct, o._direct);
        std::swap(_dcap, o._dcap);
        std::swap(_hash, o._hash);
        std::swap(_hcap, o._hcap);
        std::swap(_size, o._size);
        std::swap(_hsize, o._hsize);
        std::swap(_has_zero, o._has_zero);
        std::swap(_off, o._off);
    }

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

    iterator begin() { return {this, next_used(0)}; }
    iterator end() { return {this, slot_count()}; }
    const_iterator begin() const { return {this, next_used(0)}; }
    const_iterator end() const { return {this, slot_count()}; }

    std::size_t bucket_count() const { return slot_count(); }
    const_local_iterator begin(std::size_t b) const
    {
        const value_type* p = slot(b);
        return const_local_iterator(used(b) ? p : p + 1);
    }
    const_local_iterator end(std::size_t b) const { return const_local_iterator(slot(b) + 1); }

    iterator find(std::uint32_t k) { return {this, locate(k)}; }
    const_iterator find(std::uint32_t k) const { return {this, locate(k)}; }
    bool contains(std::uint32_t k) const { return locate(k) != slot_count(); }
    std::size_t count(std::uint32_t k) const { return contains(k) ? 1 : 0; }

    V& at(std::uint32_t k)
    {
        std::size_t i = locate(k);
        if (i == slot_count())
            throw std::out_of_range("unordered_map::at");
        return slot(i)->second;
    }
    const V& at(std::uint32_t k) const { return const_cast<id_map&>(*this).at(k); }

    V& operator[](std::uint32_t k) { return try_emplace(k).first->second; }

    template <typename... Args>
    std::pair<iterator, bool> try_emplace(std::uint32_t k, Args&&... args)
    {
        // The common case inline: a nonzero id inside the direct array.
        const std::size_t r = rel(k);
        if (k != 0 && r < _dcap) [[likely]] {
            value_type& s = _direct[r];
            if (s.first == k)
                return {{this, r}, false};
            s = {k, V(std::forward<Args>(args)...)};
            ++_size;
            return {{this, r}, true};
        }
        return place(k, std::forward<Args>(args)...);
    }
    template <typename... Args>
    std::pair<iterator, bool> emplace(std::uint32_t k, Args&&... args)
    {
        return try_emplace(k, std::forward<Args>(args)...);
    }

    std::size_t erase(std::uint32_t k)
    {
        std::size_t i = locate(k);
        if (i == slot_count())
            return 0;
        erase_slot(i);
        return 1;
    }
    void erase(const_iterator it) { erase_slot(it.index()); }

    // Empties the map and keeps its storage and the start of its direct part.
    void clear()
    {
        if (_direct)
            std::memset(static_cast<void*>(_direct), 0, _dcap * sizeof(value_type));
        if (_hash)
            std::memset(static_cast<void*>(_hash), 0, _hcap * sizeof(value_type));
        _size = _hsize = 0;
        _has_zero = false;
    }

    // Room for count entries whose largest id is max_id, without growing. The entries are about
    // to come: large arrays are given their memory at once (see allocate).
    void reserve(std::size_t count, std::uint32_t max_id)
    {
        const std::size_t r = rel(max_id);
        if (r < _dcap)
            return;
        if (dense_enough(r, _size + count))
            set_direct(r + 1, true);
        else
            reserve_hash(_hsize + count);
    }

    // Of an empty map: the direct part starts at the id first (0 or 1: the usual layout), the ids
    // below it but 0 go to the table. The storage is kept for the ids from the new start.
    void rebase(std::uint32_t first)
    {
        if (!empty())
            throw std::logic_error("id_map::rebase of a map that holds entries");
        _off = first > 0 ? first - 1 : 0;
    }

    // A map of the same keys in the same slots, each value made by fn from o's value; no key is
    // placed again.
    template <typename U, typename F>
    static id_map converted(const id_map<U>& o, F&& fn)
    {
        id_map m;
        m._direct = allocate(o._dcap, true);
        m._dcap = o._dcap;
        m._hash = allocate(o._hcap, true);
        m._hcap = o._hcap;
        for (std::size_t i = 0; i < o._dcap + o._hcap; ++i)
            if (o.used(i)) {
                const auto& s = *o.slot(i);
                *m.slot(i) = {s.first, fn(s.second)};
            }
        m._size = o._size;
        m._hsize = o._hsize;
        m._has_zero = o._has_zero;
        m._off = o._off;
        return m;
    }

    // The same, built in o's storage, which o gives up (it is left empty): a large table is not
    // copied into fresh memory that would have to be faulted in while the old one is still held.
    // Values no larger than U's; fn must not throw.
    template <typename U, typename F>
    static id_map converted(id_map<U>&& o, F&& fn)
    {
        using from = typename id_map<U>::value_type;
        static_assert(sizeof(value_type) <= sizeof(from) && alignof(value_type) <= alignof(from),
                      "a slot is converted in the place of a larger one");
        id_map m;
        try {
            m._dcap = o._dcap;
            m._direct = convert_array<U>(o._direct, o._dcap, o._off, o._has_zero, true, fn);
            m._hcap = o._hcap;
            m._hash = convert_array<U>(o._hash, o._hcap, 0, false, false, fn);
        } catch (...) {
            id_map<U>{}.swap(o); // what o still held is freed; it is empty
            throw;
        }
        m._size = o._size;
        m._hsize = o._hsize;
        m._has_zero = o._has_zero;
        m._off = o._off;
        o._dcap = o._hcap = o._size = o._hsize = 0;
        o._has_zero = false;
        return m;
    }

private:
    template <typename>
    friend class id_map;

    // The array p of n slots of id_map<U> (the direct array when direct, with its start off and
    // the id 0's flag) as an array of ours, each entry converted with fn; p is taken, and freed
    // also when this throws. A mapped array is converted in place, slot by slot from the front:
    // slot i of ours ends no later than slot i of U's, so every slot is read before any of its
    // bytes are overwritten.
    template <typename U, typename F>
    static value_type* convert_array(typename id_map<U>::value_type*& p, std::size_t n,
                                     std::uint32_t off, bool has_zero, bool direct, F& fn)
    {
        using from = typename id_map<U>::value_type;
        from* old = std::exchange(p, nullptr);
        if (!old)
            return nullptr;
        auto used = [&](std::size_t i, const from& s) {
            if (!direct)
                return s.first != 0;
            return i == 0 ? has_zero : s.first == off + i;
        };
        // A new array of our own for the converted slots (from[i] converted when copy is set);
        // the old one is freed.
        auto moved = [&](bool copy) {
            value_type* q;
            try {
                q = allocate(n);
            } catch (...) {
                id_map<U>::release(old, n);
                throw;
            }
            if (copy) {
                for (std::size_t i = 0; i < n; ++i)
                    if (used(i, old[i]))
                        q[i] = {old[i].first, fn(old[i].second)};
            } else {
                std::memcpy(static_cast<void*>(q), static_cast<const void*>(old),
                            n * sizeof(value_type));
            }
            id_map<U>::release(old, n);
            return q;
        };
        const std::size_t old_bytes = n * sizeof(from), bytes = n * sizeof(value_type);
        // Small, or mapped for U but too small to be mapped for us (release would then free it
        // as heap memory): a copy.
        if (old_bytes < mapped_bytes || bytes < mapped_bytes)
            return moved(true);
        // An empty slot whose bytes are zero already is not written: the part of a grown array
        // that was never filled then stays unwritten, instead of every page of it being given
        // memory here only to hold zeros.
        static constexpr value_type empty{};
        auto* at = reinterpret_cast<unsigned char*>(old);
        for (std::size_t i = 0; i < n; ++i) {
            from s;
            std::memcpy(static_cast<void*>(&s), at + i * sizeof(from), sizeof s);
            unsigned char* to = at + i * sizeof(value_type);
            if (used(i, s)) {
                const value_type t{s.first, fn(s.second)};
                std::memcpy(to, static_cast<const void*>(&t), sizeof t);
            } else if (std::memcmp(to, static_cast<const void*>(&empty), sizeof empty) != 0) {
                std::memcpy(to, static_cast<const void*>(&empty), sizeof empty);
            }
        }
        // The tail goes back to the system, so that the mapping has the size release unmaps.
        // Shrinking in place fails only when the mapping would have to be split beyond the
        // system's limit: the converted slots then move to an array of their own size.
        const std::size_t old_len = mapped_length(old_bytes), len = mapped_length(bytes);
        if (len != old_len && ::mremap(old, old_len, len, 0) == MAP_FAILED)
            return moved(false);
        return reinterpret_cast<value_type*>(old);
    }

    // try_emplace for 0 and the ids without a slot in the direct array: the array grows, or the
    // id goes to the table.
    template <typename... Args>
    [[gnu::noinline]] std::pair<iterator, bool> place(std::uint32_t k, Args&&... args)
    {
        const std::size_t r = rel(k);
        // The cheap test first: an id too sparse for the array goes to the table without the
        // sizing of grow_direct_for (most of the cost of an insertion into the table).
        if (r >= _dcap && dense_enough(r, _size + 1))
            grow_direct_for(r);
        if (r < _dcap) {
            value_type& s = _direct[r];
            if (r == 0 ? _has_zero : s.first == k)
                return {{this, r}, false};
            s = {k, V(std::forward<Args>(args)...)};
            if (r == 0)
                _has_zero = true;
            ++_size;
            return {{this, r}, true};
        }
        if (4 * (_hsize + 1) > 3 * _hcap)
            rehash(std::max<std::size_t>(min_hash, 2 * _hcap));
        for (std::size_t i = home(k);; i = (i + 1) & (_hcap - 1)) {
            if (_hash[i].first == k)
                return {{this, _dcap + i}, false};
            if (_hash[i].first == 0) {
                _hash[i] = {k, V(std::forward<Args>(args)...)};
                ++_hsize;
                ++_size;
                return {{this, _dcap + i}, true};
            }
        }
    }

    static constexpr std::size_t min_hash = 16;
    static constexpr std::size_t min_direct = 1024;

    // The direct slot of the id k: 0 for the id 0, k - _off above _off, else none (which is at
    // least any bound).
    static constexpr std::size_t none = ~std::size_t{0};
    std::size_t rel(std::uint32_t k) const
    {
        return k == 0 ? 0 : k > _off ? std::size_t{k - _off} : none;
    }

    // Slots 0 .. _dcap - 1 are the direct array, the rest the table.
    std::size_t slot_count() const { return _dcap + _hcap; }
    value_type* slot(std::size_t i) const { return i < _dcap ? _direct + i : _hash + (i - _dcap); }
    bool used(std::size_t i) const
    {
        if (i < _dcap)
            return i == 0 ? _has_zero : _direct[i].first == _off + i;
        return _hash[i - _dcap].first != 0;
    }
    std::size_t next_used(std::size_t i) const
    {
        const std::size_t e = slot_count();
        while (i < e && !used(i))
            ++i;
        return i;
    }

    std::size_t home(std::uint32_t k) const
    {
        const unsigned bits = static_cast<unsigned>(std::countr_zero(_hcap));
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }

    std::size_t locate(std::uint32_t k) const
    {
        const std::size_t r = rel(k);
        if (r == 0)
            return _has_zero ? 0 : slot_count();
        if (r < _dcap)
            return _direct[r].first == k ? r : slot_count();
        if (_hsize == 0)
            return slot_count();
        for (std::size_t i = home(k);; i = (i + 1) & (_hcap - 1)) {
            if (_hash[i].first == k)
                return _dcap + i;
            if (_hash[i].first == 0)
                return slot_count();
        }
    }

    void erase_slot(std::size_t i)
    {
        --_size;
        if (i < _dcap) {
            if (i == 0)
                _has_zero = false;
            else
                _direct[i].first = 0;
            return;
        }
        --_hsize;
        i -= _dcap;
        // Backward shift: later entries of the probe run move up into the hole when their home
        // does not lie cyclically between the hole and themselves.
        const std::size_t mask = _hcap - 1;
        for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            if (_hash[j].first == 0)
                break;
            const std::size_t h = home(_hash[j].first);
            const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!stays) {
                _hash[i] = _hash[j];
                i = j;
            }
        }
        _hash[i].first = 0;
    }

    // The direct array may reach n slots while at least a quarter of them would be used.
    bool dense_enough(std::size_t max_id, std::size_t count) const
    {
        return max_id < 4 * count + min_direct;
    }

    // Before inserting an id of direct slot r at or above the bound: raise the bound past r, at
    // least doubling it (so that the ids moved over from the table stay few in all), when the
    // array stays dense enough; else the id goes to the table, to move at a later doubling.
    void grow_direct_for(std::size_t r)
    {
        const std::size_t n = std::max({r + 1, 2 * _dcap, min_direct});
        if (dense_enough(n - 1, _size + 1))
            set_direct(n);
    }

    // Grows the direct array to n slots and moves the table's ids that now have a slot there.
    void set_direct(std::size_t n, bool populate = false)
    {
        _direct = grow(_direct, _dcap, n, populate);
        _dcap = n;
        if (_hsize == 0)
            return;
        bool moved = false;
        for (std::size_t i = 0; i < _hcap; ++i) {
            const std::uint32_t k = _hash[i].first;
            if (k != 0 && rel(k) < _dcap) {
                _direct[rel(k)] = _hash[i];
                moved = true;
            }
        }
        if (moved)
            rehash(_hcap); // drops the moved ids from the table
    }

    void reserve_hash(std::size_t count)
    {
        std::size_t want = min_hash;
        while (3 * want < 4 * count)
            want *= 2;
        if (want > _hcap)
            rehash(want, true);
    }

    // Rebuilds the table with cap slots, keeping only the ids without a slot in the direct array.
    void rehash(std::size_t cap, bool populate = false)
    {
        value_type* old = _hash;
        const std::size_t old_cap = _hcap;
        _hash = allocate(cap, populate);
        _hcap = cap;
        _hsize = 0;
        for (std::size_t i = 0; i < old_cap; ++i) {
            const std::uint32_t k = old[i].first;
            if (k == 0 || rel(k) < _dcap)
                continue;
            std::size_t j = home(k);
            while (_hash[j].first != 0)
                j = (j + 1) & (_hcap - 1);
            _hash[j] = old[i];
            ++_hsize;
        }
        release(old, old_cap);
    }

    // Zeroed memory: every slot empty. Large arrays are mapped straight from the system, in huge
    // pages where it has them: a table of millions of nodes then costs a few hundred page faults
    // instead of a hundred thousand. With populate (the caller is about to fill the array) the
    // pages are faulted in for writing at once: a first read of an untouched huge page would map
    // the shared zero page and fault again at the first write.
    static constexpr std::size_t mapped_bytes = std::size_t{1} << 21;

    // The length of the mapping of a large array: whole huge pages, so that the system can
    // place it on a huge page boundary and no page at either end is left in small pages.
    static std::size_t mapped_length(std::size_t bytes)
    {
        return (bytes + mapped_bytes - 1) & ~(mapped_bytes - 1);
    }

    // The hint covers the whole mapping: a hint on a part of it would split it in two, and
    // mremap moves only a mapping that is one piece.
    static void map_hints(void* p, std::size_t bytes, bool populate)
    {
        ::madvise(p, mapped_length(bytes), MADV_HUGEPAGE); // both only hints
        if (populate)
            populate_pages(p, bytes);
    }

    static value_type* allocate(std::size_t n, bool populate = false)
    {
        if (n == 0)
            return nullptr;
        const std::size_t bytes = n * sizeof(value_type);
        void* p;
        if (bytes >= mapped_bytes) {
            p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            map_hints(p, bytes, populate);
        } else {
            p = std::calloc(n, sizeof(value_type));
            if (!p)
                throw std::bad_alloc();
        }
        return static_cast<value_type*>(p);
    }

    static void release(value_type* p, std::size_t n)
    {
        if (!p)
            return;
        if (n * sizeof(value_type) >= mapped_bytes) {
            release_pages(p, n * sizeof(value_type));
            ::munmap(p, mapped_length(n * sizeof(value_type)));
        } else
            std::free(p);
    }

    // The array p of n slots as one of m > n slots, the new ones empty.
    static value_type* grow(value_type* p, std::size_t n, std::size_t m, bool populate = false)
    {
        const std::size_t old_bytes = n * sizeof(value_type), bytes = m * sizeof(value_type);
        if (p && old_bytes >= mapped_bytes) {
            void* q = ::mremap(p, mapped_length(old_bytes), mapped_length(bytes), MREMAP_MAYMOVE);
            if (q == MAP_FAILED)
                throw std::bad_alloc();
            map_hints(q, bytes, populate);
            return static_cast<value_type*>(q);
        }
        value_type* q = allocate(m, populate);
        if (p) {
            std::memcpy(static_cast<void*>(q), p, old_bytes);
            release(p, n);
        }
        return q;
    }

    value_type* _direct = nullptr; // slot k holds the id _off + k (key 0: see _has_zero)
    std::size_t _dcap = 0;
    value_type* _hash = nullptr; // the other ids; key 0 marks an empty slot
    std::size_t _hcap = 0;       // a power of two, or 0
    std::size_t _size = 0;
    std::size_t _hsize = 0;
    bool _has_zero = false;
    std::uint32_t _off = 0; // the direct part starts at the id _off + 1
};

} // namespace vorn
