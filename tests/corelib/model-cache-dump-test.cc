// The cache dump of the client model: its file is the model's snapshot record, byte for byte,
// and its check accepts a model whose isolated vertices a reload lists in another order. The
// opening of a cache file for a start.
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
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

// A cache file written while its snapshot loads: it replaces the old file only when kept (whole,
// mode 0600); one dropped unkept leaves the old file and no temporary file behind.
TEST(ModelCacheDump, StagedFileAppearsOnlyWhenKept)
{
    namespace fs = std::filesystem;
    const vorn::test::temp_dir dir;
    const auto path = dir.path() / "cache";
    vorn::test::write_file(path, "old");
    const std::string bytes(100000, 'x');
    {
        std::stringbuf sb("skipped" + bytes);
        sb.pubseekoff(7, std::ios::beg, std::ios::in); // the rest of the stream is written
        staged_state_cache staged(path, sb);
        EXPECT_EQ(vorn::test::read_file(path), "old");
    }
    EXPECT_EQ(vorn::test::read_file(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
    {
        std::stringbuf sb(bytes);
        staged_state_cache staged(path, sb);
        EXPECT_EQ(vorn::test::read_file(path), "old");
        staged.keep();
    }
    EXPECT_TRUE(vorn::test::read_file(path) == bytes);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// An opened cache file reads as the file was when opened, from end to end and again after a
// rewind, even when a new cache file is renamed over it meanwhile; an empty file opens as an
// empty stream; no file, or a directory, does not open.
TEST(ModelCacheFile, OpensTheFileAsItWas)
{
    namespace fs = std::filesystem;
    const vorn::test::temp_dir dir;
    const auto path = dir.path() / "cache";
    // Several megabytes, so that the pages come in several pieces.
    std::string bytes(9'500'001, '\0');
    std::mt19937 gen(7);
    for (char& c : bytes)
        c = static_cast<char>(gen());
    vorn::test::write_file(path, bytes);
    const auto read_rest = [](std::streambuf& sb) {
        std::string out;
        char buf[70001];
        for (std::streamsize n; (n = sb.sgetn(buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    };
    std::unique_ptr<Streambuf> sb = open_state_cache(path);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->bytes_left(), static_cast<std::int64_t>(bytes.size()));
    std::stringbuf other(std::string(1000, 'n'));
    save_state_cache(path, other);
    EXPECT_EQ(fs::file_size(path), 1000u);
    EXPECT_TRUE(read_rest(*sb) == bytes);
    EXPECT_EQ(sb->bytes_left(), 0);
    EXPECT_EQ(sb->pubseekpos(0, std::ios::in), 0);
    EXPECT_EQ(sb->sgetc(), static_cast<unsigned char>(bytes[0]));
    EXPECT_EQ(sb->pubseekoff(-1, std::ios::end, std::ios::in),
              static_cast<std::streamoff>(bytes.size() - 1));
    EXPECT_EQ(read_rest(*sb), bytes.substr(bytes.size() - 1));
    sb->close();

    vorn::test::write_file(path, "");
    sb = open_state_cache(path);
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->sgetc(), std::char_traits<char>::eof());
    EXPECT_EQ(sb->bytes_left(), 0);

    EXPECT_FALSE(open_state_cache(dir.path() / "none"));
    fs::create_directory(dir.path() / "dir");
    EXPECT_FALSE(open_state_cache(dir.path() / "dir"));
}

} // namespace
} // namespace vorn
