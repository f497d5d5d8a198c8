// GET.COMMITS of long series against the real vorn-gather process: the server reads a series in
// batches and sends each batch while it reads the next, so these series cross batch boundaries
// between commits and inside commits (a commit larger than a batch), and the archive's chunk
// boundaries, with held commits skipped anywhere. Every reply must be the exact concatenation
// of the stored commits, read here through the archive's own per-file reader.
// ctest-labels: tsan
#include "gather/model.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/commit-history.hh"

#include <random>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;

const std::vector<account> accounts = {{"ann", 2, "annpw"}};
const std::vector<project> projects = {{"series", 1, ""}};

// A chain of n new nodes along x at height y.
std::string chain(std::uint32_t n, double y)
{
    std::vector<vorn::node_attr> nodes;
    for (std::uint32_t i = 0; i < n; ++i)
        nodes.push_back(at(3.0 * i, y, 0));
    return encode(edge({}, {}, std::move(nodes)));
}

class GatherSeries : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unsigned seed = vorn::test::test_seed();
        std::mt19937 rng(seed);
        dir = new data_dir(accounts, projects);
        {
            vorn::gather_model m((dir->path / "REPO" / "series.repo").string());
            m.get_archive()->begin_buffered(2);
            // Mostly small commits, a few of several archive chunks, two larger than a batch.
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t n = 2 + rng() % 6;
                if (i % 97 == 13)
                    n = 20000 + rng() % 30000;
                if (i == 400 || i == 401)
                    n = 70000;
                vorn::gather_model::pending_commit pc(m, static_cast<std::uint16_t>(T::add_edge_),
                                                      make_mem_file(chain(n, 10.0 * i)));
                ASSERT_TRUE(m.prepare(pc).first);
                vorn::commit_history h;
                h._base = m.num_commits();
                m.apply(pc, "ann", h);
            }
            ASSERT_TRUE(m.get_archive()->end_buffered());
            for (std::uint32_t i = 0; i < count; ++i) {
                auto sb = m.commit_streambuf(i);
                ASSERT_TRUE(sb);
                std::string s;
                char buf[65536];
                for (std::streamsize n; (n = sb->sgetn(buf, sizeof buf)) > 0;)
                    s.append(buf, static_cast<std::size_t>(n));
                stored.push_back(std::move(s));
            }
        }
        srv = new server_proc(dir->path);
    }
    static void TearDownTestSuite()
    {
        delete srv;
        if (::testing::UnitTest::GetInstance()->failed_test_count())
            std::cout << "server log:\n" << read_file(dir->path / "server.log");
        delete dir;
    }

    static constexpr std::uint32_t count = 700;
    static data_dir* dir;
    static server_proc* srv;
    static std::vector<std::string> stored;
};

data_dir* GatherSeries::dir = nullptr;
server_proc* GatherSeries::srv = nullptr;
std::vector<std::string> GatherSeries::stored;

TEST_F(GatherSeries, SeriesAreTheStoredCommitsInOrder)
{
    std::uint64_t total = 0;
    std::size_t biggest = 0;
    for (const auto& s : stored) {
        total += s.size();
        biggest = std::max(biggest, s.size());
    }
    // The fixture must cross what it means to cross.
    ASSERT_GT(total, 1500000u);
    ASSERT_GT(biggest, 300000u);

    client c(*srv, dir->path / "certificate");
    ASSERT_EQ(c.line("LOGIN ann:annpw").substr(0, 3), "OK ");
    for (;;) {
        auto sel = c.call(c.api.select(c.ce, "series"));
        ASSERT_TRUE(sel);
        if (*sel)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // still loading
    }
    struct {
        std::uint32_t base;
        std::deque<std::uint32_t> held; // largest first
        std::uint64_t upto;
    } cases[] = {
        {0, {}, count},                      // everything
        {0, {}, 1u << 31},                   // upto beyond the count: clamped
        {399, {}, 403},                      // the two commits larger than a batch
        {0, {650, 401, 400, 13, 2, 1}, 680}, // held ids skipped, among them the big ones
        {402, {}, count},                    // resumes right after the big ones
        {count - 1, {}, count},              // the last commit alone
        {5, {699, 500, 7}, count},           // a held id that is the last of the series
        {count, {}, count + 10},             // nothing left: an empty series
    };
    for (const auto& k : cases) {
        auto r =
            c.call(c.api.get_commits(c.ce, make_mem_file(history_body(k.base, k.held)), k.upto));
        ASSERT_TRUE(r && *r) << error_of(r);
        std::string want;
        std::uint64_t end = std::min<std::uint64_t>(k.upto, count);
        for (std::uint64_t i = k.base; i < end; ++i)
            if (std::find(k.held.begin(), k.held.end(), i) == k.held.end())
                want += stored[i];
        std::string got = read_all(r->get().file);
        ASSERT_EQ(got.size(), want.size()) << "base " << k.base << " upto " << k.upto;
        EXPECT_TRUE(got == want) << "base " << k.base << " upto " << k.upto;
    }
    // The connection serves the next request normally.
    auto one = c.call(c.api.get_commit(c.ce, 400));
    ASSERT_TRUE(one && *one) << error_of(one);
    EXPECT_TRUE(read_all(one->get().file) == stored[400]);
}

} // namespace
