// The catalog a conversion publishes, byte for byte, and as the core's catalog reader sees it.
#include "convert/catalog-writer.hh"
#include "convert/mem-str.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/catalog.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn::convert;

// Checks the text that write_catalog produces for two sets of values, one with a mean volume and
// one without. Both texts are compared in full, and the first is also parsed by the core's reader,
// which holds writer and reader to one format. The values must agree with one another: each
// downsampled size is the full size divided by its factor, such as 20000 / 4 = 5000.
catalog_values tiff_values()
{
    catalog_values v;
    v.sizes = {20000, 18000, 9000};
    v.cube_size = {384, 384, 112};
    v.resolution = {0.3, 0.3, 1};
    v.factors = {4, 4, 1};
    v.ds_sizes = {5000, 4500, 9000};
    // About 0.0624857. The catalog's upper range is 1.5 times this, printed as 0.0937285.
    v.max_value = 4095.0 / 65535;
    return v;
}

TEST(CatalogWriter, TiffConversion)
{
    // The downsampled volumes' direction is resolution times factor, 0.3 * 4 = 1.2, while the
    // full-size section keeps 0.3.
    const std::string text = vorn::test::read_all(write_catalog(tiff_values()));
    EXPECT_EQ(text, "[CH00_MIP]\n"
                    "location=ch00-mip.webm\n"
                    "origin=0 0 0\n"
                    "direction=1.2 0 0 0 1.2 0 0 0 1\n"
                    "size=5000 4500 9000\n"
                    "range=0 0.0937285\n"
                    "[CH00_AVG]\n"
                    "location=ch00-avg.webm\n"
                    "origin=0 0 0\n"
                    "direction=1.2 0 0 0 1.2 0 0 0 1\n"
                    "size=5000 4500 9000\n"
                    "range=0 1.5\n"
                    "[CH00_WEBM]\n"
                    "pattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
                    "size=20000 18000 9000\n"
                    "cubesize=384 384 112\n"
                    "origin=0 0 0\n"
                    "direction=0.3 0 0 0 0.3 0 0 0 1\n"
                    "range=0 0.0937285\n");

    // The core's reader takes it and places every file beside the catalog.
    mem_file_in in(write_catalog(tiff_values()));
    std::vector<vorn::cube_info> cubes;
    std::vector<vorn::mesh_info> meshes;
    vorn::parse_catalog(in, cubes, meshes, "https://h:1/data/proj/catalog");
    ASSERT_EQ(cubes.size(), 3u);
    EXPECT_EQ(cubes[0].name, "CH00_MIP");
    EXPECT_EQ(cubes[0].sizes, (std::array<std::uint32_t, 3>{5000, 4500, 9000}));
    EXPECT_NEAR(cubes[0].range[1], 0.0937285, 1e-7);
    EXPECT_EQ(cubes[1].name, "CH00_AVG");
    EXPECT_EQ(cubes[2].name, "CH00_WEBM");
    EXPECT_TRUE(cubes[2].is_pattern);
    EXPECT_EQ(cubes[2].cube_sizes, (std::array<std::uint32_t, 3>{384, 384, 112}));
    // The position counts voxels, not cubes: 768 is two cubes of 384 along x. Each number is
    // padded with zeros to eight digits.
    EXPECT_EQ(vorn::pattern_subst(cubes[2].location, {768, 384, 112}),
              "https://h:1/data/proj/ch00webm/z00000112/y00000384.x00000768.webm");

    // The needle includes the next section's header because the mean volume's range is also 0 to
    // 1.5; without it, that line would match whatever the first section said.
    auto full = tiff_values();
    full.max_value = 1;
    std::string bright = vorn::test::read_all(write_catalog(full));
    EXPECT_NE(bright.find("range=0 1.5\n[CH00_AVG]"), std::string::npos);
}

// Without a mean volume the CH00_AVG section is left out, and a maximum of 0 gives the range 0 0.
TEST(CatalogWriter, PluginConversion)
{
    catalog_values v;
    v.sizes = {100, 80, 60};
    v.cube_size = {64, 64, 60};
    v.resolution = {1, 1, 2};
    v.factors = {2.5, 2.5, 1};
    v.ds_sizes = {40, 32, 60};
    v.max_value = 0; // an empty downsampled volume
    v.mean_volume = false;
    const std::string text = vorn::test::read_all(write_catalog(v));
    EXPECT_EQ(text, "[CH00_MIP]\nlocation=ch00-mip.webm\norigin=0 0 0\n"
                    "direction=2.5 0 0 0 2.5 0 0 0 2\nsize=40 32 60\nrange=0 0\n"
                    "[CH00_WEBM]\npattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
                    "size=100 80 60\ncubesize=64 64 60\norigin=0 0 0\n"
                    "direction=1 0 0 0 1 0 0 0 2\nrange=0 0\n");
    // Six lines for CH00_MIP and seven for CH00_WEBM, the last one ended by a line feed too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

} // namespace
