// The detector's batch provider: sampling cycles over the cubes, the radius map of the traced
// neurites, and the image and label patches cut from a cube.
#include "trace/detector-train.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace vorn::trace {

// Turns the sampling cubes into training batches. next_batch walks _patches with _cursor; each
// time the cursor is back at 0 it either reshuffles the same patches or has new_cycle replace
// them. new_cycle calls sample_cube, which picks a little-used cube, gathers the samples inside
// it, loads its voxels through fetch and hands both to cut_patches, which appends to _patches.
// Coverage and visited on the cubes carry state from one cycle to the next. None of these methods
// takes a lock, so calls must not overlap.
DetectorBatch Helper::next_batch()
{
    // _reuse gives a patch set two passes: it is 0 after new_cycle and 1 after the reshuffle, and
    // any non-zero value asks for new cubes at the next wrap.
    if (_cursor == 0) {
        if (_reuse != 0) {
            new_cycle();
            std::shuffle(_patches.begin(), _patches.end(), _rd);
            std::fprintf(stderr, "----- sample: cnt=%zu\n", _patches.size());
            _cursor = 0;
            _reuse = 0;
        } else {
            std::shuffle(_patches.begin(), _patches.end(), _rd);
            ++_reuse;
            std::fprintf(stderr, "----- reuse sample: cnt=%zu\n", _patches.size());
        }
    }
    DetectorBatch b;
    // A batch stops early at the wrap, so that it does not mix two passes: 10 patches give batches
    // of 4, 4 and 2.
    do {
        const ProbePatch& p = _patches[_cursor];
        _cursor = (_cursor + 1) % _patches.size();
        b.images.insert(b.images.end(), p.image.begin(), p.image.end());
        // Two label planes per patch, mask first: a cell of -1 (neurite without a radius) becomes
        // mask 1 and value 0, so only the mask tells it from background.
        for (float v : p.label)
            b.labels.push_back(v != 0 ? 1.0f : 0.0f);
        for (float v : p.label)
            b.labels.push_back(v == -1.0f ? 0.0f : v);
        ++b.count;
    } while (b.count < 4 && _cursor != 0);
    return b;
}

// Samples up to four cubes; a cycle without patches starts another, ten in a row fail.
void Helper::new_cycle()
{
    for (int empty = 0;; ++empty) {
        if (empty == 10)
            throw std::runtime_error("no patches");
        _patches.clear();
        for (auto& c : cubes)
            if (c.visited) {
                // Visited turns into coverage here, when the next cycle begins, so a cube is drawn
                // at most once per cycle.
                ++c.coverage;
                c.visited = false;
            }
        for (int k = 0; k < 4 && sample_cube(); ++k) {
        }
        if (!_patches.empty())
            return;
    }
}

