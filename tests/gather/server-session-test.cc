// The own protocol end to end against the real vorn-gather process: every command's replies as
// one table, the permission matrix, commit streaming, and RETRY between two clients.
// ctest-labels: tsan
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/commit-history.hh"

#include <regex>

namespace {

using namespace vorn::test;
using vorn::delta;
using vorn::delta_type;
using vorn::mem_file;
using T = vorn::delta_type;

std::string chain_body(double x, double y = 0)
{
    return encode(edge({}, {}, {at(x, y, 0), at(x + 1, y, 0)}));
}

const std::vector<account> accounts = {
    {"admin", 1, "adminpw"}, {"ann", 2, "annpw"},      {"proof", 3, "proofpw"},
    {"restr", 4, "restrpw"}, {"locked", 10, "lockpw"}, {"boss", 0, "bosspw"},
};
const std::vector<project> projects = {
    {"open", 1, ""},    {"shut", 1, "ann:99\n"}, {"broken", 1, ""}, {"s0", 0, ""},
    {"s1", 1, ""},      {"s2", 2, ""},           {"s3", 3, ""},     {"s4", 4, ""},
    {"history", 1, ""}, {"ha", 1, ""},           {"hb", 1, ""},     {"numbers", 1, ""},
};

class GatherSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new data_dir(accounts, projects);
        fs::create_directories(dir->path / "REPO");
        std::ofstream(dir->path / "REPO" / "broken.repo") << "not an archive";
        fs::create_directories(dir->path / "DATA");
        std::ofstream(dir->path / "DATA" / "open.catalog") << "small catalog\n";
        std::string big(100000, 'c');
        std::ofstream(dir->path / "DATA" / "s1.catalog") << big;
        std::ofstream(dir->path / "DATA" / "s2.catalog");
        fs::create_directories(dir->path / "STATE");
        std::ofstream(dir->path / "STATE" / "ann@open.tmp") << "state of ann";
        srv = new server_proc(dir->path);
    }
    static void TearDownTestSuite()
    {
        delete srv;
        if (::testing::UnitTest::GetInstance()->failed_test_count())
            std::cout << "server log:\n" << read_file(dir->path / "server.log");
        delete dir;
    }
    client connect() { return client(*srv, dir->path / "certificate"); }

    static data_dir* dir;
    static server_proc* srv;
};

data_dir* GatherSession::dir = nullptr;
server_proc* GatherSession::srv = nullptr;

