// Two proofreaders on one repository against the real vorn-gather: a commit that another
// account's commit invalidated (RETRY) or whose node it deleted (NO), a server that dies while a
// commit is in flight, the actions refused while a commit runs, two windows racing with seeded
// edits until both hold the same model as the server, and a window closed before its commit
// goes out.
#include "fix/misc/positions.hh"
#include "proofread/work/navigation.hh"
#include "vorn-test/seed.hh"
#include "window-fixture.hh"

#include <QAction>
#include <QKeySequence>
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

namespace vorn::proofread::test {

namespace {

// One edge of 11 points along x inside the loaded cubes in each project (the race gets a
// second, apart from the first).
class SecondProofreader : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"overlap", "killed", "busy", "race", "closed"};
        ServerTest::SetUpTestSuite();
        for (const auto& p : extra_projects)
            commit_line(p, {}, 0, 100, 120);
        commit_line("race", {}, 1, 60, 80);
    }
    static std::uint64_t commit_count(const std::string& project)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN t0:pw0").substr(0, 3), "OK ");
        auto sel = c.call(c.api.select(c.ce, project));
        EXPECT_TRUE(sel && *sel) << vorn::test::error_of(sel);
        return sel && *sel ? sel->get().num_commits : 0;
    }
};

// A second window in the run of the first, under another account (the run closes the
// connections of every window when it ends).
struct SecondWindow {
    QPointer<Window> w = new Window;
    explicit SecondWindow(const client_address& a)
    {
        w->set_args(a);
        w->show();
    }
    ~SecondWindow() { delete w.data(); }
    Window::PRIV& priv() { return *w->_priv; }
    Ui::Window& ui() { return w->_priv->_ui; }
};

// The model rebuilt from its own snapshot with the edges in the order of their node lists
// (isolated vertices first, as a snapshot holds them): edge ids are each model's own, given as
// its merges ran, so two clients that applied the same commits in other batches number them
// differently.
void canonical_copy(edge_model& m, edge_model& out)
{
    model_state st;
    std::size_t edges = 0, props = 0;
    {
        edge_model::reader lock(m);
        st = edge_model::view(m).state(0);
        edges = m._edges.size();
        props = m._props.size();
    }
    std::stable_sort(st.edges.begin(), st.edges.end(), [](const auto& x, const auto& y) {
        const bool xv = x.nodes.size() == 1, yv = y.nodes.size() == 1;
        return xv != yv ? xv : x.nodes < y.nodes;
    });
    std::stringbuf sb(vorn::test::encoded(st));
    {
        edge_model::loader l(out);
        l.init(sb);
    }
    edge_model::updater u(out);
    ASSERT_TRUE(u.apply());
    EXPECT_EQ(out._edges.size(), edges);
    EXPECT_EQ(out._props.size(), props);
}

bool same_model(edge_model& a, edge_model& b)
{
    edge_model ca, cb;
    canonical_copy(a, ca);
    canonical_copy(b, cb);
    edge_model::reader ra(ca), rb(cb);
    return edge_model::view(ca).equal(edge_model::view(cb));
}

// Neither the model prelock (commits, catch-ups, searches) nor the path prelock (Extend and
// Branch) is held.
bool prelocks_free(const Window::PRIV& p)
{
    return p._prelock_model == 0 && p._prelock_path == 0;
}

bool ready(Window::PRIV& p)
{
    return p._mode_applied && prelocks_free(p) && p._view.set;
}

// The message boxes a window shows now, each as "K|text|informative text" (K: W for a warning,
// C for a critical box).
std::vector<std::string> boxes(QWidget* w)
{
    std::vector<std::string> out;
    if (!w)
        return out;
    for (auto* b : w->findChildren<QMessageBox*>())
        if (b->isVisible())
            out.push_back((b->icon() == QMessageBox::Critical ? "C|" : "W|") +
                          (b->text() + "|" + b->informativeText()).toStdString());
    return out;
}
void close_boxes(QWidget* w)
{
    for (auto* b : w->findChildren<QMessageBox*>())
        if (b->isVisible())
            b->done(QMessageBox::Close);
}

