// A map from node id to node data for large reconstructions: the entries live in blocks of a
// fixed size (they never move, so references stay valid while the map grows), iterate in the
// order they were added, and each has a position 0..size()-1 that other code can index arrays
// by. Ids below a bound that grows with the map (files number their nodes from 1) are found in
// a flat array; the rest in an open-addressing table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::show {

template <class T>
class node_map {
public:
    using key_type = std::uint64_t;
    using mapped_type = T;
    using value_type = std::pair<const std::uint64_t, T>;
    using size_type = std::size_t;
    static constexpr std::size_t npos = ~std::size_t(0);

    template <bool Const>
    class basic_iterator {
    public:
        using map_type = std::conditional_t<Const, const node_map, node_map>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = node_map::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        basic_iterator() = default;
        basic_iterator(map_type* m, std::size_t pos) : _m(m), _pos(pos) {}
        operator basic_iterator<true>() const { return {_m, _pos}; }
        reference operator*() const { return _m->entry(_pos); }
        pointer operator->() const { return &_m->entry(_pos); }
        basic_iterator& operator++()
        {
            _pos++;
            return *this;
        }
        basic_iterator operator++(int)
        {
            auto old = *this;
            _pos++;
            return old;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b)
        {
            return a._pos == b._pos;
        }
        std::size_t position() const noexcept { return _pos; }

    private:
        map_type* _m = nullptr;
        std::size_t _pos = 0;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    node_map() = default;
    node_map(const node_map&) = delete;
    node_map& operator=(const node_map&) = delete;
    node_map(node_map&& o) noexcept { swap(o); }
    node_map& operator=(node_map&& o) noexcept
    {
        if (this != &o) {
            clear();
            swap(o);
        }
        return *this;
    }
    ~node_map() { clear(); }

    void swap(node_map& o) noexcept
    {
        std::swap(_blocks, o._blocks);
        std::swap(_size, o._size);
        std::swap(_direct, o._direct);
        std::swap(_table, o._table);
        std::swap(_in_table, o._in_table);
    }

    std::size_t size() const noexcept { return _size; }
    bool empty() const noexcept { return _size == 0; }
    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, _size}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, _size}; }

    void reserve(std::size_t n) { _blocks.reserve((n + block_size - 1) / block_size); }

    void clear() noexcept
    {
        for (std::size_t i = _size; i-- > 0;)
            entry(i).~value_type();
        _blocks.clear();
        _size = 0;
        _direct.clear();
        _table.clear();
        _in_table = 0;
    }

    // The position of the entry for id, or npos.
    std::size_t position(std::uint64_t id) const noexcept
    {
        if (id < _direct.size())
            return _direct[id] == no_slot ? npos : _direct[id];
        if (_in_table == 0)
            return npos;
        const std::size_t mask = _table.size() - 1;
        for (std::size_t h = hash(id) & mask;; h = (h + 1) & mask) {
            if (_table[h].pos == no_slot)
                return npos;
            if (_table[h].id == id)
                return _table[h].pos;
        }
    }

    value_type& entry(std::size_t pos) noexcept
    {
        return _blocks[pos / block_size][pos % block_size];
    }
    const value_type& entry(std::size_t pos) const noexcept
    {
        return _blocks[pos / block_size][pos % block_size];
    }

    iterator find(std::uint64_t id) noexcept
    {
        std::size_t p = position(id);
        return {this, p == npos ? _size : p};
    }
    const_iterator find(std::uint64_t id) const noexcept
    {
        std::size_t p = position(id);
        return {this, p == npos ? _size : p};
    }
    bool contains(std::uint64_t id) const noexcept { return position(id) != npos; }

    T& at(std::uint64_t id) { return entry(checked(id)).second; }
    const T& at(std::uint64_t id) const { return entry(checked(id)).second; }
    T& operator[](std::uint64_t id) { return try_emplace(id).first->second; }

    // Adds a default entry for id unless there is one; the bool tells whether it was added.
    std::pair<iterator, bool> try_emplace(std::uint64_t id)
    {
        if (std::size_t p = position(id); p != npos)
            return {{this, p}, false};
        if (_size == no_slot)
            throw std::length_error("too many nodes");
        if (_size / block_size == _blocks.size()) {
            _blocks.reserve(_blocks.size() + 1);
            _blocks.emplace_back(static_cast<value_type*>(::operator new(
                block_size * sizeof(value_type), std::align_val_t(alignof(value_type)))));
        }
        value_type* v = &entry(_size);
        new (v) value_type(std::piecewise_construct, std::forward_as_tuple(id),
                           std::forward_as_tuple());
        try {
            index(id, static_cast<std::uint32_t>(_size));
        } catch (...) {
            v->~value_type();
            throw;
        }
        return {{this, _size++}, true};
    }

    // Removes every entry for which pred(entry) is true; the others keep their order and move
    // down to the positions they leave free (references to moved entries are invalidated).
    // pred may change the entries it keeps, so that one pass both settles and removes. Returns
    // the number removed. pred must not throw.
    template <class Pred>
    std::size_t erase_if(Pred pred) noexcept
    {
        static_assert(std::is_nothrow_move_constructible_v<T>);
        std::size_t w = 0;
        bool table_gone = false;
        for (std::size_t r = 0; r < _size; r++) {
            value_type& e = entry(r);
            const std::uint64_t id = e.first;
            if (pred(e)) {
                if (id < _direct.size())
                    _direct[id] = no_slot;
                else
                    *table_slot(id) = gone_slot;
                table_gone |= id >= _direct.size();
                e.~value_type();
                continue;
            }
            if (w != r) {
                new (&entry(w)) value_type(std::piecewise_construct, std::forward_as_tuple(id),
                                           std::forward_as_tuple(std::move(e.second)));
                e.~value_type();
                if (id < _direct.size())
                    _direct[id] = static_cast<std::uint32_t>(w);
                else
                    *table_slot(id) = static_cast<std::uint32_t>(w);
            }
            w++;
        }
        const std::size_t removed = _size - w;
        _size = w;
        if (table_gone) {
            // Removed table entries leave gaps that would cut probe chains short: put the
            // remaining ones in again.
            std::vector<slot> old(_table.size());
            old.swap(_table);
            _in_table = 0;
            for (const slot& s : old) {
                if (s.pos == no_slot || s.pos == gone_slot)
                    continue;
                table_put(s.id, s.pos);
                _in_table++;
            }
        }
        return removed;
    }