TEST_F(GatherSession, CommandRepliesInOrder)
{
    client c = connect();
    std::string garbage = "\x01\x02\x03";
    struct row {
        std::string request;
        std::optional<std::string> body;
        std::string reply; // a regular expression for the whole line
        std::string data = "";
    } rows[] = {
        {"SELECT open", {}, "NO Permission denied\\."},
        {"GET.CATALOG", {}, "NO Permission denied\\."},
        {"GET.MODEL", {}, "NO Permission denied\\."},
        {"GET.COMMIT 0", {}, "NO Permission denied\\."},
        {"GET.COMMITS 1", history_body(0, {}), "NO Permission denied\\."},
        {"COMMIT 1025:0:0", chain_body(0), "NO 0"},
        // An unknown command's body is read and dropped: the next request is answered.
        {"FRAGMENT 1:2", std::string(70000, 'f'), "ERR Unknown command\\."},
        {"GET STATE", {}, "ERR Unknown command\\."},
        {"LOGIN ann", {}, "ERR need USERNAME:PASSWORD"},
        {"LOGIN", {}, "ERR need USERNAME:PASSWORD"},
        {"LOGIN nobody:x", {}, "NO Authentication failure\\."},
        {"LOGIN ann:wrong", {}, "NO Authentication failure\\."},
        {"LOGIN ann:", {}, "NO Authentication failure\\."},
        {"LOGIN locked:lockpw", {}, "OK 10:locked gecos"},
        {"SELECT open", {}, "NO Permission denied\\."},
        {"LOGIN ann:annpw", {}, "OK 2:ann gecos"},
        {"SELECT", {}, "ERR need DATASET"},
        {"SELECT nope", {}, "NO project not found"},
        {"SELECT broken", {}, "NO no repository"},
        {"SELECT shut", {}, "NO Permission denied\\."},
        {"get.state", {}, "NO Not found\\."}, // no project selected: no such file
        {"SELECT open", {}, "OK 2:1:0:[0-9a-f]{32}:about open"},
        {"GET.CATALOG x", {}, "ERR no args needed"},
        {"GET.CATALOG", {}, "OK", "small catalog\n"},
        {"get.state", {}, "OK", "state of ann"},
        {"Get.State", {}, "OK", "state of ann"},
        {"GET.STATE 1", {}, "ERR no args needed"},
        {"GET.MODEL 1", {}, "ERR no args needed"},
        {"GET.COMMIT", {}, "ERR args needed"},
        {"GET.COMMIT x", {}, "ERR need an uint64_t"},
        {"GET.COMMIT 12x", {}, "ERR too many args"},
        {"GET.COMMIT 0", {}, "NO Not found\\."},
        {"GET.COMMIT 4294967296", {}, "NO Not found\\."},
        {"GET.COMMITS", history_body(0, {}), "ERR args needed"},
        {"GET.COMMITS x", history_body(0, {}), "ERR need an uint64_t"},
        {"GET.COMMITS 5 6", history_body(0, {}), "ERR too many args"},
        {"GET.COMMITS 5", garbage, "ERR bad history"},
        {"GET.COMMITS 5", history_body(3, {2}), "ERR bad history"},
        {"GET.COMMITS 2", history_body(3, {}), "ERR bad history"},
        // Nothing to send: "OK" with an empty body, also for an upto beyond the count.
        {"GET.COMMITS 0", history_body(0, {}), "OK"},
        {"GET.COMMITS 4000000000", history_body(0, {}), "OK"},
        {"COMMIT", {}, "ERR args needed"},
        {"COMMIT abc:1:2", chain_body(0), "ERR need type"},
        {"COMMIT 1025", chain_body(0), "ERR need base"},
        {"COMMIT 1025:", chain_body(0), "ERR need base"},
        {"COMMIT 1025:3", chain_body(0), "ERR need tip"},
        {"COMMIT 1025:3:4x", chain_body(0), "ERR too many args"},
        {"COMMIT 1028:0:0", chain_body(0), "NO 0"},
        {"COMMIT 1025:0:0", garbage, "ERR failed to load delta"},
        // Ids beyond the commit count are refused, never stored in the session's history.
        {"COMMIT 1025:5:0", chain_body(0), "ERR wrong base"},
        {"COMMIT 1025:0:7", chain_body(0), "ERR wrong tip"},
        {"COMMIT 1025:0:99999999999", chain_body(0), "ERR wrong tip"},
        {"COMMIT 1025:0:0", chain_body(0), "OK 1:0:0"},
        {"commit 1025:1:0", chain_body(100), "OK 3:1:0"},
        {"COMMIT 1025:0:0", chain_body(200), "OK 5:2:0"},
        // Commit 2 is not held (the base is 1): an edit next to it must first load it.
        {"COMMIT 1025:0:0", chain_body(200.5), "RETRY 3"},
        {"COMMIT 1025:0:0", chain_body(5000), "OK 7:3:0"},
        {"COMMIT 1025:3:0", chain_body(9000), "OK 9:4:0"},
        {"COMMIT 1025:2:0", chain_body(300), "ERR wrong base"},
        {"GET.COMMIT 4", {}, "OK"},
        {"GET.COMMIT 5", {}, "NO Not found\\."},
        {"GET.COMMITS 99", history_body(5, {}), "OK"},
        {"GET.MODEL", {}, "OK"},
    };
    for (const auto& r : rows) {
        auto [line, data] = c.raw(r.request, r.body);
        EXPECT_TRUE(std::regex_match(line, std::regex(r.reply)))
            << r.request << " -> " << line << " (want " << r.reply << ")";
        if (!r.data.empty()) {
            EXPECT_EQ(data, r.data) << r.request;
        }
    }
    // Large and empty catalogs.
    ASSERT_EQ(c.line("SELECT s1").substr(0, 3), "OK ");
    auto big = c.raw("GET.CATALOG");
    EXPECT_EQ(big.first, "OK");
    EXPECT_EQ(big.second, std::string(100000, 'c'));
    ASSERT_EQ(c.line("SELECT s2").substr(0, 3), "OK ");
    auto empty = c.call(c.api.get_catalog(c.ce));
    ASSERT_TRUE(empty && *empty) << error_of(empty);
    EXPECT_EQ(empty->get().file.size(), 0u);
}

