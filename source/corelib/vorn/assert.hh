// Checks of our own invariants. They stay on in every build type: a broken invariant ends the
// program with the file, line and failed expression, instead of corrupting a user's data.
// Never use them for input from files or peers; that is reported as an error.
//
// The message quotes the expression's source text. Assertions whose text is kept as written
// (tests match several of them) sit between "// clang-format off" and "// clang-format on",
// so that formatting cannot respace them.
#pragma once

namespace vorn {

[[noreturn]] void assert_fail(const char* expr, const char* file, int line) noexcept;

} // namespace vorn

#define vorn_assert(expr)                                                                          \
    (static_cast<bool>(expr) ? static_cast<void>(0)                                                \
                             : ::vorn::assert_fail(#expr, __FILE__, __LINE__))
