// The proofreading window in-process on a virtual X server: its form, the two ways it starts,
// the login with the password dialog, the boxes of the start-up failures, and the access mode
// of every stage and tier, against the real vorn-gather.
#include "vorn-test/loopback.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/scripted-peer.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/endpoint-text.hh"
#include "window-fixture.hh"

#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <map>
#include <thread>
#include <utility>

namespace vorn::proofread::test {

namespace {

// ---- The form ---------------------------------------------------------------------------------

TEST_F(ServerTest, FormActionsFromOneTable)
{
    WindowRun r;
    struct row {
        const char* name;
        const char* text;
        const char* shortcut;
        QAction::MenuRole role;
        bool visible;
        bool checkable;
    };
    using R = QAction::MenuRole;
    const std::vector<row> rows = {
        {"file_open", "&Open...", "Ctrl+O", R::NoRole, true, false},
        {"file_close", "&Close", "Ctrl+W", R::NoRole, true, false},
        {"file_launch", "&Launch...", "", R::ApplicationSpecificRole, true, false},
        {"file_options", "&Options", "", R::PreferencesRole, true, false},
        {"file_quit", "&Quit", "Ctrl+Q", R::QuitRole, true, false},
        {"goto_target", "&Goto target", "G", R::NoRole, true, false},
        {"pick_current", "&Pick current", "", R::NoRole, false, false},
        {"goto_next_node", "&Skip current node", "S", R::NoRole, true, false},
        {"goto_next_cube", "Skip current &cube", "Shift+S", R::NoRole, true, false},
        {"neuron_create", "Create &neuron", "Ctrl+N", R::NoRole, true, false},
        {"report_error", "Report &error", "Ctrl+E", R::NoRole, true, false},
        {"reopen_error", "Re&open error", "", R::NoRole, true, false},
        {"resolve_error", "&Resolve error...", "Ctrl+R", R::NoRole, true, false},
        {"view_refresh", "&Refresh", "F5", R::NoRole, true, false},
        {"view_slice", "&Slice", "V, S", R::NoRole, true, true},
        {"view_data_only", "&Data only", "D", R::NoRole, true, true},
        {"view_config", "&Configure", "", R::NoRole, true, false},
        {"tracing_connect", "&Connect", "C", R::NoRole, true, false},
        {"tracing_extend", "&Extend", "Space", R::NoRole, true, false},
        {"tracing_branch", "&Branch", "B", R::NoRole, true, false},
        {"tracing_end", "En&d", "E", R::NoRole, true, false},
        {"tracing_end_as", "End &as...", "Shift+E", R::NoRole, true, false},
        {"act_rec_mark1", "Mark &1 ???", "1", R::TextHeuristicRole, false, false},
        {"act_rec_mark0", "Clear mark (&0) ???", "0", R::TextHeuristicRole, false, false},
        {"tracing_delete", "Dele&te", "X", R::NoRole, true, false},
        {"tracing_examine", "Exa&mined", "W", R::NoRole, true, false},
        {"help_manual", "&Manual", "F1", R::NoRole, true, false},
        {"help_about", "&About", "", R::AboutRole, true, false},
    };
    const auto actions = r.w->findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly);
    std::map<QString, QAction*> by_name;
    for (QAction* a : actions)
        if (!a->objectName().isEmpty())
            by_name[a->objectName()] = a;
    EXPECT_EQ(by_name.size(), rows.size());
    for (const auto& x : rows) {
        QAction* a = by_name[QString::fromLatin1(x.name)];
        ASSERT_NE(a, nullptr) << x.name;
        EXPECT_EQ(a->text().toStdString(), x.text) << x.name;
        EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(x.shortcut))) << x.name;
        EXPECT_EQ(a->menuRole(), x.role) << x.name;
        EXPECT_EQ(a->isVisible(), x.visible) << x.name;
        EXPECT_EQ(a->isCheckable(), x.checkable) << x.name;
        EXPECT_FALSE(a->toolTip().isEmpty()) << x.name;
    }
    // Before a repository is open only what needs none is enabled.
    for (const char* n : {"file_open", "file_close", "file_quit", "goto_target", "view_config"})
        EXPECT_TRUE(by_name[QString::fromLatin1(n)]->isEnabled()) << n;
    for (const char* n : {"view_refresh", "goto_next_cube", "tracing_extend", "tracing_end"})
        EXPECT_FALSE(by_name[QString::fromLatin1(n)]->isEnabled()) << n;
    EXPECT_EQ(r.w->windowTitle().toStdString(), "Proofread");
    EXPECT_EQ(r.w->objectName().toStdString(), "vorn__proofread__Window");

    // "1" and "0" reach no action; a language change empties the three labels.
    QSignalSpy mark1(by_name["act_rec_mark1"], &QAction::triggered);
    QSignalSpy mark0(by_name["act_rec_mark0"], &QAction::triggered);
    bool done = r.drive({{[&] { return r.w->isVisible() && r.ui().canvas->isValid(); },
                          [&] {
                              QTest::keyClick(r.w, Qt::Key_1);
                              QTest::keyClick(r.w, Qt::Key_0);
                              r.ui().cur_node->setText("@1");
                              r.ui().tgt_node->setText("@2");
                              r.ui().mode->setText("Edit");
                              QEvent change(QEvent::LanguageChange);
                              QCoreApplication::sendEvent(r.w, &change);
                              EXPECT_TRUE(vorn::test::save_screenshot(r.w->grab().toImage(),
                                                                      "proofread-window-form"));
                          }},
                         {[&] { return shown<QDialog>(r.w) != nullptr; }}});
    EXPECT_TRUE(done);
    EXPECT_EQ(mark1.count(), 0);
    EXPECT_EQ(mark0.count(), 0);
    EXPECT_TRUE(r.ui().cur_node->text().isEmpty());
    EXPECT_TRUE(r.ui().tgt_node->text().isEmpty());
    EXPECT_TRUE(r.ui().mode->text().isEmpty());
}

