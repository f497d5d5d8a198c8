// The publication marks of a commit catch-up: a reply read commit by commit to its end is
// published once up to 0xFFFFF bytes, four times below 0xA00000 bytes and twenty times above.
#include "vorn/commit-catch-up.hh"

#include <gtest/gtest.h>

namespace {

// Publications of a reply of size bytes read in steps of commit bytes (the last one shorter).
int publications(std::uint64_t size, std::uint64_t commit)
{
    vorn::catch_up_marks marks(size);
    int n = 0;
    for (std::uint64_t pos = 0; pos < size;) {
        pos = std::min(size, pos + commit);
        n += marks.passed(pos);
    }
    return n;
}

TEST(CatchUpMarks, PublicationsBySize)
{
    struct row {
        std::uint64_t size, commit;
        int expected;
    };
    const row rows[] = {
        {0xFFFFF, 100, 1},
        {0x100000, 100, 4},
        {0x9FFFFF, 1000, 4},
        {0xA00000, 1000, 20},
        {64 << 20, 4096, 20},
        {1, 1, 1},
        // One commit that crosses several marks publishes once.
        {0x100000, 0x100000, 1},
        {0xA00000, 0x500000, 2},
    };
    for (const auto& r : rows)
        EXPECT_EQ(publications(r.size, r.commit), r.expected) << r.size << " by " << r.commit;
    // An empty reply counts as read to its end.
    vorn::catch_up_marks empty(0);
    EXPECT_TRUE(empty.passed(0));
    EXPECT_EQ(empty.step(), 100);
}

} // namespace