const std::string commit_failed = std::string("W|") + commit_failed_text + "|" + commit_failed_info;

// Whether the server's end of the connection from the client's port holds bytes that it has
// not read yet: with the server stopped, the request that the client sent has arrived.
bool server_holds_unread(std::uint16_t server_port, std::uint16_t client_port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues;
        f >> sl >> local >> remote >> state >> queues;
        const auto port = [](const std::string& address) {
            const auto colon = address.find(':');
            return colon == std::string::npos ? 0
                                              : std::stoul(address.substr(colon + 1), nullptr, 16);
        };
        const auto qcolon = queues.find(':');
        if (state == "01" && qcolon != std::string::npos && port(local) == server_port &&
            port(remote) == client_port && std::stoul(queues.substr(qcolon + 1), nullptr, 16) != 0)
            return true;
    }
    return false;
}

// Runs its function when the scope ends, also after a failed assertion has left the test.
struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
};

// The local port of the window's connection, read on the network thread that owns it; 0 until
// then.
struct ConnPort {
    std::atomic<std::uint16_t> port{0};
    void read(Window::PRIV& p)
    {
        p.post_io([this, &p] { port = p._conn->stream().lowest_layer().local_endpoint().port(); });
    }
    bool known() const { return port.load() != 0; }
};

Position at_node(Window::PRIV& p, node_id n)
{
    return vorn::fix::position_of_node(n, Position{}, p._model);
}

// The nodes of the model's one edge (its first edge when there are more).
std::vector<node_id> edge_nodes(Window::PRIV& p)
{
    edge_model::reader lock(p._model);
    EXPECT_FALSE(p._model._edges.empty());
    return p._model._edges.empty() ? std::vector<node_id>{} : p._model._edges.begin()->second.nodes;
}

node_id node_of_current(Window::PRIV& p)
{
    edge_model::reader lock(p._model);
    return node_at(p._cur, p._model);
}

bool has_prop(Window::PRIV& p, node_id n, const char* key)
{
    edge_model::reader lock(p._model);
    return p._model._props.contains(prop_id{n, key});
}

// Moves the positions to nodes of the window's model (0 leaves a position as it is) and
// triggers the action, which must start a commit.
void commit_at(Window::PRIV& p, QAction* action, node_id cur, node_id tgt)
{
    {
        edge_model::reader lock(p._model);
        if (cur != 0)
            p.set_current(at_node(p, cur));
        if (tgt != 0)
            p.set_target(at_node(p, tgt));
    }
    action->trigger();
    EXPECT_EQ(p._prelock_model, -1) << action->objectName().toStdString();
}

// Starts one seeded edit in the window, on nodes and places of its own model: Report error at a
// free point or at a node, Create neuron, Examined or Delete over a short span, End on a tip.
// True when a commit started (an edit that its rules refuse starts none).
bool start_random_edit(Window::PRIV& p, std::mt19937& rng)
{
    QAction* action = nullptr;
    {
        edge_model::reader lock(p._model);
        const auto& edges = p._model._edges;
        if (edges.empty())
            return false;
        auto it = edges.begin();
        std::advance(it, std::uniform_int_distribution<std::size_t>(0, edges.size() - 1)(rng));
        const auto& nodes = it->second.nodes;
        std::uniform_int_distribution<std::size_t> pick(0, nodes.size() - 1);
        const std::size_t i = pick(rng);
        const std::size_t j = std::min(nodes.size() - 1, i + 1 + rng() % 2);
        const auto at = [&](std::size_t k) { return at_node(p, nodes[k]); };
        switch (rng() % 6) {
        case 0: {
            const auto x = std::uniform_int_distribution<int>(60, 120)(rng);
            const auto y = std::uniform_int_distribution<int>(120, 136)(rng);
            p.set_target(Position{0, 0, x << 10, y << 10, 32 << 10, 1});
            action = p._ui.report_error;
            break;
        }
        case 1:
            p.set_target(at(i));
            action = p._ui.report_error;
            break;
        case 2:
            p.set_target(at(i));
            action = p._ui.neuron_create;
            break;
        case 3:
            p.set_current(at(i));
            p.set_target(at(j));
            action = p._ui.tracing_examine;
            break;
        case 4:
            p.set_current(at(i));
            p.set_target(at(j));
            action = p._ui.tracing_delete;
            break;
        default:
            p.set_current(at(rng() % 2 != 0 ? nodes.size() - 1 : 0));
            action = p._ui.tracing_end;
            break;
        }
    }
    action->trigger();
    return p._prelock_model == -1;
}

