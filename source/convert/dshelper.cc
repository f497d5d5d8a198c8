#include "convert/dshelper-impl.hh"
#include "convert/savewebm.hh"
#include "vorn/assert.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace vorn::convert {

dshelper::~dshelper() = default;

namespace dshelper_PRIV {
namespace {

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}

// A mask for a slice of that size and tile size: padding bits past the last tile set.
void init_mask(slice_mask& m, std::uint32_t width, std::uint32_t height, std::uint32_t tw,
               std::uint32_t th)
{
    m.nx = ceil_div(width, tw);
    std::uint64_t bits = std::uint64_t{m.nx} * ceil_div(height, th);
    m.bits.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
    for (std::uint64_t b = bits; b % 8 != 0; ++b)
        m.bits[static_cast<std::size_t>(b / 8)] |= static_cast<unsigned char>(1u << (b % 8));
}

// The padding bits of the last byte of a mask of that many tiles.
unsigned char padding_bits(std::uint64_t tiles)
{
    unsigned used = static_cast<unsigned>(tiles % 8);
    return used == 0 ? 0 : static_cast<unsigned char>(0xff << used);
}

} // namespace

template <class T>
plane_st<T>& dshelper_impl<T>::get_plane_locked(std::uint32_t z)
{
    std::uint32_t k = z / fz;
    if (_planes.size() <= k)
        _planes.resize(std::size_t{k} + 1);
    if (!_planes[k])
        _planes[k] = std::make_unique<plane>();
    _slices = std::max(_slices, z + 1);
    return *_planes[k];
}

template <class T>
plane_st<T>* dshelper_impl<T>::find_plane(std::uint32_t z)
{
    std::lock_guard lock(_mutex);
    std::uint32_t k = z / fz;
    return k < _planes.size() ? _planes[k].get() : nullptr;
}

template <class T>
void dshelper_impl<T>::alloc_plane(plane& p)
{
    const std::size_t n = plane_voxels();
    for (unsigned c = 0; c < nchannels(); ++c) {
        p.mip[c] = zeroed_vector<T>(n);
        if (narrow_sums())
            p.sum32[c] = zeroed_vector<std::uint32_t>(n);
        else
            p.sum[c] = zeroed_vector<std::uint64_t>(n);
    }
    if (count_bytes() == 1)
        p.count8 = zeroed_vector<std::uint8_t>(n);
    else if (count_bytes() == 2)
        p.count16 = zeroed_vector<std::uint16_t>(n);
    else
        p.count = zeroed_vector<std::uint32_t>(n);
    p.allocated = true;
    ++p.changes;
}

template <class T>
void dshelper_impl<T>::set_slice_count(std::uint32_t slices)
{
    std::lock_guard lock(_mutex);
    _slices = std::max(_slices, slices);
}

template <class T>
std::uint32_t dshelper_impl<T>::plane_count_locked() const
{
    return std::max(static_cast<std::uint32_t>(_planes.size()), ceil_div(_slices, fz));
}

