// A flat hash table from 64-bit keys to dense numbers: the reset selection's working sets, and the
// ids an SWC reader has met (numbered in the order of their lines).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

// Open addressing from 64-bit keys (all ones excluded) to dense numbers, handed out in the
// order of first insertion; the table doubles at half load.
class key_index {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    key_index() { resize(64); }
    // A table that holds `expected` keys without growing: on a large model each doubling
    // moves every key again, to places all over a table larger than the cache.
    explicit key_index(std::size_t expected) { resize(capacity_for(expected)); }

    // Grows the table at once to hold `expected` keys without growing again.
    void reserve(std::size_t expected)
    {
        const std::size_t capacity = capacity_for(expected);
        if (capacity > _keys.size())
            resize(capacity);
    }

    std::uint32_t insert(std::uint64_t key)
    {
        if (2 * (_size + 1) > _keys.size())
            resize(2 * _keys.size());
        for (std::size_t h = slot(key);; h = (h + 1) & _mask) {
            if (_keys[h] == key)
                return _values[h];
            if (_keys[h] == empty) {
                _keys[h] = key;
                _values[h] = _size;
                return _size++;
            }
        }
    }

    std::uint32_t find(std::uint64_t key) const
    {
        for (std::size_t h = slot(key);; h = (h + 1) & _mask) {
            if (_keys[h] == key)
                return _values[h];
            if (_keys[h] == empty)
                return none;
        }
    }

    std::uint32_t size() const { return _size; }

    // Calls f(key) for every key, in no particular order.
    template <typename F>
    void for_each(F&& f) const
    {
        for (std::uint64_t key : _keys)
            if (key != empty)
                f(key);
    }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    static std::size_t capacity_for(std::size_t expected)
    {
        return std::bit_ceil(std::max<std::size_t>(64, 2 * expected + 2));
    }

    std::size_t slot(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> _shift);
    }

    void resize(std::size_t capacity)
    {
        std::vector<std::uint64_t> keys(capacity, empty);
        std::vector<std::uint32_t> values(capacity);
        _mask = capacity - 1;
        _shift = 64 - std::countr_zero(capacity);
        for (std::size_t i = 0; i < _keys.size(); ++i)
            if (_keys[i] != empty) {
                std::size_t h = slot(_keys[i]);
                while (keys[h] != empty)
                    h = (h + 1) & _mask;
                keys[h] = _keys[i];
                values[h] = _values[i];
            }
        _keys.swap(keys);
        _values.swap(values);
    }

    std::vector<std::uint64_t> _keys;
    std::vector<std::uint32_t> _values;
    std::size_t _mask = 0;
    int _shift = 0;
    std::uint32_t _size = 0;
};

} // namespace vorn
