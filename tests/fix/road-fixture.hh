// The session against the real server: a data directory with accounts of several tiers and a
// few projects, the server process, and a run of the application (offscreen, the recording
// Adapter) driven by conditions checked on the GUI thread.
#pragma once

#include "session-fixture.hh"
#include "vorn-test/edge-commits.hh"
#include "vorn-test/gui-steps.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/gui/client-trust.hh"

#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::fix::test {

using tcp = boost::asio::ip::tcp;
namespace fs = std::filesystem;

inline SessionArgs args(std::string user, std::string password, std::string host,
                        std::uint16_t port, std::string repo)
{
    SessionArgs a;
    a.user = std::move(user);
    a.password = std::move(password);
    a.host = std::move(host);
    a.port = port;
    a.repo = std::move(repo);
    return a;
}

inline std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : "\n") + s;
    return out;
}

// One session in one application run. Members in this order: the session outlives the
// application, which outlives the window.
struct SessionRun {
    using Step = vorn::test::gui_step;

    // The certificate that every run trusts as vorn-fix trusts "client.certificate".
    static inline std::string certificate;

    std::shared_ptr<TestSession> s = std::make_shared<TestSession>();
    Application::guard app;
    QObject window;

    explicit SessionRun(const SessionArgs& a)
    {
        trust_client_certificate(certificate);
        s->set_window(&window);
        s->_args = a;
    }

    // The model has been loaded and the session is free.
    bool loaded() const { return s->_conn_stage == 2 && s->_prelock_model.load() == 0; }

    // Runs the application: kickoff (default: start) on the GUI thread, then each step's then
    // once its condition holds, in order. Ends after the last step, or after a minute; the
    // session's connections are closed first so that the network thread runs dry. True when
    // every step was reached.
    bool drive(std::vector<Step> steps, std::function<void()> kickoff = {})
    {
        return vorn::test::run_gui_steps(
            steps, 2,
            [&](std::size_t) {
                TestSession::post_io([p = s.get()] { p->close_connection(); });
                Application::request_quit();
            },
            [&] {
                s->post_ui([&] {
                    if (kickoff)
                        kickoff();
                    else
                        s->start();
                });
                Application::_instance->exec();
            });
    }
};

// The server with its projects, shared by the tests of one program.
class RoadServer : public ::testing::Test {
protected:
    static constexpr std::uint32_t p_commits = 3;

    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "minimal", 1);
        ::setenv("QT_NO_GLIB", "1", 1);
        cache_home = new vorn::test::temp_dir;
        ::setenv("XDG_CACHE_HOME", cache_home->path().c_str(), 1);
        dir = new vorn::test::data_dir({{"ann", 2, "annpw"},
                                        {"proof", 3, "proofpw"},
                                        {"locked", 10, "lockpw"},
                                        {"admin", 1, "adminpw"}},
                                       projects());
        std::ofstream(dir->path / "DATA" / "p.catalog") << catalog_text;
        for (const auto& list : {extra_projects, initial_projects})
            for (const auto& name : list)
                std::ofstream(dir->path / "DATA" / (name + ".catalog")) << catalog_text;
        std::ofstream(dir->path / "DATA" / "flat.catalog")
            << "[flat]\nlocation=f.nrrd\nsize=8 8 8\ndirection=1 0 0 2 0 0 0 0 1\n";
        // The sessions trust the server's certificate as the program trusts its configured
        // one: for the protocol connection and for the cube downloads alike.
        SessionRun::certificate = (dir->path / "certificate").string();
        srv = new vorn::test::server_proc(dir->path);
        vorn::test::client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        for (const auto& p : projects())
            EXPECT_EQ(c.select_loaded(p.name).substr(0, 3), "OK ");
        EXPECT_EQ(c.line("SELECT p").substr(0, 3), "OK ");
        using vorn::test::at;
        // One edge of five nodes, then a property and a proofread mark on it.
        commit(c, delta_type::add_edge_,
               vorn::test::encode(vorn::test::edge(
                   {}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 0, 0), at(30, 0, 0), at(40, 0, 0)})),
               0);
        commit(c, delta_type::proofread_, vorn::test::encode(delta<delta_type::proofread_>{{1, 2}}),
               1);
        commit(c, delta_type::proofread_, vorn::test::encode(delta<delta_type::proofread_>{{3}}),
               2);
    }
    static std::vector<vorn::test::project> projects()
    {
        std::vector<vorn::test::project> out = {{"p", 1, ""}, {"nocat", 1, ""}, {"flat", 1, ""}};
        for (const auto& name : extra_projects)
            out.push_back({name, 1, ""});
        for (const auto& name : initial_projects)
            out.push_back({name, 0, ""});
        return out;
    }

    // Adds count commits to the project, each one edge of about bytes encoded bytes along x at
    // its own y (no two touch). The project holds have commits before.
    static void add_commits(const std::string& project, std::uint32_t have, std::uint32_t count,
                            std::size_t bytes)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        vorn::test::add_edge_commits(c, have, count, bytes);
    }
    static void TearDownTestSuite()
    {
        SessionRun::certificate.clear();
        delete srv;
        delete dir;
        delete cache_home;
    }

    static void commit(vorn::test::client& c, delta_type t, const std::string& bytes,
                       std::uint64_t base)
    {
        auto r = c.call(c.api.commit(c.ce, t, vorn::test::make_mem_file(bytes), base, 0));
        ASSERT_TRUE(r && *r) << vorn::test::error_of(r);
        ASSERT_NE(r->get().nid0 + r->get().id, 0u);
    }

    // The catalog of project p as a file (for the scripted peer).
    static fs::path catalog_file() { return dir->path / "DATA" / "p.catalog"; }

    static constexpr const char* catalog_text = "[overview]\n"
                                                "location=ov.nrrd\n"
                                                "size=64 64 16\n"
                                                "direction=4 0 0 0 4 0 0 0 4\n"
                                                "range=0 1000\n"
                                                "[cubes]\n"
                                                "cubesize=64 64 32\n"
                                                "range=0 255\n"
                                                "pattern=cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd\n"
                                                "size=256 256 64\n";

    // Projects a test program adds to the data directory before the suite starts: open ones,
    // and ones in the initial stage.
    static inline std::vector<std::string> extra_projects, initial_projects;
    static inline vorn::test::temp_dir* cache_home = nullptr;
    static inline vorn::test::data_dir* dir = nullptr;
    static inline vorn::test::server_proc* srv = nullptr;
};

} // namespace vorn::fix::test
