/*
 * Checks that vorn_assert does nothing when its condition holds and otherwise dies naming file,
 * line and expression.
 */
#include "vorn/assert.hh"

#include <gtest/gtest.h>

TEST(Assert, PassingCheckDoesNothing)
{
    int n = 1;
    vorn_assert(n == 1);
    SUCCEED();
}

TEST(AssertDeathTest, FailingCheckNamesFileAndExpression)
{
    int n = 2;
    EXPECT_DEATH(vorn_assert(n <= 1), "assert-test.cc:[0-9]+: assertion failed: n <= 1");
}