// The second proofreader's commit on a place the first one changed: RETRY when the first one's
// commit lies too close, NO when it deleted the node; each shows the warning once, catches the
// model up and frees the prelock, and no error box follows.
TEST_F(SecondProofreader, OverlapGivesRetryAndADeletedNodeGivesNo)
{
    WindowRun a(login(1, "overlap", "pw1"));
    SecondWindow b(login(2, "overlap", "pw2"));
    auto& pa = a.priv();
    auto& pb = b.priv();
    std::vector<node_id> nodes;
    // Each row: the first proofreader's edit (action, current and target node index; -1 leaves
    // the position), then the second one's Report error at a node, which its model, not caught
    // up, still shows as before.
    struct Row {
        const char* answer;
        QAction* first;
        int cur, tgt;
        int second_tgt;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        // The same node: the delta still applies, but lies on the first one's.
        {"RETRY", a.ui().neuron_create, -1, 5, 5,
         [&] {
             EXPECT_TRUE(has_prop(pb, nodes[5], "root"));
             EXPECT_FALSE(has_prop(pb, nodes[5], "error"));
         }},
        // Nodes 2 to 4 deleted (their links, and node 3), then the error at node 3.
        {"NO", a.ui().tracing_delete, 2, 4, 3,
         [&] {
             edge_model::reader lock(pb._model);
             EXPECT_EQ(pb._model._nodes.count(nodes[3]), 0u);
         }},
    };
    const auto node = [&](int i) { return i < 0 ? node_id{0} : nodes.at(i); };
    std::vector<WindowRun::Step> steps{{[&] { return ready(pa) && ready(pb); },
                                        [&] {
                                            nodes = edge_nodes(pa);
                                            ASSERT_EQ(nodes.size(), 11u);
                                            EXPECT_EQ(edge_nodes(pb), nodes);
                                        }}};
    for (std::uint32_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        const std::uint32_t count = 2 + k; // the fixture's commit and the first one's
        steps.push_back(
            {[] { return true; }, [&] { commit_at(pa, row.first, node(row.cur), node(row.tgt)); }});
        steps.push_back({[&, count] { return prelocks_free(pa) && pa._hist._base == count; },
                         [&] { commit_at(pb, b.ui().report_error, 0, node(row.second_tgt)); }});
        steps.push_back({[&] { return prelocks_free(pb); },
                         [&, count] {
                             SCOPED_TRACE(row.answer);
                             EXPECT_EQ(boxes(b.w), std::vector<std::string>{commit_failed});
                             EXPECT_EQ(pb._hist._base, count) << "caught up";
                             EXPECT_EQ(commit_count("overlap"), count);
                             row.check();
                             if (auto* box = shown<QMessageBox>(b.w)) {
                                 EXPECT_TRUE(vorn::test::save_screenshot(
                                     box->grab().toImage(),
                                     QStringLiteral("proofread-commit-%1").arg(row.answer)));
                             }
                             close_boxes(b.w);
                         }});
    }
    ASSERT_TRUE(a.drive(std::move(steps)));
    EXPECT_EQ(boxes(a.w), std::vector<std::string>{});
}