private:
    static constexpr std::size_t block_size = 1024;
    static constexpr std::uint32_t no_slot = ~std::uint32_t(0);
    static constexpr std::uint32_t gone_slot = no_slot - 1; // only inside erase_if

    struct slot {
        std::uint64_t id = 0;
        std::uint32_t pos = no_slot;
    };
    struct block_free {
        void operator()(value_type* p) const noexcept
        {
            ::operator delete(p, std::align_val_t(alignof(value_type)));
        }
    };

    static std::size_t hash(std::uint64_t id) noexcept
    {
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 20);
    }

    std::size_t checked(std::uint64_t id) const
    {
        std::size_t p = position(id);
        if (p == npos)
            throw std::out_of_range("unordered_map::at");
        return p;
    }

    void index(std::uint64_t id, std::uint32_t pos)
    {
        // The flat array may cover up to about four ids per entry.
        const std::uint64_t bound = 2 * (std::uint64_t(_size) + 1) + 1024;
        if (id >= _direct.size() && id < bound)
            grow_direct(std::max<std::uint64_t>(id + 1, 2 * _direct.size()));
        if (id < _direct.size()) {
            _direct[id] = pos;
            return;
        }
        if (2 * (_in_table + 1) > _table.size())
            rehash(std::max<std::size_t>(64, 2 * _table.size()));
        table_put(id, pos);
        _in_table++;
    }

    // The table's position field for id, which is in the table.
    std::uint32_t* table_slot(std::uint64_t id) noexcept
    {
        const std::size_t mask = _table.size() - 1;
        std::size_t h = hash(id) & mask;
        while (_table[h].id != id || _table[h].pos == no_slot)
            h = (h + 1) & mask;
        return &_table[h].pos;
    }

    void table_put(std::uint64_t id, std::uint32_t pos) noexcept
    {
        const std::size_t mask = _table.size() - 1;
        std::size_t h = hash(id) & mask;
        while (_table[h].pos != no_slot)
            h = (h + 1) & mask;
        _table[h] = {id, pos};
    }

    // Grows the flat array to n ids; table entries it now covers move into it.
    void grow_direct(std::uint64_t n)
    {
        _direct.resize(n, no_slot);
        if (_in_table == 0)
            return;
        std::vector<slot> old(_table.size());
        old.swap(_table);
        _in_table = 0;
        for (const slot& s : old) {
            if (s.pos == no_slot)
                continue;
            if (s.id < n) {
                _direct[s.id] = s.pos;
            } else {
                table_put(s.id, s.pos);
                _in_table++;
            }
        }
    }

    void rehash(std::size_t n)
    {
        std::vector<slot> old(n);
        old.swap(_table);
        for (const slot& s : old)
            if (s.pos != no_slot)
                table_put(s.id, s.pos);
    }

    std::vector<std::unique_ptr<value_type[], block_free>> _blocks;
    std::size_t _size = 0;
    std::vector<std::uint32_t> _direct; // by id: position, or no_slot
    std::vector<slot> _table;           // a power of two in size, at most half full
    std::size_t _in_table = 0;
};

} // namespace vorn::show
