// The close-up cube's box that bounds the automatic selection of both clients.
#include "fix/misc/closeup-box.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn;
using vorn::fix::CubeBox;

TEST(CloseupBox, ChannelCubeAndOffset)
{
    // Two channels as the catalog's reader leaves them (inverse computed); the second one is
    // scaled and moved, so that taking the wrong channel shows.
    std::vector<cube_info> channels(2);
    channels[1].xform.origin = {10, 20, 30};
    channels[1].xform.direction = {2, 0, 0, 0, 4, 0, 0, 0, 8};
    for (const auto& c : channels)
        ASSERT_TRUE(c.xform.update_direction_inv());
    const cube loaded(cube_type::u8, {3, 5, 7});
    const std::array<std::uint32_t, 3> offset{64, 128, 192};

    struct row {
        const char* what;
        std::uint64_t channel;
        cube c;
        bool valid;
    };
    const row rows[] = {
        {"no channel chosen", 0, loaded, false},
        {"channel beyond the list", 3, loaded, false},
        {"no cube loaded", 2, cube{}, false},
        {"second channel", 2, loaded, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const CubeBox b = vorn::fix::closeup_box(channels, r.channel, r.c, offset);
        ASSERT_EQ(b.valid, r.valid);
        if (!r.valid) {
            // Every point counts as inside.
            EXPECT_TRUE(b.contains(node_attr{{-1 << 30, 1 << 30, 0}, 0}));
            continue;
        }
        EXPECT_EQ(b.origin, (std::array<double, 3>{10, 20, 30}));
        EXPECT_EQ(b.matrix, (std::array<double, 9>{0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125}));
        EXPECT_EQ(b.offset, offset);
        EXPECT_EQ(b.size, (std::array<std::uint32_t, 3>{3, 5, 7}));
    }
}

} // namespace
