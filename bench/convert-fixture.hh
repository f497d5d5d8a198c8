// The cubes of the converter's benchmarks: smooth structures with noise, as microscope data
// looks, so that the encoder's prediction and its residual coding both get work.
#pragma once

#include "convert/dshelper.hh"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vorn_bench {

// w × h × d voxels of T, x fastest; values up to max.
template <class T>
std::vector<T> test_cube(unsigned w, unsigned h, unsigned d, unsigned max)
{
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0.0, 0.02);
    std::vector<T> v(std::size_t{w} * h * d);
    for (std::size_t i = 0; i < v.size(); ++i) {
        double x = static_cast<double>(i % w), y = static_cast<double>(i / w % h);
        double z = static_cast<double>(i / (std::size_t{w} * h));
        double s = 0.5 + 0.3 * std::sin(x * 0.07 + z * 0.3) * std::cos(y * 0.05 - z * 0.1);
        s = std::fmin(1.0, std::fmax(0.0, s + noise(rng)));
        v[i] = static_cast<T>(std::lround(s * max));
    }
    return v;
}

// A 16-bit, one-channel overview accumulator for slices of side × side voxels, factors f, f, fz.
inline std::shared_ptr<vorn::convert::dshelper> accumulator(std::uint32_t side, std::uint32_t f,
                                                            std::uint32_t fz)
{
    auto d = vorn::convert::make_dshelper<unsigned short>();
    d->width = d->height = side;
    d->channels = 1;
    d->fx = d->fy = f;
    d->fz = fz;
    d->out_width = d->out_height = (side + f - 1) / f;
    d->_initialized = true;
    return d;
}

} // namespace vorn_bench
