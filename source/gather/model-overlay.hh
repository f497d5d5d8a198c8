// The server model's main tables and logs, which a state snapshot can hold still.
//
// Open, a table is changed in place. Frozen, the table itself is left exactly as it was: every
// change goes to its overlay instead (added and changed entries, and the keys of removed
// entries, tombstones), which every look-up consults first. A snapshot reads the frozen table
// without the model's lock while commits go on; merging then writes the overlay into the table
// and frees it. Entries taken from a frozen table are read only: the one way to change an
// entry is writable(), which copies a frozen entry into the overlay first.
#pragma once

#include "gather/model-tables.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorn::gather_PRIV {

// Makes room in map for `announced` more entries, so that they do not rehash it entry by
// entry later.
template <typename Map>
void presize(Map& map, std::uint64_t announced, std::uint64_t floor)
{
    const std::uint64_t c = map.size();
    const double need = static_cast<double>(std::max<std::uint64_t>(c + announced + 7, floor));
    const float mlf = map.max_load_factor();
    if (need <= static_cast<double>(map.bucket_count()) * mlf)
        return;
    const double want =
        std::max(std::ceil(need * 1.618 / mlf), std::ceil(static_cast<double>(c + 1) / mlf));
    map.rehash(static_cast<std::size_t>(want));
    print("rehashed: ", c, "/", map.bucket_count());
}

template <typename Map, bool Pooled>
class layered_table {
public:
    using key_type = typename Map::key_type;
    static constexpr bool is_map = requires { typename Map::mapped_type; };
    // An entry as a modification record points at it: a key and value of a map, a set's key.
    using entry =
        std::conditional_t<is_map, typename Map::value_type, const typename Map::value_type>;

    // floor: the least number of entries the table is sized for.
    explicit layered_table(std::uint64_t floor) : _floor(floor) {}

    bool frozen() const noexcept { return _over != nullptr; }

    // The table itself, for its single user or under the lock; never while it is frozen, when
    // it lacks the overlay's changes.
    const Map& direct() const noexcept
    {
        vorn_assert(!frozen());
        return *_base;
    }
    Map& direct() noexcept
    {
        vorn_assert(!frozen());
        return *_base;
    }
    // The table as it was frozen; it does not change until the merge.
    const Map& held() const noexcept { return *_base; }

    std::size_t size() const noexcept
    {
        return _over ? _base->size() - _over->gone.size() + _over->added.size() : _base->size();
    }

    const entry* find(const key_type& k) const
    {
        if (_over) {
            if (auto it = _over->added.find(k); it != _over->added.end())
                return &*it;
            if (!_over->gone.empty() && _over->gone.count(k))
                return nullptr;
        }
        auto it = _base->find(k);
        return it != _base->end() ? &*it : nullptr;
    }
    // A pointer into the table for a modification record; written through only while the table
    // is open (see writable).
    entry* find(const key_type& k) { return const_cast<entry*>(std::as_const(*this).find(k)); }
    bool contains(const key_type& k) const { return find(k) != nullptr; }

    // The value of a present key; std::out_of_range otherwise.
    const auto& at(const key_type& k) const requires is_map
    {
        const entry* e = find(k);
        if (!e)
            throw std::out_of_range("unordered_map::at");
        return e->second;
    }

    // Enters a new entry; the present one and false when the key is there.
    template <typename K, typename... Args>
    std::pair<entry*, bool> try_emplace(K&& k, Args&&... args) requires is_map
    {
        if (!_over) {
            auto [it, fresh] = _base->try_emplace(std::forward<K>(k), std::forward<Args>(args)...);
            return {&*it, fresh};
        }
        if (entry* e = find(k))
            return {e, false};
        auto [it, fresh] =
            _over->added.try_emplace(std::forward<K>(k), std::forward<Args>(args)...);
        return {&*it, fresh};
    }
    std::pair<entry*, bool> insert(const key_type& k) requires(!is_map)
    {
        if (!_over) {
            auto [it, fresh] = _base->insert(k);
            return {&*it, fresh};
        }
        if (entry* e = find(k))
            return {e, false};
        auto [it, fresh] = _over->added.insert(k);
        return {&*it, fresh};
    }

    // Removes the key's entry; false when there is none.
    bool erase(const key_type& k)
    {
        if (!_over)
            return _base->erase(k) != 0;
        // A key of the frozen table that the overlay holds is a tombstone already.
        if (_over->added.erase(k) != 0)
            return true;
        return _base->count(k) != 0 && _over->gone.insert(k).second;
    }

