// The seed of a random test, printed so that a failing run can be replayed: the environment
// variable VORN_TEST_SEED, when set, gives every random test of the program that seed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vorn::test {

// VORN_TEST_SEED when it is set, else a fresh seed; printed as
// "random seed N (replay with VORN_TEST_SEED=N)".
inline unsigned test_seed()
{
    const char* given = std::getenv("VORN_TEST_SEED");
    unsigned seed =
        given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("random seed %u (replay with VORN_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}

// A generator seeded with test_seed().
inline std::mt19937 seeded_rng()
{
    return std::mt19937(test_seed());
}

} // namespace vorn::test
