#include "vorn/assert.hh"

#include <cstdio>
#include <cstdlib>

namespace vorn {

void assert_fail(const char* expr, const char* file, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    std::fflush(stderr);
    std::abort();
}

} // namespace vorn