    // The entry of a present key, to be changed. A frozen entry is copied into the overlay,
    // which then stands for it.
    entry& writable(const key_type& k) requires is_map
    {
        if (!_over) {
            auto it = _base->find(k);
            vorn_assert(it != _base->end());
            return *it;
        }
        if (auto it = _over->added.find(k); it != _over->added.end())
            return *it;
        auto bit = _base->find(k);
        vorn_assert(bit != _base->end() && !_over->gone.count(k));
        auto it = _over->added.insert(*bit).first;
        try {
            _over->gone.insert(k);
        } catch (...) {
            _over->added.erase(it);
            throw;
        }
        return *it;
    }
    // As writable(k), with the entry a record found for the key earlier in the same delta.
    entry& writable(const key_type& k, entry* found) requires is_map
    {
        return _over ? writable(k) : *found;
    }

    // Calls f with every entry: those of the table that the overlay leaves, then the overlay's.
    template <typename F>
    void for_each(F&& f) const
    {
        const bool skip = _over && !_over->gone.empty();
        for (const auto& e : *_base) {
            if (!skip || !_over->gone.count(key_of(e)))
                f(e);
        }
        if (_over) {
            for (const auto& e : _over->added)
                f(e);
        }
    }

    // Makes room for `announced` more entries. A frozen table keeps its buckets: a rehash
    // would move the entries a snapshot is reading.
    void presize(std::uint64_t announced)
    {
        if (!_over)
            gather_PRIV::presize(*_base, announced, _floor);
    }

    // Holds the table still; changes go to the overlay from now on.
    void freeze()
    {
        vorn_assert(!frozen());
        _over = std::make_unique<overlay>();
    }

    // Moves up to `budget` entries of the overlay into the table, lowering budget by as many;
    // true once the overlay is empty and freed and the table is open again. The table is whole
    // after every entry, so the merge can go on in steps, with commits in between. When memory
    // runs out, the entry that did not fit stays in the overlay and the error passes on.
    bool merge_some(std::size_t& budget)
    {
        if (!_over)
            return true;
        overlay& o = *_over;
        // Tombstones first: a frozen entry that an added one stands for must be gone before.
        while (!o.gone.empty()) {
            if (budget == 0)
                return false;
            auto it = o.gone.begin();
            _base->erase(*it);
            o.gone.erase(it);
            --budget;
        }
        if (!o.added.empty() && budget != 0)
            gather_PRIV::presize(*_base, o.added.size(), _floor);
        while (!o.added.empty()) {
            if (budget == 0)
                return false;
            auto it = o.added.begin();
            if constexpr (is_map)
                _base->try_emplace(it->first, std::move(it->second));
            else
                _base->insert(*it);
            o.added.erase(it);
            --budget;
        }
        _over.reset();
        return true;
    }
    // The whole merge in one step.
    void merge()
    {
        std::size_t all = ~std::size_t{0};
        merge_some(all);
    }

private:
    static const key_type& key_of(const typename Map::value_type& e) noexcept
    {
        if constexpr (is_map)
            return e.first;
        else
            return e;
    }

    struct overlay {
        // Added entries and copies of changed ones; a key also in the frozen table is also in
        // gone.
        Map added;
        // Keys of the frozen table that are removed or stand in added.
        std::unordered_set<key_type, typename Map::hasher> gone;
    };

    table<Map, Pooled> _base;
    std::unique_ptr<overlay> _over;
    std::uint64_t _floor;
};

// The model's logs. Frozen, the logs kept so far are not touched: new ones go to a tail, and a
// rollback never reaches below the frozen ones (they belong to applied commits).
class log_list {
public:
    std::size_t size() const noexcept { return _held.size() + _tail.size(); }
    void push_back(std::string line) { (_frozen ? _tail : _held).push_back(std::move(line)); }
    // Drops the logs from n on.
    void truncate(std::size_t n)
    {
        vorn_assert(n <= size());
        if (!_frozen) {
            _held.resize(n);
        } else {
            vorn_assert(n >= _held.size());
            _tail.resize(n - _held.size());
        }
    }
    const std::vector<std::string>& direct() const noexcept
    {
        vorn_assert(!_frozen);
        return _held;
    }
    const std::vector<std::string>& held() const noexcept { return _held; }

    void freeze() noexcept
    {
        vorn_assert(!_frozen);
        _frozen = true;
    }
    void merge()
    {
        if (!_frozen)
            return;
        _held.insert(_held.end(), std::make_move_iterator(_tail.begin()),
                     std::make_move_iterator(_tail.end()));
        std::vector<std::string>().swap(_tail);
        _frozen = false;
    }

private:
    std::vector<std::string> _held;
    std::vector<std::string> _tail;
    bool _frozen{false};
};

} // namespace vorn::gather_PRIV
