// The cubes of the converter's benchmarks: smooth structures with noise, as microscope data
// looks, so that the encoder's prediction and its residual coding both get work.
#pragma once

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

} // namespace vorn_bench