// ---- Starts and login -------------------------------------------------------------------------

// No password: "Authentication Required"; a wrong one: "Login Error" with the server's text;
// an empty one: "Empty."; then the right one logs in and the access mode is applied.
TEST_F(ServerTest, PasswordDialogPaths)
{
    WindowRun r(login(1, "s1"));
    EXPECT_EQ(r.w->windowTitle().toStdString(),
              "t1@127.0.0.1:" + std::to_string(srv->port) + "/s1[*]");
    EXPECT_FALSE(r.ui().file_open->isEnabled());
    std::string refused;
    bool ok = r.drive({
        {[&] { return r.password_prompt() == "Authentication Required|"; },
         [&] { r.type_password("wrong"); }},
        {[&] { return r.password_prompt().rfind("Login Error|", 0) == 0; },
         [&] {
             refused = r.password_prompt();
             r.type_password("");
         }},
        {[&] { return r.password_prompt() == "Login Error|Empty."; },
         [&] { r.type_password("pw1"); }},
        {[&] { return r.started(); }},
    });
    EXPECT_TRUE(ok);
    EXPECT_GT(refused.size(), std::string("Login Error|").size()) << refused;
    EXPECT_EQ(r.ui().mode->text().toStdString(), "Edit");
    EXPECT_FALSE(r.ui().file_open->isEnabled());
    EXPECT_TRUE(r.ui().view_refresh->isEnabled());
}

TEST_F(ServerTest, CancelledPasswordClosesTheWindow)
{
    WindowRun r(login(1, "s1"));
    EXPECT_TRUE(r.drive({{[&] { return !r.password_prompt().empty(); },
                          [&] { shown<PasswordDialog>(r.w)->reject(); }},
                         {[&] { return r.w.isNull(); }}}));
}

