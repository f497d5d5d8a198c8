// The proofreading window in-process against the real vorn-gather: a data directory with an
// account of every tier and a project of every stage (each with a catalog of NRRD cubes), the
// server process, and runs of the application that drive one window by conditions checked on
// the GUI thread. The window's settings and the model cache live in temporary directories.
#pragma once

#include "proofread/session/priv.hh"
#include "proofread/window/window.hh"
#include "vorn-test/edge-commits.hh"
#include "vorn-test/gui-steps.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/commit-info.hh"
#include "vorn/gui/application"
#include "vorn/gui/client-trust.hh"
#include "vorn/gui/login-dialog.hh"
#include "vorn/gui/password-dialog.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace vorn::proofread::test {

namespace fs = std::filesystem;

inline client_address address(std::string user, std::string password, std::string host,
                              std::uint16_t port, std::string repo)
{
    client_address a;
    a.user = std::move(user);
    a.password = std::move(password);
    a.host = std::move(host);
    a.port = port;
    a.repo = std::move(repo);
    return a;
}

// The one visible widget of type T among the window's children, null when none.
template <class T>
T* shown(QWidget* w)
{
    if (!w)
        return nullptr;
    for (T* d : w->findChildren<T*>())
        if (d->isVisible())
            return d;
    return nullptr;
}

// One window in one application run.
struct WindowRun {
    using Step = vorn::test::gui_step;
    // The certificate that every run trusts as vorn-proofread trusts "client.certificate".
    static inline std::string certificate;

    Application::guard app;
    QPointer<Window> w = new Window;

    // The runs end by their steps, not when the window closes.
    WindowRun()
    {
        QApplication::setQuitOnLastWindowClosed(false);
        trust_client_certificate(certificate);
    }
    explicit WindowRun(const client_address& a) : WindowRun() { w->set_args(a); }
    ~WindowRun() { delete w.data(); }

    Window::PRIV& priv() { return *w->_priv; }
    Ui::Window& ui() { return w->_priv->_ui; }
    bool started() const { return w && w->_priv->_mode_applied; }

    // The message box shown now, as "text|informative text", or "" when none.
    std::string box_text()
    {
        auto* b = shown<QMessageBox>(w);
        return b ? (b->text() + "|" + b->informativeText()).toStdString() : std::string();
    }
    // The password dialog shown now, as "title|error text", or "" when none.
    std::string password_prompt()
    {
        auto* d = shown<PasswordDialog>(w);
        if (!d)
            return {};
        auto* err = d->findChild<QLabel*>(QStringLiteral("err_msg"));
        return (d->windowTitle() + "|" + (err ? err->text() : QString())).toStdString();
    }
    void type_password(const QString& pw)
    {
        auto* d = shown<PasswordDialog>(w);
        d->findChild<QLineEdit*>(QStringLiteral("passwd"))->setText(pw);
        d->accept();
    }
    void close_box(int button = QMessageBox::Close) { shown<QMessageBox>(w)->done(button); }

    // Runs the application: shows the window, then each step's then once its condition holds,
    // in order. Ends after the last step, or after a minute. True when every step was reached.
    bool drive(std::vector<Step> steps)
    {
        return vorn::test::run_gui_steps(
            steps, 5,
            [&](std::size_t reached) {
                if (reached != steps.size())
                    ADD_FAILURE() << "step " << reached << " not reached; box: " << box_text();
                // Every window of the run lets its connections go, so that the network
                // thread ends with the loop.
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (auto* x = qobject_cast<Window*>(top))
                        x->_priv->post_io([p = x->_priv.get()] { p->close_connections(); });
                QCoreApplication::quit();
            },
            [&] {
                w->show();
                Application::_instance->exec();
            });
    }
};

