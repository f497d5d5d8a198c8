/*
 * Checks the text of the exception that vorn::throw_runtime_error builds from its arguments: plain
 * joining, path quoting and the effect of a null string. One helper catches the exception for the
 * tests and records a failure if none comes.
 */
#include "vorn/error.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

template <typename... Args>
std::string message_of(const Args&... args)
{
    try {
        vorn::throw_runtime_error(args...);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

TEST(ThrowRuntimeError, ComposesArgumentsWithoutSeparators)
{
    EXPECT_EQ(message_of("failed to write"), "failed to write");
    EXPECT_EQ(message_of("line ", 12, ": unknown key"), "line 12: unknown key");
    EXPECT_EQ(message_of("unhandled http error: ", 404u), "unhandled http error: 404");
    EXPECT_EQ(message_of("Bits per sample ", std::uint16_t{12}, " not supported.\n"),
              "Bits per sample 12 not supported.\n");
    EXPECT_EQ(message_of("error env_open: ", -30781), "error env_open: -30781");
    EXPECT_EQ(message_of(std::string("computed")), "computed");
}

TEST(ThrowRuntimeError, PathIsQuotedWithEscapes)
{
    std::string msg = message_of("Failed to open: ", std::filesystem::path(R"(D:\a"b)"));
    EXPECT_EQ(msg, R"(Failed to open: "D:\\a\"b")");
    // 16 characters of prefix, 2 enclosing quotes and 8 for the escaped path.
    EXPECT_EQ(msg.size(), 26u);
}

TEST(ThrowRuntimeError, NullTextEndsTheMessage)
{
    // The null pointer cuts off everything after it, so "gone" is missing as well.
    const char* null_text = nullptr;
    EXPECT_EQ(message_of("stat(\"", null_text, "\"): ", "gone"), "stat(\"");
}

} // namespace