// Numbers that do not fit their field are refused, never wrapped into one that does: the commit
// ids of GET.COMMIT, GET.COMMITS, and COMMIT's base and tip are 64-bit, COMMIT's type 16-bit.
// A COMMIT payload is one delta with nothing after it.
TEST_F(GatherSession, OutOfRangeNumbersAndBytesAfterTheDelta)
{
    client c = connect();
    ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
    ASSERT_EQ(c.line("SELECT numbers").substr(0, 3), "OK ");
    ASSERT_EQ(c.line("COMMIT 1025:0:0", chain_body(0)), "OK 1:0:0");
    const std::string zero = c.raw("GET.COMMIT 0").second;
    ASSERT_FALSE(zero.empty());
    const std::string delta = chain_body(10);
    struct row {
        std::string request;
        std::optional<std::string> body;
        std::string reply;
        std::string data = "";
    } rows[] = {
        {"GET.COMMIT 18446744073709551616", {}, "ERR bad args"}, // 2^64, once commit 0
        {"GET.COMMIT 99999999999999999999999x", {}, "ERR bad args"},
        {"GET.COMMIT -1", {}, "ERR bad args"},
        {"GET.COMMIT 18446744073709551615", {}, "NO Not found."},
        {"GET.COMMIT 4294967296", {}, "NO Not found."}, // 2^32, never commit 0
        {"GET.COMMIT -", {}, "ERR need an uint64_t"},
        {"GET.COMMIT 0", {}, "OK", zero},
        {"GET.COMMITS 18446744073709551616", history_body(0, {}), "ERR bad args"},
        {"GET.COMMITS -1", history_body(0, {}), "ERR bad args"},
        {"GET.COMMITS 18446744073709551615", history_body(0, {}), "OK", zero},
        {"COMMIT 4294968321:0:0", delta, "ERR bad args"}, // 2^32 + 1025, once an add_edge_
        {"COMMIT 66561:0:0", delta, "ERR bad args"},      // 2^16 + 1025
        {"COMMIT 65536:0:0", delta, "ERR bad args"},
        {"COMMIT -1025:0:0", delta, "ERR bad args"},
        {"COMMIT 1025:18446744073709551616:0", delta, "ERR bad args"},
        {"COMMIT 1025:-1:0", delta, "ERR bad args"},
        {"COMMIT 1025:0:18446744073709551616", delta, "ERR bad args"},
        {"COMMIT 1025:0:-1", delta, "ERR bad args"},
        {"COMMIT 1025:0:99999999999999999999x", delta, "ERR bad args"},
        // In range, but commit ids that do not exist, also once cut to 32 bits.
        {"COMMIT 1025:18446744073709551615:0", delta, "ERR wrong base"},
        {"COMMIT 1025:4294967297:0", delta, "ERR wrong base"},
        {"COMMIT 1025:0:4294967296", delta, "ERR wrong tip"},
        {"COMMIT 65535:0:0", delta, "NO 0"}, // a 16-bit type the table does not list
        {"COMMIT 1025:1:0", delta + std::string(1, '\0'), "ERR failed to load delta"},
        {"COMMIT 1025:1:0", delta + "x", "ERR failed to load delta"},
        {"COMMIT 1025:1:0", delta + delta, "ERR failed to load delta"},
        {"COMMIT 1025:1:0", delta, "OK 3:1:0"}, // none of the above was stored
    };
    for (const auto& r : rows) {
        auto [line, data] = c.raw(r.request, r.body);
        EXPECT_EQ(line, r.reply) << r.request;
        EXPECT_EQ(data, r.data) << r.request;
    }
}

