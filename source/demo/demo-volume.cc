/*
 * Builds a synthetic image volume from one seeded generator and writes it out as a TIFF stack.
 * Random walks are drawn into a noise-free signal array first, and noise is added to every voxel
 * afterwards. All random values come from the one generator in a fixed order, so adding, dropping
 * or moving a single draw changes everything made after it. The writer only reads the finished
 * volume.
 */
#include "demo/demo-volume.hh"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tiffio.h>
#include <unistd.h>

namespace vorn::demo {

namespace {

// splitmix64: a small generator whose output is fixed by its seed, unlike the standard
// library's distributions.
class generator {
public:
    explicit generator(std::uint64_t seed) : _state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi).
    double uniform(double lo, double hi)
    {
        // The top 53 bits fit a double exactly and are scaled by 2^-53: a raw value of 2^63
        // becomes 2^52, then 0.5, so uniform(300, 900) gives 600.
        return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t _state;
};

constexpr std::uint32_t W = 384, H = 384, D = 192;
constexpr int neurite_count = 40;
constexpr double r_min = 1.5, r_max = 4;
constexpr std::size_t min_samples = 120; // 60 voxels

using vec = std::array<double, 3>;

vec normalised(vec v)
{
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / n, v[1] / n, v[2] / n};
}

// A random walk with momentum from a point inside the volume until it leaves it; the radius
// drifts slowly within its bounds.
neurite walk(generator& g)
{
    neurite n;
    // Braced initialisers are evaluated left to right, so the draws come in the order x, y, z with
    // every compiler; function arguments would not promise that.
    vec p = {g.uniform(0, W), g.uniform(0, H), g.uniform(0, D)};
    vec dir = normalised({g.uniform(-1, 1), g.uniform(-1, 1), g.uniform(-0.5, 0.5)});
    double r = g.uniform(r_min, r_max);
    const int steps = static_cast<int>(g.uniform(300, 900));
    for (int i = 0; i < steps; ++i) {
        // The margin of 4 equals r_max: once the walk stops here, even the thickest tube's core
        // has left the volume.
        if (p[0] < -4 || p[0] > W + 4 || p[1] < -4 || p[1] > H + 4 || p[2] < -4 || p[2] > D + 4)
            break;
        n.centre.push_back(p);
        n.radius.push_back(r);
        dir = normalised({dir[0] + g.uniform(-0.08, 0.08), dir[1] + g.uniform(-0.08, 0.08),
                          dir[2] + g.uniform(-0.05, 0.05)});
        r = std::clamp(r + g.uniform(-0.02, 0.02), r_min, r_max);
        for (int k = 0; k < 3; ++k)
            p[k] += 0.5 * dir[k];
    }
    return n;
}

// Draws a neurite into the signal: every voxel near a centre sample takes the brightest value
// any sample gives it, flat inside the radius and falling to 0 at 1.6 radii.
void draw(const neurite& n, double peak, std::vector<std::uint16_t>& signal)
{
    for (std::size_t i = 0; i < n.centre.size(); ++i) {
        const vec& c = n.centre[i];
        const double r = n.radius[i], reach = 1.6 * r;
        // The box is clipped to the volume and may be empty: a centre at -4 with radius 1.5
        // reaches to -1.6, so hi is -1 while lo is 0 and the loops do nothing.
        auto lo = [&](int k) { return std::max(0, static_cast<int>(std::floor(c[k] - reach))); };
        auto hi = [&](int k, std::uint32_t size) {
            return std::min(static_cast<int>(size) - 1, static_cast<int>(std::ceil(c[k] + reach)));
        };
        for (int z = lo(2); z <= hi(2, D); ++z)
            for (int y = lo(1); y <= hi(1, H); ++y)
                for (int x = lo(0); x <= hi(0, W); ++x) {
                    double dx = x - c[0], dy = y - c[1], dz = z - c[2];
                    double t = std::sqrt(dx * dx + dy * dy + dz * dz) / r;
                    if (t >= 1.6)
                        continue;
                    // t is the distance in radii. The two branches meet at 70% of the peak: for a
                    // peak of 20000, t = 0 gives 20000, t = 1 gives 14000 and t = 1.3 about 7000.
                    double v = t <= 1 ? peak * (1 - 0.3 * t * t) : peak * 0.7 * (1.6 - t) / 0.6;
                    auto s = static_cast<std::uint16_t>(v);
                    auto& out = signal[x + std::size_t{W} * (y + std::size_t{H} * z)];
                    // Taking the maximum keeps the closely spaced, overlapping samples from adding
                    // up.
                    out = std::max(out, s);
                }
    }
}

} // namespace

demo_volume make_demo_volume()
{
    demo_volume v;
    v.width = W;
    v.height = H;
    v.depth = D;
    generator g(0x766f726e64656d6fULL);
    std::vector<std::uint16_t> signal(std::size_t{W} * H * D, 0);
    for (int i = 0; i < neurite_count; ++i) {
        // A walk that leaves the volume almost at once is drawn again.
        neurite n;
        do
            n = walk(g);
        while (n.centre.size() < min_samples);
        v.neurites.push_back(std::move(n));
        draw(v.neurites.back(), g.uniform(12000, 40000), signal);
    }
    v.voxels.resize(signal.size());
    // Noise is 300 plus 0 to 399. Peaks stay below 40000, so sums end near 40700 and the limit of
    // 65535 matters only if the peaks are raised.
    for (std::size_t i = 0; i < signal.size(); ++i)
        v.voxels[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(
            65535, signal[i] + 300 + static_cast<std::uint32_t>(g.next() % 400)));
    return v;
}

void write_tiff_stack(const demo_volume& v, const std::filesystem::path& path)
{
    const std::string temp = path.string() + ".part";
    TIFF* tif = TIFFOpen(temp.c_str(), "w");
    if (!tif)
        throw std::runtime_error("cannot create " + temp);
    bool ok = true;
    std::vector<std::uint16_t> row;
    for (std::uint32_t z = 0; z < v.depth && ok; ++z) {
        // TIFFWriteDirectory finishes a page and starts an empty one, so the tags are set again
        // for each slice.
        ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, v.width) &&
             TIFFSetField(tif, TIFFTAG_IMAGELENGTH, v.height) &&
             TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
             TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
             TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
             TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
             TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
             TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16) &&
             TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
             TIFFSetField(tif, TIFFTAG_PAGENUMBER, z, v.depth);
        for (std::uint32_t y = 0; y < v.height && ok; ++y) {
            // libtiff may change the row it writes (byte order), so it gets a copy.
            auto first =
                v.voxels.begin() +
                static_cast<std::ptrdiff_t>(std::size_t{v.width} * (y + std::size_t{v.height} * z));
            row.assign(first, first + v.width);
            ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
        }
        ok = ok && TIFFWriteDirectory(tif);
    }
    // Closed on failure too, and before the rename, since closing writes out what libtiff still
    // buffers.
    TIFFClose(tif);
    // The rename is tried only if every write succeeded; on either failure the temporary file is
    // removed and a file already at path stays as it was.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace vorn::demo