// The server with its accounts and projects, shared by the tests of the program.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        cache_home = new vorn::test::temp_dir;
        config_home = new vorn::test::temp_dir;
        ::setenv("XDG_CACHE_HOME", cache_home->path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_home->path().c_str(), 1);
        std::vector<vorn::test::account> accounts = {{"locked", 10, "lockpw"}};
        for (unsigned t = 0; t <= 4; ++t)
            accounts.push_back({"t" + std::to_string(t), t, "pw" + std::to_string(t)});
        std::vector<vorn::test::project> projects = {{"nocat", 1, ""}, {"singular", 1, ""}};
        for (unsigned s = 0; s <= 4; ++s)
            projects.push_back({"s" + std::to_string(s), s, ""});
        for (const auto& name : extra_projects)
            projects.push_back({name, 1, ""});
        dir = new vorn::test::data_dir(accounts, projects);
        for (unsigned s = 0; s <= 4; ++s)
            std::ofstream(dir->path / "DATA" / ("s" + std::to_string(s) + ".catalog"))
                << catalog_text;
        for (const auto& name : extra_projects)
            std::ofstream(dir->path / "DATA" / (name + ".catalog")) << catalog_text;
        std::ofstream(dir->path / "DATA" / "singular.catalog")
            << "[flat]\nlocation=f.nrrd\nsize=8 8 8\ndirection=1 0 0 2 0 0 0 0 1\n";
        // The windows trust the server's certificate as the program trusts its configured one:
        // for the protocol connection and for the cube downloads alike.
        WindowRun::certificate = (dir->path / "certificate").string();
        srv = new vorn::test::server_proc(dir->path);
        load_projects();
    }
    // Every project loaded by the server.
    static void load_projects()
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        for (const char* p : {"nocat", "singular", "s0", "s1", "s2", "s3", "s4"})
            EXPECT_EQ(c.select_loaded(p).substr(0, 3), "OK ");
        // Projects of many large commits take a while to load (longer under the sanitizers).
        for (const auto& p : extra_projects) {
            std::string r;
            for (int i = 0; i < 12 && (r = c.select_loaded(p)) == "NO no repository"; ++i) {
            }
            EXPECT_EQ(r.substr(0, 3), "OK ") << p;
        }
    }
    // The server started again on the same data: each project's snapshot holds its commits.
    static void restart_server()
    {
        delete srv;
        srv = nullptr;
        srv = new vorn::test::server_proc(dir->path);
        load_projects();
    }
    // Adds count commits of edges of about bytes encoded bytes to the project, which holds have
    // commits before.
    static void add_commits(const std::string& project, std::uint32_t have, std::uint32_t count,
                            std::size_t bytes)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        vorn::test::add_edge_commits(c, have, count, bytes);
    }
    // Waits until the project's snapshot, which the server writes on a pool thread after the
    // first commit of a project, holds that many commits: a snapshot written after later commits
    // have come holds them too, and a load then has fewer commits to catch up.
    static void wait_for_snapshot(const std::string& project, std::uint64_t commits)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto snap = c.call(c.api.get_model(c.ce));
            ASSERT_TRUE(snap && *snap) << vorn::test::error_of(snap);
            std::uint64_t n = 0;
            if (snap->get().file) {
                edge_model m;
                edge_model::loader l(m);
                auto sb = make_streambuf(std::move(snap->get().file));
                n = l.init(*sb);
            }
            if (n >= commits)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << project << ": no snapshot";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The project's model as the server hands it out, in plain steps: its snapshot, then every
    // commit after it replayed one by one.
    static void direct_replay(const std::string& project, edge_model& m)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        auto sel = c.call(c.api.select(c.ce, project));
        ASSERT_TRUE(sel && *sel) << vorn::test::error_of(sel);
        const std::uint64_t count = sel->get().num_commits;
        auto snap = c.call(c.api.get_model(c.ce));
        ASSERT_TRUE(snap && *snap) << vorn::test::error_of(snap);
        commit_history h;
        if (snap->get().file) {
            edge_model::loader l(m);
            auto sb = make_streambuf(std::move(snap->get().file));
            const auto n = l.init(*sb);
            if (n != 0)
                h.advance_base(static_cast<std::uint32_t>(n));
        }
        if (h._base < count) {
            auto r = c.call(c.api.get_commits(c.ce, save_to_mem_file(h), count));
            ASSERT_TRUE(r && *r) << vorn::test::error_of(r);
            auto sb = make_streambuf(std::move(r->get().file));
            for (std::uint64_t i = h._base; i < count; ++i) {
                commit_info ci;
                ASSERT_TRUE(ci.load(*sb));
                edge_model::loader l(m);
                ASSERT_TRUE(l.replay(ci, *sb));
            }
        }
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
    // Commits an edge of 11 points from x0 to x1 at y 128, z 32 to the project, which holds
    // base commits, with the left link given (a node: the edge goes on from it).
    static void commit_line(const std::string& project, link_id left, std::uint32_t base, double x0,
                            double x1)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        std::vector<node_attr> pts;
        for (int i = 0; i <= 10; ++i)
            pts.push_back(vorn::test::at(x0 + (x1 - x0) * i / 10, 128, 32));
        // A linked end stands for the existing node.
        if (left.is_node())
            pts.front() = node_attr{};
        auto r = c.call(c.api.commit(c.ce, delta_type::add_edge_,
                                     vorn::test::make_mem_file(vorn::test::encode(
                                         vorn::test::edge(left, {}, std::move(pts)))),
                                     base, 0));
        ASSERT_TRUE(r && *r) << vorn::test::error_of(r);
        ASSERT_NE(r->get().nid0, 0u) << r->get().id << " " << r->get().upto;
    }
    // Commit id of the project as the server hands it out (GET.COMMIT), its header and its
    // payload decoded as type T.
    template <delta_type T>
    static delta<T> read_commit(const std::string& project, std::uint64_t id, commit_info& ci)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        EXPECT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        delta<T> d;
        auto r = c.call(c.api.get_commit(c.ce, id));
        EXPECT_TRUE(r && *r) << vorn::test::error_of(r);
        if (!r || !*r)
            return d;
        auto sb = make_streambuf(std::move(r->get().file));
        EXPECT_TRUE(ci.load(*sb));
        EXPECT_EQ(ci.type, T);
        EXPECT_TRUE((delta_traits<void, T>::load(d, *sb)));
        return d;
    }
    static void TearDownTestSuite()
    {
        WindowRun::certificate.clear();
        delete srv;
        delete dir;
        delete config_home;
        delete cache_home;
    }
    void SetUp() override { QSettings().clear(); }

    static client_address login(unsigned tier, const std::string& repo, std::string password = "")
    {
        return address("t" + std::to_string(tier), std::move(password), "127.0.0.1", srv->port,
                       repo);
    }

    static constexpr const char* catalog_text = "[overview]\n"
                                                "location=ov.nrrd\n"
                                                "size=64 64 16\n"
                                                "direction=4 0 0 0 4 0 0 0 4\n"
                                                "[cubes]\n"
                                                "cubesize=64 64 32\n"
                                                "pattern=cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd\n"
                                                "size=256 256 64\n";
    static inline std::vector<std::string> extra_projects;
    static inline vorn::test::temp_dir* cache_home = nullptr;
    static inline vorn::test::temp_dir* config_home = nullptr;
    static inline vorn::test::data_dir* dir = nullptr;
    static inline vorn::test::server_proc* srv = nullptr;
};

} // namespace vorn::proofread::test
