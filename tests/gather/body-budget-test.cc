// Holds on the body budget: shrinking one gives its surplus back at once and wakes the waiters
// that now fit.
#include "gather/body-budget.hh"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>

TEST(BodyBudget, ShrinkingAHoldWakesTheWaitersThatNowFit)
{
    boost::asio::io_context ioc;
    auto budget = std::make_shared<vorn::body_budget>(100);
    std::optional<vorn::body_budget::hold> a, b, c;
    budget->acquire(100, ioc.get_executor(), [&](vorn::body_budget::hold h) { a = std::move(h); });
    ASSERT_TRUE(a);
    budget->acquire(30, ioc.get_executor(), [&](vorn::body_budget::hold h) { b = std::move(h); });
    budget->acquire(20, ioc.get_executor(), [&](vorn::body_budget::hold h) { c = std::move(h); });
    EXPECT_EQ(budget->waiting(), 2u);

    // 40 bytes come free: the first waiter fits, the second one still waits behind it.
    a->shrink_to(60);
    ioc.run();
    ioc.restart();
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(budget->in_use(), 90u);

    // A hold never grows.
    a->shrink_to(80);
    EXPECT_EQ(budget->in_use(), 90u);

    // What is left of the shrunk hold is what it gives back.
    a.reset();
    ioc.run();
    EXPECT_TRUE(c);
    EXPECT_EQ(budget->in_use(), 50u);
    b.reset();
    c.reset();
    EXPECT_EQ(budget->in_use(), 0u);
}