// Started without arguments: the login dialog; rejecting it enables Open again, and Open shows
// it anew; accepted, the session starts and Open stays disabled for good.
TEST_F(ServerTest, LoginDialogStart)
{
    WindowRun r;
    auto fill = [&](const QString& repo, const QString& user, const QString& pw) {
        auto* d = shown<login_dialog>(r.w);
        d->findChild<QLineEdit*>(QStringLiteral("repo"))->setText(repo);
        d->findChild<QLineEdit*>(QStringLiteral("user"))->setText(user);
        d->findChild<QLineEdit*>(QStringLiteral("pass"))->setText(pw);
        d->accept();
    };
    const QString repo = QStringLiteral("127.0.0.1:%1/s2").arg(srv->port);
    bool ok = r.drive({
        {[&] { return shown<login_dialog>(r.w) != nullptr; },
         [&] {
             EXPECT_FALSE(r.ui().file_open->isEnabled());
             shown<login_dialog>(r.w)->reject();
         }},
        {[&] { return r.ui().file_open->isEnabled(); }, [&] { r.ui().file_open->trigger(); }},
        {[&] { return shown<login_dialog>(r.w) != nullptr; },
         [&] { fill(repo, QStringLiteral("t3"), QStringLiteral("pw3")); }},
        {[&] { return r.started(); }},
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.ui().mode->text().toStdString(), "Proofread");
    EXPECT_FALSE(r.ui().file_open->isEnabled());
    EXPECT_EQ(r.w->windowTitle().toStdString(),
              "t3@127.0.0.1:" + std::to_string(srv->port) + "/s2[*]");
}

// ---- Failures of the start-up road --------------------------------------------------------------

// Each row from a real cause: the box, its text and informative text, and that closing it
// closes the window.
TEST_F(ServerTest, FailureBoxes)
{
    vorn::test::refused_port closed;
    struct row {
        client_address a;
        std::string text; // the box's text
        std::string info; // a prefix of its informative text
    };
    const std::vector<row> rows = {
        {address("t1", "pw1", "127.0.0.1", closed.port(), "s1"),
         "Unable to connect to [127.0.0.1:" + std::to_string(closed.port()) + "].", ""},
        {address("t1", "pw1", "nonexistent.invalid", srv->port, "s1"),
         "Unable to look up `nonexistent.invalid'.", ""},
        {address("locked", "lockpw", "127.0.0.1", srv->port, "s1"), "Login error.", "User locked."},
        {login(1, "absent", "pw1"), "Select error.", ""},
        {login(1, "nocat", "pw1"), "Unable to load catalog.", ""},
        {login(1, "singular", "pw1"), "Unable to load catalog.", "no inverse"},
    };
    for (const auto& x : rows) {
        WindowRun r(x.a);
        std::string seen;
        EXPECT_TRUE(r.drive({{[&] { return !r.box_text().empty(); },
                              [&] {
                                  seen = r.box_text();
                                  r.close_box();
                              }},
                             {[&] { return r.w.isNull(); }}}))
            << x.text;
        EXPECT_EQ(seen.substr(0, seen.find('|')), x.text);
        EXPECT_EQ(seen.substr(seen.find('|') + 1, x.info.size()), x.info) << seen;
        EXPECT_TRUE(Window::closed_by_failure());
    }
}

// A refused connection offers Retry: it connects again (and fails again); Close closes.
TEST_F(ServerTest, RetryConnectsAgain)
{
    vorn::test::refused_port closed;
    WindowRun r(address("t1", "pw1", "127.0.0.1", closed.port(), "s1"));
    int boxes = 0;
    EXPECT_TRUE(r.drive({{[&] { return !r.box_text().empty(); },
                          [&] {
                              ++boxes;
                              r.close_box(QMessageBox::Retry);
                          }},
                         {[&] { return !r.box_text().empty(); },
                          [&] {
                              ++boxes;
                              r.close_box(QMessageBox::Close);
                          }},
                         {[&] { return r.w.isNull(); }}}));
    EXPECT_EQ(boxes, 2);
}

// ---- Access mode --------------------------------------------------------------------------------

TEST_F(ServerTest, AccessModeOfEveryStageAndTier)
{
    // Rows: stage; columns: tier 0..4.
    const char* labels[5][5] = {
        {"Edit (bounded)", "Edit (bounded)", "Edit (bounded)", "Edit (bounded)", "Readonly"},
        {"Edit", "Edit", "Edit", "Edit", "Readonly"},
        {"Edit", "Edit", "Edit", "Proofread", "Readonly"},
        {"Edit", "Edit", "Readonly", "Readonly", "Readonly"},
        {"Readonly", "Readonly", "Readonly", "Readonly", "Readonly"},
    };
    // The two hidden mark actions are set too, but a hidden action always reads as disabled.
    const char* proofread_actions[] = {"report_error", "reopen_error", "tracing_end",
                                       "tracing_end_as", "tracing_examine"};
    const char* edit_actions[] = {"goto_next_cube",  "neuron_create",  "resolve_error",
                                  "tracing_connect", "tracing_extend", "tracing_branch",
                                  "tracing_delete"};
    for (unsigned stage = 0; stage <= 4; ++stage)
        for (unsigned tier = 0; tier <= 4; ++tier) {
            WindowRun r(login(tier, "s" + std::to_string(stage), "pw" + std::to_string(tier)));
            ASSERT_TRUE(r.drive({{[&] { return r.started(); }}})) << stage << " " << tier;
            const std::string label = labels[stage][tier];
            EXPECT_EQ(r.ui().mode->text().toStdString(), label) << stage << " " << tier;
            const bool proofread = label != "Readonly";
            const bool edit = label == "Edit" || label == "Edit (bounded)";
            for (const char* n : proofread_actions)
                EXPECT_EQ(r.w->findChild<QAction*>(n)->isEnabled(), proofread)
                    << n << " " << stage << " " << tier;
            for (const char* n : edit_actions)
                EXPECT_EQ(r.w->findChild<QAction*>(n)->isEnabled(), edit)
                    << n << " " << stage << " " << tier;
            EXPECT_TRUE(r.ui().view_refresh->isEnabled());
        }
}

} // namespace

} // namespace vorn::proofread::test

