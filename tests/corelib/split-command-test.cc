/*
 * Checks a splitter that cuts a command line into words at blanks, keeps quoted text together as
 * one word, and leaves characters such as $, > and | as plain text.
 */
#include "vorn/cli.hh"
#include "vorn/split-command.hh"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(SplitCommand, Table)
{
    using words = std::vector<std::string>;
    const std::pair<const char*, words> cases[] = {
        {"cat", {"cat"}},
        {"  awk  -f  x.awk ", {"awk", "-f", "x.awk"}},
        {"scale 2 | shift 1", {"scale", "2", "|", "shift", "1"}},
        {"echo \"a b\" c", {"echo", "a b", "c"}},
        {"echo \"\"", {"echo", ""}},
        {"awk '{print $1, $2}'", {"awk", "{print $1, $2}"}},
        {"x \"say \\\"hi\\\"\"", {"x", "say \"hi\""}},
        {"x a\\\\b \\'q", {"x", "a\\b", "'q"}},
        {"x $HOME >out", {"x", "$HOME", ">out"}},
        {"", {}},
    };
    for (auto& [cmd, expect] : cases)
        EXPECT_EQ(vorn::split_command(cmd), expect) << cmd;
    // A quote still open at the end is an error, not a word that runs to the end.
    EXPECT_THROW(vorn::split_command("echo \"open"), vorn::reported_error);
    EXPECT_THROW(vorn::split_command("echo 'open"), vorn::reported_error);
}

} // namespace
