#include "convert/dshelper-fold.hh"
#include "convert/dshelper-impl.hh"
#include "convert/savewebm.hh"
#include "vorn/assert.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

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
    // nx only once the bits exist: a mask with nx but without its bits would be taken as made.
    const std::uint32_t nx = ceil_div(width, tw);
    std::uint64_t bits = std::uint64_t{nx} * ceil_div(height, th);
    m.bits.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
    for (std::uint64_t b = bits; b % 8 != 0; ++b)
        m.bits[static_cast<std::size_t>(b / 8)] |= static_cast<unsigned char>(1u << (b % 8));
    m.nx = nx;
}

// The padding bits of the last byte of a mask of that many tiles.
unsigned char padding_bits(std::uint64_t tiles)
{
    unsigned used = static_cast<unsigned>(tiles % 8);
    return used == 0 ? 0 : static_cast<unsigned char>(0xff << used);
}

// Where the output columns of a tile that all take fx input columns lie: [lead, full).
struct column_runs {
    std::size_t lead = 0, full = 0;
};

// Of a tile's output columns only the first and the last can take fewer than fx input columns
// (the tile starts or ends inside their blocks), so the full ones are those in between.
column_runs full_columns(const std::uint32_t* len, std::size_t nox, std::uint32_t fx)
{
    column_runs r;
    r.lead = nox > 0 && len[0] != fx ? 1 : 0;
    r.full = nox > r.lead && len[nox - 1] != fx ? nox - 1 : nox;
    return r;
}

// Folds the column maxima and sums into the output columns, output column i taking len[i]
// input columns; those of runs take fx each, through groups[fx] where there is one, else
// through eights when given and fx is a multiple of 8. The sums go to O, which the caller
// chose to hold them.
template <class T, class S, class O>
void fold_columns(const T* cmax, const S* csum, const std::uint32_t* len, std::size_t nox,
                  std::uint32_t fx, column_runs runs,
                  void (*const (&groups)[5])(const T*, const S*, std::size_t, T*, O*), T* omax,
                  O* osum,
                  void (*eights)(const T*, const S*, std::size_t, std::uint32_t, T*, O*) = nullptr)
{
    std::size_t i = 0, k = 0;
    auto fold_one = [&] {
        T mx = 0;
        std::uint64_t sm = 0;
        for (const std::size_t e = k + len[i]; k < e; ++k) {
            mx = std::max(mx, cmax[k]);
            sm += csum[k];
        }
        omax[i] = mx;
        osum[i] = static_cast<O>(sm);
        ++i;
    };
    if (runs.lead)
        fold_one();
    // Widths 1 to 4 have their own unrolled fold, multiples of 8 one of their own where given;
    // other widths go one by one.
    if (fx < std::size(groups) || (eights && fx % 8 == 0)) {
        const std::size_t n = runs.full - i;
        if (fx < std::size(groups))
            groups[fx](cmax + k, csum + k, n, omax + i, osum + i);
        else
            eights(cmax + k, csum + k, n, fx, omax + i, osum + i);
        k += n * fx;
        i = runs.full;
    }
    while (i < nox)
        fold_one();
}

// Asks for the cache lines of bytes at p, to be written soon. The empty statement keeps the
// compiler from dropping the loop: it takes a loop of nothing but prefetches for one without
// effect.
void prefetch_for_write(const void* p, std::size_t bytes)
{
    constexpr std::size_t line = 64;
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(p) % line;
    const char* first = static_cast<const char*>(p) - skew;
    for (std::size_t off = 0; off < skew + bytes; off += line) {
        __builtin_prefetch(first + off, 1, 3);
        asm volatile("");
    }
}

std::uintptr_t page_bytes()
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Maps the pages of rows [r0, r1) of a buffer in a fresh mapping writable, one call per band.
// A merge reads each voxel before it writes it; a first read maps the shared zero page, which
// the write then replaces in a second fault that flushes the TLB of every CPU running the
// process. Where the kernel lacks the call, the pages fault in as before.
template <class V>
void map_writable(const V& v, std::size_t r0, std::size_t r1)
{
    if (v.empty())
        return;
    const std::uintptr_t page = page_bytes();
    while (r0 < r1) {
        const std::size_t end = std::min(r1, (r0 / v.band_rows + 1) * v.band_rows);
        auto b = reinterpret_cast<std::uintptr_t>(v.row(r0)) & ~(page - 1);
        auto e =
            (reinterpret_cast<std::uintptr_t>(v.row(end - 1) + v.width) + page - 1) & ~(page - 1);
        (void)::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
        r0 = end;
    }
}

} // namespace

