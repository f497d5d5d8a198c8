// Detector training over a local catalog of a generated NRRD volume and an SWC fixture, with a
// real cube builder: the batches of the provider and the training run's ways out.
#include "test-models.hh"
#include "trace/detector-train.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/nrrd-output.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace vorn::trace {
namespace {

using vorn::test::temp_dir;

// A patch is 193 x 193 x 47 voxels, so the volume is exactly one patch deep on y and z. On x,
// corners 0, 108, 216, 324 and 432 fit, the last one ending at 432 + 193 = 625. That makes five
// patches per channel.
constexpr unsigned VX = 625, VY = 193, VZ = 47;

std::uint16_t voxel(unsigned x, unsigned y, unsigned z)
{
    // The sum can pass 65535 and then wraps in the cast. Along the first row at the patch corners
    // it does not: 0, 10476, 20952, 31428 and 41904 are distinct, which lets check_batch recognise
    // a patch by its first voxel.
    return static_cast<std::uint16_t>(x * 97 + y * 31 + z * 1009);
}

// Two channels (repeat 2) of one 625 x 193 x 47 volume, force on, and a traced line along x at
// y = 96, z = 23 with a node every 4 voxels.
struct fixture {
    // Declared first, since the constructor writes the other files into it.
    temp_dir dir;
    std::filesystem::path list;
    std::string swc;

