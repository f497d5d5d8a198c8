/*
 * Picks the random node where a new cube starts and widens the loaded box for the view.
 */
#include "proofread/work/cube-start.hh"

#include "fix/misc/positions.hh"
#include "fix/misc/random-pick.hh"
#include "fix/misc/traced-filter.hh"

namespace vorn::proofread {

std::optional<Position> pick_cube_start(const edge_model& m, std::minstd_rand0& rng, int stage,
                                        int tier, const cube_info* closeup)
{
    // Drawn before the early return, so a call without a close-up channel advances the generator
    // too.
    const auto random = static_cast<std::uint32_t>(rng());
    vorn::fix::position_filter filter;
    if (stage == 0) {
        if (!closeup)
            return std::nullopt;
        filter = vorn::fix::make_traced_cube_filter(closeup->xform, closeup->cube_sizes, m, 1);
    }
    const node_id n = vorn::fix::pick_random_node(m, tier <= 2, random, filter);
    if (n == 0)
        return std::nullopt;
    return vorn::fix::position_of_node(n, Position{}, m);
}

std::array<double, 6> view_filter_box(const std::array<double, 6>& loaded)
{
    // Lower bounds come first, then upper ones: 100 to 200 on an axis becomes 70 to 230.
    return {loaded[0] - 30, loaded[1] - 30, loaded[2] - 30,
            loaded[3] + 30, loaded[4] + 30, loaded[5] + 30};
}

} // namespace vorn::proofread