namespace vorn::proofread::test {

namespace {

// Runs one window against the address until its first box, which it closes; the box's text and
// informative text.
std::string first_box(const client_address& a)
{
    WindowRun r(a);
    std::string seen;
    EXPECT_TRUE(r.drive({{[&] { return !r.box_text().empty(); },
                          [&] {
                              seen = r.box_text();
                              r.close_box();
                          }},
                         {[&] { return r.w.isNull(); }}}));
    return seen;
}

// Waits until something accepts connections on the port.
bool listening(std::uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        if (vorn::test::accepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Peers that are not the repository server: a certificate the client does not trust, a TLS
// server without the protocol, and one that drops the connection after the TLS handshake.
TEST_F(ServerTest, ForeignPeers)
{
    {
        // Another certificate configured as the trusted one: the server's own is then unknown.
        vorn::test::temp_dir other;
        vorn::test::make_certificate(other / "cert", other / "key");
        const std::string trusted =
            std::exchange(WindowRun::certificate, (other / "cert").string());
        const std::string box = first_box(login(1, "s1", "pw1"));
        WindowRun::certificate = trusted;
        EXPECT_EQ(box.substr(0, box.find('|')), "Unable to handshake.") << box;
    }
    const std::string cert = (dir->path / "certificate").string();
    const std::string key = (dir->path / "private.key").string();
    {
        const auto port = vorn::test::free_port();
        vorn::test::tool_process peer("openssl",
                                      {"s_server", "-quiet", "-accept", std::to_string(port),
                                       "-cert", cert, "-key", key, "-alpn", "other/1.0"});
        ASSERT_TRUE(listening(port));
        const std::string box = first_box(address("t1", "pw1", "127.0.0.1", port, "s1"));
        EXPECT_EQ(box.substr(0, box.find('|')), "Unable to handshake.") << box;
    }
    {
        // A peer of the protocol that drops the connection at the first request: the login
        // fails as a network failure, and the box offers Retry.
        vorn::test::scripted_peer peer(cert, key, {});
        WindowRun r(address("t1", "pw1", "127.0.0.1", peer.port, "s1"));
        std::string seen;
        bool retry = false;
        EXPECT_TRUE(r.drive({{[&] { return !r.box_text().empty(); },
                              [&] {
                                  seen = r.box_text();
                                  auto* b = shown<QMessageBox>(r.w);
                                  retry = b->button(QMessageBox::Retry) != nullptr;
                                  r.close_box();
                              }},
                             {[&] { return r.w.isNull(); }}}));
        EXPECT_EQ(seen.substr(0, seen.find('|')), "Login error: network failure.") << seen;
        EXPECT_TRUE(retry);
    }
}

// A peer that logs in and then drops the connection at the selection, in the catalog's download
// or at the state. Each drop is a network failure: the retry box, whose Retry runs the whole
// road again on a new connection (the peer sees a second login). Where the same drop comes again
// so does the box, and Close closes the window; where the second connection gets every reply,
// the retry starts proofreading with the channels of one catalog (a catalog read again replaces
// the first). A drop at the model's start state comes after the hand-over: the critical box of
// the load.
TEST_F(ServerTest, DropsAfterTheLogin)
{
    const fs::path cert = dir->path / "certificate", key = dir->path / "private.key";
    vorn::test::temp_dir files;
    const std::string catalog = files.write("catalog", catalog_text).string();
    const std::string login = "*:LOGIN=line:OK 3:gecos", select = "*:SELECT=line:OK 3:2:0:s:d",
                      cat = "*:GET.CATALOG=body:" + catalog,
                      state = "*:GET.STATE=line:NO Not found.",
                      model = "*:GET.MODEL=line:NO Not found.";
    enum Then { again, starts, critical };
    struct Row {
        const char* name;
        std::vector<std::string> rules;
        std::string box; // "text|" and a prefix of the informative text
        Then then;
    };
    const std::vector<Row> rows = {
        {"select", {login}, "Select error: network failure.|", again},
        {"catalog", {login, select}, "Unable to load catalog: network failure.|", again},
        {"catalog cut",
         {login, select, "*:GET.CATALOG=cut:" + catalog},
         "Unable to load catalog: network failure.|",
         again},
        {"state", {login, select, cat}, "Unable to load state: network failure.|", again},
        {"select, then every reply",
         {login, "1:SELECT=line:OK 3:2:0:s:d", cat, state, model},
         "Select error: network failure.|",
         starts},
        {"catalog cut, then every reply",
         {login, select, "0:GET.CATALOG=cut:" + catalog, "1:GET.CATALOG=body:" + catalog, state,
          model},
         "Unable to load catalog: network failure.|",
         starts},
        {"state, then every reply",
         {login, select, cat, "1:GET.STATE=line:NO Not found.", model},
         "Unable to load state: network failure.|",
         starts},
        {"model state", {login, select, cat, state}, "Error|load commit error", critical},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vorn::test::scripted_peer peer(cert, key, row.rules);
        WindowRun r(address("t1", "pw1", "127.0.0.1", peer.port, "p"));
        std::vector<std::string> boxes;
        bool retry_offered = false;
        auto take_box = [&](int button) {
            auto* b = shown<QMessageBox>(r.w);
            boxes.push_back(r.box_text());
            retry_offered = b->button(QMessageBox::Retry) != nullptr;
            EXPECT_TRUE(b->detailedText().isEmpty()) << b->detailedText().toStdString();
            if (boxes.size() == 1 && row.then == again) {
                // The whole screen: the box is a window of its own above the main window.
                const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                EXPECT_TRUE(vorn::test::save_screenshot(
                    screen, QStringLiteral("proofread-drop-%1")
                                .arg(QString::fromLatin1(row.name).replace(' ', '-'))));
            }
            r.close_box(button);
        };
        auto box = [&] { return !r.box_text().empty(); };
        auto closed = [&] { return r.w.isNull(); };
        std::vector<WindowRun::Step> steps;
        if (row.then == critical) {
            steps = {{box, [&] { take_box(QMessageBox::Close); }}, {closed}};
        } else {
            steps = {{box, [&] { take_box(QMessageBox::Retry); }}};
            if (row.then == again)
                steps.push_back({box, [&] { take_box(QMessageBox::Close); }});
            steps.push_back(row.then == again ? WindowRun::Step{closed} : WindowRun::Step{[&] {
                return r.started() && r.priv()._prelock_model == 0;
            }});
        }
        EXPECT_TRUE(r.drive(steps));
        ASSERT_FALSE(boxes.empty());
        for (const auto& b : boxes)
            EXPECT_EQ(b.substr(0, row.box.size()), row.box) << b;
        EXPECT_EQ(retry_offered, row.then != critical);
        EXPECT_EQ(boxes.size(), row.then == again ? 2u : 1u);
        const std::string log = peer.requests();
        if (row.then == critical)
            EXPECT_NE(log.find("0 GET.MODEL"), std::string::npos) << log;
        else
            EXPECT_NE(log.find("1 LOGIN t1:pw1"), std::string::npos) << log;
        if (row.then == starts) {
            EXPECT_EQ(r.ui().mode->text().toStdString(), "Proofread");
            EXPECT_EQ(r.priv()._channels.size(), 2u);
            EXPECT_EQ(r.priv()._xfunc_states.size(), 2u);
        }
    }
}

// The addresses that "localhost" resolves to here, in the order of the look-up.
std::vector<std::string> localhost_addresses()
{
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::resolver res(ctx);
    std::vector<std::string> out;
    for (const auto& e : res.resolve("localhost", "0"))
        out.push_back(e.endpoint().address().to_string());
    return out;
}

// The texts that the status bar shows while the window runs.
struct StatusLog {
    explicit StatusLog(WindowRun& r)
    {
        QObject::connect(r.ui().statusbar, &QStatusBar::messageChanged, [this](const QString& m) {
            if (!m.isEmpty())
                texts.push_back(m.toStdString());
        });
    }
    std::vector<std::string> texts;
};

std::string refused_text(const std::string& addr, std::uint16_t port)
{
    const auto ep = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(addr), port);
    return "Unable to connect to [" + endpoint_text(ep) + "]: Connection refused";
}

// A name whose every address refuses: the status bar names each address in turn, then the
// retry box; Retry walks the addresses again from the first.
TEST_F(ServerTest, LocalhostEveryAddressRefuses)
{
    const auto addrs = localhost_addresses();
    vorn::test::refused_port closed;
    const auto port = closed.port();
    WindowRun r(address("t1", "pw1", "localhost", port, "s1"));
    StatusLog status(r);
    std::vector<std::string> boxes;
    auto box = [&] { return !r.box_text().empty(); };
    EXPECT_TRUE(r.drive({{box,
                          [&] {
                              boxes.push_back(r.box_text());
                              // The same text again after the retry must show anew.
                              r.ui().statusbar->clearMessage();
                              r.close_box(QMessageBox::Retry);
                          }},
                         {box,
                          [&] {
                              boxes.push_back(r.box_text());
                              r.close_box(QMessageBox::Close);
                          }},
                         {[&] { return r.w.isNull(); }}}));
    std::vector<std::string> walk;
    for (const auto& a : addrs)
        walk.push_back(refused_text(a, port));
    std::vector<std::string> twice = walk;
    twice.insert(twice.end(), walk.begin(), walk.end());
    EXPECT_EQ(status.texts, twice);
    const std::string text = "Unable to connect to `localhost:" + std::to_string(port) +
                             "'.|Tried each resolved address.";
    EXPECT_EQ(boxes, (std::vector<std::string>{text, text}));
}

// "localhost" of two addresses, the server on 127.0.0.1 only: the first address refuses, which
// the status bar says, and the same connection goes on to 127.0.0.1, where the window logs in;
// later connections go to that address alone. Runs where the look-up gives another address
// before 127.0.0.1: its own test entry gives the program such a hosts file, and says so with
// VORN_TEST_LOCALHOST_TWO; elsewhere the test is skipped.
TEST_F(ServerTest, LocalhostFirstAddressRefuses)
{
    const auto addrs = localhost_addresses();
    const bool two = addrs.size() >= 2 && addrs[0] != "127.0.0.1";
    if (!std::getenv("VORN_TEST_LOCALHOST_TWO") && !two)
        GTEST_SKIP() << "localhost resolves to 127.0.0.1 first";
    ASSERT_TRUE(two) << addrs.size() << " addresses, the first " << addrs.at(0);
    WindowRun r(address("t1", "pw1", "localhost", srv->port, "s1"));
    StatusLog status(r);
    ASSERT_TRUE(r.drive({{[&] { return r.started() || !r.box_text().empty(); }}}));
    EXPECT_EQ(r.box_text(), "");
    EXPECT_EQ(r.ui().mode->text().toStdString(), "Edit");
    ASSERT_FALSE(status.texts.empty());
    EXPECT_EQ(status.texts[0], refused_text(addrs[0], srv->port));
    EXPECT_EQ(endpoint_text(r.priv()._endpoint), "127.0.0.1:" + std::to_string(srv->port));
}

} // namespace

} // namespace vorn::proofread::test
