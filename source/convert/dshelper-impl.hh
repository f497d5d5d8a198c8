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

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::convert::dshelper_PRIV {

static_assert(std::endian::native == std::endian::little, "the downsample file is little-endian");

inline constexpr unsigned max_channels = 4;

// Below this many bytes a plane's buffers come from calloc. Above it they always come fresh
// from the kernel: from the heap, calloc would clear every page of a reused block at once.
inline constexpr std::size_t zeroed_map_bytes = 64 << 10;

// Zeroed storage for the planes that starts without being written: large blocks are parts of
// fresh anonymous mappings, whose pages the kernel supplies zeroed on first touch, so a plane
// costs memory only where tiles land. The mappings are reserved a gigabyte at a time rather
// than one per plane: changing the address space takes a lock that every thread supplying pages
// to the process holds meanwhile, so a mapping made while other threads fill their planes
// stalls them all. Blocks live as long as the pool; clear() gives a block back its zeros.
//
// The mappings ask for huge pages: one fault then supplies and clears 2 MiB, where 4 KiB pages
// cost a fault each and eight threads filling planes at once queue for the kernel's page lists.
// (4 KiB pages cost more here even where few are touched: each takes the kernel's page-list
// lock and a memory-cgroup charge on the way in and again on the way out.) Memory grows 2 MiB
// at a time; since planes take their bands' blocks in the order tiles reach them, the blocks of
// different planes fill the same huge pages, and the pool never holds much more than the bands
// touched so far take. Each thread takes its blocks from runs of huge pages of its own, so that
// no two threads' blocks share a huge page: a thread never waits for another's fault to clear a
// page it writes, and the page it clears is the one it fills. Where the kernel refuses huge
// pages, pages come 4 KiB at a time.
class zeroed_pool {
public:
    zeroed_pool() = default;
    zeroed_pool(const zeroed_pool&) = delete;
    zeroed_pool& operator=(const zeroed_pool&) = delete;
    ~zeroed_pool();

    // A zeroed block of that many bytes, page-aligned when mapped(bytes).
    unsigned char* take(std::size_t bytes);
    // Zeros a block of take(bytes) again, returning the pages of a mapped one to the kernel.
    void clear(unsigned char* block, std::size_t bytes);
    static bool mapped(std::size_t bytes) { return bytes >= zeroed_map_bytes; }

private:
    struct mapping {
        unsigned char* base;
        std::size_t bytes, used;
    };
    // The rest of the run of huge pages a thread takes its blocks from.
    struct run {
        std::thread::id owner;
        unsigned char* next;
        std::size_t left;
    };
    // A range of that many bytes (a multiple of the huge page) from the mappings, on the huge
    // pages' grid where the mapping allows; under the pool's lock.
    unsigned char* carve(std::size_t bytes);
    std::mutex _mutex;
    std::vector<mapping> _maps;
    std::vector<run> _runs;
    std::vector<void*> _heap;
};

// Bytes of one band of a plane's rows: every buffer's rows of a band lie together in the band's
// block, which the plane takes from the pool when a tile first reaches the band. Blocks thus lie
// in the pool in the order tiles reach them, so that a thread clears and fills the huge pages
// its tiles merge into while they are in its cache, and a plane that receives only some bands
// (a preparation samples a tenth of every slice) costs the memory of those bands, not of the
// plane: the bands of all planes share the same huge pages.
inline constexpr std::size_t band_target_bytes = std::size_t{256} << 10;

// A plane's buffer of n values in the blocks of its bands: rows of width values, band_rows rows
// of them together, the buffer's rows of band b at bands[b] + offset.
template <class T>
struct plane_buf {
    using value_type = T;
    unsigned char* const* bands = nullptr;
    std::size_t offset = 0;
    std::size_t n = 0, width = 0, band_rows = 0;
    std::size_t size() const { return n; }
    bool empty() const { return n == 0; }
    // The width values of row r; its band's block must have been taken.
    T* row(std::size_t r) const
    {
        return reinterpret_cast<T*>(bands[r / band_rows] + offset) + r % band_rows * width;
    }
    // Calls fn(first, count) for the values of each band in order: together, all n of them.
    template <class Fn>
    void for_each_band(Fn&& fn) const
    {
        for (std::size_t r = 0; r * width < n; r += band_rows)
            fn(row(r), std::min(band_rows * width, n - r * width));
    }
};

struct slice_mask {
    std::uint32_t nx = 0;             // tiles per row; 0: no mask yet
    std::vector<unsigned char> bits;  // one bit per tile, padding bits set
    std::set<std::uint32_t> reserved; // tiles accepted but not yet merged
};

template <class T>
struct plane_st {
    std::mutex mutex;
    // The blocks of its bands, from the accumulator's pool; null until the band is needed.
    std::vector<unsigned char*> bands;
    std::size_t band_bytes = 0;
    std::array<plane_buf<T>, max_channels> mip;
    // The sums of each channel's blocks: in sum32 when the largest sum a block can reach fits
    // in 32 bits (narrow_sums), else in sum; the file always holds them as 64 bits.
    std::array<plane_buf<std::uint64_t>, max_channels> sum;
    std::array<plane_buf<std::uint32_t>, max_channels> sum32;
    // The number of input voxels in each block so far, in the narrowest of count8, count16 and
    // count that holds a whole block (count_bytes); 32 bits in the file.
    plane_buf<std::uint32_t> count;
    plane_buf<std::uint16_t> count16;
    plane_buf<std::uint8_t> count8;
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
    // Calls fn with the counts of an allocated plane, a plane_buf of uint8_t, uint16_t or
    // uint32_t.
    template <class Fn>
    decltype(auto) with_counts(plane_st<T>& p, Fn&& fn) const
    {
        switch (count_bytes()) {
        case 1:
            return fn(p.count8);
        case 2:
            return fn(p.count16);
        default:
            return fn(p.count);
        }
    }
    // Calls fn with the sums of channel c of an allocated plane, a plane_buf of uint32_t or
    // uint64_t.
    template <class Fn>
    decltype(auto) with_sums(plane_st<T>& p, unsigned c, Fn&& fn) const
    {
        if (narrow_sums())
            return fn(p.sum32[c]);
        return fn(p.sum[c]);
    }
    std::size_t plane_voxels() const { return std::size_t{out_width} * out_height; }
    // Bytes of a plane block in the file.
    std::uint64_t block_bytes() const
    {
        return plane_voxels() * (4 + nchannels() * (sizeof(T) + 8));
    }

private:
    using plane = plane_st<T>;
    // Under the object lock: the plane of output z k, created when missing (from fresh when
    // given), its mask table grown to hold input slice z.
    plane& get_plane_locked(std::uint32_t z, std::unique_ptr<plane> fresh = nullptr);
    // The plane of input slice z, or null; takes the object lock.
    plane* find_plane(std::uint32_t z);
    void alloc_plane(plane& p);
    // Takes the blocks of the bands of output rows [r0, r1) of an allocated plane that have none
    // yet; under the plane's lock.
    void take_bands(plane& p, std::uint32_t r0, std::uint32_t r1);
    // Takes every band's block: before the plane's buffers are read or written whole.
    void take_all_bands(plane& p) { take_bands(p, 0, out_height); }
    // Marks output rows [r0, r1) of an allocated plane as mapped and returns the rows from the
    // first to the last that were not yet; under the plane's lock.
    std::pair<std::uint32_t, std::uint32_t> claim_rows(plane& p, std::uint32_t r0,
                                                       std::uint32_t r1);
    // Maps the pages of output rows [r0, r1) of an allocated plane writable; no lock needed.
    void map_rows(const plane& p, std::uint32_t r0, std::uint32_t r1) const;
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

    zeroed_pool _memory; // the planes' buffers; outlives them
    std::mutex _mutex;   // the object lock
    std::vector<std::unique_ptr<plane>> _planes;
    std::uint32_t _slices = 0; // input slices seen: highest z + 1
};

} // namespace vorn::convert::dshelper_PRIV
