#include "session-fixture.hh"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

// Each case runs in a child process, since the trace reads VORN_DEBUG once per process; the
// child's standard error must match the pattern (a POSIX extended regular expression).
TEST(SessionDebugLines, TraceLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto refused_extend = [] {
        QObject window;
        TestSession s;
        s.set_window(&window);
        s.tracing_extend(); // not connected: refused, but the line is written
        s.view_refresh();
    };
    struct Case {
        const char* name;
        bool debug;
        std::function<void()> write;
        const char* stderr_pattern;
    };
    const Case cases[] = {
        {"nothing without VORN_DEBUG", false, refused_extend, "^END\n$"},
        {"operations write their line also when refused", true, refused_extend,
         R"(\]: start_extend
.*\]: start_refresh
END)"},
        {"a path is quoted, its backslashes and quotes escaped", true,
         [] {
             print("state_cache using cached state... ", std::filesystem::path("/tmp/a b\\c\"d"));
         },
         R"(\]: state_cache using cached state\.\.\. "/tmp/a b\\\\c\\"d"
END)"},
        {"canvas lines keep their leading 1", true, [] { print(1, "begin render"); },
         R"(\]: 1begin render
END)"},
        {"arguments follow one another without separators", true,
         [] { print("commit res: ", 7u, std::uint64_t{12}, std::uint64_t{0}); },
         R"(\]: commit res: 7120
END)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                if (c.debug)
                    ::setenv("VORN_DEBUG", "1", 1);
                else
                    ::unsetenv("VORN_DEBUG");
                c.write();
                std::fputs("END\n", stderr);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), c.stderr_pattern);
    }
}

} // namespace
} // namespace vorn::fix::test