// Address space reserved per mapping of the pool; only the pages written cost memory.
constexpr std::size_t pool_map_bytes = std::size_t{1} << 30;
// The size of a huge page, and of the runs the pool's threads take their blocks from.
constexpr std::size_t huge_page = std::size_t{2} << 20;

zeroed_pool::~zeroed_pool()
{
    for (const mapping& m : _maps)
        ::munmap(m.base, m.bytes);
    for (void* p : _heap)
        std::free(p);
}

unsigned char* zeroed_pool::take(std::size_t bytes)
{
    std::lock_guard lock(_mutex);
    if (!mapped(bytes)) {
        _heap.reserve(_heap.size() + 1);
        void* p = std::calloc(bytes ? bytes : 1, 1);
        if (!p)
            throw std::bad_alloc();
        _heap.push_back(p);
        return static_cast<unsigned char*>(p);
    }
    const std::size_t page = page_bytes();
    bytes = (bytes + page - 1) / page * page;
    const std::thread::id self = std::this_thread::get_id();
    auto r =
        std::find_if(_runs.begin(), _runs.end(), [&](const run& x) { return x.owner == self; });
    if (r == _runs.end()) {
        _runs.reserve(_runs.size() + 1);
        r = _runs.insert(_runs.end(), {self, nullptr, 0});
    }
    if (r->left < bytes) {
        const std::size_t run_bytes = (bytes + huge_page - 1) / huge_page * huge_page;
        r->next = carve(run_bytes);
        r->left = run_bytes;
    }
    unsigned char* block = r->next;
    r->next += bytes;
    r->left -= bytes;
    return block;
}

unsigned char* zeroed_pool::carve(std::size_t bytes)
{
    auto aligned = [](const mapping& m) {
        const auto at = reinterpret_cast<std::uintptr_t>(m.base) + m.used;
        return (at + huge_page - 1) / huge_page * huge_page -
               reinterpret_cast<std::uintptr_t>(m.base);
    };
    if (_maps.empty() || _maps.back().bytes < aligned(_maps.back()) + bytes) {
        _maps.reserve(_maps.size() + 1);
        // A gigabyte of address space where the system grants it, else just this run.
        void* p = MAP_FAILED;
        std::size_t size = std::max(bytes + huge_page, pool_map_bytes);
        for (std::size_t want : {size, bytes}) {
            size = want;
            p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p != MAP_FAILED)
                break;
        }
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // Huge pages where the kernel grants them (see the class); a refusal changes nothing.
        (void)::madvise(p, size, MADV_HUGEPAGE);
        _maps.push_back({static_cast<unsigned char*>(p), size, 0});
    }
    mapping& m = _maps.back();
    // A mapping of just this run may start off the huge-page grid; it is used from its start.
    const std::size_t at = m.bytes >= aligned(m) + bytes ? aligned(m) : m.used;
    m.used = at + bytes;
    return m.base + at;
}

void zeroed_pool::clear(unsigned char* block, std::size_t bytes)
{
    if (!mapped(bytes)) {
        std::memset(block, 0, bytes);
        return;
    }
    const std::size_t page = page_bytes();
    bytes = (bytes + page - 1) / page * page;
    // A private anonymous range reads as zeros again once its pages are dropped.
    if (::madvise(block, bytes, MADV_DONTNEED) != 0)
        std::memset(block, 0, bytes);
}

template <class T>
std::pair<std::uint32_t, std::uint32_t> dshelper_impl<T>::claim_rows(plane& p, std::uint32_t r0,
                                                                     std::uint32_t r1)
{
    while (r0 < r1 && p.rows_mapped[r0])
        ++r0;
    while (r1 > r0 && p.rows_mapped[r1 - 1])
        --r1;
    for (std::uint32_t r = r0; r < r1; ++r)
        p.rows_mapped[r] = true;
    return {r0, r1};
}

template <class T>
void dshelper_impl<T>::map_rows(const plane& p, std::uint32_t r0, std::uint32_t r1) const
{
    if (r0 >= r1)
        return;
    for (unsigned c = 0; c < nchannels(); ++c) {
        map_writable(p.mip[c], r0, r1);
        map_writable(p.sum[c], r0, r1);
        map_writable(p.sum32[c], r0, r1);
    }
    map_writable(p.count, r0, r1);
    map_writable(p.count16, r0, r1);
    map_writable(p.count8, r0, r1);
}

