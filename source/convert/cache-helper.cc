/*
 * Holds decoded tiles in sharded maps, with one atomic count of their bytes. put wraps the samples
 * in an entry that insert files under its shard's lock, calling evict when the total passes the
 * limit; get renews the time stamp by which evict ranks entries. Callers share ownership of an
 * entry, so one dropped from the map lives until its last user lets go.
 */
#include "convert/cache-helper.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <vector>

namespace vorn::convert {

bool cache_helper::entry::check(std::uint32_t tw, std::uint32_t th, std::uint32_t spp) const
{
    std::uint64_t n = std::uint64_t{tw} * th * spp;
    if (tile_w != tw || tile_h != th)
        return false;
    // Exactly one buffer may be set, and size is in bytes: a 64 × 64 tile with spp 1 needs 4096 in
    // dat8 or 8192 in dat16.
    if (dat8)
        return !dat16 && size == n;
    return dat16 && size == 2 * n;
}

const unsigned char* cache_helper::entry::samples8() const
{
    // clang-format off
    vorn_assert(dat8);
    // clang-format on
    return dat8.get();
}

const unsigned short* cache_helper::entry::samples16() const
{
    // clang-format off
    vorn_assert(dat16);
    // clang-format on
    return dat16.get();
}

template <class T>
std::shared_ptr<cache_helper::entry>
cache_helper::put(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                  std::uint32_t th, std::uint32_t spp, std::unique_ptr<T[]> samples)
{
    auto e = std::make_shared<entry>();
    e->size = std::uint64_t{tw} * th * spp * sizeof(T);
    if constexpr (sizeof(T) == 1)
        e->dat8 = std::move(samples);
    else
        e->dat16 = std::move(samples);
    e->tile_w = tw;
    e->tile_h = th;
    e->last_use = std::chrono::steady_clock::now();
    // The key's fields run y, x, z, unlike the parameters.
    return insert({y, x, z}, std::move(e));
}

std::shared_ptr<cache_helper::entry> cache_helper::insert(key k, std::shared_ptr<entry> e)
{
    {
        // The total grows under the same lock as the map, so no other thread can drop the entry
        // and subtract its size before it was added.
        shard& s = shard_of(k);
        std::lock_guard lock(s.mutex);
        bool ins = s.map.emplace(k, e).second;
        // clang-format off
        vorn_assert(ins);
        // clang-format on
        _total += e->size;
    }
    // The shard's lock must be released by now: evict locks every shard, and a thread cannot lock
    // a std::mutex twice.
    if (_total.load() > _limit)
        evict(e);
    return e;
}

void cache_helper::evict(const std::shared_ptr<entry>& newest)
{
    // Every shard, always in the same order, so that two evictions never wait on each other.
    std::array<std::unique_lock<std::mutex>, std::size_t{1} << shard_bits> locks;
    for (std::size_t i = 0; i < _shards.size(); ++i)
        locks[i] = std::unique_lock(_shards[i].mutex);
    if (_total.load() <= _limit)
        return; // another put has evicted meanwhile
    // The raw pointers hold only while all the shard locks are kept.
    struct held {
        key k;
        shard* s;
        const entry* e;
    };
    std::vector<held> all;
    for (auto& s : _shards)
        for (const auto& [k, e] : s.map)
            all.push_back({k, &s, e.get()});
    // Newest first; the entry just made is the newest of all.
    std::sort(all.begin(), all.end(), [&](const held& a, const held& b) {
        // Another tile may have been touched after newest was stamped, so newest is ranked by
        // identity. Compared with itself it gives false, as std::sort requires.
        if (a.e == newest.get() || b.e == newest.get())
            return a.e == newest.get() && b.e != newest.get();
        return a.e->last_use > b.e->last_use;
    });
    // With a limit of 900 the low mark is 600: a total of 950 shrinks to 600 or less. An entry
    // larger than the low mark goes too, even the newest, but insert still returns it to its
    // caller.
    while (!all.empty() && _total.load() > _low) {
        // The size is read before the erase, which may free the entry.
        _total -= all.back().e->size;
        all.back().s->map.erase(all.back().k);
        all.pop_back();
    }
}

std::shared_ptr<cache_helper::entry> cache_helper::get(std::uint32_t z, std::uint32_t x,
                                                       std::uint32_t y)
{
    // The clock is read before the lock, which then guards only the probe and the update.
    const auto now = std::chrono::steady_clock::now();
    const key k{y, x, z};
    shard& s = shard_of(k);
    std::lock_guard lock(s.mutex);
    auto it = s.map.find(k);
    if (it == s.map.end())
        return nullptr;
    it->second->last_use = now;
    return it->second;
}

void cache_helper::erase_slice(std::uint32_t z)
{
    // Rows of a slice are spread over the shards, so each is searched, one lock at a time.
    for (auto& s : _shards) {
        std::lock_guard lock(s.mutex);
        for (auto it = s.map.begin(); it != s.map.end();)
            if (it->first.z == z) {
                _total -= it->second->size;
                it = s.map.erase(it);
            } else {
                ++it;
            }
    }
}

std::uint64_t cache_helper::total() const
{
    return _total.load();
}

std::size_t cache_helper::count() const
{
    // The shards are counted in turn, so the sum may mix moments while other threads put or evict.
    std::size_t n = 0;
    for (auto& s : _shards) {
        std::lock_guard lock(s.mutex);
        n += s.map.size();
    }
    return n;
}

template std::shared_ptr<cache_helper::entry>
    cache_helper::put<unsigned char>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t, std::uint32_t,
                                     std::unique_ptr<unsigned char[]>);
template std::shared_ptr<cache_helper::entry>
    cache_helper::put<unsigned short>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t,
                                      std::unique_ptr<unsigned short[]>);

} // namespace vorn::convert
