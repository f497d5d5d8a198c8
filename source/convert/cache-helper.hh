// A byte-bounded cache of decoded input tiles, shared by the loaders of a conversion. A tile
// lies in several neighbouring cubes; the cache lets every later cube job reuse it. When a put
// takes the total above the budget, the least recently used entries go until a third of the
// budget is free again. The entries are spread over shards with a lock each, so that loaders
// looking up different tiles rarely wait for one another; an eviction takes every shard.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vorn::convert {

// Copies n samples into a row of a 16-bit cube; 8-bit samples span the 16-bit range (v × 257),
// as the catalog's value range for 8-bit input expects.
template <class T>
void copy_cube_row(const T* src, std::uint16_t* dst, std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i)
        dst[i] = static_cast<std::uint16_t>(sizeof(T) == 1 ? src[i] * 257u : src[i]);
}

class cache_helper {
public:
    struct entry {
        std::unique_ptr<unsigned char[]> dat8;
        std::unique_ptr<unsigned short[]> dat16;
        std::uint64_t size = 0; // bytes held
        std::chrono::steady_clock::time_point last_use;
        std::uint32_t tile_w = 0, tile_h = 0;

        // True when the entry holds exactly tw × th × spp samples of a tw × th tile.
        bool check(std::uint32_t tw, std::uint32_t th, std::uint32_t spp) const;
        const unsigned char* samples8() const;
        const unsigned short* samples16() const;
        // The samples as T (unsigned char or unsigned short), which must be their kind.
        template <class T>
        const T* samples() const
        {
            if constexpr (sizeof(T) == 1)
                return samples8();
            else
                return samples16();
        }
    };

    explicit cache_helper(std::uint64_t limit) : _limit(limit), _low(limit / 3 * 2) {}

    // Takes the decoded samples of the tile of slice z at (x, y), which must not be cached yet.
    template <class T>
    std::shared_ptr<entry> put(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                               std::uint32_t th, std::uint32_t spp, std::unique_ptr<T[]> samples);
    std::shared_ptr<entry> get(std::uint32_t z, std::uint32_t x, std::uint32_t y);
    // Drops every tile of slice z (its input has been replaced by a tiled copy).
    void erase_slice(std::uint32_t z);

    std::uint64_t total() const;
    std::size_t count() const;
    std::uint64_t low_mark() const { return _low; }

private:
    struct key {
        std::uint32_t y, x, z;
        bool operator==(const key&) const = default;
    };
    struct key_hash {
        std::size_t operator()(const key& k) const
        {
            return static_cast<std::size_t>(((std::uint64_t{k.z} * 952381) ^ k.y) * 1000667 ^ k.x);
        }
    };
    struct alignas(64) shard {
        mutable std::mutex mutex;
        std::unordered_map<key, std::shared_ptr<entry>, key_hash> map;
    };
    static constexpr unsigned shard_bits = 6;
    // A row of tiles of one slice shares a shard: a loader looks such tiles up one after the
    // other, and its shard's lock then stays in its own core's cache.
    shard& shard_of(const key& k)
    {
        const std::uint64_t row = (std::uint64_t{k.z} << 32) | k.y;
        return _shards[(row * 0x9e3779b97f4a7c15ull) >> (64 - shard_bits)];
    }
    std::shared_ptr<entry> insert(key k, std::shared_ptr<entry> e);
    // Drops the least recently used entries until the total is at the low mark, when it is
    // above the budget; newest is the youngest of all.
    void evict(const std::shared_ptr<entry>& newest);

    std::array<shard, std::size_t{1} << shard_bits> _shards;
    std::atomic<std::uint64_t> _total{0}; // changed under the lock of the entry's shard
    const std::uint64_t _limit, _low;
};

extern template std::shared_ptr<cache_helper::entry>
    cache_helper::put<unsigned char>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t, std::uint32_t,
                                     std::unique_ptr<unsigned char[]>);
extern template std::shared_ptr<cache_helper::entry>
    cache_helper::put<unsigned short>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t,
                                      std::unique_ptr<unsigned short[]>);

} // namespace vorn::convert
