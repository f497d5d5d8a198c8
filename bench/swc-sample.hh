// The SWC file that the benchmarks of the SWC tools load: n nodes of type 3 in one tree, mostly
// a chain wandering along x with a branch point every twentieth node or so (seeded, the same
// file in every run).
#pragma once

#include "vorn/swc-helper.hh"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

namespace vorn::bench {

inline void write_sample_swc(const std::filesystem::path& f, std::int64_t count)
{
    std::ofstream out(f, std::ios::binary);
    vorn::swc_output w(out);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> step(-1, 1);
    vorn::swc_node n;
    for (std::int64_t i = 1; i <= count; i++) {
        n.id = i;
        n.type = 3;
        n.pos = {n.pos[0] + 1 + step(rng), n.pos[1] + step(rng), n.pos[2] + step(rng)};
        n.radius = 1;
        n.par_id = i == 1
                       ? -1
                       : (rng() % 20 == 0 ? 1 + static_cast<std::int64_t>(rng() % (i - 1)) : i - 1);
        w.node(n);
    }
}

} // namespace vorn::bench
