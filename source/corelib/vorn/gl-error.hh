// OpenGL error reporting shared by the programs that draw with OpenGL: glGetError codes travel
// as std::error_code in the "opengl" category, and a code checked after a GL call is written to
// the debug trace. Nothing here calls OpenGL; the callers pass the code glGetError gave them.
#pragma once

#include <string_view>
#include <system_error>

namespace vorn::gl {

// The category of glGetError codes: name() "opengl"; message() "No error" for 0 and the GL
// names of GL_INVALID_ENUM, GL_INVALID_VALUE, GL_INVALID_OPERATION and GL_OUT_OF_MEMORY,
// "Unknown error" for anything else; GL_OUT_OF_MEMORY compares equal to
// std::errc::not_enough_memory, 0 to the generic success value.
class opengl_category : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};

// The one process-wide instance, made on first use.
const std::error_category& opengl_error_category() noexcept;

inline std::error_code make_gl_error(unsigned int code) noexcept
{
    return {static_cast<int>(code), opengl_error_category()};
}

// When code (a glGetError result) is not 0, writes the debug line "<where>: <message>".
// Never throws.
void check_error(unsigned int code, std::string_view where) noexcept;

} // namespace vorn::gl
