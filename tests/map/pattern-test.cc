/*
 * Expands each pattern against an input path and checks either the resulting path or the exact
 * error text. Lowercase letters refuse an empty part; uppercase ones let it through, so `%P/%n` on
 * `a.swc` gives `/a.swc`, but an expansion that is empty as a whole is still an error.
 */
#include "map/output-pattern.hh"
#include "vorn/cli.hh"

#include <gtest/gtest.h>

namespace {

using vorn::map::expand_pattern;

struct pattern_case {
    const char* pattern;
    const char* input;
    const char* result; // null: an error
    // Read only when result is null.
    const char* error;
};

TEST(OutputPattern, Table)
{
    // Only the last extension splits off: `x.swc.gz` has the stem `x.swc`, hence `x.swc.swc.gz`. A
    // leading dot starts no extension.
    const pattern_case cases[] = {
        {"%p/%n", "dir/a.swc", "dir/a.swc", nullptr},
        {"%p/%n", "a.swc", nullptr, "empty for `%p'"},
        {"%P/%n", "a.swc", "/a.swc", nullptr},
        {"%s-out%e", "dir/x.swc", "x-out.swc", nullptr},
        {"%p/%s.swc.gz", "dir/x.swc", "dir/x.swc.gz", nullptr},
        {"%p/%s.swc.gz", "/abs/dir/x.swc.gz", "/abs/dir/x.swc.swc.gz", nullptr},
        {"100%%-%n", "d/a.swc", "100%-a.swc", nullptr},
        {"%x", "a.swc", nullptr, "invalid <pattern>: `%x'"},
        {"abc%", "a.swc", nullptr, "invalid <pattern>: `abc%'"},
        {"%E", "dir/noext", nullptr, "invalid <pattern>: `%E'"},
        {"%e", "dir/noext", nullptr, "empty for `%e'"},
        {"%N", "dir/", nullptr, "invalid <pattern>: `%N'"},
        {"%n", "dir/", nullptr, "empty for `%n'"},
        {"%S.%E", "dir/.hidden", ".hidden.", nullptr},
        {"fixed.swc", "a.swc", "fixed.swc", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.input);
        if (c.result) {
            EXPECT_EQ(expand_pattern(c.pattern, c.input).string(), c.result);
        } else {
            try {
                expand_pattern(c.pattern, c.input);
                // Non-fatal, so later rows still run; an exception of another type would end the
                // test.
                ADD_FAILURE() << "no error";
            } catch (const vorn::reported_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

} // namespace