// The server stopped, then killed once the window's COMMIT has reached it: the submission
// fails with the connection's error, shown in one critical box, and the prelock is free.
TEST_F(SecondProofreader, ServerKilledMidCommitShowsOneErrorBox)
{
    WindowRun r(login(1, "killed", "pw1"));
    auto& p = r.priv();
    bool round_trip = false;
    ConnPort conn;
    // The server comes back on the same data however the run ends (a stopped one would never
    // end on the suite's SIGTERM).
    const Cleanup restart{[] {
        srv->signal(SIGKILL);
        restart_server();
    }};
    ASSERT_TRUE(r.drive({
        {[&] { return ready(p); }, [&] { conn.read(p); }},
        {[&] { return conn.known(); },
         [&] {
             const auto nodes = edge_nodes(p);
             ASSERT_EQ(nodes.size(), 11u);
             srv->signal(SIGSTOP);
             commit_at(p, r.ui().tracing_end, nodes[10], 0);
         }},
        {[&] { return server_holds_unread(srv->port, conn.port); }, [&] { srv->signal(SIGKILL); }},
        {[&] { return prelocks_free(p); },
         [&] {
             // Whatever the failure still sends through the network thread comes before this.
             p.post_io([&] { p.post_ui([&] { round_trip = true; }); });
         }},
        {[&] { return round_trip; },
         [&] {
             auto* box = shown<QMessageBox>(r.w);
             ASSERT_NE(box, nullptr);
             EXPECT_TRUE(vorn::test::save_screenshot(box->grab().toImage(),
                                                     "proofread-commit-server-killed"));
         }},
    }));
    EXPECT_TRUE(prelocks_free(p)) << "both prelocks released";
    const auto shown = boxes(r.w);
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown[0].rfind("C|Error|", 0), 0u) << shown[0];
    EXPECT_GT(shown[0].size(), std::string("C|Error|").size()) << "the connection's error";
    EXPECT_NE(shown[0], "C|Error|load commit error") << "the submission ends with its failure";
}

// While a commit is in flight (the server stopped with the COMMIT unread), Refresh (F5) and
// every other edit do nothing: one commit is stored, and the commit of another client that
// lies apart from it stays unloaded until the next Refresh.
TEST_F(SecondProofreader, RefreshAndEditsWaitForTheCommitInFlight)
{
    WindowRun r(login(1, "busy", "pw1"));
    auto& p = r.priv();
    std::vector<node_id> nodes;
    ConnPort conn;
    const Cleanup resume{[] { srv->signal(SIGCONT); }};
    ASSERT_TRUE(r.drive({
        {[&] { return ready(p); }, [&] { conn.read(p); }},
        {[&] { return conn.known(); },
         [&] {
             nodes = edge_nodes(p);
             ASSERT_EQ(nodes.size(), 11u);
             // Another client's commit, far from the window's edits.
             commit_line("busy", {}, 1, 200, 220);
             srv->signal(SIGSTOP);
             commit_at(p, r.ui().tracing_end, nodes[10], nodes[6]);
         }},
        {[&] { return server_holds_unread(srv->port, conn.port); },
         [&] {
             EXPECT_EQ(r.ui().view_refresh->shortcut(), QKeySequence(Qt::Key_F5));
             for (QAction* a :
                  {r.ui().view_refresh, r.ui().tracing_end, r.ui().report_error,
                   r.ui().neuron_create, r.ui().tracing_delete, r.ui().tracing_examine})
                 a->trigger();
             EXPECT_EQ(p._prelock_model, -1);
             srv->signal(SIGCONT);
         }},
        {[&] { return prelocks_free(p); },
         [&] {
             EXPECT_EQ(commit_count("busy"), 3u) << "one commit of the window";
             EXPECT_EQ(p._hist._base, 1u) << "no refresh";
             EXPECT_EQ(p._hist.tail_tip(), 2u);
             EXPECT_TRUE(has_prop(p, nodes[10], "state"));
             EXPECT_FALSE(has_prop(p, nodes[6], "error"));
             EXPECT_FALSE(has_prop(p, nodes[6], "root"));
             EXPECT_EQ(node_of_current(p), nodes[10]) << "End on a tip stays";
             r.ui().view_refresh->trigger();
             EXPECT_EQ(p._prelock_model, -1);
         }},
        {[&] { return prelocks_free(p); },
         [&] {
             EXPECT_EQ(p._hist._base, 3u);
             EXPECT_EQ(p._hist.tail_tip(), 0u);
         }},
    }));
    EXPECT_EQ(boxes(r.w), std::vector<std::string>{});
}