// The commit permission table: tier x stage x delta type. An allowed commit with an
// undecodable body reaches the model ("ERR failed to load delta"); a refused one gets "NO 0".
TEST_F(GatherSession, PermissionMatrix)
{
    // Highest tier allowed, per stage, for the types 1025 ... 1032 (1031: root only).
    const unsigned limit[5][8] = {
        {3, 3, 2, 1, 3, 3, 0, 1}, {3, 3, 2, 1, 3, 3, 0, 1}, {2, 3, 3, 1, 2, 3, 0, 1},
        {2, 2, 2, 1, 2, 2, 0, 1}, {1, 1, 1, 1, 1, 1, 0, 1},
    };
    struct user {
        const char* login;
        unsigned tier;
    } users[] = {{"boss:bosspw", 0},
                 {"admin:adminpw", 1},
                 {"ann:annpw", 2},
                 {"proof:proofpw", 3},
                 {"restr:restrpw", 4}};
    for (const auto& u : users) {
        client c = connect();
        ASSERT_EQ(c.line(std::string("LOGIN ") + u.login).substr(0, 3), "OK ");
        for (unsigned stage = 0; stage < 5; ++stage) {
            std::string sel = c.line("SELECT s" + std::to_string(stage));
            ASSERT_EQ(sel.substr(0, 3), "OK ") << sel;
            for (unsigned t = 0; t < 8; ++t) {
                bool allowed = u.tier <= 3 && u.tier <= limit[stage][t];
                std::string got =
                    c.line("COMMIT " + std::to_string(1025 + t) + ":0:0", std::string("\x7f"));
                EXPECT_EQ(got, allowed ? "ERR failed to load delta" : "NO 0")
                    << "tier " << u.tier << " stage " << stage << " type " << 1025 + t;
            }
        }
    }
}