template <class T>
void dshelper_impl<T>::add_tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                                std::uint32_t th, const void* data)
{
    // clang-format off
    vorn_assert(_initialized);
    vorn_assert(x%tw==0);
    vorn_assert(y%th==0);
    // clang-format on
    vorn_assert(x < width && y < height);
    plane* pp;
    {
        std::lock_guard lock(_mutex);
        pp = &get_plane_locked(z);
    }
    plane& p = *pp;
    const std::uint32_t slot = z % fz;
    const std::uint32_t tile_bit = (x / tw) + (y / th) * ceil_div(width, tw);
    {
        // Reserve the tile, so that a second thread adding it merges nothing.
        std::lock_guard lock(p.mutex);
        if (p.masks.size() <= slot)
            p.masks.resize(std::size_t{slot} + 1);
        slice_mask& m = p.masks[slot];
        if (m.nx == 0)
            init_mask(m, width, height, tw, th);
        // clang-format off
        vorn_assert(m.nx==ceil_div(width, tw));
        vorn_assert(tile_bit/8<m.bits.size());
        // clang-format on
        if ((m.bits[tile_bit / 8] >> (tile_bit % 8)) & 1)
            return;
        if (!m.reserved.insert(tile_bit).second)
            return;
    }

    // The tile's contribution, outside any lock.
    const T* voxels = static_cast<const T*>(data);
    const auto x_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(width, std::uint64_t{x} + tw));
    const auto y_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{y} + th));
    const std::uint32_t ox0 = x / fx, ox1 = (x_end - 1) / fx;
    const std::uint32_t oy0 = y / fy, oy1 = (y_end - 1) / fy;
    const std::size_t nox = ox1 - ox0 + 1, noy = oy1 - oy0 + 1;
    const unsigned nc = nchannels();
    // Scratch space kept per thread: a fresh allocation of this size per tile costs more than
    // the work (large blocks come from mmap and fault in page by page).
    thread_local std::vector<T> tmax, colmax;
    thread_local std::vector<std::uint64_t> tsum, colsum;
    thread_local std::vector<std::uint32_t> col_end, row_len;
    const std::uint32_t wx = x_end - x;
    tmax.resize(nox * noy * nc);
    tsum.resize(nox * noy * nc);
    colmax.resize(wx);
    colsum.resize(wx);
    // Where each output column ends, relative to x, and how many rows each output row has.
    col_end.resize(nox);
    for (std::size_t i = 0; i < nox; ++i)
        col_end[i] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>((ox0 + i) * std::uint64_t{fx} + fx, x_end) - x);
    row_len.resize(noy);
    for (std::size_t j = 0; j < noy; ++j)
        row_len[j] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>((oy0 + j) * std::uint64_t{fy} + fy, y_end) -
            std::max<std::uint64_t>((oy0 + j) * std::uint64_t{fy}, y));
    for (unsigned c = 0; c < nc; ++c) {
        const T* chan = voxels + std::size_t{c} * tw * th;
        std::uint32_t yy = y;
        for (std::size_t j = 0; j < noy; ++j) {
            // The output row's input rows folded column by column (a loop the compiler
            // vectorises), then each output column's share of them.
            const T* row = chan + std::size_t{yy - y} * tw;
            for (std::uint32_t k = 0; k < wx; ++k) {
                colmax[k] = row[k];
                colsum[k] = row[k];
            }
            for (std::uint32_t r = 1; r < row_len[j]; ++r) {
                row += tw;
                for (std::uint32_t k = 0; k < wx; ++k) {
                    colmax[k] = std::max(colmax[k], row[k]);
                    colsum[k] += row[k];
                }
            }
            yy += row_len[j];
            T* omax = tmax.data() + (c * noy + j) * nox;
            std::uint64_t* osum = tsum.data() + (c * noy + j) * nox;
            std::uint32_t k = 0;
            for (std::size_t i = 0; i < nox; ++i) {
                T mx = 0;
                std::uint64_t sm = 0;
                for (; k < col_end[i]; ++k) {
                    mx = std::max(mx, colmax[k]);
                    sm += colsum[k];
                }
                omax[i] = mx;
                osum[i] = sm;
            }
        }
    }

    {
        std::lock_guard lock(p.mutex);
        if (!p.allocated)
            alloc_plane(p);
        for (unsigned c = 0; c < nc; ++c)
            for (std::size_t j = 0; j < noy; ++j) {
                const std::size_t o = (oy0 + j) * std::size_t{out_width} + ox0;
                const std::size_t t = (c * noy + j) * nox;
                T* mip = p.mip[c].data() + o;
                for (std::size_t i = 0; i < nox; ++i)
                    mip[i] = std::max(mip[i], tmax[t + i]);
                // A block's sum never exceeds what its sum type was chosen for.
                with_sums(p, c, [&](auto* sums) {
                    auto* sum = sums + o;
                    for (std::size_t i = 0; i < nox; ++i)
                        sum[i] += static_cast<std::remove_reference_t<decltype(*sum)>>(tsum[t + i]);
                });
                if (c == 0) {
                    with_counts(p, [&](auto* counts) {
                        auto* count = counts + o;
                        for (std::size_t i = 0; i < nox; ++i)
                            count[i] += static_cast<std::remove_reference_t<decltype(*count)>>(
                                row_len[j] * (col_end[i] - (i == 0 ? 0 : col_end[i - 1])));
                    });
                }
            }
        slice_mask& m = p.masks[slot];
        m.bits[tile_bit / 8] |= static_cast<unsigned char>(1u << (tile_bit % 8));
        m.reserved.erase(tile_bit);
        ++p.changes;
        // Counted only now that the values are in the plane.
        version.fetch_add(1);
    }
}

template <class T>
bool dshelper_impl<T>::slice_complete(std::uint32_t z)
{
    // clang-format off
    vorn_assert(_initialized);
    // clang-format on
    plane* p = find_plane(z);
    if (!p)
        return false;
    std::lock_guard lock(p->mutex);
    std::uint32_t slot = z % fz;
    if (slot >= p->masks.size() || p->masks[slot].nx == 0)
        return false;
    const auto& bits = p->masks[slot].bits;
    return std::all_of(bits.begin(), bits.end(), [](unsigned char b) { return b == 0xff; });
}

