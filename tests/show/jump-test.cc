// The commit that a jump request of playback asks for, against commit records made here.
#include "show/playback.hh"

#include <gtest/gtest.h>

namespace {

using vorn::show::jump_target;

// The records are made in memory, with no archive behind them. Ids run from 0 to 4, but a jump
// target counts the commits applied, so the record with id 2, by ann, is target 3.
vorn::show::playback_helper five_commits()
{
    vorn::show::playback_helper pb;
    const char* who[] = {"ann", "bob", "ann", "cy", "bob"};
    for (std::uint32_t i = 0; i < 5; i++)
        pb._infos.push_back({{i, who[i], 1000 * i, 0, vorn::delta_type::add_edge_}, {}, {}});
    return pb;
}

TEST(JumpTarget, TypedNumbers)
{
    auto pb = five_commits();
    struct row {
        const char* text;
        std::variant<std::uint32_t, std::errc> want;
    };
    // The upper bound is the number of commits: 5 shows all of them and 6 is already out of range.
    // Empty text means 0, the state before the first commit.
    const row rows[] = {
        {"3", 3u},
        {"5", 5u},
        {"", 0u},
        {"0", 0u},
        {"6", std::errc::result_out_of_range},
        {"7", std::errc::result_out_of_range},
        {"3x", std::errc::invalid_argument},
        {"-1", std::errc::result_out_of_range},
        // No wrap to 32 bits: this is not commit 3.
        {"4294967299", std::errc::result_out_of_range},
        {"99999999999999999999999", std::errc::result_out_of_range},
    };
    for (const row& r : rows)
        EXPECT_EQ(jump_target(r.text, pb, ".all"), r.want) << '"' << r.text << '"';
}

TEST(JumpTarget, NextCommitOfAUser)
{
    auto pb = five_commits();
    using V = std::variant<std::uint32_t, std::errc>;
    // One commit is shown, so the search starts at index 1, which is bob's; ann's next is index 2,
    // giving target 3.
    pb._nodes_ver = 1;
    EXPECT_EQ(jump_target(std::nullopt, pb, ".all"), V(2u));
    EXPECT_EQ(jump_target(std::nullopt, pb, "ann"), V(3u)) << "skips bob's commit 2";
    EXPECT_EQ(jump_target(std::nullopt, pb, "bob"), V(2u));
    // Only indices 3 and 4, by cy and bob, are left, and the search does not wrap round to ann's
    // earlier commits.
    pb._nodes_ver = 3;
    EXPECT_EQ(jump_target(std::nullopt, pb, "ann"), V(std::errc::result_out_of_range));
    EXPECT_EQ(jump_target(std::nullopt, pb, "nobody"), V(std::errc::result_out_of_range));
    pb._nodes_ver = 5;
    EXPECT_EQ(jump_target(std::nullopt, pb, ".all"), V(std::errc::result_out_of_range));
}

} // namespace
