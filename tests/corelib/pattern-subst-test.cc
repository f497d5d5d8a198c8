/*
 * Runs pattern_subst over one table of results and one of error messages. A pattern is plain text
 * with conversions in angle brackets: a printf-like format, '$', a selector x, y or z for one of
 * the three values, and an optional delta to add or subtract. Faults arrive as std::runtime_error,
 * which error_of turns into text.
 */
#include "vorn/catalog.hh"

#include <gtest/gtest.h>

using vorn::pattern_subst;

namespace {

std::string error_of(const std::string& pattern, std::array<std::uint32_t, 3> at = {1, 2, 3})
{
    try {
        // The prefix makes a pattern that unexpectedly succeeds differ from the expected messages
        // and shows what it produced.
        return "(no error) " + pattern_subst(pattern, at);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

} // namespace

TEST(PatternSubst, FillsConversions)
{
    struct row {
        const char* pattern;
        std::array<std::uint32_t, 3> at;
        const char* result;
    };
    // Deltas wrap in 32 bits: 0-1 gives 4294967295, and 1+4294967295 gives 0. "<>" yields a
    // literal '<', and the '%' of a format may be left out. The last row's 31 characters are
    // accepted, while a width of 32 is a fault in the table below.
    for (auto [pattern, at, result] : {
             row{"webm/z<08u$z>/y<08u$y>.x<08u$x>.webm",
                 {1024, 2048, 512},
                 "webm/z00000512/y00002048.x00001024.webm"},
             row{"", {1, 2, 3}, ""},
             row{"plain.tif", {1, 2, 3}, "plain.tif"},
             row{"a<>b", {1, 2, 3}, "a<b"},
             row{"<%u$y>", {1, 2, 3}, "2"},
             row{"<u$x-1>", {0, 0, 0}, "4294967295"},
             row{"<x$x+1>", {255, 0, 0}, "100"},
             row{"<X$x>", {255, 0, 0}, "FF"},
             row{"<#o$z>", {0, 0, 8}, "010"},
             row{"<-5u$x>|", {7, 0, 0}, "7    |"},
             row{"<.3u$x>", {7, 0, 0}, "007"},
             row{"<u$x+4294967295>", {1, 0, 0}, "0"},
             row{"<031u$x>", {1, 0, 0}, "0000000000000000000000000000001"},
         }) {
        EXPECT_EQ(pattern_subst(pattern, at), result) << pattern;
    }
}

TEST(PatternSubst, FaultsGiveExactMessages)
{
    struct row {
        const char* pattern;
        const char* message;
    };
    // Where several faults meet, the order of the checks decides: "<u" lacks a selector too, yet
    // the missing '>' is reported. A delta too large for 32 bits counts as empty, and the message
    // quotes the pattern from the delta onwards.
    for (auto [pattern, message] : {
             row{"<$x>", "no substitute"},
             row{"<u>", "no substitute"},
             row{"<%$x>", "wrong conversion specifier"},
             row{"<d$x>", "wrong conversion specifier"},
             row{"<u$w>", "invalid selector"},
             row{"<u$x+>", "empty delta: >"},
             row{"<u$x-99999999999>", "empty delta: 99999999999>"},
             row{"<u$x+1", "no matching '>'"},
             row{"<u$x", "no matching '>'"},
             row{"<u", "no matching '>'"},
             row{"<", "no matching '>'"},
             row{"<u$x*>", "invalid char"},
             row{"<u$x+1x>", "expected '>'"},
             row{"<%u%$x>", "no more '%'"},
             row{"<123456789012345u$x>", "pattern too long"},
             // The conversion text is parsed here, never handed to printf as it is.
             row{"<*u$x>", "wrong conversion specifier"},
             row{"<lu$x>", "wrong conversion specifier"},
             row{"<hhu$x>", "wrong conversion specifier"},
             row{"<$u$x>", "wrong conversion specifier"},
             row{"<1$u$x>", "wrong conversion specifier"},
             row{"<n$x>", "wrong conversion specifier"},
             row{"<1.2.3u$x>", "wrong conversion specifier"},
             row{"<32u$x>", "substitute text too long"},
             row{"<.40u$x>", "substitute text too long"},
             row{"<99999999999u$x>", "substitute text too long"},
         }) {
        EXPECT_EQ(error_of(pattern), message) << pattern;
    }
}
