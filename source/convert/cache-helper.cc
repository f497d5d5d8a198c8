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
    return insert({y, x, z}, std::move(e));
}

std::shared_ptr<cache_helper::entry> cache_helper::insert(key k, std::shared_ptr<entry> e)
{
    std::lock_guard lock(_mutex);
    bool ins = _map.emplace(k, e).second;
    // clang-format off
    vorn_assert(ins);
    // clang-format on
    _total += e->size;
    if (_total > _limit) {
        std::vector<std::pair<key, std::shared_ptr<entry>>> all(_map.begin(), _map.end());
        // Newest first; the entry just made is the newest of all.
        std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
            if (a.second == e || b.second == e)
                return a.second == e && b.second != e;
            return a.second->last_use > b.second->last_use;
        });
        while (!all.empty() && _total > _low) {
            _total -= all.back().second->size;
            _map.erase(all.back().first);
            all.pop_back();
        }
    }
    return e;
}

std::shared_ptr<cache_helper::entry> cache_helper::get(std::uint32_t z, std::uint32_t x,
                                                       std::uint32_t y)
{
    // The clock is read before the lock, which then guards only the probe and the update.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(_mutex);
    auto it = _map.find({y, x, z});
    if (it == _map.end())
        return nullptr;
    it->second->last_use = now;
    return it->second;
}

void cache_helper::erase_slice(std::uint32_t z)
{
    std::lock_guard lock(_mutex);
    for (auto it = _map.begin(); it != _map.end();)
        if (it->first.z == z) {
            _total -= it->second->size;
            it = _map.erase(it);
        } else {
            ++it;
        }
}

std::uint64_t cache_helper::total() const
{
    std::lock_guard lock(_mutex);
    return _total;
}

std::size_t cache_helper::count() const
{
    std::lock_guard lock(_mutex);
    return _map.size();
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
