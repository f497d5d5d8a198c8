#include "gather/login-throttle.hh"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace vorn;
using namespace std::chrono_literals;

namespace {

using time_point = login_throttle::time_point;

// A throttle on a clock that only moves when the test moves it.
struct throttled {
    time_point now = time_point{} + 24h;
    login_throttle t;

    explicit throttled(login_throttle::limits l = {}) : t(l, [this] { return now; }) {}

    // The wait before a login's check, or -1 s when it is refused.
    std::chrono::seconds wait(const std::string& account, const std::string& source)
    {
        auto start = t.admit_login(account, source);
        if (!start)
            return -1s;
        return std::chrono::duration_cast<std::chrono::seconds>(*start - now);
    }
    // A client that tries again as soon as it may and fails: the wait it had.
    std::chrono::seconds fail(const std::string& account, const std::string& source)
    {
        auto w = wait(account, source);
        if (w >= 0s) {
            now += w;
            t.end_login(account, source, false);
        }
        return w;
    }
};

} // namespace

TEST(LoginThrottle, FreeTriesThenDoublingWaitsUpToTheCeiling)
{
    throttled th;
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 12; ++i)
        waits.push_back(th.fail("ann", "10.0.0.1"));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s,
                                                        30s, 30s}));
}

TEST(LoginThrottle, AccountAndSourceCountApart)
{
    throttled th;
    for (int i = 0; i < 6; ++i)
        th.fail("ann", "10.0.0.1");
    // The account is slowed from any source, the source for any account; others are free.
    EXPECT_EQ(th.wait("ann", "10.0.0.9"), 2s);
    th.t.end_login("ann", "10.0.0.9", false);
    EXPECT_GT(th.wait("bob", "10.0.0.1"), 0s);
    th.t.end_login("bob", "10.0.0.1", false);
    EXPECT_EQ(th.wait("cid", "10.0.0.2"), 0s);
}

TEST(LoginThrottle, SuccessClearsTheAccountAndTheSource)
{
    throttled th;
    for (int i = 0; i < 7; ++i)
        th.fail("ann", "10.0.0.1");
    std::chrono::seconds w = th.wait("ann", "10.0.0.1");
    EXPECT_EQ(w, 4s);
    th.now += w;
    th.t.end_login("ann", "10.0.0.1", true);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(th.fail("ann", "10.0.0.1"), 0s) << i;
    EXPECT_EQ(th.fail("ann", "10.0.0.1"), 1s);
}

TEST(LoginThrottle, AttemptsAtOnceQueueAndTheQueueIsBounded)
{
    throttled th;
    for (int i = 0; i < 5; ++i)
        th.fail("ann", "10.0.0.1");
    // Sent together, each waits behind the one before; none may wait past the ceiling.
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 5; ++i)
        waits.push_back(th.wait("ann", "10.0.0.1"));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 3s, 7s, 15s, -1s}));
    // From other sources too: the account's turns are taken.
    EXPECT_EQ(th.wait("ann", "10.0.0.2"), -1s);
}

// A source's key derivations run a few at a time; more wait for a free slot, and only a full
// queue of waiters refuses one.
TEST(LoginThrottle, ChecksOfASourceTakeTurnsInItsSlots)
{
    login_throttle::limits l;
    l.check_slots = 2;
    l.max_waiting = 2;
    throttled th(l);
    std::vector<int> ran;
    auto start = [&](const std::string& source, int id) {
        return th.t.start_check(source, [&ran, id] { ran.push_back(id); });
    };
    EXPECT_TRUE(start("10.0.0.1", 1));
    EXPECT_TRUE(start("10.0.0.1", 2));
    EXPECT_TRUE(start("10.0.0.1", 3));
    EXPECT_TRUE(start("10.0.0.1", 4));
    EXPECT_FALSE(start("10.0.0.1", 5));
    EXPECT_TRUE(start("10.0.0.2", 6)); // another source has slots of its own
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 6}));
    th.t.end_check("10.0.0.1");
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 6, 3}));
    EXPECT_TRUE(start("10.0.0.1", 7));
    for (int i = 0; i < 4; ++i)
        th.t.end_check("10.0.0.1");
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 6, 3, 4, 7}));
    // All slots free again.
    EXPECT_TRUE(start("10.0.0.1", 8));
    EXPECT_TRUE(start("10.0.0.1", 9));
    EXPECT_EQ(ran.size(), 8u);
}

TEST(LoginThrottle, RegistrationsArePacedPerSource)
{
    throttled th;
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 8; ++i) {
        auto start = th.t.admit_register("10.0.0.1");
        ASSERT_TRUE(start);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*start - th.now));
        th.now = *start;
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 0s, 0s, 0s, 0s, 1s, 2s, 4s}));
    auto other = th.t.admit_register("10.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, th.now);
    // Log-ins of the source have counts of their own.
    EXPECT_EQ(th.wait("ann", "10.0.0.1"), 0s);
}

TEST(LoginThrottle, IdleCountsAreForgotten)
{
    login_throttle::limits l;
    throttled th(l);
    for (int i = 0; i < 8; ++i)
        th.fail("ann", "10.0.0.1");
    th.now += 8s + l.forget_after;
    EXPECT_EQ(th.fail("ann", "10.0.0.1"), 0s);
}

// Names and addresses that change with every attempt cannot grow the tables past their bound,
// and do not wash out the count of an account under attack.
TEST(LoginThrottle, TablesStayBoundedUnderRotation)
{
    login_throttle::limits l;
    l.max_entries = 64;
    throttled th(l);
    for (int i = 0; i < 10; ++i)
        th.fail("ann", "10.0.0.1");
    for (int i = 0; i < 10000; ++i) {
        std::string n = std::to_string(i);
        std::string source = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        ASSERT_GE(th.fail("u" + n, source), 0s);
        ASSERT_LE(th.t.account_entries(), l.max_entries);
        ASSERT_LE(th.t.source_entries(), l.max_entries);
    }
    EXPECT_EQ(th.wait("ann", "10.0.0.9"), 30s);
}