template <class T>
std::vector<std::array<std::uint32_t, 2>>
dshelper_impl<T>::missing_tiles(std::uint32_t z, std::uint32_t tw, std::uint32_t th)
{
    // clang-format off
    vorn_assert(_initialized);
    // clang-format on
    std::vector<std::array<std::uint32_t, 2>> out;
    const std::uint32_t nx = ceil_div(width, tw), ny = ceil_div(height, th);
    plane* p = find_plane(z);
    std::unique_lock<std::mutex> lock;
    slice_mask* m = nullptr;
    if (p) {
        lock = std::unique_lock(p->mutex);
        std::uint32_t slot = z % fz;
        if (slot < p->masks.size() && p->masks[slot].nx != 0)
            m = &p->masks[slot];
    }
    if (!m) {
        for (std::uint32_t y = 0; y < height; y += th)
            for (std::uint32_t x = 0; x < width; x += tw)
                out.push_back({x, y});
        return out;
    }
    // clang-format off
    vorn_assert(m->nx==nx);
    // clang-format on
    const std::uint64_t tiles = std::uint64_t{nx} * ny;
    if (!m->bits.empty()) {
        unsigned char pad = padding_bits(tiles);
        unsigned char& last = m->bits.back();
        if ((last & pad) != pad) {
            std::fprintf(stderr, "fixpad 0x%02hhx 0x%02hhx\n", last, pad);
            last |= pad;
            ++p->changes; // the next save writes the repaired mask
        }
    }
    for (std::size_t i = 0; i < m->bits.size(); ++i) {
        if (m->bits[i] == 0xff)
            continue;
        for (unsigned b = 0; b < 8; ++b) {
            if ((m->bits[i] >> b) & 1)
                continue;
            std::uint64_t off = i * 8 + b;
            // clang-format off
            vorn_assert(off<tiles);
            // clang-format on
            out.push_back({static_cast<std::uint32_t>(tw * (off % nx)),
                           static_cast<std::uint32_t>(th * (off / nx))});
        }
    }
    return out;
}

template <class T>
double dshelper_impl<T>::max_value()
{
    T best = 0;
    std::unique_lock lock(_mutex);
    visit_planes(lock, static_cast<std::uint32_t>(_planes.size()), [&](std::uint32_t, plane& p) {
        if (p.allocated)
            for (unsigned c = 0; c < nchannels(); ++c)
                for (T v : p.mip[c])
                    best = std::max(best, v);
        return true;
    });
    return best / (sizeof(T) == 1 ? 255.0 : 65535.0);
}

template <class T>
std::pair<std::uint64_t, mem_file>
dshelper_impl<T>::encode_volumes(std::promise<std::vector<std::uint16_t>>& avg, cube_enc_opts opts,
                                 std::uint64_t mip_done, std::uint64_t avg_done, unsigned channel)
{
    // clang-format off
    vorn_assert(channel<nchannels());
    // clang-format on
    std::unique_lock lock(_mutex);
    const std::uint64_t v = version.load();
    const std::uint32_t nplanes = plane_count_locked();
    const bool want_mip = mip_done < v, want_avg = avg_done < v;
    const std::size_t n = plane_voxels();
    std::vector<T> mip;
    std::vector<std::uint16_t> mean;
    if (want_mip)
        mip.reserve(n * nplanes);
    if (want_avg)
        mean.reserve(n * nplanes);
    const double full = sizeof(T) == 1 ? 255.0 : 65535.0;
    if (want_mip || want_avg)
        visit_planes(lock, nplanes, [&](std::uint32_t, plane& p) {
            if (want_mip) {
                if (p.allocated)
                    mip.insert(mip.end(), p.mip[channel].begin(), p.mip[channel].end());
                else
                    mip.resize(mip.size() + n, 0);
            }
            if (want_avg && !p.allocated)
                mean.resize(mean.size() + n, 65535); // no samples
            else if (want_avg)
                with_sums(p, channel, [&](const auto* sum) {
                    with_counts(p, [&](const auto* count) {
                        for (std::size_t i = 0; i < n; ++i) {
                            if (count[i] == 0) {
                                mean.push_back(65535); // no samples
                                continue;
                            }
                            double norm = static_cast<double>(sum[i]) / full / count[i];
                            mean.push_back(
                                static_cast<std::uint16_t>(std::round(65279 * std::sqrt(norm))));
                        }
                    });
                });
            return true;
        });
    lock.unlock();
    avg.set_value(std::move(mean));
    if (!want_mip)
        return {v, mem_file()};
    opts.threads = 2;
    return {v, savewebm_mem<T>(mip.data(), out_width, out_height, nplanes, std::move(opts))};
}

template class dshelper_impl<unsigned char>;
template class dshelper_impl<unsigned short>;

} // namespace dshelper_PRIV

template <class T>
std::shared_ptr<dshelper> make_dshelper()
{
    return std::make_shared<dshelper_PRIV::dshelper_impl<T>>();
}

template std::shared_ptr<dshelper> make_dshelper<unsigned char>();
template std::shared_ptr<dshelper> make_dshelper<unsigned short>();

} // namespace vorn::convert