bool Helper::sample_cube()
{
    for (;;) {
        std::uint32_t least = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::size_t> cand;
        std::size_t left = 0;
        for (std::size_t i = 0; i < cubes.size(); ++i) {
            if (cubes[i].visited)
                continue;
            ++left;
            // A lower coverage restarts the candidate list, so cand ends up with the unvisited
            // cubes tied for the minimum; coverages 3, 1, 1, 2 leave the second and third.
            if (cubes[i].coverage < least) {
                least = cubes[i].coverage;
                cand.clear();
            }
            if (cubes[i].coverage == least)
                cand.push_back(i);
        }
        if (cand.empty())
            return false;
        ProbeCube& c = cubes[cand[_rd() % cand.size()]];
        const cube_info& e = sampler->channels.at(c.channel - 1);
        const bool forced = force_of(c.channel);
        c.visited = true; // a rejected cube leaves this cycle's candidates as well

        double lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
            lo[i] = std::numeric_limits<double>::infinity();
            hi[i] = -lo[i];
        }
        // The bits of corner choose the near or far end per axis: 5 (binary 101) is far in x and
        // z. The resulting box encloses the cube even under a rotated direction, so it is only a
        // cheap filter ahead of the exact voxel test.
        for (int corner = 0; corner < 8; ++corner) {
            double v[3];
            for (int i = 0; i < 3; ++i)
                v[i] = c.offset[i] + ((corner >> i) & 1 ? c.size[i] : 0.0);
            for (int i = 0; i < 3; ++i) {
                double w = e.xform.origin[i];
                for (int j = 0; j < 3; ++j)
                    w += e.xform.direction[i + 3 * j] * v[j];
                lo[i] = std::min(lo[i], w);
                hi[i] = std::max(hi[i], w);
            }
        }
        std::vector<std::size_t> collected;
        for (std::size_t s = 0; s < samples.size(); ++s) {
            const ProbeSample& p = samples[s];
            if (p.channel != static_cast<std::int32_t>(c.channel))
                continue;
            const double pos[3] = {p.x, p.y, p.z};
            bool in = true;
            for (int i = 0; i < 3 && in; ++i)
                in = pos[i] > lo[i] && pos[i] < hi[i];
            if (!in)
                continue;
            const auto v = probe_voxel(e, p);
            bool holds = true;
            for (int i = 0; i < 3 && holds; ++i)
                holds = v[i] >= c.offset[i] && v[i] <= std::int64_t{c.offset[i]} + c.size[i];
            if (holds)
                collected.push_back(s);
        }
        // A cube needs at least 1536 samples unless its channel is forced. The extra 9999 coverage
        // puts a rejected cube behind less covered ones in later cycles without removing it for
        // good.
        if (collected.size() <= 1535 && !forced) {
            c.coverage += 9999;
            std::fprintf(stderr, "<");
            continue;
        }
        // Applies to forced cubes too. The product is taken in double because it can exceed 32
        // bits; 1200 x 1200 x 1200 is 1.728e9 and is refused.
        if (double(c.size[0]) * c.size[1] * c.size[2] > 1500000000.0) {
            c.coverage += 9999;
            std::fprintf(stderr, ">");
            continue;
        }
        std::fprintf(stderr,
                     "----- sample: loc=%s\n----- offset=[%u,%u,%u], node_cnt=%zd/%zd, "
                     "cubes_left=%zd, cur_cov=%u\n",
                     e.location.c_str(), c.offset[0], c.offset[1], c.offset[2],
                     static_cast<std::ptrdiff_t>(collected.size()),
                     static_cast<std::ptrdiff_t>(c.members.size()),
                     static_cast<std::ptrdiff_t>(left), c.coverage);
        vorn::cube cube = fetch(c);
        cut_patches(c, cube, collected);
        return true;
    }
}

vorn::cube Helper::fetch(const ProbeCube& c)
{
    for (int failures = 0;;) {
        try {
            vorn::cube cube = sampler->request(c.channel, c.offset).get();
            if (!cube)
                throw std::runtime_error("error get cube");
            return cube;
        } catch (const std::runtime_error& e) {
            // Ten failures are waited out and the eleventh is rethrown. An empty cube is thrown as
            // a runtime_error above so that it gets the same retries; exceptions of unrelated
            // types leave at once.
            if (++failures == 11)
                throw;
            std::this_thread::sleep_for(fetch_retry_delay);
            std::fprintf(stderr, "%s\n", e.what());
        }
    }
}