// Two proofreaders racing: in each round both windows start a seeded edit at once, and each
// commit is accepted or sent back with the warning. After a Refresh both hold the model of the
// server's plain replay, with every accepted commit and nothing else.
TEST_F(SecondProofreader, RacingProofreadersEndWithEqualModels)
{
    std::mt19937 rng = vorn::test::seeded_rng();
    WindowRun a(login(1, "race", "pw1"));
    SecondWindow b(login(2, "race", "pw2"));
    std::array<Window::PRIV*, 2> ps{&a.priv(), &b.priv()};
    std::array<QWidget*, 2> ws{a.w, b.w};
    const auto idle = [&] { return prelocks_free(*ps[0]) && prelocks_free(*ps[1]); };
    std::array<bool, 2> started{};
    std::array<unsigned, 2> accepted{}, sent_back{};
    int round = 0;
    constexpr int rounds = 16;
    // Each round: the result of the last one, then both edits started together.
    const auto race = [&] {
        for (int k = 0; k < 2; ++k) {
            const auto shown = boxes(ws[k]);
            if (started[k] && shown.empty())
                ++accepted[k];
            else if (started[k] && shown == std::vector<std::string>{commit_failed})
                ++sent_back[k];
            else
                EXPECT_EQ(shown, std::vector<std::string>{})
                    << "round " << round << " window " << k;
            close_boxes(ws[k]);
        }
        if (round++ == rounds)
            return;
        const int first = static_cast<int>(rng() % 2);
        for (int k : {first, 1 - first})
            started[k] = start_random_edit(*ps[k], rng);
    };
    std::vector<WindowRun::Step> steps{{[&] { return ready(*ps[0]) && ready(*ps[1]); }, race}};
    for (int i = 0; i < rounds; ++i)
        steps.push_back({idle, race});
    steps.push_back({[] { return true; },
                     [&] {
                         a.ui().view_refresh->trigger();
                         b.ui().view_refresh->trigger();
                     }});
    steps.push_back({idle});
    ASSERT_TRUE(a.drive(std::move(steps)));
    std::printf("accepted %u and %u, sent back %u and %u\n", accepted[0], accepted[1], sent_back[0],
                sent_back[1]);
    EXPECT_GT(accepted[0] + accepted[1], 0u);
    const std::uint64_t count = commit_count("race");
    EXPECT_EQ(count, 2 + accepted[0] + accepted[1]) << "every accepted commit, once";
    edge_model replay;
    direct_replay("race", replay);
    EXPECT_GE(replay._edges.size(), 2u);
    for (auto* p : ps) {
        EXPECT_TRUE(prelocks_free(*p));
        EXPECT_EQ(p->_hist._base, count);
        EXPECT_EQ(p->_hist.tail_tip(), 0u);
        EXPECT_TRUE(same_model(p->_model, replay));
    }
    EXPECT_TRUE(same_model(ps[0]->_model, ps[1]->_model));
    EXPECT_EQ(boxes(a.w), std::vector<std::string>{});
    EXPECT_EQ(boxes(b.w), std::vector<std::string>{});
}

// The window closes after an edit started and before its submission takes the connection: the
// network thread is held while both are queued, so that the connections are gone when the
// submission runs. It ends without a request, and the private part goes once it has ended.
TEST_F(SecondProofreader, WindowClosedBeforeTheCommitIsSent)
{
    WindowRun r(login(1, "closed", "pw1"));
    std::weak_ptr<Window::PRIV> gone;
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && ready(r.priv()); },
         [&] {
             auto& p = r.priv();
             const auto nodes = edge_nodes(p);
             ASSERT_FALSE(nodes.empty());
             std::promise<void> hold;
             p.post_io([f = hold.get_future().share()] { f.wait(); });
             commit_at(p, r.ui().neuron_create, 0, nodes[5]);
             gone = p.weak_from_this();
             delete r.w.data();
             hold.set_value();
         }},
        {[&] { return gone.expired(); }},
    }));
    EXPECT_EQ(commit_count("closed"), 1u);
}

} // namespace

} // namespace vorn::proofread::test
