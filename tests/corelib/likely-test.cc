/*
 * Checks that a vorn::likely<T> holds one of three things, a value, a std::error_code or a
 * std::exception_ptr, and that its accessors keep them apart. It tests true only with a value,
 * has_exception() separates the two failures, and error() returns the code or rethrows the stored
 * exception. Copies, moves and assignments are followed through shared_ptr use counts. Reading the
 * wrong alternative must end the process.
 */
#include "vorn/likely.hh"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

TEST(Likely, HoldsValueErrorOrException)
{
    vorn::likely<std::string> v(std::string("abc"));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v.has_exception());
    EXPECT_EQ(v.get(), "abc");

    const std::error_code ec = std::make_error_code(std::errc::connection_reset);
    vorn::likely<std::string> e(ec);
    ASSERT_FALSE(e);
    EXPECT_FALSE(e.has_exception());
    EXPECT_EQ(e.error(), ec);
    EXPECT_EQ(&e.error().category(), &std::generic_category());

    // Value 0 is still an error code, not a value: the category decides.
    vorn::likely<int> zero(std::error_code(0, std::system_category()));
    EXPECT_FALSE(zero);
    EXPECT_EQ(zero.error().value(), 0);

    vorn::likely<std::string> x(std::make_exception_ptr(std::runtime_error("boom")));
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.has_exception());
    // The inner handler checks the message and throws again, since EXPECT_THROW passes only if the
    // exception leaves its statement.
    EXPECT_THROW(
        {
            try {
                (void)x.error();
            } catch (const std::runtime_error& err) {
                EXPECT_STREQ(err.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
}

TEST(Likely, CopyAndMoveKeepTheAlternative)
{
    auto shared = std::make_shared<int>(7);
    vorn::likely<std::shared_ptr<int>> a(shared);
    vorn::likely<std::shared_ptr<int>> b(a);
    // The owners are shared, a and b; the move below hands b's reference to c, so the count stays
    // at 3.
    EXPECT_EQ(shared.use_count(), 3);
    vorn::likely<std::shared_ptr<int>> c(std::move(b));
    EXPECT_EQ(shared.use_count(), 3);
    EXPECT_EQ(*c.get(), 7);

    // Reassigning from an error releases the value; from an exception, the other way round.
    c = vorn::likely<std::shared_ptr<int>>(std::make_error_code(std::errc::timed_out));
    EXPECT_EQ(shared.use_count(), 2);
    EXPECT_EQ(c.error(), std::errc::timed_out);
    a = vorn::likely<std::shared_ptr<int>>(std::make_exception_ptr(std::logic_error("x")));
    EXPECT_EQ(shared.use_count(), 1);
    vorn::likely<std::shared_ptr<int>> d(a);
    EXPECT_THROW((void)d.error(), std::logic_error);
    d = vorn::likely<std::shared_ptr<int>>(shared);
    EXPECT_EQ(shared.use_count(), 2);
    // get() on an rvalue moves the pointer out of d: shared and taken make 2, where a copy left in
    // d would make 3.
    std::shared_ptr<int> taken = std::move(d).get();
    EXPECT_EQ(shared.use_count(), 2);
}

// The text of a failure: the code's message, an exception's what(), and a fixed word for an
// exception that is no std::exception (a reply must never rethrow it).
TEST(Likely, ErrorTextOfEachFailure)
{
    const std::error_code ec = std::make_error_code(std::errc::timed_out);
    EXPECT_EQ(vorn::error_text(vorn::likely<int>(ec)), ec.message());
    EXPECT_EQ(
        vorn::error_text(vorn::likely<int>(std::make_exception_ptr(std::runtime_error("no")))),
        "no");
    EXPECT_EQ(vorn::error_text(vorn::likely<int>(std::make_exception_ptr(42))), "unknown error");
}

TEST(LikelyMarker, NamesNothing)
{
    EXPECT_EQ(vorn::likely_PRIV::ecat_eptr.name(), nullptr);
    EXPECT_EQ(vorn::likely_PRIV::ecat_eptr.message(3), "");
}

TEST(LikelyDeathTest, MisreadsAreFatal)
{
    vorn::likely<int> e(std::make_error_code(std::errc::io_error));
    // A null _ecat marks the value state, so get() demands null and error() demands non-null; the
    // expected text shows which check ended the child process.
    EXPECT_DEATH((void)e.get(), "assertion failed: _ecat == nullptr");
    vorn::likely<int> v(3);
    EXPECT_DEATH((void)v.error(), "assertion failed: _ecat != nullptr");
}

} // namespace
