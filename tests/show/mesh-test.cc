// The mesh file reader: the OBJ subset it takes, the normals it packs, and what it refuses.
#include "show/mesh-file.hh"
#include "vorn-test/temp-dir.hh"

#include <gtest/gtest.h>

namespace {

using vorn::show::pack_normal;
using vorn::show::read_mesh;

// One signed field of a packed normal: masking keeps the low ten bits of the two's complement, so
// -511 becomes 513.
constexpr std::uint32_t f10(int v)
{
    return static_cast<std::uint32_t>(v) & 0x3FF;
}

TEST(MeshFile, PacksNormals)
{
    EXPECT_EQ(pack_normal(0, 0, 0), 0u);
    // Full scale is 511, with x from bit 20, y from bit 10 and z from bit 0.
    EXPECT_EQ(pack_normal(1, 0, 0), 511u << 20);
    EXPECT_EQ(pack_normal(-1, 0, 0), 513u << 20);
    EXPECT_EQ(pack_normal(0, 2, 0), 511u << 10) << "normalised first";
    EXPECT_EQ(pack_normal(0, 0, -3), f10(-511));
    // 511 / √2 = 361.33 rounds to 361.
    EXPECT_EQ(pack_normal(1, -1, 0), f10(361) << 20 | f10(-361) << 10);
}

TEST(MeshFile, ReadsVerticesFacesAndNormals)
{
    vorn::test::temp_dir dir;
    // Four vertices and four normals, with the NaN vertex as number 4 so that the last face can
    // refer to it.
    auto f = dir.write("a.obj", "# a comment\n\nmtllib x.mtl\no thing\ng group\ns 1\nusemtl m\n"
                                "v 1 2 3\nv 0.5 0 -1\nv 0 0 0\nv nan 0 0\n"
                                "vn 1 0 0\nvn 0 0 0\nvn 0 -2 0\nvn 0 0 1\n"
                                "f 1 2 3\nf 3/4/7 2//1 1/2  \nf 1 2 4\n");
    auto m = read_mesh(f);
    ASSERT_EQ(m.vertices.size(), 4u);
    // Positions are fixed-point with 1024 steps to the unit, so 0.5 becomes 512.
    EXPECT_EQ(m.vertices[0].pos, (std::array<std::int32_t, 3>{1024, 2048, 3072}));
    EXPECT_EQ(m.vertices[1].pos, (std::array<std::int32_t, 3>{512, 0, -1024}));
    // File references count from 1 and indices from 0. The 7 in 3/4/7 exceeds the four normals and
    // is still accepted, as only the part before the first slash is used.
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 2, 1, 0}))
        << "slash references give the vertex; the face with the NaN vertex is dropped";
    // Normals are matched to vertices by their order in the file, not by the face's references:
    // the second vertex gets the second vn line although the face says 2//1.
    EXPECT_EQ(m.vertices[0].normal, 511u << 20);
    EXPECT_EQ(m.vertices[1].normal, 0u) << "a zero normal packs to 0";
    EXPECT_EQ(m.vertices[2].normal, f10(-511) << 10);
    EXPECT_EQ(m.vertices[3].normal, 1u) << "a NaN vertex keeps 1";

    // Without faces no normal is packed.
    auto g = dir.write("b.obj", "v 1 2 3\nvn 1 0 0\n");
    auto n = read_mesh(g);
    ASSERT_EQ(n.vertices.size(), 1u);
    EXPECT_EQ(n.vertices[0].normal, 0u);
    EXPECT_TRUE(n.indices.empty());
}

TEST(MeshFile, RefusesMalformedFiles)
{
    vorn::test::temp_dir dir;
    // Three vertices with a normal each, so that a face line added to it fails for its own fault
    // and not for a lack of normals.
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvn 0 0 1\nvn 0 0 1\n";
    struct bad {
        std::string text, message;
    } cases[] = {
        {"vt 0 0\n", "Unknown line: "},
        {"l 1 2\n", "Unknown line: "},
        {" v 1 2 3\n", "Unknown line: "},
        {"v 1 2 3 \n", "Wrong number of coords: "},
        {"v 1 2 3 4\n", "Wrong number of coords: "},
        {"v 1 2\n", "Wrong number of coords: "},
        {"vn 1 2\n", "Wrong number of coords: "},
        {tri + "f 1 2 3 1\n", "Wrong number of coords: "},
        {tri + "f 1 2\n", "Wrong number of coords: "},
        {"v 1e999 0 0\n", "failed to parse double"},
        {tri + "f 1 2 99999999999999999999999\n", "failed to parse uint"},
        {"v 1 x 3\n", "Not a number: "},
        {tri + "f 1 2 x\n", "Not a number: "},
        {tri + "f 1 2 -1\n", "Not a number: "},
        {tri + "f 0 1 2\n", "Bad face index: "},
        {tri + "f 1 2 4\nv 1 1 1\n", "Bad face index: "},
        {tri + "f 1 2 4294967297\n", "Bad face index: "},
        {"v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1 2 3\n", "Too few normals: "},
    };
    // ADD_FAILURE does not end the test, so one accepted file does not hide the results of the
    // cases after it.
    for (auto& c : cases) {
        auto f = dir.write("bad.obj", c.text);
        try {
            read_mesh(f);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            // The whole message is compared, including the space after the colon, so text appended
            // to it would fail here.
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
    try {
        read_mesh(dir.path() / "missing.obj");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open");
    }
}

} // namespace
