// How a shader text and its defines are handed to the compiler: the defines right after the
// version line with the file's line numbering restored, or after a text without a newline.
#include "show/shaders.hh"

#include <gtest/gtest.h>

namespace {

using vorn::show::shader_pieces;
using pieces = std::vector<std::string>;

TEST(ShaderPieces, DefinesFollowTheFirstLine)
{
    EXPECT_EQ(shader_pieces("#version 330 core\nvoid main() {}\n", ""),
              (pieces{"#version 330 core\nvoid main() {}\n"}));
    EXPECT_EQ(
        shader_pieces("#version 330 core\nvoid main() {}\n", "#define A\n#define B"),
        (pieces{"#version 330 core\n", "#define A\n#define B", "\n#line 2\n", "void main() {}\n"}));
    EXPECT_EQ(shader_pieces("#version 330 core", "#define A"),
              (pieces{"#version 330 core", "#define A"}));
    EXPECT_EQ(shader_pieces("#version 330 core\n", "#define A"),
              (pieces{"#version 330 core\n", "#define A", "\n#line 2\n", ""}));
    EXPECT_EQ(vorn::show::shader_path("edge.vert"), "/org/vornproject/Vorn/Show/glsl/edge.vert");
}

} // namespace
