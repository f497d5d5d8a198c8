// The rights of an open own-protocol session are those of its account now: the real vorn-gather
// process demoted through the HTTPS API (driven by curl) refuses the next request of a session
// opened before, also where an access list turns the new tier away; a second LOGIN leaves no
// project selected; and (the server object in this process) an account that is gone is nobody.
// ctest-labels: tsan
#include "inproc-server.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"

namespace {

using namespace vorn::test;

std::string chain_body(double x)
{
    return encode(edge({}, {}, {at(x, 0, 0), at(x + 1, 0, 0)}));
}

// One server per test, with an administrator to demote the others through the HTTPS API.
class GatherRights : public ::testing::Test {
protected:
    client connect() { return client(srv, dir.path / "certificate"); }

    // An HTTPS request by curl with the body given and the further options; the answer's body.
    std::string curl(const std::string& target, std::vector<std::string> options,
                     const std::string& body)
    {
        fs::path file = dir.path / "curl-body";
        write_file(file.string(), body);
        std::string port = std::to_string(srv.port);
        std::vector<std::string> args = {"-s",
                                         "--max-time",
                                         "30",
                                         "--cacert",
                                         (dir.path / "certificate").string(),
                                         "--resolve",
                                         "localhost:" + port + ":127.0.0.1"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(),
                    {"--data-binary", "@" + file.string(), "https://localhost:" + port + target});
        return run_tool("curl", args).out;
    }
    std::string chtier(const std::string& lines)
    {
        std::string token = tool_output(
            "jq", {"-r", ".token"}, {.input = curl("/api/login", {"-X", "POST"}, "admin:adminpw")});
        while (!token.empty() && token.back() == '\n')
            token.pop_back();
        return curl("/api/chtier", {"-X", "POST", "-H", "Authorization: Bearer " + token}, lines);
    }

    data_dir dir{
        {{"admin", 1, "adminpw"}, {"ann", 2, "annpw"}, {"lena", 2, "lenapw"}, {"bob", 2, "bobpw"}},
        // club takes annotators and better, as annotators; nobody else
        {{"open", 1, ""}, {"club", 1, "@2:2\n*:99\n"}}};
    server_proc srv{dir.path};
};

TEST_F(GatherRights, DemotionReachesOpenSessions)
{
    client ann = connect();
    client lena = connect();
    ASSERT_EQ(ann.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    ASSERT_EQ(lena.line("LOGIN lena:lenapw"), "OK 2:lena gecos");
    ASSERT_EQ(ann.select_loaded("open").substr(0, 3), "OK ");
    ASSERT_EQ(lena.select_loaded("club").substr(0, 3), "OK ");
    ASSERT_EQ(ann.line("COMMIT 1025:0:0", chain_body(0)), "OK 1:0:0");
    ASSERT_EQ(ann.line("GET.COMMIT 0"), "OK");
    ASSERT_EQ(lena.line("GET.COMMIT 0"), "NO Not found.");

    // ann is locked; lena becomes a proofreader, whom club's list shuts out.
    ASSERT_EQ(chtier("ann:10\nlena:3\n"), "ok");
    struct {
        client& c;
        std::string request;
        std::optional<std::string> body;
        std::string reply;
    } rows[] = {
        {ann, "GET.COMMIT 0", {}, "NO Permission denied."},
        {ann, "GET.MODEL", {}, "NO Permission denied."},
        {ann, "GET.STATE", {}, "NO Permission denied."},
        {ann, "GET.COMMITS 1", history_body(0, {}), "NO Permission denied."},
        {ann, "COMMIT 1025:1:0", chain_body(10), "NO 0"},
        {ann, "SELECT open", {}, "NO Permission denied."},
        {lena, "GET.COMMIT 0", {}, "NO Permission denied."},
        {lena, "GET.CATALOG", {}, "NO Permission denied."},
        {lena, "COMMIT 1025:0:0", chain_body(10), "NO 0"},
        {lena, "SELECT club", {}, "NO Permission denied."},
        {lena, "GET.STATE", {}, "NO Not found."}, // still logged in, with tier 3
    };
    for (auto& r : rows)
        EXPECT_EQ(r.c.line(r.request, r.body), r.reply) << r.request;
    EXPECT_EQ(lena.line("SELECT open").substr(0, 5), "OK 3:");

    // Rights given back count at once, too; ann's selection was kept.
    ASSERT_EQ(chtier("ann:2\n"), "ok");
    EXPECT_EQ(ann.line("GET.COMMIT 0"), "OK");
    EXPECT_EQ(ann.line("COMMIT 1025:1:0", chain_body(10)), "OK 3:1:0");
}

TEST_F(GatherRights, SecondLoginDropsTheSelection)
{
    client c = connect();
    ASSERT_EQ(c.line("LOGIN bob:bobpw"), "OK 2:bob gecos");
    ASSERT_EQ(c.select_loaded("club").substr(0, 5), "OK 2:");
    ASSERT_EQ(c.line("GET.COMMIT 0"), "NO Not found.");
    // A failed LOGIN changes nothing.
    ASSERT_EQ(c.line("LOGIN admin:wrong"), "NO Authentication failure.");
    ASSERT_EQ(c.line("GET.COMMIT 0"), "NO Not found.");
    ASSERT_EQ(c.line("LOGIN admin:adminpw"), "OK 1:admin gecos");
    EXPECT_EQ(c.line("GET.MODEL"), "NO Permission denied.");
    EXPECT_EQ(c.line("GET.COMMIT 0"), "NO Permission denied.");
    EXPECT_EQ(c.line("COMMIT 1025:0:0", chain_body(20)), "NO 0");
    // Selected again, under the new account's rights.
    EXPECT_EQ(c.line("SELECT club").substr(0, 5), "OK 2:");
    EXPECT_EQ(c.line("SELECT open").substr(0, 5), "OK 1:");
}

// The server object in this process, so that an account can be taken away while it runs.
TEST(GatherRightsInProcess, AnAccountThatIsGoneIsNobody)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    inproc_server srv(priv, d.path);
    {
        client c(srv.endpoint(), d.path / "certificate");
        ASSERT_EQ(c.line("LOGIN ann:annpw"), "OK 2:ann gecos");
        ASSERT_EQ(c.select_loaded("open").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("GET.COMMIT 0"), "NO Not found.");
        {
            std::unique_lock<std::shared_mutex> lck(priv->env->accounts_lock);
            priv->env->accounts.erase(std::string("ann"));
        }
        EXPECT_EQ(c.line("GET.COMMIT 0"), "NO Permission denied.");
        EXPECT_EQ(c.line("GET.STATE"), "NO Permission denied.");
        EXPECT_EQ(c.line("COMMIT 1025:0:0", chain_body(0)), "NO 0");
        EXPECT_EQ(c.line("SELECT open"), "NO Permission denied.");
    }
}

} // namespace
