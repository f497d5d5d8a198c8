// The content of the i-th stored file of the archive crash test, the same in the writer and in
// the checking test.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace crash_test {

inline std::vector<unsigned char> content(unsigned long seed, unsigned i)
{
    std::mt19937_64 rng(seed * 1000003 + i);
    // Mostly small files like commits, now and then one of several chunks.
    std::size_t size = rng() % 8 == 0 ? rng() % 300000 : rng() % 5000;
    std::vector<unsigned char> data(size);
    for (auto& c : data)
        c = static_cast<unsigned char>(rng());
    return data;
}

} // namespace crash_test
