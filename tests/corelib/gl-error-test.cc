/*
 * Checks the std::error_category that vorn::gl provides for OpenGL codes, and the trace that
 * check_error writes. The first test walks a table of codes through message() and
 * default_error_condition(), then compares a whole error_code with a portable condition. The
 * second captures stderr around two check_error calls.
 */
#include "vorn/gl-error.hh"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(GlError, MessagesAndConditions)
{
    const auto& cat = vorn::gl::opengl_error_category();
    EXPECT_STREQ(cat.name(), "opengl");
    // Categories compare by address, so codes and conditions can be equal only if each call
    // returns this one object.
    EXPECT_EQ(&cat, &vorn::gl::opengl_error_category());
    const struct {
        int code;
        const char* message;
        std::error_condition condition;
    } cases[] = {
        {0, "No error", {0, std::generic_category()}},
        {1280, "GL_INVALID_ENUM", {1280, cat}},
        {1281, "GL_INVALID_VALUE", {1281, cat}},
        {1282, "GL_INVALID_OPERATION", {1282, cat}},
        {1285, "GL_OUT_OF_MEMORY", std::errc::not_enough_memory},
        {1286, "Unknown error", {1286, cat}},
        {-1, "Unknown error", {-1, cat}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(cat.message(c.code), c.message);
        EXPECT_EQ(cat.default_error_condition(c.code), c.condition);
    }
    EXPECT_EQ(vorn::gl::make_gl_error(1285), std::errc::not_enough_memory);
}

TEST(GlError, CheckErrorWritesOneTraceLineForAFailure)
{
    ::setenv("VORN_DEBUG", "", 1);
    testing::internal::CaptureStderr();
    vorn::gl::check_error(0, "quiet");
    vorn::gl::check_error(1282, "err vao");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("quiet"), std::string::npos);
    EXPECT_NE(err.find("err vao: GL_INVALID_OPERATION"), std::string::npos) << err;
}

} // namespace
