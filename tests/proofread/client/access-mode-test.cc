// The access mode of every stage and tier, including the values outside the table.
#include "proofread/session/access-mode.hh"

#include <gtest/gtest.h>
#include <string>

namespace {

using vorn::proofread::access_mode;
using vorn::proofread::access_mode_label;

TEST(AccessMode, StageByTier)
{
    // Rows: stage 0..4; columns: tier 0..5; R Readonly, P Proofread, B Edit (bounded), E Edit.
    const char* expected[5] = {"BBBBRR", "EEEERR", "EEEPRR", "EERRRR", "RRRRRR"};
    const std::string labels = "RPBE";
    for (int stage = 0; stage < 5; ++stage)
        for (int tier = 0; tier < 6; ++tier)
            EXPECT_EQ(labels[static_cast<int>(access_mode(stage, tier))], expected[stage][tier])
                << "stage " << stage << " tier " << tier;
    // A negative tier counts as above every threshold; a stage outside 0..4 is read-only.
    for (auto [stage, tier] : {std::pair{1, -1}, {5, 0}, {-1, 0}, {99, 1}})
        EXPECT_EQ(access_mode(stage, tier), vorn::proofread::AccessMode::readonly)
            << stage << " " << tier;
    EXPECT_STREQ(access_mode_label(access_mode(0, 0)), "Edit (bounded)");
    EXPECT_STREQ(access_mode_label(access_mode(2, 3)), "Proofread");
    EXPECT_STREQ(access_mode_label(access_mode(1, 0)), "Edit");
    EXPECT_STREQ(access_mode_label(access_mode(4, 0)), "Readonly");
}

} // namespace
