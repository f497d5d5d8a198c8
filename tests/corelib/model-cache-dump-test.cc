// The cache dump of the client model: its file is the model's snapshot record, byte for byte,
// and its check accepts a model whose isolated vertices a reload lists in another order.
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-state.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace vorn {
namespace {

using DT = delta_type;
using vorn::test::at;

TEST(ModelCacheDump, FileIsTheSnapshotRecord)
{
    edge_model m;
    std::vector<mem_file> files;
    delta<DT::add_edge_> d;
    for (int i = 0; i < 6; ++i)
        d.nodes.push_back(at(i, i % 2, 0, static_cast<std::uint32_t>(i)));
    files.push_back(vorn::test::commit_file(d, 1));
    files.push_back(vorn::test::commit_file(delta<DT::add_prop_>{{3, 0}, {}, "root=x=y"}, 0));
    files.push_back(vorn::test::commit_file(delta<DT::proofread_>{{4, 5}}, 0));
    // Many isolated nodes, so that their order in the hash table differs after a reload.
    for (int k = 0; k < 300; ++k)
        files.push_back(
            vorn::test::commit_file(delta<DT::add_prop_>{{0, 0}, at(100 + k, 7), "lonely"},
                                    static_cast<node_id>(1000 - 3 * k)));
    ASSERT_TRUE(vorn::test::replay(m, files));

    const vorn::test::temp_dir dir;
    const auto path = dir.path() / "cache";
    // No commit number for the model (it holds commits above a gap): nothing is written.
    EXPECT_FALSE(dump_model_cache(
        m, [] { return 0u; }, path));
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(dump_model_cache(
        m, [] { return 303u; }, path));
    const std::string bytes = vorn::test::read_file(path);
    EXPECT_TRUE(bytes == vorn::test::read_all(edge_model::view(m).dump_state(303)));
    model_state st;
    std::stringbuf sb(bytes);
    ASSERT_TRUE(st.load(sb));
    EXPECT_EQ(sb.in_avail(), 0);
    EXPECT_EQ(st.commit_num, 303u);
    EXPECT_EQ(st.edges.size(), m._edges.size() + 300);
}

} // namespace
} // namespace vorn
