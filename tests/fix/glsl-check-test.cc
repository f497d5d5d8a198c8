// The GLSL sources of the canvases as an independent compiler sees them: glslangValidator accepts
// every file as GLSL 330, also with the pick define inserted after the version line as the
// shader wrapper does it.
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(GlslCheck, EveryFileCompilesWithAndWithoutPickMode)
{
    const fs::path dir = fs::path(VORN_TEST_SOURCE_DIR) / "source/fix/gl/glsl";
    vorn::test::temp_dir tmp;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path file = entry.path();
        SCOPED_TRACE(file.filename().string());
        ++files;
        auto plain = vorn::test::run_tool("glslangValidator", {file.string()});
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;

        const std::string src = vorn::test::read_file(file);
        auto nl = src.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(src.substr(0, nl), "#version 330 core");
        const fs::path pick = tmp.path() / file.filename(); // keeps the stage's extension
        vorn::test::write_file(pick, src.substr(0, nl + 1) + "#define PICK_MODE\n#line 2\n" +
                                         src.substr(nl + 1));
        auto picked = vorn::test::run_tool("glslangValidator", {pick.string()});
        EXPECT_EQ(picked.status, 0) << picked.out << picked.err;
    }
    EXPECT_EQ(files, 27);
}

} // namespace
