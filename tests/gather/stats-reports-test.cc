// ctest-labels: tsan
// The proofreading statistics (JSON) and the commit listing (gzip) of a range of commits.
#include "gather/commit-stats.hh"
#include "gather/model.hh"
#include "gather/stats-reports.hh"
#include "gather/stored-commit.hh"
#include "gzip-readers.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>
#include <sstream>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

// The unit is milliseconds. The commits of make_project follow at steps of 1000, one second each,
// so the times in the listing differ from commit to commit.
const std::uint64_t t0 = 1690000000000ull; // 2023-07-22 04:26:40 UTC, summer time in Berlin

// Reports, a removal, a repeated report, resolutions and proofreading.
std::shared_ptr<gather_model> make_project(const temp_dir& dir)
{
    // Commit numbers follow the order of the add calls, 0 to 15, and the expected strings below
    // depend on both these numbers and the node numbers. Adding or moving a call shifts them.
    // Commit 7 uses the key "errors", which must not count as an "error" report.
    archive_builder b(dir / "p.repo");
    std::vector<node_attr> six;
    for (int i = 0; i < 6; ++i)
        six.push_back(at(i, 0, 0));
    b.add("ann", t0, edge({}, {}, six))                                            // 0: 1-6
        .add("ann", t0 + 1000, delta<T::add_prop_>{{5, 0}, {}, "error=loose end"}) // 1
        .add("dan", t0 + 2000, delta<T::del_patch_>{{{5, "error"}}, {}})           // 2
        .add("bob", t0 + 3000, delta<T::add_prop_>{{5, 0}, {}, "error=again"})     // 3
        .add("ann", t0 + 4000, delta<T::add_prop_>{{}, at(9, 9, 9), "error"})      // 4: 7
        .add("carol", t0 + 5000, delta<T::chg_prop_>{5, "error=fixed"})            // 5
        .add("carol", t0 + 6000, delta<T::chg_prop_>{7, "error=say \"hi\"\\"})     // 6
        .add("ann", t0 + 7000, delta<T::add_prop_>{{2, 0}, {}, "errors=x"})        // 7
        .add("bob", t0 + 8000, delta<T::proofread_>{{1, 2, 3}})                    // 8
        .add("eve", t0 + 9000, delta<T::proofread_>{{4}})                          // 9
        .add("ann", t0 + 10000, delta<T::add_prop_>{{3, 0}, {}, "error"})          // 10
        .add("ann", t0 + 11000, delta<T::add_prop_>{{4, 0}, {}, "error=x"})        // 11
        .add("ann", t0 + 12000, delta<T::proofread_>{{5}})                         // 12
        .add(".........", t0 + 13000, edge({6, 0}, {}, {node_attr{}, at(7, 1, 0), at(8, 1, 0)}))
        .add("ann", t0 + 14000, edge({}, {1, 0}, {at(0, 5, 0), node_attr{}}))
        .add("ann", t0 + 15000, delta<T::reset_proofread_>{group_node_list({1, 2}), {}});
    // The builder is closed before gather_model opens the same archive.
    b.close();
    return std::make_shared<gather_model>(dir / "p.repo");
}

// Has python3 parse the text. The comparison with the expected strings alone would not notice if
// those strings themselves had an escaping mistake, for example in the quotes and backslash of
// commit 6.
void expect_valid_json(const temp_dir& dir, const std::string& json)
{
    write_file(dir / "doc.json", json);
    EXPECT_NO_THROW(tool_output("python3", {"-m", "json.tool", dir / "doc.json"}));
}

} // namespace

