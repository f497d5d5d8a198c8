// The inside of the downsampling accumulator, shared by its accumulation (dshelper.cc) and its
// file (dshelper-file.cc).
//
// Locks: the object lock guards the plane table and the slice table (their growth). Everything
// of a plane, and the masks of the input slices that fall into it, are guarded by that plane's
// own lock, so a save always writes a plane's sums together with the mask bits of their tiles.
// A thread that holds both took the object lock first; no thread waits for the object lock
// while it holds a plane lock.
#pragma once

#include "convert/dshelper.hh"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace vorn::convert::dshelper_PRIV {

static_assert(std::endian::native == std::endian::little, "the downsample file is little-endian");

inline constexpr unsigned max_channels = 4;

// Storage that starts zeroed without being written: large blocks are fresh anonymous mappings,
// whose pages the kernel supplies zeroed on first touch, so a plane costs memory only where
// tiles land (a preparation samples a tenth of every slice). Elements made without a value
// are left as the zeroed storage holds them.
template <class T>
struct zeroed_allocator {
    using value_type = T;
    zeroed_allocator() = default;
    template <class U>
    zeroed_allocator(const zeroed_allocator<U>&)
    {
    }
    T* allocate(std::size_t n);
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    void construct(U*)
    {
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const zeroed_allocator<U>&) const
    {
        return true;
    }
};

// Below this many bytes calloc serves the block. Above it a block always comes fresh from the
// kernel: from the heap, calloc would clear every page of a reused block at once.
inline constexpr std::size_t zeroed_map_bytes = 64 << 10;

template <class T>
T* zeroed_allocator<T>::allocate(std::size_t n)
{
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= zeroed_map_bytes) {
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void* p = std::calloc(n ? n : 1, sizeof(T));
    if (!p)
        throw std::bad_alloc();
    return static_cast<T*>(p);
}

template <class T>
void zeroed_allocator<T>::deallocate(T* p, std::size_t n) noexcept
{
    if (n * sizeof(T) >= zeroed_map_bytes)
        ::munmap(p, n * sizeof(T));
    else
        std::free(p);
}

template <class T>
using zeroed_vector = std::vector<T, zeroed_allocator<T>>;

struct slice_mask {
    std::uint32_t nx = 0;             // tiles per row; 0: no mask yet
    std::vector<unsigned char> bits;  // one bit per tile, padding bits set
    std::set<std::uint32_t> reserved; // tiles accepted but not yet merged
};

template <class T>
struct plane_st {
    std::mutex mutex;
    std::array<zeroed_vector<T>, max_channels> mip;
    // The sums of each channel's blocks: in sum32 when the largest sum a block can reach fits
    // in 32 bits (narrow_sums), else in sum; the file always holds them as 64 bits.
    std::array<zeroed_vector<std::uint64_t>, max_channels> sum;
    std::array<zeroed_vector<std::uint32_t>, max_channels> sum32;
    // The number of input voxels in each block so far, in the narrowest of count8, count16 and
    // count that holds a whole block (count_bytes); 32 bits in the file.
    zeroed_vector<std::uint32_t> count;
    zeroed_vector<std::uint16_t> count16;
    zeroed_vector<std::uint8_t> count8;
    bool allocated = false;
    std::vector<bool> rows_mapped;  // output rows whose pages are mapped writable
    std::uint64_t fileoff = 0;      // offset of the block in the file; 0 until known
    std::uint64_t changes = 0;      // changes of the block or the masks (merges, repairs) so far
    std::uint64_t saved = 0;        // changes contained in the file
    std::uint64_t file_records = 0; // bytes of its slice records in the file
    std::vector<slice_mask> masks;  // the masks of its input slices, by z - k × fz
};