    fixture()
    {
        // Filled with x fastest, then y, then z, the same order in which check_batch indexes an
        // image.
        std::vector<std::uint16_t> v;
        v.reserve(std::size_t{VX} * VY * VZ);
        for (unsigned z = 0; z < VZ; ++z)
            for (unsigned y = 0; y < VY; ++y)
                for (unsigned x = 0; x < VX; ++x)
                    v.push_back(voxel(x, y, z));
        vorn::nrrd_output::save_impl((dir / "vol.nrrd").string(), v.data(), cube_type::u16, VX, VY,
                                     VZ);
        dir.write("c.cat", "[vol]\nlocation=vol.nrrd\nsize=625 193 47\n");
        std::string text = "# a straight neurite\n";
        // Ids run from 1 to 157 and each node names the one before it as parent. The last x is 4 *
        // 156 = 624, the final voxel of the volume, so every node counts as a hit.
        for (int i = 0; i < 157; ++i)
            text += std::to_string(i + 1) + " 3 " + std::to_string(4 * i) + " 96 23 1 " +
                    std::to_string(i == 0 ? -1 : i) + "\n";
        swc = dir.write("a.swc", text).string();
        list =
            dir.write("t.lst", "repeat 2\nforce 1\nswc_file a.swc\ncat_file c.cat\nadd_sample\n");
    }
};

// Checks one batch: sizes, every image against the volume, masks against radii, the line.
void check_batch(const DetectorBatch& b)
{
    ASSERT_GE(b.count, 1);
    ASSERT_LE(b.count, 4);
    ASSERT_EQ(b.images.size(), b.count * probe_image_floats);
    // Each patch has two label volumes, the mask followed by the radius, hence the factor 2 here
    // and in the offsets below.
    ASSERT_EQ(b.labels.size(), 2 * b.count * probe_label_floats);
    // The natural logarithm, about 0.693: the label value expected at the line's nodes, whose
    // radius is 1.
    const float log2 = static_cast<float>(std::log(2.0));
    for (int k = 0; k < b.count; ++k) {
        const float* img = b.images.data() + k * probe_image_floats;
        // Identify the patch's corner by its first voxel.
        int x0 = -1;
        // Voxels are scaled from 0..65535 to -1..1; corner 108 has 10476 and gives about -0.68.
        // Exact comparison works because the test repeats the same arithmetic and cast.
        for (int c : {0, 108, 216, 324, 432})
            if (img[0] == static_cast<float>(voxel(c, 0, 0) / 65535.0 * 2 - 1))
                x0 = c;
        ASSERT_GE(x0, 0) << "patch " << k;
        // The loops stop at the first mismatch, and one expectation reports it instead of up to
        // 1.75 million.
        bool same = true;
        for (unsigned z = 0; z < 47 && same; ++z)
            for (unsigned y = 0; y < 193 && same; ++y)
                for (unsigned x = 0; x < 193 && same; ++x)
                    same = img[x + 193 * (y + 193 * z)] ==
                           static_cast<float>(voxel(x0 + x, y, z) / 65535.0 * 2 - 1);
        EXPECT_TRUE(same) << "patch at x " << x0;
        const float* mask = b.labels.data() + 2 * k * probe_label_floats;
        const float* radius = mask + probe_label_floats;
        std::size_t marked = 0;
        bool consistent = true;
        for (std::size_t i = 0; i < probe_label_floats; ++i) {
            marked += mask[i] == 1.0f;
            // The mask may hold only 0 and 1, and the radius must be positive exactly where the
            // mask is 1.
            consistent = consistent && (mask[i] == 0.0f || mask[i] == 1.0f) &&
                         ((mask[i] == 1.0f) == (radius[i] > 0));
        }
        EXPECT_TRUE(consistent);
        // Every corner is a multiple of 4, so a patch contains 49 nodes; 64 marks therefore
        // require marked voxels around the nodes as well.
        EXPECT_GE(marked, 64u);
        // Every node of the line inside the patch lies on label slice 2 * 23 + 1.
        for (int x = 4 * ((x0 + 3) / 4); x < x0 + 193; x += 4)
            EXPECT_EQ(radius[(x - x0) + 193 * (96 + 193 * 47)], log2) << x;
    }
}

TEST(DetectorTrain, BatchesReuseAndCycles)
{
    fixture f;
    Helper h;
    testing::internal::CaptureStderr();
    h.read_list(f.list);
    std::vector<int> counts;
    for (int i = 0; i < 7; ++i) {
        DetectorBatch b = h.next_batch();
        counts.push_back(b.count);
        check_batch(b);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Two channels of five patches give 10 per cycle, split into 4, 4 and 2. The same ten are
    // handed out once more, and the seventh batch opens the second cycle.
    EXPECT_EQ(counts, (std::vector<int>{4, 4, 2, 4, 4, 2, 4}));
    const auto first = err.find("----- sample: cnt=10\n");
    const auto reuse = err.find("----- reuse sample: cnt=10\n");
    ASSERT_NE(first, std::string::npos) << err;
    ASSERT_NE(reuse, std::string::npos);
    EXPECT_LT(first, reuse);
    // Searching from the reuse line onwards finds the second cycle's fresh sampling. The reuse
    // line itself cannot match, as "reuse" follows its dashes.
    EXPECT_NE(err.find("----- sample: cnt=10\n", reuse), std::string::npos);
    EXPECT_NE(err.find("hits 157\n"), std::string::npos);
    // Both cubes were sampled in each of the two cycles.
    for (const auto& c : h.cubes)
        EXPECT_TRUE(c.visited && c.coverage == 1);
}

TEST(DetectorTrain, RunsAndEndsCleanly)
{
    fixture f;
    struct row {
        const char* name;
        bool params;
        bool bad_list;
        const char* error;
    };
    for (const row& r :
         {row{"no parameter file", false, false, ""}, row{"parameters loaded", true, false, ""},
          row{"a broken list", false, true, "unknown cmd"}}) {
        SCOPED_TRACE(r.name);
        auto det = std::make_shared<vorn::test::test_detector>();
        int pulled = 0;
        det->on_train = [&](const std::function<DetectorBatch()>& next) {
            for (int i = 0; i < 2; ++i) {
                DetectorBatch b = next();
                check_batch(b);
                ++pulled;
            }
        };
        vorn::test::installed_models models(std::make_shared<vorn::test::test_evaluator>(), det);
        // For "p-0" no file is written, so that path stays missing and nothing may be loaded from
        // it.
        const auto params = f.dir / (std::string("p-") + (r.params ? "1" : "0"));
        if (r.params)
            f.dir.write(params.filename().string(), "unet-params");
        const std::string list = (r.bad_list ? f.dir.write("bad.lst", "frob\n") : f.list).string();
        const char* argv[] = {list.c_str()};
        testing::internal::CaptureStderr();
        std::string error;
        // A start value that differs from the expected 0, so the check below proves that
        // train_detector returned.
        int status = -2;
        try {
            status = train_detector(params, 1, argv);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, r.error);
        if (*r.error)
            continue;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(pulled, 2);
        EXPECT_EQ(det->loaded, r.params ? "unet-params" : "");
        // The types are the labels found on the line: 0 inside, 1 at the leaf, 3 at the root. All
        // radii are 1 and all neighbouring nodes are 4 apart, so both numbers on the r and d lines
        // agree. The path appears twice because "repeat 2" loads the file for two channels.
        const std::string stats = "type: 0\ntype: 1\ntype: 3\nr: 1.000000, 1.000000\n" + f.swc +
                                  "\n" + f.swc + "\nd: 4.000000, 4.000000\n2 " + f.swc + "\n2 " +
                                  f.swc + "\n";
        EXPECT_NE(err.find(stats), std::string::npos) << err;
    }
}

} // namespace
} // namespace vorn::trace