template <class T>
plane_st<T>& dshelper_impl<T>::get_plane_locked(std::uint32_t z, std::unique_ptr<plane> fresh)
{
    std::uint32_t k = z / fz;
    if (_planes.size() <= k)
        _planes.resize(std::size_t{k} + 1);
    if (!_planes[k])
        _planes[k] = fresh ? std::move(fresh) : std::make_unique<plane>();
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
    const unsigned nc = nchannels();
    const std::size_t sum_bytes = narrow_sums() ? 4 : 8, count_size = count_bytes();
    const std::size_t row_bytes = out_width * (nc * (sizeof(T) + sum_bytes) + count_size);
    // The rows of every buffer a band at a time; in each band, each buffer's rows start on a page
    // of their own (on a cache line in a small block); the bands share the rows evenly.
    const std::size_t most_rows = std::max<std::size_t>(band_target_bytes / row_bytes, 1);
    const std::size_t bands = (out_height + most_rows - 1) / most_rows;
    const std::size_t band_rows = (out_height + bands - 1) / bands;
    const std::size_t step = row_bytes * out_height >= zeroed_map_bytes ? page_bytes() : 64;
    auto rounded = [&](std::size_t bytes) { return (bytes + step - 1) / step * step; };
    const std::size_t band_values = band_rows * out_width;
    const std::size_t band_step =
        nc * (rounded(band_values * sizeof(T)) + rounded(band_values * sum_bytes)) +
        rounded(band_values * count_size);
    // Blocks big enough to be mapped are taken band by band as tiles reach them; a small plane
    // takes one block for all its bands at once.
    const bool lazy = zeroed_pool::mapped(band_step);
    if (p.band_bytes == band_step && p.bands.size() == bands) {
        // Allocated before (a load into a used plane): the same blocks, zeroed again.
        if (!lazy)
            _memory.clear(p.bands[0], band_step * bands);
        else
            for (unsigned char* b : p.bands)
                if (b)
                    _memory.clear(b, band_step);
    } else {
        p.bands.assign(bands, nullptr);
        p.band_bytes = band_step;
        if (!lazy) {
            unsigned char* block = _memory.take(band_step * bands);
            for (std::size_t b = 0; b < bands; ++b)
                p.bands[b] = block + b * band_step;
        }
    }
    std::size_t at = 0;
    auto carve = [&](auto& buf) {
        using V = typename std::remove_reference_t<decltype(buf)>::value_type;
        buf.bands = p.bands.data();
        buf.offset = at;
        buf.n = n;
        buf.width = out_width;
        buf.band_rows = band_rows;
        at += rounded(band_values * sizeof(V));
    };
    for (unsigned c = 0; c < nc; ++c) {
        carve(p.mip[c]);
        if (narrow_sums())
            carve(p.sum32[c]);
        else
            carve(p.sum[c]);
    }
    if (count_size == 1)
        carve(p.count8);
    else if (count_size == 2)
        carve(p.count16);
    else
        carve(p.count);
    p.rows_mapped.assign(out_height, !lazy);
    p.allocated = true;
    ++p.changes;
}

