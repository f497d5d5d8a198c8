// The block queue's index from block offsets to slots: an open-addressing table that holds each
// key beside its slot, so that a lookup costs one probe of a flat array where a node-based map
// chases a bucket and a node, each a cache miss once the queue holds millions of blocks.
#pragma once

#include "driver/block-key.hh"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vorn::trace {

class block_index {
public:
    // The slot of key, or null.
    std::uint32_t* find(const block_key& key)
    {
        if (_table.empty())
            return nullptr;
        for (std::size_t h = home(key);; h = (h + 1) & _mask) {
            entry& e = _table[h];
            if (e.slot == free_slot)
                return nullptr;
            if (e.key == key)
                return &e.slot;
        }
    }

    // Adds key, which must not be present, with its slot.
    void insert(const block_key& key, std::uint64_t slot)
    {
        const std::uint32_t number = slot_number(slot);
        if (2 * (_size + 1) > _table.size())
            grow();
        place({key, number});
        ++_size;
    }

    // A slot as the table holds it: 32 bits, all ones meaning none.
    static std::uint32_t slot_number(std::uint64_t slot)
    {
        if (slot >= free_slot)
            throw std::length_error("too many queued blocks");
        return static_cast<std::uint32_t>(slot);
    }

    // Removes key when present. The entries after it in its run move back, so that every key
    // stays reachable from its home position without markers of removed ones.
    void erase(const block_key& key)
    {
        if (_table.empty())
            return;
        std::size_t hole = home(key);
        for (;; hole = (hole + 1) & _mask) {
            if (_table[hole].slot == free_slot)
                return;
            if (_table[hole].key == key)
                break;
        }
        for (std::size_t next = (hole + 1) & _mask; _table[next].slot != free_slot;
             next = (next + 1) & _mask) {
            // An entry may fill the hole when the hole lies on its way from its home to it.
            const std::size_t from_home = (next - home(_table[next].key)) & _mask;
            const std::size_t to_hole = (next - hole) & _mask;
            if (from_home >= to_hole) {
                _table[hole] = _table[next];
                hole = next;
            }
        }
        _table[hole].slot = free_slot;
        --_size;
    }

    std::size_t size() const { return _size; }

private:
    static constexpr std::uint32_t free_slot = ~std::uint32_t{0};

    struct entry {
        block_key key{};
        std::uint32_t slot = free_slot;
    };

    std::size_t home(const block_key& key) const { return block_key_hash{}(key)&_mask; }

    void place(const entry& e)
    {
        std::size_t h = home(e.key);
        while (_table[h].slot != free_slot)
            h = (h + 1) & _mask;
        _table[h] = e;
    }

    void grow()
    {
        std::vector<entry> old(std::bit_ceil(std::max<std::size_t>(64, 2 * _table.size())));
        old.swap(_table);
        _mask = _table.size() - 1;
        for (const entry& e : old)
            if (e.slot != free_slot)
                place(e);
    }

    std::vector<entry> _table;
    std::size_t _mask = 0;
    std::size_t _size = 0;
};

} // namespace vorn::trace
