// The session's start-up road against the real vorn-gather process on loopback, against a
// scripted TLS peer for replies the server never sends, and against `openssl s_server` for
// certificates the session must refuse.
#include "road-fixture.hh"

namespace vorn::fix::test {
namespace {

using vorn::test::free_port;

class Road : public RoadServer {};

// The whole road: title, channels, properties, the model of the repository's commits.
TEST_F(Road, NumericHostReachesStageTwo)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "p"));
    ASSERT_TRUE(r.drive({{[&] { return r.loaded(); }}}));
    auto& a = r.s->adapter();
    EXPECT_EQ(a.errors, std::vector<std::string>{});
    EXPECT_EQ(a.prompts, std::vector<std::string>{});
    EXPECT_EQ(a.title, "ann@127.0.0.1:" + std::to_string(srv->port) + "/p[*]");
    EXPECT_EQ(a.properties["addr"], "127.0.0.1:" + std::to_string(srv->port));
    EXPECT_EQ(a.properties["user"], "ann (ann gecos)");
    EXPECT_EQ(a.properties["tier"], "annotator");
    EXPECT_EQ(a.properties["tier2"], "annotator");
    EXPECT_EQ(a.properties["stage"], "open");
    // One pattern series and one location series: "Disabled" and the one, preselected.
    EXPECT_EQ(a.channels[0], "Disabled=0 *overview=1");
    EXPECT_EQ(a.channels[1], "Disabled=0 *cubes=2");
    EXPECT_TRUE(a.frames[0] && a.frames[1]);
    EXPECT_EQ(r.s->_global_ch, 1u);
    EXPECT_EQ(r.s->_closeup_ch, 2u);
    EXPECT_EQ(r.s->_hist._base, p_commits);
    EXPECT_EQ(r.s->_model._edges.size(), 1u);
    EXPECT_EQ(r.s->_prelock_model.load(), 0);
    EXPECT_TRUE(a._ui.tracing_end->enabled);
    EXPECT_TRUE(a._ui.view_refresh->enabled);
    EXPECT_EQ(a.icon, "changes-allow-symbolic");
}

// The failures of the road, each row one start. "then" answers the password prompt.
TEST_F(Road, FailureTable)
{
    const std::string port = std::to_string(srv->port);
    const std::uint16_t closed = free_port();
    struct Row {
        const char* name;
        SessionArgs a;
        std::vector<std::string> passwords; // typed at each prompt, in order
        std::string errors;                 // expected boxes, "\n"-joined
        std::string prompts;                // expected prompts, "\n"-joined
        std::uint32_t stage;
    };
    const std::string acct = "ann@127.0.0.1:" + port;
    const std::vector<Row> rows = {
        {"refused, then cancelled",
         args("ann", "wrong", "127.0.0.1", srv->port, "p"),
         {""},
         "",
         "password " + acct + "|Authentication failure.",
         0},
        {"refused, then the right one",
         args("ann", "wrong", "127.0.0.1", srv->port, "p"),
         {"annpw"},
         "",
         "password " + acct + "|Authentication failure.",
         2},
        {"no password asks first",
         args("ann", "", "127.0.0.1", srv->port, "p"),
         {"annpw"},
         "",
         "password " + acct + "|",
         2},
        {"locked",
         args("locked", "lockpw", "127.0.0.1", srv->port, "p"),
         {},
         "Login error.|User locked.|",
         "",
         1},
        {"proofreader may not edit",
         args("proof", "proofpw", "127.0.0.1", srv->port, "p"),
         {},
         "Permission error.|Using Vorn Fix not allowed.|",
         "",
         1},
        {"no such repository",
         args("ann", "annpw", "127.0.0.1", srv->port, "nosuch"),
         {},
         "Select error.|project not found|",
         "",
         1},
        {"no catalog",
         args("ann", "annpw", "127.0.0.1", srv->port, "nocat"),
         {},
         "Unable to load catalog.|Not found.|",
         "",
         1},
        {"catalog without inverse",
         args("ann", "annpw", "127.0.0.1", srv->port, "flat"),
         {},
         "Unable to load catalog.|no inverse|",
         "",
         1},
        {"nothing listens",
         args("ann", "annpw", "127.0.0.1", closed, "p"),
         {},
         "",
         "retry Unable to connect to [127.0.0.1:" + std::to_string(closed) +
             "].|Connection refused|",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRun r(row.a);
        std::size_t answered = 0;
        const bool done = r.drive({{[&] {
            auto& a = r.s->adapter();
            if (answered < row.passwords.size() && a.prompts.size() > answered &&
                a.prompts[answered].starts_with("password ")) {
                r.s->got_password(std::string(row.passwords[answered++]));
                return false;
            }
            return !a.errors.empty() || r.loaded() ||
                   (answered == row.passwords.size() && r.s->_conn_stage == 0) ||
                   (!a.prompts.empty() && a.prompts.back().starts_with("retry "));
        }}});
        EXPECT_TRUE(done);
        auto& a = r.s->adapter();
        EXPECT_EQ(joined(a.errors), row.errors);
        EXPECT_EQ(joined(a.prompts), row.prompts);
        EXPECT_EQ(r.s->_conn_stage, row.stage);
        if (row.stage != 2) {
            EXPECT_EQ(r.s->_hist._base, 0u);
            EXPECT_TRUE(r.s->_model._edges.empty());
        }
    }
}

// A host name is looked up; with the first of two addresses refusing, the status bar shows it,
// the second is used, and a later road goes straight to it.
TEST_F(Road, ResolvedAddressesAreTriedInTurn)
{
    {
        SessionRun r(args("ann", "annpw", "localhost", srv->port, "p"));
        ASSERT_TRUE(r.drive({{[&] { return r.loaded(); }}}));
        EXPECT_EQ(r.s->adapter().properties["addr"], "127.0.0.1:" + std::to_string(srv->port));
        EXPECT_EQ(r.s->adapter().errors, std::vector<std::string>{});
    }
    SessionRun r(args("ann", "annpw", "localhost", srv->port, "p"));
    const auto v4 = [](const char* a) {
        return tcp::endpoint(boost::asio::ip::make_address(a), 0);
    };
    const bool done = r.drive({{[&] { return r.loaded(); }, [&] { r.s->retry_connect(); }},
                               {[&] { return r.s->adapter().property_sets == 10 && r.loaded(); }}},
                              [&] {
                                  TestSession::post_io([&] {
                                      r.s->_resolved = {v4("127.0.0.2"), v4("127.0.0.1")};
                                      r.s->connect();
                                  });
                              });
    ASSERT_TRUE(done);
    EXPECT_EQ(r.s->adapter().messages,
              std::vector<std::string>{"Unable to connect to [127.0.0.2:" +
                                       std::to_string(srv->port) + "]: Connection refused"});
    EXPECT_EQ(r.s->_endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(r.s->adapter().errors, std::vector<std::string>{});
}

} // namespace
} // namespace vorn::fix::test