template <class T>
void dshelper_impl<T>::take_bands(plane& p, std::uint32_t r0, std::uint32_t r1)
{
    if (r0 >= r1)
        return;
    const std::size_t band_rows = p.mip[0].band_rows;
    for (std::size_t b = r0 / band_rows; b <= (r1 - 1) / band_rows; ++b)
        if (!p.bands[b])
            p.bands[b] = _memory.take(p.band_bytes);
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
        std::unique_lock lock(_mutex);
        const std::uint32_t k = z / fz;
        std::unique_ptr<plane> fresh;
        if (k >= _planes.size() || !_planes[k]) {
            // Made without the lock: an allocation may wait in the kernel, and every thread
            // feeding tiles needs the lock.
            lock.unlock();
            fresh = std::make_unique<plane>();
            lock.lock();
        }
        pp = &get_plane_locked(z, std::move(fresh));
    }
    plane& p = *pp;
    const std::uint32_t slot = z % fz;
    const std::uint32_t tile_bit = (x / tw) + (y / th) * ceil_div(width, tw);
    const auto x_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(width, std::uint64_t{x} + tw));
    const auto y_end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(height, std::uint64_t{y} + th));
    const std::uint32_t ox0 = x / fx, ox1 = (x_end - 1) / fx;
    const std::uint32_t oy0 = y / fy, oy1 = (y_end - 1) / fy;
    const std::size_t nox = ox1 - ox0 + 1, noy = oy1 - oy0 + 1;
    const unsigned nc = nchannels();
    // Where the tile's rows lie in the plane, so that folding the tile can fetch them ahead of
    // the merge: where in a band each buffer that channel c merges into starts (the counts go
    // with channel 0) and the size of its values, and the bands that all buffers share.
    struct row_start {
        std::size_t offset = 0, value_bytes = 0;
    };
    std::array<std::array<row_start, 3>, max_channels> dest{};
    unsigned char* const* dest_bands = nullptr;
    std::size_t dest_width = 0, dest_band_rows = 1;
    std::pair<std::uint32_t, std::uint32_t> fresh_rows;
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
        if (m.reserved.count(tile_bit) != 0)
            return;
        // The plane's pages for the tile's rows, supplied below so that the folding can bring
        // them into the cache ahead of the merge; the plane before the reservation, so that a
        // failed allocation leaves the tile to be added again.
        if (!p.allocated)
            alloc_plane(p);
        take_bands(p, oy0, oy1 + 1);
        fresh_rows = claim_rows(p, oy0, oy1 + 1);
        m.reserved.insert(tile_bit);
        auto note = [&](row_start& d, const auto& buf) {
            d = {buf.offset, sizeof(typename std::remove_reference_t<decltype(buf)>::value_type)};
            dest_bands = buf.bands;
            dest_width = buf.width;
            dest_band_rows = buf.band_rows;
        };
        for (unsigned c = 0; c < nc; ++c) {
            note(dest[c][0], p.mip[c]);
            with_sums(p, c, [&](const auto& sums) { note(dest[c][1], sums); });
        }
        with_counts(p, [&](const auto& counts) { note(dest[0][2], counts); });
    }
    // Supplying pages clears them, which takes longer than the merge: done without the plane's
    // lock, so that a thread adding a tile of another slice of the plane need not wait for it. A
    // merge that comes first just has its pages supplied as it writes them; the buffers of an
    // allocated plane stay where they are, and the blocks of the tile's bands were taken above.
    map_rows(p, fresh_rows.first, fresh_rows.second);
    // The same arithmetic as plane_buf::row, the band found once for all buffers.
    auto prefetch_row = [&](unsigned c, std::size_t r) {
        const unsigned char* band = dest_bands[r / dest_band_rows];
        const std::size_t first = r % dest_band_rows * dest_width + ox0;
        for (const row_start& d : dest[c])
            if (d.value_bytes)
                prefetch_for_write(band + d.offset + first * d.value_bytes, nox * d.value_bytes);
    };

    // The tile's contribution, outside any lock.
    const T* voxels = static_cast<const T*>(data);
    // Scratch space kept per thread: a fresh allocation of this size per tile costs more than
    // the work (large blocks come from mmap and fault in page by page).
    thread_local std::vector<T> tmax, colmax;
    thread_local std::vector<std::uint64_t> tsum64, colsum64;
    thread_local std::vector<std::uint32_t> tsum32, colsum32, col_len, row_len;
    const std::uint32_t wx = x_end - x;
    // A plane whose sums are 32 bits takes the tile's in 32 bits: each is part of a plane sum.
    const bool sums32 = narrow_sums();
    tmax.resize(nox * noy * nc);
    if (sums32)
        tsum32.resize(nox * noy * nc);
    else
        tsum64.resize(nox * noy * nc);
    colmax.resize(wx);
    // How many input columns each output column has: fx, but for the first, which starts at x,
    // and the last, which ends at x_end; and how many rows each output row has.
    col_len.assign(nox, fx);
    col_len[0] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{ox0} * fx + fx, x_end) - x);
    if (nox > 1)
        col_len[nox - 1] = static_cast<std::uint32_t>(x_end - std::uint64_t{ox1} * fx);
    row_len.resize(noy);
    std::uint32_t tallest = 0;
    for (std::size_t j = 0; j < noy; ++j) {
        row_len[j] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>((oy0 + j) * std::uint64_t{fy} + fy, y_end) -
            std::max<std::uint64_t>((oy0 + j) * std::uint64_t{fy}, y));
        tallest = std::max(tallest, row_len[j]);
    }
    // Column sums of an output row's input rows stay exact in 32 bits up to this many rows;
    // with 32-bit plane sums they always do (tallest ≤ fy).
    const bool narrow = sums32 || tallest <= std::numeric_limits<std::uint32_t>::max() /
                                                 std::numeric_limits<T>::max();
    if (narrow)
        colsum32.resize(wx);
    else
        colsum64.resize(wx);
    const column_runs runs = full_columns(col_len.data(), nox, fx);
    const fold_kernels<T>& loops = best_folds<T>();
    // Pairs of columns that all lie in the tile fold with their rows in one pass, where the
    // loops have one.
    const bool pairs_at_once =
        sums32 && fx == 2 && loops.rows_pairs32 && runs.lead == 0 && runs.full == nox;
    for (unsigned c = 0; c < nc; ++c) {
        const T* chan = voxels + std::size_t{c} * tw * th;
        std::size_t row0 = 0;
        for (std::size_t j = 0; j < noy; ++j) {
            const T* rows = chan + row0 * tw;
            row0 += row_len[j];
            prefetch_row(c, oy0 + j);
            const std::size_t t = (c * noy + j) * nox;
            T* omax = tmax.data() + t;
            if (pairs_at_once) {
                loops.rows_pairs32(rows, tw, row_len[j], nox, omax, tsum32.data() + t);
                continue;
            }
            if (narrow)
                loops.rows32(rows, tw, row_len[j], wx, colmax.data(), colsum32.data());
            else
                loops.rows64(rows, tw, row_len[j], wx, colmax.data(), colsum64.data());
            if (sums32)
                fold_columns(colmax.data(), colsum32.data(), col_len.data(), nox, fx, runs,
                             loops.groups32to32, omax, tsum32.data() + t, loops.eights32to32);
            else if (narrow)
                fold_columns(colmax.data(), colsum32.data(), col_len.data(), nox, fx, runs,
                             loops.groups32, omax, tsum64.data() + t);
            else
                fold_columns(colmax.data(), colsum64.data(), col_len.data(), nox, fx, runs,
                             loops.groups64, omax, tsum64.data() + t);
        }
    }

    {
        std::lock_guard lock(p.mutex);
        for (unsigned c = 0; c < nc; ++c)
            for (std::size_t j = 0; j < noy; ++j) {
                const std::size_t r = oy0 + j;
                const std::size_t t = (c * noy + j) * nox;
                // A block's sum never exceeds what its sum type was chosen for.
                with_sums(p, c, [&](const auto& sums) {
                    auto* sum = sums.row(r) + ox0;
                    T* mip = p.mip[c].row(r) + ox0;
                    if constexpr (sizeof(*sum) == 4)
                        loops.merge32(mip, sum, tmax.data() + t, tsum32.data() + t, nox);
                    else
                        loops.merge64(mip, sum, tmax.data() + t, tsum64.data() + t, nox);
                });
                if (c == 0)
                    with_counts(p, [&](const auto& counts) {
                        auto* count = counts.row(r) + ox0;
                        using C = std::remove_reference_t<decltype(*count)>;
                        const std::uint32_t rows = row_len[j];
                        auto edge = [&](std::size_t i) {
                            count[i] = static_cast<C>(count[i] + rows * col_len[i]);
                        };
                        // The full columns between the edge ones all take rows × fx voxels.
                        for (std::size_t i = 0; i < runs.lead; ++i)
                            edge(i);
                        const std::size_t n = runs.full - runs.lead;
                        if constexpr (sizeof(C) == 1)
                            loops.count8(count + runs.lead, rows * fx, n);
                        else if constexpr (sizeof(C) == 2)
                            loops.count16(count + runs.lead, rows * fx, n);
                        else
                            loops.count32(count + runs.lead, rows * fx, n);
                        for (std::size_t i = runs.full; i < nox; ++i)
                            edge(i);
                    });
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
        if (!p.allocated)
            return true;
        take_all_bands(p);
        for (unsigned c = 0; c < nchannels(); ++c)
            p.mip[c].for_each_band([&](const T* v, std::size_t k) {
                best = std::max(best, *std::max_element(v, v + k));
            });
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
            if (p.allocated)
                take_all_bands(p);
            if (want_mip) {
                if (p.allocated)
                    p.mip[channel].for_each_band([&](const T* first, std::size_t k) {
                        mip.insert(mip.end(), first, first + k);
                    });
                else
                    mip.resize(mip.size() + n, 0);
            }
            if (want_avg && !p.allocated)
                mean.resize(mean.size() + n, 65535); // no samples
            else if (want_avg)
                with_sums(p, channel, [&](const auto& sums) {
                    with_counts(p, [&](const auto& counts) {
                        for (std::uint32_t r = 0; r < out_height; ++r) {
                            const auto* sum = sums.row(r);
                            const auto* count = counts.row(r);
                            for (std::uint32_t i = 0; i < out_width; ++i) {
                                if (count[i] == 0) {
                                    mean.push_back(65535); // no samples
                                    continue;
                                }
                                double norm = static_cast<double>(sum[i]) / full / count[i];
                                mean.push_back(static_cast<std::uint16_t>(
                                    std::round(65279 * std::sqrt(norm))));
                            }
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