TEST(ProofreadStats, Ranges)
{
    temp_dir dir;
    auto m = make_project(dir);
    ASSERT_EQ(m->num_commits(), 16u);
    // For ann, ne is 3: the reports of commits 4, 10 and 11. Carol resolved the first, the other
    // two stay unresolved. Ann's report on node 5 (commit 1) was removed and repeated by bob, so
    // it appears under dupreps and bob gets the ne. The nn values count proofread nodes: bob's
    // stay 3 although commit 15 resets nodes 1 and 2. Carol and dan proofread nothing and have no
    // entry.
    const std::string all =
        R"j({"from":0,"to":16,"dupreps":[{"n":5,"u":"ann"}],"stats":[)j"
        R"j({"u":"ann","nn":1,"ne":3,"d":[{"n":2,"t":"unresolved"},{"n":1,"t":"=say \"hi\"\\(carol)"}]},)j"
        R"j({"u":"bob","nn":3,"ne":1,"d":[{"n":1,"t":"=fixed(carol)"}]},)j"
        R"j({"u":"eve","nn":1,"ne":0,"d":[]}]})j";
    // The range is half open. A to of 0 means up to the last commit, and 99 is cut to the count,
    // 16. A from of 20 is reported unchanged with an empty result, and {5, 5} is an empty range
    // that keeps its own end.
    struct {
        std::uint32_t from, to;
        std::string json;
    } rows[] = {
        {0, 0, all},
        {0, 99, all},
        {0, 16, all},
        {8, 10,
         R"j({"from":8,"to":10,"stats":[{"u":"bob","nn":3,"ne":0,"d":[]},)j"
         R"j({"u":"eve","nn":1,"ne":0,"d":[]}]})j"},
        // A report without a proofreading commit is not listed, its duplicate is.
        {1, 4, R"j({"from":1,"to":4,"dupreps":[{"n":5,"u":"ann"}],"stats":[]})j"},
        {20, 0, R"j({"from":20,"to":16,"stats":[]})j"},
        {5, 5, R"j({"from":5,"to":5,"stats":[]})j"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + " " + std::to_string(r.to));
        const std::string json = commit_range_stats(*m, r.from, r.to);
        EXPECT_EQ(json, r.json);
        expect_valid_json(dir, json);
    }
}

TEST(ProofreadStats, ReportOnNewNodeAndBareKey)
{
    temp_dir dir;
    auto m = make_project(dir);
    // Commit 4 reported the node it created (nid0 7), resolved by commit 6.
    const std::string json = commit_range_stats(*m, 4, 13);
    // Leaving out commits 1 to 3 changes two things against the full range: node 5 is no longer a
    // repeated report, so dupreps is absent, and bob's ne drops to 0. Carol's resolution of node 5
    // in commit 5 has no report in the range to attach to. Commit 12, the last one inside, still
    // gives ann her nn of 1.
    EXPECT_EQ(json, R"j({"from":4,"to":13,"stats":[{"u":"ann","nn":1,"ne":3,"d":[)j"
                    R"j({"n":2,"t":"unresolved"},{"n":1,"t":"=say \"hi\"\\(carol)"}]},)j"
                    R"j({"u":"bob","nn":3,"ne":0,"d":[]},{"u":"eve","nn":1,"ne":0,"d":[]}]})j");
}

// Both reports stop at a commit that cannot be read.
TEST(ProofreadStats, UnreadableCommit)
{
    temp_dir dir;
    gather_model m(dir / "p.repo");
    // A prepared commit whose stored bytes are then not the delta that was prepared.
    gather_model::pending_commit pc(m, 1030, make_mem_file(encode(delta<T::proofread_>{{}})));
    // prepare has to see the valid delta. The body is swapped only afterwards, so that apply
    // stores bytes which fail when a report reads them back.
    ASSERT_TRUE(m.prepare(pc).first);
    pc._body = make_mem_file(std::string("\xff\xff\xff\xff\xff", 5));
    ASSERT_NE(std::get<0>(m.apply(pc, "ann", commit_history{})), 0u);
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        commit_range_stats(m, 0, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to load delta");
    }
    EXPECT_THROW(commit_stats_report(m, 0), std::runtime_error);
    // Starting behind the bad commit does not read it. The to of 1 also shows that the damaged
    // commit was stored and counts.
    EXPECT_EQ(commit_range_stats(m, 1, 0), R"j({"from":1,"to":1,"stats":[]})j");
}

// The parameter is a time zone name. GoogleTest puts the instantiation's prefix before the suite
// name (Zones/CommitListing), so the plain TESTs named CommitListing further down form a separate
// suite and do not need this fixture.
class CommitListing : public testing::TestWithParam<const char*> {};

TEST_P(CommitListing, MatchesExpectedText)
{
    const std::string zone = GetParam();
    // Stays in scope to the end of the test, so all three listings are made under the same zone.
    time_zone tz(zone.c_str());
    temp_dir dir;
    auto m = make_project(dir);
    const std::string gz = commit_stats_report(*m, 0);
    write_file(dir / "listing.gz", gz);
    EXPECT_NO_THROW(tool_output("gzip", {"-t", dir / "listing.gz"}));
    const std::string text = tool_output("gzip", {"-dc", dir / "listing.gz"});
    // A slash would name a subdirectory: "Europe/Berlin" becomes "Europe-Berlin" in the file name.
    std::string name = zone;
    for (auto& c : name)
        if (c == '/')
            c = '-';
    const std::string expected_file =
        std::string(VORN_TEST_SOURCE_DIR) + "/tests/gather/data/commit-listing-" + name + ".txt";
    // With this variable set, the expected file is overwritten before it is read, so the
    // comparison below then compares the text with itself. Such a run renews the file and checks
    // nothing about its content.
    if (std::getenv("VORN_WRITE_EXPECTED"))
        write_file(expected_file, text);
    EXPECT_EQ(text, read_file(expected_file));

    // From the middle, and from the end: only the first line.
    write_file(dir / "tail.gz", commit_stats_report(*m, 16));
    // A start equal to the commit count is a valid, empty range.
    EXPECT_EQ(tool_output("gzip", {"-dc", dir / "tail.gz"}), "Stats: [16, 16)\n");
    write_file(dir / "mid.gz", commit_stats_report(*m, 14));
    const std::string mid = tool_output("gzip", {"-dc", dir / "mid.gz"});
    // rfind with position 0 tests only for a prefix, so the rest of the commit's text is left to
    // the full comparison above.
    EXPECT_EQ(mid.rfind("Stats: [14, 16)\nCommit: id: 14; author: ann;", 0), 0u) << mid;
}

