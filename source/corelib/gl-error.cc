/*
 * Makes OpenGL error numbers usable as standard C++ error codes and prints them. The category
 * turns a number into text and maps it to a portable condition where one exists. check_error()
 * takes a code its caller has already fetched and prints through the shared category instance.
 */
#include "vorn/gl-error.hh"

#include "vorn/print.hh"

#include <cerrno>

namespace vorn::gl {

namespace {

// The glGetError codes, fixed by the OpenGL API.
constexpr int gl_no_error = 0;
constexpr int gl_invalid_enum = 0x0500;
constexpr int gl_invalid_value = 0x0501;
constexpr int gl_invalid_operation = 0x0502;
constexpr int gl_out_of_memory = 0x0505;

} // namespace

const char* opengl_category::name() const noexcept
{
    return "opengl";
}

std::string opengl_category::message(int code) const
{
    switch (code) {
    case gl_no_error:
        return "No error";
    case gl_invalid_enum:
        return "GL_INVALID_ENUM";
    case gl_invalid_value:
        return "GL_INVALID_VALUE";
    case gl_invalid_operation:
        return "GL_INVALID_OPERATION";
    case gl_out_of_memory:
        return "GL_OUT_OF_MEMORY";
    // Codes without a constant above, such as 0x0506, end here.
    default:
        return "Unknown error";
    }
}

// Lets callers test against generic conditions: 0x0505 compares equal to
// std::errc::not_enough_memory. The other errors have no generic counterpart and stay in this
// category.
std::error_condition opengl_category::default_error_condition(int code) const noexcept
{
    if (code == gl_no_error)
        return {0, std::generic_category()};
    if (code == gl_out_of_memory)
        return {ENOMEM, std::generic_category()};
    return {code, *this};
}

const std::error_category& opengl_error_category() noexcept
{
    static const opengl_category instance;
    return instance;
}

void check_error(unsigned int code, std::string_view where) noexcept
{
    if (code == 0)
        return;
    // Building the message may allocate and throw, and an exception leaving a noexcept function
    // would call std::terminate().
    try {
        print(where, ": ", opengl_error_category().message(static_cast<int>(code)));
    } catch (...) {
        // The trace is best effort: a GL check must never end a frame by itself.
    }
}

} // namespace vorn::gl
