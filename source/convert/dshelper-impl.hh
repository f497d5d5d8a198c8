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
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vorn::convert::dshelper_PRIV {

static_assert(std::endian::native == std::endian::little, "the downsample file is little-endian");

inline constexpr unsigned max_channels = 4;

struct slice_mask {
    std::uint32_t nx = 0;             // tiles per row; 0: no mask yet
    std::vector<unsigned char> bits;  // one bit per tile, padding bits set
    std::set<std::uint32_t> reserved; // tiles accepted but not yet merged
};

template <class T>
struct plane_st {
    std::mutex mutex;
    std::array<std::vector<T>, max_channels> mip;
    std::array<std::vector<std::uint64_t>, max_channels> sum;
    std::vector<std::uint32_t> count;
    bool allocated = false;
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
    std::vector<std::array<std::uint32_t, 2>> missing_tiles(std::uint32_t z, std::uint32_t tw,
                                                            std::uint32_t th) override;

    unsigned nchannels() const { return channels < max_channels ? channels : max_channels; }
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