TEST_F(GatherSession, CommitSeriesSkipsHeldCommits)
{
    client c = connect();
    ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
    ASSERT_EQ(c.line("SELECT history"), c.line("SELECT history")); // idempotent
    for (unsigned i = 0; i < 15; ++i) {
        auto r =
            c.call(c.api.commit(c.ce, T::add_edge_, make_mem_file(chain_body(1000.0 * i)), i, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
        EXPECT_EQ(r->get().id, i);
        EXPECT_EQ(r->get().nid0, 1 + 2 * i);
    }
    std::vector<std::string> one(15);
    for (unsigned i = 0; i < 15; ++i) {
        auto r = c.call(c.api.get_commit(c.ce, i));
        ASSERT_TRUE(r && *r) << error_of(r);
        one[i] = read_all(r->get().file);
        EXPECT_FALSE(one[i].empty());
    }
    struct {
        std::uint32_t base;
        std::deque<std::uint32_t> held; // largest first
        std::uint64_t upto;
        std::vector<int> want;
    } cases[] = {
        {5, {8, 7}, 9, {5, 6}}, {10, {12}, 15, {10, 11, 13, 14}}, {5, {8, 7, 6}, 9, {5}},
        {0, {}, 3, {0, 1, 2}},  {13, {}, 1000, {13, 14}},         {15, {}, 15, {}},
    };
    for (const auto& k : cases) {
        auto r =
            c.call(c.api.get_commits(c.ce, make_mem_file(history_body(k.base, k.held)), k.upto));
        ASSERT_TRUE(r && *r) << error_of(r);
        std::string want;
        for (int i : k.want)
            want += one[i];
        EXPECT_EQ(read_all(r->get().file), want) << "base " << k.base << " upto " << k.upto;
    }
}

TEST_F(GatherSession, SecondClientRetriesAndSelectMovesToNewestSession)
{
    client a = connect();
    client b = connect();
    ASSERT_EQ(a.line("LOGIN proof:proofpw").substr(0, 3), "OK ");
    ASSERT_EQ(b.line("LOGIN ann:annpw").substr(0, 3), "OK ");
    ASSERT_EQ(a.line("SELECT s3").substr(0, 3), "OK ");
    std::string sel = b.line("SELECT s1");
    ASSERT_EQ(sel.substr(0, 3), "OK ");
    // Both edit the same place of s1 (stage 1 lets tier 3 add edges) from the same base.
    ASSERT_EQ(a.line("SELECT s1").substr(0, 3), "OK ");
    auto n = b.call(b.api.select(b.ce, "s1"));
    ASSERT_TRUE(n && *n);
    std::uint64_t base = n->get().num_commits;
    auto ra = a.call(a.api.commit(a.ce, T::add_edge_, make_mem_file(chain_body(5000)), base, 0));
    ASSERT_TRUE(ra && *ra) << error_of(ra);
    EXPECT_EQ(ra->get().id, base);
    auto rb = b.call(b.api.commit(b.ce, T::add_edge_, make_mem_file(chain_body(5000.5)), base, 0));
    ASSERT_TRUE(rb && *rb) << error_of(rb);
    EXPECT_EQ(rb->get().nid0, 0u);
    EXPECT_EQ(rb->get().id, 1u);
    EXPECT_GT(rb->get().upto, base);

    // The same user selecting the same project from a second connection unbinds the first.
    client a2 = connect();
    ASSERT_EQ(a2.line("LOGIN proof:proofpw").substr(0, 3), "OK ");
    ASSERT_EQ(a2.line("SELECT s1").substr(0, 3), "OK ");
    EXPECT_EQ(a.line("GET.MODEL"), "NO no repository");
    EXPECT_EQ(a2.line("GET.MODEL"), "OK");
}

// What a session holds is a fact about one project: after a SELECT of another project the
// commits of the first one say nothing, neither as a base that the next commit must not go below
// nor as commits of the new project that the session would be taken to hold.
TEST_F(GatherSession, SelectStartsTheHistoryAfresh)
{
    client c = connect();
    client other = connect();
    ASSERT_EQ(c.line("LOGIN ann:annpw").substr(0, 3), "OK ");
    ASSERT_EQ(other.line("LOGIN proof:proofpw").substr(0, 3), "OK ");
    ASSERT_EQ(c.line("SELECT ha").substr(0, 3), "OK ");
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(c.line("COMMIT 1025:" + std::to_string(i) + ":0", chain_body(100.0 * i)),
                  "OK " + std::to_string(1 + 2 * i) + ":" + std::to_string(i) + ":0");
    // The session holds commits 0 to 2 of ha. Another user makes commits 0 and 1 of hb.
    ASSERT_EQ(other.line("SELECT hb").substr(0, 3), "OK ");
    ASSERT_EQ(other.line("COMMIT 1025:0:0", chain_body(50)), "OK 1:0:0");
    ASSERT_EQ(other.line("COMMIT 1025:1:0", chain_body(70)), "OK 3:1:0");

    ASSERT_EQ(c.line("SELECT hb").substr(0, 3), "OK ");
    // An edit next to hb's commit 0, which this session has not loaded.
    EXPECT_EQ(c.line("COMMIT 1025:0:0", chain_body(50.5)), "RETRY 1");
    // Holding commit 0 of hb (but not 1) is a base below the one reached in ha.
    EXPECT_EQ(c.line("COMMIT 1025:1:0", chain_body(700)), "OK 5:2:0");
    EXPECT_EQ(c.line("COMMIT 1025:1:0", chain_body(70.5)), "RETRY 2");
    // Back in ha the session starts again from nothing, too: base 1 is no longer below its base.
    ASSERT_EQ(c.line("SELECT ha").substr(0, 3), "OK ");
    EXPECT_EQ(c.line("COMMIT 1025:1:0", chain_body(900)), "OK 9:4:0");
}

} // namespace