void Helper::cut_patches(const ProbeCube& c, const vorn::cube& cube,
                         const std::vector<std::size_t>& collected)
{
    const cube_info& e = sampler->channels.at(c.channel - 1);
    const cube_view view = cube.view();
    const std::uint64_t X = c.size[0], Y = c.size[1], Z = c.size[2];
    // Label layers run at twice the z resolution: voxel z sits at layer 2z + 1, so Z = 3 gives 7
    // layers with the voxels at 1, 3 and 5.
    const std::uint64_t LZ = 2 * Z + 1;
    std::vector<float> label(X * Y * LZ, 0.0f);
    auto paint = [&](double x, double y, double z, double r) {
        ProbeSample tmp;
        tmp.x = x;
        tmp.y = y;
        tmp.z = z;
        const auto v = probe_voxel(e, tmp);
        const std::int64_t lx = v[0] - c.offset[0], ly = v[1] - c.offset[1];
        const std::int64_t lz = 2 * (v[2] - std::int64_t{c.offset[2]}) + 1;
        if (lx < 0 || ly < 0 || lz < 0 || lx >= std::int64_t(X) || ly >= std::int64_t(Y) ||
            lz >= std::int64_t(LZ))
            return;
        const float value = r == 0 ? -1.0f : static_cast<float>(std::log(r + 1));
        float& cell = label[static_cast<std::size_t>(lx + X * (ly + Y * lz))];
        // The largest radius wins where strokes meet: r = 3 stores log 4, about 1.39, and a later
        // -1 does not replace it. The test for 0 is needed because -1 would otherwise lose to an
        // empty cell.
        if (cell == 0 || cell < value)
            cell = value;
    };
    for (std::size_t s : collected) {
        const ProbeSample& p = samples[s];
        paint(p.x, p.y, p.z, p.r);
        if (p.parent < 0)
            continue;
        const ProbeSample& q = samples[static_cast<std::size_t>(p.parent)];
        // Fills the segment to the parent at t = 0.04 to 0.96; t = 1 is the sample painted above.
        // The parent may lie outside the cube, and paint drops whatever falls outside.
        for (int k = 1; k <= 24; ++k) {
            const double t = 0.04 * k;
            paint(t * p.x + (1 - t) * q.x, t * p.y + (1 - t) * q.y, t * p.z + (1 - t) * q.z,
                  t * p.r + (1 - t) * q.r);
        }
    }
    const auto [PX, PY, PZ] = probe_patch_size;
    if (X < PX || Y < PY || Z < PZ)
        return;
    const bool forced = force_of(c.channel);
    // The fetched cube may be larger than the sampling cube; both start at its offset.
    const std::uint64_t VX = std::min<std::uint64_t>(X, view.width());
    const std::uint64_t VY = std::min<std::uint64_t>(Y, view.height());
    const std::uint64_t VZ = std::min<std::uint64_t>(Z, view.depth());
    // Only whole patches are cut, so a remainder at the far side that cannot hold one yields
    // nothing.
    for (std::uint64_t x0 = 0; x0 + PX <= X; x0 += 108)
        for (std::uint64_t y0 = 0; y0 + PY <= Y; y0 += 108)
            for (std::uint64_t z0 = 0; z0 + PZ <= Z; z0 += 40) {
                ProbePatch patch;
                patch.label.resize(probe_label_floats);
                std::size_t nonzero = 0;
                for (std::uint64_t z = 0; z < 2u * PZ + 1; ++z)
                    for (std::uint64_t y = 0; y < PY; ++y)
                        for (std::uint64_t x = 0; x < PX; ++x) {
                            // Starting at layer 2 * z0 keeps voxel z0 at layer 1 of the patch, the
                            // same layout as in the cube; the last layer read is at most 2Z, the
                            // final one.
                            const float v = label[(x0 + x) + X * ((y0 + y) + Y * (2 * z0 + z))];
                            patch.label[x + PX * (y + PY * z)] = v;
                            nonzero += v != 0;
                        }
                if (nonzero < 64 && !forced)
                    continue;
                // Voxels the fetched cube does not cover stay 0, the middle of the -1 to 1 range
                // that pixel values are scaled to.
                patch.image.assign(probe_image_floats, 0.0f);
                const cube_type t = view.type();
                for (std::uint64_t z = 0; z < PZ; ++z)
                    for (std::uint64_t y = 0; y < PY; ++y) {
                        if (z0 + z >= VZ || y0 + y >= VY)
                            continue;
                        const char* row =
                            view.data() + (z0 + z) * view.zstride() + (y0 + y) * view.ystride();
                        float* dst = patch.image.data() + PX * (y + PY * z);
                        for (std::uint64_t x = 0; x < PX && x0 + x < VX; ++x) {
                            if (t == cube_type::u8) {
                                dst[x] = static_cast<float>(
                                    static_cast<unsigned char>(row[x0 + x]) / 255.0 * 2 - 1);
                            } else if (t == cube_type::u16) {
                                std::uint16_t u;
                                std::memcpy(&u, row + 2 * (x0 + x), 2);
                                dst[x] = static_cast<float>(u / 65535.0 * 2 - 1);
                            }
                        }
                    }
                _patches.push_back(std::move(patch));
            }
}

} // namespace vorn::trace
