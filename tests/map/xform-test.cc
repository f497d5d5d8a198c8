// ctest-labels: tsan
#include "map/xform.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cli.hh"
#include "vorn/node-attr.hh"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>

namespace {

using namespace vorn::map;

JobData job_of(const std::vector<std::array<double, 3>>& points)
{
    JobData job;
    for (std::size_t i = 0; i < points.size(); i++) {
        vorn::swc_node n;
        n.id = static_cast<std::int64_t>(i + 1);
        n.type = 7;
        n.pos = points[i];
        n.radius = 1.25;
        n.par_id = static_cast<std::int64_t>(i) - 1;
        job.nodes.push_back(n);
    }
    return job;
}

TEST(FilterXform, CatKeepsEveryCoordinateExactly)
{
    // Fixed-point coordinates (multiples of 1/1024) and awkward doubles come back unchanged.
    unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::int32_t> ipos(-2'000'000'000, 2'000'000'000);
    std::vector<std::array<double, 3>> pts{{12345.678, 0.5, 12000000}, {1.0 / 3, -0.0, 1e-300}};
    for (int i = 0; i < 3000; i++)
        pts.push_back({vorn::node_attr::ipos_to_double(ipos(rng)),
                       vorn::node_attr::ipos_to_double(ipos(rng)),
                       vorn::node_attr::ipos_to_double(ipos(rng))});
    std::vector<JobData> jobs{job_of(pts), job_of({}), job_of({{1, 2, 3}})};
    auto before = jobs;
    ASSERT_EQ(filter_xform("cat", jobs), 0);
    for (std::size_t j = 0; j < jobs.size(); j++)
        for (std::size_t k = 0; k < jobs[j].nodes.size(); k++) {
            const auto& a = jobs[j].nodes[k];
            const auto& b = before[j].nodes[k];
            ASSERT_EQ(a.pos, b.pos) << "seed " << seed << " node " << k;
            ASSERT_EQ(a.type, b.type);
            ASSERT_EQ(a.radius, b.radius);
            ASSERT_EQ(a.par_id, b.par_id);
        }
}

TEST(FilterXform, AnswersAreParsedLikeNumbers)
{
    vorn::test::temp_dir dir;
    std::vector<JobData> jobs{job_of({{1, 2, 3}, {4, 5, 6}}), job_of({{7, 8, 9}})};
    // Extra columns after the three numbers are ignored.
    ASSERT_EQ(filter_xform("awk \"{print $1*2, $2+1, -$3, 99, \\\"note\\\"}\"", jobs), 0);
    EXPECT_EQ(jobs[0].nodes[0].pos, (std::array<double, 3>{2, 3, -3}));
    EXPECT_EQ(jobs[1].nodes[0].pos, (std::array<double, 3>{14, 9, -9}));
    // An answer may spread over lines; the rest of the third number's line is skipped.
    auto script = dir.write("split.sh", "#!/bin/sh\ncat >/dev/null\n"
                                        "printf '1 2\\n3 junk\\n1e3 -4 2.5\\n0 0 0\\n'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_EQ(filter_xform(script.string(), jobs), 0);
    EXPECT_EQ(jobs[0].nodes[0].pos, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(jobs[0].nodes[1].pos, (std::array<double, 3>{1000, -4, 2.5}));
    EXPECT_EQ(jobs[1].nodes[0].pos, (std::array<double, 3>{0, 0, 0}));
}

TEST(FilterXform, Failures)
{
    std::vector<JobData> jobs{job_of({{1, 2, 3}})};
    EXPECT_EQ(filter_xform("sh -c \"cat >/dev/null; exit 3\"", jobs), 3);
    try {
        filter_xform("vorn-no-such-program-xyz", jobs);
        ADD_FAILURE() << "launched";
    } catch (const vorn::reported_error& e) {
        EXPECT_STREQ(e.what(), "failed to launch");
    }
    EXPECT_THROW(filter_xform("   ", jobs), vorn::reported_error);
    // Too few numbers back: not a success, however the command ends.
    EXPECT_NE(filter_xform("echo 1 2", jobs), 0);
    EXPECT_NE(filter_xform("echo 1 2 x", jobs), 0);
    // No nodes at all: the command still runs once and its status decides.
    std::vector<JobData> none{job_of({})};
    EXPECT_EQ(filter_xform("true", none), 0);
    EXPECT_EQ(filter_xform("false", none), 1);
}

TEST(FilterXform, CommandThatReadsNothing)
{
    // Far more than a pipe holds: the writer meets a closed pipe, which must not end us.
    std::vector<std::array<double, 3>> pts(200000, {1.5, 2.5, 3.5});
    std::vector<JobData> jobs{job_of(pts)};
    EXPECT_NE(filter_xform("true", jobs), 0);
    // A command that answers without reading its input first.
    std::vector<JobData> one{job_of({{1, 1, 1}})};
    EXPECT_EQ(filter_xform("echo 4 5 6", one), 0);
    EXPECT_EQ(one[0].nodes[0].pos, (std::array<double, 3>{4, 5, 6}));
}

} // namespace
