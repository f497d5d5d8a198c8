#include "repo-copy/copy-archive.hh"
#include "repo-copy/options.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/cli.hh"
#include "vorn/delta.hh"
#include "vorn/streambuf.hh"
#include "vorn/utility.hh"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace vorn;
using vorn::test::run_tool;

const std::string copy_bin = VORN_REPO_COPY_BIN;

node_attr at(std::int32_t x, std::int32_t y, std::int32_t z, std::uint32_t misc = 0)
{
    node_attr a;
    a.ipos = {x, y, z};
    a.misc = misc_attr(misc);
    return a;
}

template <delta_type T>
std::string commit_bytes(const commit_info& info, const delta<T>& d)
{
    std::stringbuf head, body;
    info.save(head);
    delta_traits<void, T>::save(d, body);
    return head.str() + body.str();
}

std::string key_of(std::uint32_t i)
{
    char buf[32];
    return std::string(to_string_lex(buf, i));
}

void store(const archive& ar, std::uint32_t i, const std::string& bytes)
{
    auto w = const_cast<archive&>(ar).get_writer(key_of(i));
    w.write(bytes.data(), bytes.size());
    ASSERT_TRUE(w.flush());
}

commit_info info_of(std::uint32_t id, delta_type t)
{
    commit_info ci;
    ci.id = id;
    ci.who = "annotator" + std::to_string(id);
    ci.time = 1'700'000'000'000ull + id * 977;
    ci.nid0 = 100 + id * 10;
    ci.type = t;
    return ci;
}

// One commit of every delta type, in type order.
std::vector<std::string> every_type()
{
    using T = delta_type;
    std::vector<std::string> c;
    c.push_back(commit_bytes(info_of(0, T::add_edge_),
                             delta<T::add_edge_>{{}, {7, 0}, {at(1, 2, 3, 5), at(4, 5, 6)}}));
    c.push_back(commit_bytes(info_of(1, T::add_prop_),
                             delta<T::add_prop_>{{101, 0}, at(0, 0, 0), "soma=yes"}));
    c.push_back(commit_bytes(info_of(2, T::chg_prop_), delta<T::chg_prop_>{101, "soma=no"}));
    c.push_back(commit_bytes(info_of(3, T::add_patch_),
                             delta<T::add_patch_>{{{1, {101, 102}}},
                                                  {{1, "x=1"}},
                                                  {{at(9, 9, 9), 0}, {at(8, 8, 8), 1}}}));
    c.push_back(commit_bytes(info_of(4, T::del_patch_),
                             delta<T::del_patch_>{{{101, "x"}}, {101, 102, 0, 103}}));
    c.push_back(commit_bytes(info_of(5, T::proofread_), delta<T::proofread_>{{101, 102}}));
    c.push_back(commit_bytes(info_of(6, T::reset_proofread_0_),
                             delta<T::reset_proofread_0_>{{101}, {{102, "y"}}}));
    c.push_back(commit_bytes(info_of(7, T::reset_proofread_),
                             delta<T::reset_proofread_>{{101, 2}, {{103, "z=2"}}}));
    return c;
}

std::string stored(const archive& ar, std::uint32_t i)
{
    auto sb = ar.reader_streambuf(key_of(i));
    if (!sb)
        return "<absent>";
    return std::string(std::istreambuf_iterator<char>(sb.get()), {});
}

class RepoCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        in = (dir / "in.repo").string();
        archive ar(in.c_str(), false);
        commits = every_type();
        for (std::uint32_t i = 0; i < commits.size(); i++)
            store(ar, i, commits[i]);
    }
    std::string out(const char* name) { return (dir / name).string(); }
    vorn::test::temp_dir dir;
    std::string in;
    std::vector<std::string> commits;
};

