/*
 * Feeds short catalog texts to parse_catalog and checks the cube and mesh entries it appends, or
 * the exact message of the runtime_error it throws. parse and error_of wrap the call, one
 * returning the entries and the other the message, which lets several tests be plain tables of
 * inputs. The catalog's own address matters as well as its text: locations resolve against it, and
 * a catalog from the network is held to stricter rules. The last test covers affine_xform on its
 * own.
 */
#include "vorn/catalog.hh"

#include <gtest/gtest.h>
#include <sstream>

using vorn::cube_info;
using vorn::mesh_info;

namespace {

struct parsed {
    std::vector<cube_info> cubes;
    std::vector<mesh_info> meshes;
};

parsed parse(const std::string& text, std::string_view url = "/data/cat.txt")
{
    parsed p;
    std::istringstream in(text);
    vorn::parse_catalog(in, p.cubes, p.meshes, url);
    return p;
}

// The result "(no error)" makes a text that parses unexpectedly fail the comparison instead of
// passing unnoticed. Only runtime_error is caught; other exceptions reach the test framework.
std::string error_of(const std::string& text, std::string_view url = "/data/cat.txt")
{
    try {
        parse(text, url);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(Catalog, ReadsChannelsAndMeshes)
{
    // The text mixes in what the parser tolerates: CRLF line ends, words after the closing
    // bracket, a capital in a key, and surplus values, so cubesize drops "extra" and the second
    // size drops 400.
    auto p = parse("# a catalog\r\n"
                   "\n"
                   "[Overview] trailing text\n"
                   "location=ov.nrrd\n"
                   "Size=100 200 300\n"
                   "range=0 4095\n"
                   "origin=1 2 3\n"
                   "direction=2 0 0 0 2 0 0 0 4\n"
                   "[cubes]\r\n"
                   "cubesize=64 64 32 extra\n"
                   "pattern=webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
                   "size=100 200 300 400\n"
                   "[soma]\n"
                   "mesh=https://other.example/m.OBJ\n"
                   "color=0.5 0.5 0.5 1\n");
    ASSERT_EQ(p.cubes.size(), 2u);
    ASSERT_EQ(p.meshes.size(), 1u);
    const auto& ov = p.cubes[0];
    EXPECT_EQ(ov.name, "Overview");
    EXPECT_EQ(ov.location, "/data/ov.nrrd");
    EXPECT_FALSE(ov.is_pattern);
    EXPECT_EQ(ov.sizes, (std::array<std::uint32_t, 3>{100, 200, 300}));
    EXPECT_EQ(ov.range, (std::array<double, 2>{0, 4095}));
    EXPECT_EQ(ov.xform.origin, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(ov.xform.direction[8], 4);
    const auto& cu = p.cubes[1];
    EXPECT_TRUE(cu.is_pattern);
    EXPECT_EQ(cu.location, "/data/webm/z<08u$z>/y<08u$y>.x<08u$x>.webm");
    EXPECT_EQ(cu.cube_sizes, (std::array<std::uint32_t, 3>{64, 64, 32}));
    EXPECT_EQ(cu.sizes, (std::array<std::uint32_t, 3>{100, 200, 300}));
    // No direction was given for this cube, so the identity stands.
    EXPECT_EQ(cu.xform.direction, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    const auto& m = p.meshes[0];
    EXPECT_EQ(m.name, "soma");
    EXPECT_EQ(m.location, "https://other.example/m.OBJ");
    // Colors are scaled from 0..1 to 0..255 and rounded: 0.5 * 255 = 127.5 gives 128.
    EXPECT_EQ(m.color, (std::array<std::int32_t, 4>{128, 128, 128, 255}));
}

TEST(Catalog, EmptyAndCommentOnlyTextsGiveNothing)
{
    for (const char* text : {"", "# only\n\n#comments", "\n\n"}) {
        auto p = parse(text);
        EXPECT_TRUE(p.cubes.empty());
        EXPECT_TRUE(p.meshes.empty());
    }
}

TEST(Catalog, FirstOfRepeatedKeysWins)
{
    // A repeated size is ignored, while a repeated location is an error, as the table of faults
    // shows.
    auto p = parse("[a]\nsize=1 2 3\nlocation=a.tif\nsize=4 5 6\n");
    EXPECT_EQ(p.cubes[0].sizes, (std::array<std::uint32_t, 3>{1, 2, 3}));
}

TEST(Catalog, LocationsResolveAgainstTheCatalog)
{
    struct row {
        const char* url;
        const char* value;
        const char* location;
    };
    // The value replaces the last path part of the catalog's address, so r1 gives way to a.webm. A
    // value with a scheme is taken whole. With a network catalog a leading slash does not restart
    // at the root: the value is appended, leaving a double slash. Dot segments stay as written.
    for (auto [url, value, location] : {
             row{"https://h.example:8443/api/catalog/r1", "a.webm",
                 "https://h.example:8443/api/catalog/a.webm"},
             row{"https://h.example:8443/api/catalog/r1", "/x/a.webm",
                 "https://h.example:8443/api/catalog//x/a.webm"},
             row{"https://h.example:8443/api/catalog/r1", "https://h.example:8443/data/a.webm",
                 "https://h.example:8443/data/a.webm"},
             row{"cat.txt", "a.webm", "a.webm"},
             row{"/data/cat.txt", "file:///elsewhere/a.webm", "file:///elsewhere/a.webm"},
             row{"file:///data/cat.txt", "../up/a.webm", "file:///data/../up/a.webm"},
             row{"/data/cat.txt", "https://any.example/a.webm", "https://any.example/a.webm"},
         }) {
        auto p = parse(std::string("[a]\nsize=1 1 1\nlocation=") + value + "\n", url);
        EXPECT_EQ(p.cubes.at(0).location, location) << url << " + " << value;
    }
}

TEST(Catalog, NetworkCatalogsNameOnlyTheirOwnFiles)
{
    const char* url = "https://h.example:8443/api/catalog/r1";
    // Parent steps are refused at the start or further in, also percent-encoded or with
    // backslashes, and so are absolute addresses whose scheme, host or port differs. The host
    // ending in 8443.evil begins with the catalog's full origin, so comparing prefixes is not
    // enough.
    for (const char* value : {"../secret.tif", "a/../../b.tif", "file:///etc/x.tif", "FILE:x.tif",
                              "https://evil.example/a.tif", "http://h.example:8443/a.tif",
                              "https://h.example:8444/a.tif", "https://h.example:8443.evil/a.tif",
                              "%2e%2e/a.tif", "a\\..\\b.tif"}) {
        EXPECT_EQ(error_of(std::string("[a]\nsize=1 1 1\nlocation=") + value + "\n", url),
                  std::string("line 3: location not allowed: ") + value)
            << value;
    }
}

TEST(Catalog, FaultsGiveExactMessages)
{
    struct row {
        const char* text;
        const char* message;
    };
    // A bad value is reported at its own line, a missing one at the section's header, as in "line:
    // 1: size not set", where the extra colon belongs to the message. Unsupported file types carry
    // no line number. Keys are not trimmed, so "size " is unknown, and 4294967296 is 2^32, one
    // more than a 32-bit size holds.
    for (auto [text, message] : {
             row{"[a\n", "line 1: no closing ']': [a"},
             row{"\n[]x\n", "line 2: empty name: []x"},
             row{"size=1\n", "line 1: not in a section"},
             row{"[a]\nsize\n", "line 2: missing '=': size"},
             row{"[a]\n=5\n", "line 2: empty key: =5"},
             row{"[a]\nlocation=a.tif\nlocation=b.tif\n", "line 3: contradicting key"},
             row{"[a]\nlocation=a.tif\nmesh=b.obj\n", "line 3: contradicting key"},
             row{"[a]\nlocation=vol.raw\n", "Cannot handle file type: vol.raw"},
             row{"[a]\nlocation=noext\n", "Cannot handle file type: noext"},
             row{"[a]\nmesh=m.stl\n", "Cannot handle file type: m.stl"},
             row{"[a]\nsize=1 2 3\nrange=0 1\n[b]\n", "line 1: incomplete section"},
             row{"[a]\n[b]\nlocation=x.tif\nsize=1 1 1\n", "line 1: incomplete section"},
             row{"[a]\nlocation=a.tif\nsize = 1 2 3\n", "line 3: unknown key"},
             row{"[a]\nlocation=a.tif\n", "line: 1: size not set"},
             row{"[a]\nlocation=a.tif\nsize=100 200\n", "line 3: failed to parse volume size"},
             row{"[a]\nlocation=a.tif\nsize=-1 2 3\n", "line 3: failed to parse volume size"},
             row{"[a]\nlocation=a.tif\nsize=4294967296 2 3\n",
                 "line 3: failed to parse volume size"},
             row{"[a]\nlocation=a.tif\nsize=1 2 3\ncubesize=1 1 1\n",
                 "line 4: cubesize not applicable"},
             row{"[a]\npattern=a<u$x>.tif\nsize=1 2 3\n", "line: 1: cubesize not set"},
             row{"[a]\npattern=a<u$x>.tif\nsize=1 2 3\ncubesize=0 64 64\n",
                 "line 4: failed to parse cube size"},
             row{"[a]\nlocation=a.tif\nsize=1 2 3\ndirection=1 0 0\n",
                 "line 4: failed to parse direction"},
             row{"[a]\nlocation=a.tif\nsize=1 2 3\norigin=x\n", "line 4: failed to parse origin"},
             row{"[a]\nlocation=a.tif\nsize=1 2 3\nrange=1\n", "line 4: failed to parse range"},
             row{"[m]\nmesh=a.obj\ncolor=1 0 0\n", "line 3: failed to parse color"},
             row{"[m]\nmesh=a.obj\ncolor=1 0 0 1.5\n", "line 3: value not in range [0, 1]"},
             row{"[m]\nmesh=a.obj\n", "line: 1: color not set"},
             row{"[m]\nmesh=a.obj\ncolor=1 1 1 1\nrange=0 1\n", "line 4: unknown key"},
             // The last faulty line is the one reported.
             row{"[a]\nlocation=a.tif\norigin=x\nrange=y\nsize=1 1 1\n",
                 "line 4: failed to parse range"},
         }) {
        EXPECT_EQ(error_of(text), message) << text;
    }
}

TEST(Catalog, FailureRemovesOnlyTheEntriesOfThisCall)
{
    // Both vectors start non-empty so that clearing them would show. The text holds a complete
    // cube [a], but [m] lacks a color and [b] a size; not even [a] may remain after the throw.
    std::vector<cube_info> cubes(1);
    std::vector<mesh_info> meshes(2);
    cubes[0].name = "kept";
    std::istringstream in(
        "[a]\nlocation=a.tif\nsize=1 1 1\n[m]\nmesh=a.obj\n[b]\nlocation=x.tif\n");
    EXPECT_THROW(vorn::parse_catalog(in, cubes, meshes, "c.txt"), std::runtime_error);
    ASSERT_EQ(cubes.size(), 1u);
    EXPECT_EQ(cubes[0].name, "kept");
    EXPECT_EQ(meshes.size(), 2u);
}

TEST(Catalog, ExtensionsMatchWithoutCase)
{
    for (const char* v :
         {"a.nrrd", "a.WEBM", "a.hevc", "a.tiff", "VOL.TIF", "a.v3draw", "a.V3dPbd"})
        EXPECT_EQ(parse(std::string("[a]\nsize=1 1 1\nlocation=") + v + "\n").cubes.size(), 1u)
            << v;
}

TEST(AffineXform, InverseOfWellAndBadlyConditionedMatrices)
{
    vorn::affine_xform x;
    ASSERT_TRUE(x.update_direction_inv());
    EXPECT_EQ(x.direction_inv, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    // This matrix has determinant 8 and is not symmetric, so an inverse stored transposed would
    // fail the product below.
    x.direction = {2, 1, 0, 0, 1, 0, 1, 0, 4};
    ASSERT_TRUE(x.update_direction_inv());
    // direction_inv times direction is the identity, both in the stored arrangement.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k)
                s += x.direction[3 * k + j] * x.direction_inv[3 * i + k];
            EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12) << i << "," << j;
        }

    auto kept = x.direction_inv;
    // A factor of 1e13 either way between the axes is refused like the singular matrix, though an
    // inverse exists mathematically; on refusal the previous inverse must stay untouched.
    for (double scale : {1e-13, 1e13, 0.0}) {
        x.direction = {scale, 0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_FALSE(x.update_direction_inv()) << scale;
        EXPECT_EQ(x.direction_inv, kept);
    }

    // Each resolution is the length of three consecutive elements: (3, 4, 0) gives 5, where taking
    // every third element, (3, 0, 0), would give 3.
    x.direction = {3, 4, 0, 0, 2, 0, 0, 0, 1};
    x.update_resolution();
    EXPECT_EQ(x.resolution, (std::array<double, 3>{5, 2, 1}));
}