// At t0 Berlin is two hours ahead of UTC, so the two expected files cannot agree in their times.
INSTANTIATE_TEST_SUITE_P(Zones, CommitListing, testing::Values("UTC", "Europe/Berlin"));

namespace {

// The listing as the report first wrote it: the stream dumps through Boost.Iostreams' gzip
// filter (level 4, window bits 15, memory level 8, time 0, a 4096-byte buffer). Also gives the
// text.
std::string stream_listing(const gather_model& m, std::uint64_t from, std::string& text)
{
    namespace io = boost::iostreams;
    const std::uint32_t count = m.num_commits();
    std::ostringstream plain;
    plain << "Stats: [" << from << ", " << count << ")\n";
    for (auto i = static_cast<std::uint32_t>(from); i < count; ++i) {
        commit_info info;
        // The lambda is a template over the delta type, and it prints info, which therefore has to
        // be filled in before the callback runs.
        gather_PRIV::read_stored_commit(*m.get_archive(), i, info,
                                        [&]<delta_type D>(const delta<D>& d) {
                                            plain << "Commit: " << info << ": ";
                                            // The short form exists for add_edge_ only, hence if
                                            // constexpr. If it does not apply to this commit, the
                                            // full dump below is used. The return leaves the
                                            // lambda, not the loop over the commits.
                                            if constexpr (D == delta_type::add_edge_) {
                                                std::string compact;
                                                if (print_add_edge_compact(compact, d, info)) {
                                                    plain << compact;
                                                    return;
                                                }
                                            }
                                            delta_traits<void, D>::dump(d, plain, 1, info.nid0);
                                        });
    }
    text = plain.str();
    std::string gz;
    io::gzip_params params(4, io::zlib::deflated, 15, 8, io::zlib::default_strategy);
    // The gzip header carries a time. A fixed one keeps the bytes comparable between runs.
    params.mtime = 0;
    io::filtering_ostream out;
    out.push(io::gzip_compressor(params, 4096));
    out.push(io::back_inserter(gz));
    out << text;
    // Closes the chain, which writes the remaining compressed data and the gzip trailer into gz.
    // Without it the returned string would be cut short.
    out.reset();
    return gz;
}

// A history of 1,272 commits: the payload types of a project's history, the robot's short form,
// coordinates with fractions and in exponent form.
void build_long_project(const std::filesystem::path& repo)
{
    archive_builder b(repo);
    // 1200 edges, plus six more commits for each of the 12 values of i divisible by 100, make 1200
    // + 72 = 1272. The extra commits lie 1 to 6 ms after their edge, less than the step of 37, so
    // the times keep rising.
    for (int i = 0; i < 1200; ++i) {
        const double x = i * 0.3;
        const std::string who = i % 97 == 5 ? "........." : "user" + std::to_string(i % 7);
        // Has to be taken before the add: the edge's two nodes then get the numbers n and n + 1,
        // which the extra commits refer to.
        const node_id n = b.next_nid();
        b.add(who, t0 + 37u * i, edge({}, {}, {at(x, 1.25, 3), at(x, 2.5e4, 3, 0x1820)}));
        if (i % 100 == 0)
            b.add("bob", t0 + 37u * i + 1, delta<T::add_prop_>{{n, 0}, {}, "note=x"})
                .add("bob", t0 + 37u * i + 2, delta<T::chg_prop_>{n, "note=y"})
                .add("ann", t0 + 37u * i + 3, delta<T::del_patch_>{{{n, "note"}}, {}})
                .add("eve", t0 + 37u * i + 4, delta<T::proofread_>{{n, n + 1}})
                .add("eve", t0 + 37u * i + 5, delta<T::reset_proofread_0_>{{n}, {}})
                .add("eve", t0 + 37u * i + 6,
                     delta<T::reset_proofread_>{group_node_list({n + 1}), {}});
    }
    b.close();
}

} // namespace