TEST_F(RepoCopy, CopiesTheFirstCommits)
{
    const std::pair<std::uint32_t, std::size_t> rows[] = {{0, 8}, {1, 1}, {3, 3}, {20, 8}};
    for (auto [num, copied] : rows) {
        SCOPED_TRACE(num);
        std::string o = out(("out-" + std::to_string(num) + ".repo").c_str());
        std::ostringstream err;
        ASSERT_EQ(repo_copy::copy_archive(num, in.c_str(), o.c_str(), err), 0);
        EXPECT_EQ(err.str(), "");
        archive ar(o.c_str(), true);
        for (std::uint32_t i = 0; i < 9; i++) {
            // Every commit decodes to the same header and delta: its bytes are the same.
            if (i < copied)
                EXPECT_EQ(stored(ar, i), commits[i]) << i;
            else
                EXPECT_EQ(stored(ar, i), "<absent>") << i;
        }
    }
    // LMDB's own dump of both files holds the same records.
    auto dump = [&](const std::string& file) {
        auto r = run_tool("mdb_dump", {"-n", file}, {.dir = dir.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(dump(in), dump(out("out-0.repo")));
    EXPECT_EQ(dump(in), dump(out("out-20.repo")));
    EXPECT_NE(dump(in), dump(out("out-1.repo")));
}

TEST_F(RepoCopy, StopsAtTheFirstMissingCommit)
{
    std::string gap = out("gap.repo");
    {
        archive ar(gap.c_str(), false);
        store(ar, 0, commits[0]);
        store(ar, 2, commits[2]);
    }
    std::ostringstream err;
    ASSERT_EQ(repo_copy::copy_archive(0, gap.c_str(), out("o.repo").c_str(), err), 0);
    archive ar(out("o.repo").c_str(), true);
    EXPECT_EQ(stored(ar, 0), commits[0]);
    EXPECT_EQ(stored(ar, 1), "<absent>");
    EXPECT_EQ(stored(ar, 2), "<absent>");
}

TEST_F(RepoCopy, BadCommits)
{
    auto bad = [&](const std::string& second) -> std::string {
        std::string f = out("bad.repo"), o = out("bad-out.repo");
        std::filesystem::remove(f);
        std::filesystem::remove(o);
        {
            archive ar(f.c_str(), false);
            store(ar, 0, commits[0]);
            store(ar, 1, second);
        }
        std::ostringstream err;
        try {
            repo_copy::copy_archive(0, f.c_str(), o.c_str(), err);
        } catch (const std::exception& e) {
            // The commit before the bad one is in the output.
            archive ar(o.c_str(), true);
            EXPECT_EQ(stored(ar, 0), commits[0]);
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(bad(commits[2]), "commit file wrong id");
    EXPECT_EQ(bad(""), "commit file no commit info");
    EXPECT_EQ(
        bad(commit_bytes(info_of(1, delta_type::invalid), delta<delta_type::chg_prop_>{1, "a"})),
        "invalid delta type");
    EXPECT_EQ(bad(commit_bytes(info_of(1, static_cast<delta_type>(1100)),
                               delta<delta_type::chg_prop_>{1, "a"})),
              "invalid delta type2");
    std::stringbuf head;
    info_of(1, delta_type::add_prop_).save(head);
    EXPECT_EQ(bad(head.str()), "failed to load delta");
}

TEST_F(RepoCopy, NumberOption)
{
    const std::pair<const char*, long long> rows[] = {
        {"0", 0},    {"12", 12},         {"", 0},    {"4294967295", 4294967295LL},
        {"12x", -1}, {"5000000000", -1}, {"-1", -1}, {" 1", -1},
        {"+1", -1},
    };
    for (auto [text, value] : rows) {
        if (value < 0)
            EXPECT_THROW(repo_copy::parse_num(text), reported_error) << text;
        else
            EXPECT_EQ(repo_copy::parse_num(text), value) << text;
    }
}

TEST_F(RepoCopy, CommandLine)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string p = copy_bin + ": failed to parse options: ";
    const row rows[] = {
        {{"-h"}, 0, copy_bin + " [-n NUM] DB_IN DB_OUT\n"},
        {{"-n", "12x", "in.repo", "x.repo"}, 255, p + "Wrong value for option `-n'\n"},
        {{"-n", "5000000000", "in.repo", "x.repo"}, 255, p + "Wrong value for option `-n'\n"},
        {{"in.repo"}, 255, p + "Wrong number of arguments\n"},
        {{"in.repo", "a.repo", "b.repo"}, 255, p + "Wrong number of arguments\n"},
        {{"-x", "-n", "2", "in.repo", "c1.repo"}, 0, ""},
        {{"in.repo", "c2.repo"}, 0, ""},
        // Commit 0 exists in the output: the archive refuses to overwrite it.
        {{"in.repo", "c2.repo"}, 255, "error cursor_put: -30799\n"},
        {{"missing.repo", "c3.repo"}, 255, "error env_open: 2\n"},
    };
    for (auto& r : rows) {
        std::string line;
        for (auto& a : r.args)
            line += a + " ";
        SCOPED_TRACE(line);
        auto res = run_tool(copy_bin, r.args, {.dir = dir.path()});
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
    }
    archive c1((dir / "c1.repo").c_str(), true);
    EXPECT_EQ(stored(c1, 1), commits[1]);
    EXPECT_EQ(stored(c1, 2), "<absent>");

    // An archive without commits gives an archive without commits.
    {
        archive empty((dir / "empty.repo").c_str(), false);
    }
    auto res = run_tool(copy_bin, {"empty.repo", "e.repo"}, {.dir = dir.path()});
    EXPECT_EQ(res.status, 0) << res.err;
    archive e((dir / "e.repo").c_str(), true);
    EXPECT_EQ(stored(e, 0), "<absent>");
}

} // namespace