template <class T>
class dshelper_impl final : public dshelper {
public:
    void add_tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                  std::uint32_t th, const void* data) override;
    void save_downsample(const std::filesystem::path& path, bool create) override;
    void load_downsample(const std::filesystem::path& path, std::uint32_t slices) override;
    double max_value() override;
    std::pair<std::uint64_t, mem_file> encode_volumes(std::promise<std::vector<std::uint16_t>>& avg,
                                                      cube_enc_opts opts, std::uint64_t mip_done,
                                                      std::uint64_t avg_done,
                                                      unsigned channel) override;
    bool slice_complete(std::uint32_t z) override;
    void set_slice_count(std::uint32_t slices) override;
    std::vector<std::array<std::uint32_t, 2>> missing_tiles(std::uint32_t z, std::uint32_t tw,
                                                            std::uint32_t th) override;

    unsigned nchannels() const { return channels < max_channels ? channels : max_channels; }
    // True when fx × fy × fz samples of the largest value sum to at most 32 bits.
    bool narrow_sums() const
    {
        const double most = double(fx) * fy * fz * (sizeof(T) == 1 ? 255.0 : 65535.0);
        return most <= double(UINT32_MAX);
    }
    unsigned count_bytes() const
    {
        const double block = double(fx) * fy * fz;
        return block <= 255.0 ? 1 : block <= 65535.0 ? 2 : 4;
    }
    // Calls fn with the counts of an allocated plane, as uint8_t*, uint16_t* or uint32_t*.
    template <class Fn>
    decltype(auto) with_counts(plane_st<T>& p, Fn&& fn) const
    {
        switch (count_bytes()) {
        case 1:
            return fn(p.count8.data());
        case 2:
            return fn(p.count16.data());
        default:
            return fn(p.count.data());
        }
    }
    // Calls fn with the sums of channel c of an allocated plane, as uint32_t* or uint64_t*.
    template <class Fn>
    decltype(auto) with_sums(plane_st<T>& p, unsigned c, Fn&& fn) const
    {
        if (narrow_sums())
            return fn(p.sum32[c].data());
        return fn(p.sum[c].data());
    }
    std::size_t plane_voxels() const { return std::size_t{out_width} * out_height; }
    // Bytes of a plane block in the file.
    std::uint64_t block_bytes() const
    {
        return plane_voxels() * (4 + nchannels() * (sizeof(T) + 8));
    }

private:
    using plane = plane_st<T>;
    // Under the object lock: the plane of output z k, created when missing, its mask table grown
    // to hold input slice z.
    plane& get_plane_locked(std::uint32_t z);
    // The plane of input slice z, or null; takes the object lock.
    plane* find_plane(std::uint32_t z);
    void alloc_plane(plane& p);
    // Maps the pages of output rows [r0, r1) of an allocated plane writable where not yet done;
    // under the plane's lock.
    void map_rows(plane& p, std::uint32_t r0, std::uint32_t r1);
    // Planes to cover every slice seen; under the object lock.
    std::uint32_t plane_count_locked() const;
    // With the object lock held by lock: for planes 0 .. n-1 in order (created when missing),
    // takes the plane's lock, releases the object lock, runs fn(k, plane), then releases the
    // plane lock and retakes the object lock. Stops early when fn returns false.
    template <class Fn>
    void visit_planes(std::unique_lock<std::mutex>& lock, std::uint32_t n, Fn&& fn)
    {
        if (_planes.size() < n)
            _planes.resize(n);
        for (std::uint32_t k = 0; k < n; ++k) {
            if (!_planes[k])
                _planes[k] = std::make_unique<plane>();
            plane& p = *_planes[k];
            std::unique_lock plock(p.mutex);
            lock.unlock();
            bool go = fn(k, p);
            plock.unlock();
            lock.lock();
            if (!go)
                return;
        }
    }
    void save_create(const std::filesystem::path& path);
    // False when the file's layout no longer fits the state (a create save is needed).
    bool save_update(const std::filesystem::path& path);
    // Appends plane p's block and the records of its slices to out; under its lock.
    void serialize(const plane& p, std::uint32_t k, std::uint32_t slices, std::string& out) const;
    std::uint64_t records_bytes(const plane& p, std::uint32_t k, std::uint32_t slices) const;

    std::mutex _mutex; // the object lock
    std::vector<std::unique_ptr<plane>> _planes;
    std::uint32_t _slices = 0; // input slices seen: highest z + 1
};

} // namespace vorn::convert::dshelper_PRIV