// A listing written as one stream keeps the bytes of the stream form, across many blocks of
// text; python3's gzip reads them back.
TEST(CommitListing, SameBytesAsTheStreamListing)
{
    time_zone tz("UTC");
    temp_dir dir;
    build_long_project(dir / "p.repo");
    gather_model m(dir / "p.repo");
    // 1u << 20 commits per chunk is far above the 1272 present, so the listing is not split.
    const listing_split one_stream{{}, 1u << 20};
    for (std::uint64_t from : {0u, 5u}) {
        std::string text;
        const std::string want = stream_listing(m, from, text);
        ASSERT_GT(text.size(), 3u << 16); // several blocks of text
        const std::string gz = commit_stats_report(m, from, one_stream);
        // Compared with EXPECT_TRUE so that a failure prints the sizes and not the compressed
        // bytes.
        EXPECT_TRUE(gz == want) << "from " << from << ": " << gz.size() << " bytes, " << want.size()
                                << " expected";
        write_file(dir / "listing.gz", gz);
        EXPECT_TRUE(
            tool_output("python3", {"-c",
                                    "import gzip,sys; sys.stdout.buffer.write(gzip.decompress("
                                    "open(sys.argv[1],'rb').read()))",
                                    dir / "listing.gz"}) == text);
    }
}

// A listing written in chunks, with or without helper threads, is one member whose text is the
// stream form's, at every cut: a commit per chunk, chunks that end exactly at the last commit,
// a last chunk of one commit, and ranges that stay one stream.
TEST(CommitListing, ChunkedListingHasTheStreamText)
{
    time_zone tz("UTC");
    temp_dir dir;
    build_long_project(dir / "p.repo");
    gather_model m(dir / "p.repo");
    const std::uint32_t n = m.num_commits();
    // The rows below rely on this count: 3 * 424 = 1272, and from 5 there are 1267 = 181 * 7
    // commits, so both end exactly on a chunk border. With n - 1 per chunk, one commit is left
    // over.
    ASSERT_EQ(n, 1272u);
    boost::asio::thread_pool pool(4);
    struct {
        std::uint64_t from;
        std::uint32_t chunk_commits;
    } rows[] = {{0, 1}, {5, 7}, {0, 424}, {0, n - 1}, {0, n}, {n - 1, 1}, {n, 1}, {0, 512}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + " by " + std::to_string(r.chunk_commits));
        std::string text;
        // Only the text is wanted here. Cutting into chunks may change the compressed bytes, so
        // those are compared just between the runs with and without the pool.
        stream_listing(m, r.from, text);
        const std::string alone = commit_stats_report(m, r.from, {{}, r.chunk_commits});
        EXPECT_TRUE(commit_stats_report(m, r.from, {{pool.get_executor(), 3}, r.chunk_commits}) ==
                    alone);
        EXPECT_TRUE(gunzip_checked(dir, alone) == text);
    }
}

// The chunks around an unreadable commit (16 of 22) do not hide it.
TEST(CommitListing, ChunkedListingStopsAtAnUnreadableCommit)
{
    temp_dir dir;
    auto m = make_project(dir);
    // Appends one commit. A failed ASSERT inside the lambda leaves only the lambda, so the count
    // is checked again after the loop.
    auto add = [&](bool readable) {
        // The history's base is the current commit count, which is also the number the new commit
        // must get, as the check after apply confirms.
        const commit_history all{m->num_commits(), {}};
        gather_model::pending_commit pc(*m, 1030, make_mem_file(encode(delta<T::proofread_>{{}})));
        ASSERT_TRUE(m->prepare(pc).first);
        if (!readable)
            pc._body = make_mem_file(std::string("\xff\xff\xff\xff\xff", 5));
        ASSERT_EQ(std::get<1>(m->apply(pc, "ann", all)), all._base);
    };
    add(false);
    for (int i = 0; i < 5; ++i)
        add(true);
    ASSERT_EQ(m->num_commits(), 22u);
    boost::asio::thread_pool pool(4);
    // With two commits per chunk, commit 16 is the first of its chunk when starting from 0 (16,
    // 17) and the second when starting from 9 (15, 16). In both cases readable chunks follow, and
    // the error must still reach the caller.
    for (std::uint64_t from : {0u, 9u}) {
        try {
            commit_stats_report(*m, from, {{pool.get_executor(), 3}, 2});
            ADD_FAILURE() << "no exception from " << from;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed to load delta");
        }
    }
    // From 17 on all commits are readable, and the bad one just before the range is not touched.
    EXPECT_NO_THROW(commit_stats_report(*m, 17, {{pool.get_executor(), 3}, 2}));
}
