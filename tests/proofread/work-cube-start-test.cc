// The start node of a new cube, its filtered view, and the reading of commit replies.
#include "proofread/work/commit-reply.hh"
#include "proofread/work/cube-start.hh"
#include "proofread/work/navigation.hh"
#include "work-fixture.hh"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace vorn::proofread::test {
namespace {

// A channel of unit voxels with cubes of 64 x 64 x 64.
cube_info channel()
{
    cube_info c;
    c.cube_sizes = {64, 64, 64};
    c.xform.origin = {0, 0, 0};
    c.xform.direction = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The inverse is worked out from the direction set just above, so the direction must be in
    // place first. The nine values are the identity, which makes one voxel one unit along each
    // axis.
    EXPECT_TRUE(c.xform.update_direction_inv());
    c.xform.update_resolution();
    return c;
}

// One short edge around (10, 10, 10).
struct SmallModel : model_builder {
    // The three points become nodes 1, 2 and 3 of edge 1, at x 10, 12 and 14.
    SmallModel() { chain(1, {at(10, 10, 10), at(12, 10, 10), at(14, 10, 10)}); }
};

TEST(PickCubeStart, OneGeneratorStepPerCall)
{
    const cube_info c = channel();
    SmallModel b;
    // The row order matters, since all rows share one model: the first needs it without traced
    // entries, and the entries that the second row logs are still there for the third.
    const struct {
        const char* name;
        int stage;
        bool traced;
        bool found;
    } rows[] = {
        {"stage 0 without traced cubes changes nothing", 0, false, false},
        {"stage 0 inside traced cubes", 0, true, true},
        {"stage 1 takes any node", 1, false, true},
    };
    for (const auto& r : rows) {
        if (r.traced)
            for (int x : {0, 128})
                for (int y : {0, 128})
                    for (int z : {0, 128})
                        b.log("traced=" + std::to_string(x) + ":" + std::to_string(y) + ":" +
                              std::to_string(z));
        // Both generators start from the same seed and one is moved on by a single step. Comparing
        // their states after the call shows that exactly one step was used, also in the row that
        // finds no start.
        std::minstd_rand0 rng(12345), expected(12345);
        expected.discard(1);
        const auto start = pick_cube_start(b.m, rng, r.stage, 3, &c);
        EXPECT_EQ(rng, expected) << r.name;
        EXPECT_EQ(start.has_value(), r.found) << r.name;
        if (start) {
            EXPECT_EQ(start->set, 1u) << r.name;
            EXPECT_NE(node_at(*start, b.m), 0u) << r.name;
        }
    }
    // Stage 0 without a close-up channel has no traced cubes to go by.
    std::minstd_rand0 rng(1);
    EXPECT_FALSE(pick_cube_start(b.m, rng, 0, 3, nullptr));
    // From seed 1 the first output is 16807 and the second 16807 * 16807 = 282475249. Drawing that
    // second value here shows that the call without a channel still used up one step.
    EXPECT_EQ(rng(), std::minstd_rand0(1).operator()() * 16807ull % 2147483647ull);
}

TEST(PickCubeStart, FilterBoxIsTheLoadedRegionPlus30)
{
    // The first three values are the low corner and lose 30, the last three are the high corner
    // and gain 30: on y, 10 to 20 becomes -20 to 50.
    EXPECT_EQ(view_filter_box({0, 10, -5, 100, 20, 5}),
              (std::array<double, 6>{-30, -20, -35, 130, 50, 35}));
}

TEST(CommitReply, Reading)
{
    using R = trace_api::commit_result;
    // The reply text only labels a failure; what is read is the parsed triple. A first value of 0
    // means refused, and the second then tells RETRY (1) from NO (0). In the last row 1 << 32 does
    // not fit 32 bits: the outcome is failed with a message, yet refused stays false.
    const struct {
        const char* reply;
        R r;
        SubmitRes outcome;
        node_id first_new;
        bool refused;
        std::string message;
    } rows[] = {
        {"OK 100:7:7", {100, 7, 7}, SubmitRes::accepted, 100, false, ""},
        {"OK 5:9:12", {5, 9, 12}, SubmitRes::accepted, 5, false, ""},
        {"RETRY 12", {0, 1, 12}, SubmitRes::retry, 0, true, ""},
        {"NO 12", {0, 0, 12}, SubmitRes::failed, 0, true, ""},
        {"OK with an id beyond 32 bits",
         {5, 1ull << 32, 3},
         SubmitRes::failed,
         0,
         false,
         "err load2"},
    };
    for (const auto& row : rows) {
        const auto got = read_commit_reply(row.r);
        EXPECT_EQ(got.outcome, row.outcome) << row.reply;
        EXPECT_EQ(got.first_new, row.first_new) << row.reply;
        EXPECT_EQ(got.refused, row.refused) << row.reply;
        EXPECT_EQ(got.message, row.message) << row.reply;
        // The bound is passed on for each outcome, refusals and the failed row included.
        EXPECT_EQ(got.bound, row.r.upto) << row.reply;
    }

    commit_history h;
    h._base = 7;
    EXPECT_TRUE(history_takes(h, 7));
    EXPECT_TRUE(history_takes(h, 9));
    EXPECT_FALSE(history_takes(h, 6));
    // Against the base an equal number is taken, 7 with base 7. Against the 12 held here an equal
    // number is not, and 13 is the first one checked that is.
    h._sparse = {12, 9};
    EXPECT_FALSE(history_takes(h, 12));
    EXPECT_TRUE(history_takes(h, 13));
}

} // namespace
} // namespace vorn::proofread::test
