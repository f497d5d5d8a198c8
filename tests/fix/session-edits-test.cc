// Edits of the session as commits to the real vorn-gather process: the new nodes carry the
// server's ids, the candidate path is used up, commits of others in between are caught up, and
// two sessions racing on one place end in one accepted commit and one retry.
#include "fix-fixture.hh"
#include "road-fixture.hh"

#include <algorithm>
#include <array>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>

namespace vorn::fix::test {
namespace {

class Edits : public RoadServer {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"e", "race", "notes", "cut", "trace", "attach", "exam", "tips"};
        initial_projects = {"raise0"};
        RoadServer::SetUpTestSuite();
        add_commits("e", 0, 1, 20);
        add_commits("race", 0, 1, 20);
        add_commits("notes", 0, 1, 20);
        add_commits("cut", 0, 1, 200);
        add_commits("attach", 0, 2, 20);
        add_commits("exam", 0, 1, 200);
        add_commits("tips", 0, 1, 20);
        // Two nodes near the origin, inside the first cube of the close-up grid.
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT raise0").substr(0, 3), "OK ");
        using vorn::test::at;
        commit(c, delta_type::add_edge_,
               vorn::test::encode(vorn::test::edge({}, {}, {at(10, 10, 0), at(20, 10, 0)})), 0);
    }

    // The tracer's record of a finished cube of the close-up grid, committed by another client
    // with a node far away (a patch holds at least one).
    static void log_traced(const std::string& project, std::uint64_t have, const char* text)
    {
        vorn::test::client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        commit(c, delta_type::add_patch_,
               vorn::test::encode(delta<delta_type::add_patch_>{
                   {}, {prop_entry{log_line_node, text}}, {{vorn::test::at(5000, 5000, 0), 0}}}),
               have);
    }
};

// What a model says of its nodes, whatever local edge ids it gave them: each node's
// coordinates, each link between neighbours, each property.
std::string picture(edge_model& m)
{
    edge_model::reader lock(m);
    std::set<std::string> lines;
    for (const auto& [id, e] : m._edges)
        for (std::size_t i = 0; i < e.nodes.size(); ++i) {
            const auto& p = e.points[i].ipos;
            lines.insert("node " + std::to_string(e.nodes[i]) + " " + std::to_string(p[0]) + "," +
                         std::to_string(p[1]) + "," + std::to_string(p[2]));
            if (i > 0)
                lines.insert("link " + std::to_string(std::min(e.nodes[i - 1], e.nodes[i])) + "-" +
                             std::to_string(std::max(e.nodes[i - 1], e.nodes[i])));
        }
    for (const auto& [id, v] : m._vertices)
        lines.insert("node " + std::to_string(id) + " " + std::to_string(v.attr.ipos[0]) + "," +
                     std::to_string(v.attr.ipos[1]) + "," + std::to_string(v.attr.ipos[2]));
    for (const auto& [id, value] : m._props)
        lines.insert("prop " + std::to_string(id.node) + " " + id.key + "=" + value);
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// The nodes of a model as an SWC file holds them: id, coordinates in um (three decimals) and
// the neighbours (the SWC parent is the neighbour nearer to the root, so the undirected links
// are compared), sorted by id.
std::string swc_picture(edge_model& m)
{
    edge_model::reader lock(m);
    std::map<node_id, std::set<node_id>> links;
    std::map<node_id, std::array<std::int32_t, 3>> at;
    for (const auto& [id, e] : m._edges)
        for (std::size_t i = 0; i < e.nodes.size(); ++i) {
            at[e.nodes[i]] = e.points[i].ipos;
            links[e.nodes[i]];
            if (i > 0) {
                links[e.nodes[i]].insert(e.nodes[i - 1]);
                links[e.nodes[i - 1]].insert(e.nodes[i]);
            }
        }
    for (const auto& [id, v] : m._vertices) {
        at[id] = v.attr.ipos;
        links[id];
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);
    for (const auto& [id, ns] : links) {
        out << id << " " << at[id][0] / 1024.0 << "," << at[id][1] / 1024.0 << ","
            << at[id][2] / 1024.0 << " :";
        for (node_id n : ns)
            out << " " << n;
        out << "\n";
    }
    return out.str();
}

// The same picture of what vorn-export writes for the repository.
std::string exported_swc(const std::string& repo, std::uint16_t port, const fs::path& cert)
{
    const vorn::test::temp_dir work;
    const auto cfg =
        work.write("c.cfg", "[client]\ncertificate=" + cert.string() + "\npassword=annpw\n");
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    const auto r = vorn::test::run_tool(
        VORN_EXPORT_BIN,
        {"-c", cfg.string(), "ann@127.0.0.1:" + std::to_string(port) + "/" + repo, "out.swc"},
        {.dir = work.path(), .env = {"HOME=" + work.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<node_id, std::set<node_id>> links;
    std::map<node_id, std::array<double, 3>> at;
    std::istringstream in(vorn::test::read_file(work.path() / "out.swc"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        long long id = 0, parent = 0; // a root's parent is -1
        int type = 0;
        double x, y, z, radius;
        f >> id >> type >> x >> y >> z >> radius >> parent;
        const auto n = static_cast<node_id>(id);
        at[n] = {x, y, z};
        links[n];
        if (parent > 0) {
            links[n].insert(static_cast<node_id>(parent));
            links[static_cast<node_id>(parent)].insert(n);
        }
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(3);
    for (const auto& [id, ns] : links) {
        out << id << " " << at[id][0] << "," << at[id][1] << "," << at[id][2] << " :";
        for (node_id n : ns)
            out << " " << n;
        out << "\n";
    }
    return out.str();
}

// The picture of a session that loads the repository now: what the server holds.
std::string fresh_picture(const std::string& repo, std::uint16_t port)
{
    SessionRun fresh(args("ann", "annpw", "127.0.0.1", port, repo));
    EXPECT_TRUE(fresh.drive({{[&] { return fresh.loaded(); }}}));
    return picture(fresh.s->_model);
}

// Create neuron at a free point, then Extend from it: each one commit whose new nodes carry the
// server's ids; a commit of another client in between is loaded with the next edit.
TEST_F(Edits, EachEditIsOneCommitWithTheServersIds)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "e"));
    auto& s = *r.s;
    node_id neuron = 0;
    std::uint32_t base = 0;
    const bool done = r.drive({
        {[&] { return r.loaded(); },
         [&] {
             base = s._hist._base;
             s.set_target(free_point(500, 500, 0));
             s.create_neuron("n1");
         }},
        {[&] { return s._prelock_model.load() == 0; },
         [&] {
             EXPECT_EQ(joined(s.adapter().errors), "");
             EXPECT_EQ(s._hist._base, base + 1);
             // The new vertex and its root property, under the id the server gave it.
             for (const auto& [id, v] : s._model._vertices)
                 if (s._model._props.contains(prop_id{id, "root"}))
                     neuron = id;
             ASSERT_NE(neuron, 0u);
             // Another client commits far away; then the session extends from its neuron.
             add_commits("e", base + 1, 1, 20);
             edge_model::reader lock(s._model);
             s.set_current(Position{0, neuron, s._model._vertices.at(neuron).attr.ipos[0],
                                    s._model._vertices.at(neuron).attr.ipos[1],
                                    s._model._vertices.at(neuron).attr.ipos[2], 1});
             s._path = {{neuron, 0},
                        {},
                        {s._model._vertices.at(neuron).attr, vorn::test::at(510, 500, 0),
                         vorn::test::at(520, 500, 0)}};
             s._state_man.change(s._st_path);
             s._state_man.apply();
             s.tracing_extend();
             EXPECT_EQ(s._path_op, -1);
         }},
        {[&] { return s._prelock_model.load() == 0 && s._path_op == 0; },
         [&] { s.view_refresh(); }},
        {[&] { return s._prelock_model.load() == 0; }},
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_TRUE(s._path.nodes.empty());
    // The other client's commit, loaded with the catch-up or by Refresh.
    EXPECT_EQ(s._hist._base, base + 3);
    EXPECT_TRUE(s._hist._sparse.empty());
    // The current position went to the last new node; the target was cleared.
    EXPECT_EQ(s._cur.edge != 0 || s._cur.index != neuron, true);
    EXPECT_EQ(s._tgt.set, 0u);
    EXPECT_EQ(picture(s._model), fresh_picture("e", srv->port));
    EXPECT_EQ(swc_picture(s._model), exported_swc("e", srv->port, dir->path / "certificate"));
}

// The position at vertex v of the session's model.
Position vertex_position(TestSession& s, node_id v)
{
    edge_model::reader lock(s._model);
    const auto& a = s._model._vertices.at(v).attr.ipos;
    return Position{0, v, a[0], a[1], a[2], 1};
}

// The candidate path of an Extend from the first vertex of the model's one edge to dy.
void plan_extend(TestSession& s, double dy)
{
    edge_model::reader lock(s._model);
    ASSERT_EQ(s._model._edges.size(), 1u);
    const node_id v = s._model._edges.begin()->second.left;
    const node_attr a = s._model._vertices.at(v).attr;
    s.set_current(Position{0, v, a.ipos[0], a.ipos[1], a.ipos[2], 1});
    const double x = node_attr::ipos_to_double(a.ipos[0]), y = node_attr::ipos_to_double(a.ipos[1]);
    s._path = {{v, 0}, {}, {a, vorn::test::at(x, y + dy, 0.0), vorn::test::at(x, y + 2 * dy, 0.0)}};
    s._state_man.change(s._st_path);
    s._state_man.apply();
}

// Two sessions extend from the same vertex: the first commit is accepted; the second, made
// without it, is refused for a retry, shows the other's commit and has its path emptied.
TEST_F(Edits, TwoSessionsRacingOnOneVertex)
{
    SessionRun a(args("ann", "annpw", "127.0.0.1", srv->port, "race"));
    QObject window_b;
    auto b = std::make_shared<TestSession>();
    b->set_window(&window_b);
    b->_args = args("admin", "adminpw", "127.0.0.1", srv->port, "race");
    std::size_t before = 0;
    const bool done = a.drive(
        {{[&] { return a.loaded() && b->_conn_stage == 2 && b->_prelock_model.load() == 0; },
          [&] {
              before = a.s->_model._edges.begin()->second.nodes.size();
              plan_extend(*a.s, 5);
              plan_extend(*b, -5);
              a.s->tracing_extend();
          }},
         {[&] { return a.s->_prelock_model.load() == 0; }, [&] { b->tracing_extend(); }},
         {[&] { return b->_prelock_model.load() == 0; },
          [&] { TestSession::post_io([&] { b->close_connection(); }); }}},
        [&] {
            a.s->start();
            b->start();
        });
    ASSERT_TRUE(done);
    EXPECT_EQ(joined(a.s->adapter().errors), "");
    EXPECT_EQ(joined(b->adapter().errors), "");
    // a's two new nodes joined the edge at its end vertex.
    EXPECT_EQ(a.s->_model._edges.begin()->second.nodes.size(), before + 2);
    EXPECT_TRUE(b->_path.nodes.empty());
    EXPECT_EQ(b->_path_op, 0);
    // b shows a's commit and not its own.
    EXPECT_EQ(picture(b->_model), picture(a.s->_model));
    EXPECT_EQ(b->_hist, a.s->_hist);
}

// End marks a terminal vertex once ("state=end", End as with its text); a second End there
// commits nothing. Branch from the vertex keeps the current position at it.
TEST_F(Edits, EndMarksATerminalVertexOnceAndBranchStaysThere)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "e"));
    auto& s = *r.s;
    node_id left = 0, right = 0;
    std::uint32_t base = 0;
    auto at_vertex = [&](node_id v) { s.set_current(vertex_position(s, v)); };
    auto free = [&] { return s._prelock_model.load() == 0; };
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded(); },
         [&] {
             const auto& e = s._model._edges.begin()->second;
             left = e.left;
             right = e.right;
             base = s._hist._base;
             at_vertex(right);
             s.tracing_end();
         }},
        {free,
         [&] {
             at_vertex(left);
             s.tracing_end_as("Error");
         }},
        {free,
         [&] {
             EXPECT_EQ(s._hist._base, base + 2);
             // Marked already: nothing is committed.
             at_vertex(right);
             s.tracing_end();
             EXPECT_EQ(s._prelock_model.load(), 0);
             at_vertex(left);
             edge_model::reader lock(s._model);
             const auto a = s._model._vertices.at(left).attr;
             s._path = {{left, 0}, {}, {a, vorn::test::at(-10.0, 1000.0, 0.0)}};
             s._state_man.change(s._st_path);
             s._state_man.apply();
             s.tracing_branch();
         }},
        {[&] { return free() && s._path_op == 0; }},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(s._hist._base, base + 3);
    edge_model::reader lock(s._model);
    EXPECT_EQ(s._model._props.find(prop_id{right, "state"})->second, "end");
    EXPECT_EQ(s._model._props.find(prop_id{left, "state"})->second, "Error");
    // Branch: the current position stays at the node it started from (now inside the joined
    // edge).
    EXPECT_EQ(s.node_at(s._cur), left);
    EXPECT_EQ(s._tgt.set, 0u);
}

// The annotation and neuron edits at the two vertices of one edge, each one commit; the ones
// that would change nothing commit nothing. What the session holds is what the server holds.
TEST_F(Edits, AnnotationAndNeuronEditsAreCommits)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "notes"));
    auto& s = *r.s;
    node_id left = 0, right = 0;
    std::uint32_t base = 0;
    auto at_vertex = [&](node_id v) { return vertex_position(s, v); };
    auto prop = [&](node_id n, const char* key) -> std::string {
        edge_model::reader lock(s._model);
        const auto it = s._model._props.find(prop_id{n, key});
        return it == s._model._props.end() ? "(none)" : it->second;
    };
    auto free = [&] { return s._prelock_model.load() == 0; };
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded(); },
         [&] {
             const auto& e = s._model._edges.begin()->second;
             left = e.left;
             right = e.right;
             base = s._hist._base;
             s.set_target(at_vertex(right));
             s._state_man.apply();
             s.report_error("deferred");
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(right, "error"), "deferred");
             // An error is there already; the same state again: nothing to commit.
             s.report_error("fixed");
             s.resolve_error("deferred");
             EXPECT_EQ(s._prelock_model.load(), 0);
             s.resolve_error("wontfix");
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(right, "error"), "wontfix");
             s.set_current(at_vertex(left));
             s.tracing_end();
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(left, "state"), "end");
             s.set_target(at_vertex(left));
             s._state_man.apply();
             s.clear_end_state();
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(left, "state"), "(none)");
             s.clear_end_state();
             EXPECT_EQ(s._prelock_model.load(), 0);
             s.create_neuron("");
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(left, "root"), "");
             s.select_node(left);
             s._state_man.apply();
             s.rename_neuron("Cortex-1");
         }},
        {free,
         [&] {
             EXPECT_EQ(prop(left, "root"), "Cortex-1");
             s.remove_neuron();
         }},
        {free},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(s._hist._base, base + 7);
    EXPECT_EQ(prop(left, "root"), "(none)");
    // The neuron's nodes stay.
    EXPECT_TRUE(s._model._vertices.contains(left));
    EXPECT_EQ(picture(s._model), fresh_picture("notes", srv->port));
}

// The position at node index i of the model's first edge.
Position edge_position(TestSession& s, std::uint32_t i)
{
    edge_model::reader lock(s._model);
    const auto& [id, e] = *s._model._edges.begin();
    const auto& a = e.points.at(i).ipos;
    return Position{id, i * 128, a[0], a[1], a[2], 1};
}

// The first step on a project of one long edge: once the model is loaded, its nodes and the
// history's base are noted, the positions put at node indices 1 and 4, and the edit started.
SessionRun::Step stretch_step(SessionRun& r, std::vector<node_id>& nodes, std::uint32_t& base,
                              std::function<void()> edit)
{
    return {[&r] { return r.loaded(); },
            [&r, &nodes, &base, edit] {
                auto& s = *r.s;
                nodes = s._model._edges.begin()->second.nodes;
                ASSERT_GE(nodes.size(), 8u);
                base = s._hist._base;
                s.set_current(edge_position(s, 1));
                s.set_target(edge_position(s, 4));
                s._state_man.apply();
                edit();
                EXPECT_EQ(s._prelock_model.load(), -1);
            }};
}

// Delete of a stretch between two interior nodes, then of a selected end vertex: each one
// commit; the nodes between go, the ends of the stretch stay, the selection is emptied.
TEST_F(Edits, DeleteAStretchAndASelection)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "cut"));
    auto& s = *r.s;
    std::vector<node_id> nodes;
    std::uint32_t base = 0;
    auto has = [&](node_id n) {
        edge_model::reader lock(s._model);
        return s._model._nodes.contains(n);
    };
    auto free = [&] { return s._prelock_model.load() == 0; };
    ASSERT_TRUE(r.drive({
        stretch_step(r, nodes, base, [&] { s.tracing_delete(); }),
        {free,
         [&] {
             EXPECT_TRUE(has(nodes[1]) && has(nodes[4]));
             EXPECT_FALSE(has(nodes[2]) || has(nodes[3]));
             s._selection = {{nodes.back(), {}}};
             s._state_man.change(s._st_selection);
             s._state_man.apply();
             s.tracing_delete();
         }},
        {free},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(s._hist._base, base + 2);
    EXPECT_TRUE(s._selection.empty());
    EXPECT_FALSE(has(nodes.back()));
    EXPECT_TRUE(has(nodes[nodes.size() - 2]));
    EXPECT_EQ(picture(s._model), fresh_picture("cut", srv->port));
}

// The nodes that carry the proofread mark.
std::set<node_id> proofread_nodes(edge_model& m)
{
    edge_model::reader lock(m);
    std::set<node_id> out;
    for (const auto& [id, e] : m._edges)
        for (std::size_t i = 0; i < e.nodes.size(); ++i)
            if (e.points[i].misc.proofread())
                out.insert(e.nodes[i]);
    for (const auto& [id, v] : m._vertices)
        if (v.attr.misc.proofread())
            out.insert(id);
    return out;
}

// Connect pressed again on the same two positions counts up its repeats (0, 1, 2); a changed
// target starts again at 0. Every press holds the model for reading until its result is in; the
// last press (the straight line) becomes the candidate path, and Extend commits it.
TEST_F(Edits, ConnectRepeatsThenExtend)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "trace"));
    auto& s = *r.s;
    const Position a = free_point(20, 40, 8), b = free_point(60, 40, 8), c = free_point(60, 80, 8);
    std::vector<std::uint32_t> repeats;
    std::uint32_t base = 0;
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded(); },
         [&] {
             base = s._hist._base;
             // The overview channel (4 um voxels) is the global view's; a dim cube is loaded.
             ASSERT_EQ(s._view_mode, 0u);
             ASSERT_EQ(s._global_ch, 1u);
             // The project has no image files: the request for the overview stays open, and the
             // cube of the test takes its place.
             s._global_cube = make_cube(cube_type::u8, {64, 64, 16},
                                        [](unsigned, unsigned, unsigned) { return 9; });
             s._global_loading = false;
             s._state_man.change(s._st_global_cube);
             s._state_man.change(s._st_cube_loading);
             edge_model::reader lock(s._model);
             s.set_current(a);
             s.set_target(b);
             auto press = [&] {
                 s.tracing_connect();
                 repeats.push_back(s._connect->attempt);
             };
             press();
             press();
             press();
             s.set_target(c);
             press();
             s.set_target(b);
             press();
             press();
             press();
             EXPECT_EQ(s._prelock_model.load(), 7);
             // Only an edit needs the model to itself: Extend waits for the searches.
             EXPECT_FALSE(s.adapter()._ui.tracing_extend->enabled);
         }},
        {[&] { return s._prelock_model.load() == 0; },
         [&] {
             EXPECT_TRUE(s.adapter()._ui.tracing_extend->enabled);
             s.tracing_extend();
         }},
        {[&] { return s._prelock_model.load() == 0 && s._path_op == 0; }},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(repeats, (std::vector<std::uint32_t>{0, 1, 2, 0, 0, 1, 2}));
    EXPECT_EQ(s._hist._base, base + 1);
    EXPECT_TRUE(s._path.nodes.empty());
    // The straight line from a to b is the new edge; the current position is its last new node.
    node_id last = 0;
    {
        edge_model::reader lock(s._model);
        for (const auto& [id, e] : s._model._edges)
            for (node_id n : e.nodes)
                last = std::max(last, n);
    }
    EXPECT_EQ(s.node_at(s._cur), last);
    EXPECT_EQ(s._cur.x, b.x);
    EXPECT_EQ(s._tgt.set, 0u);
    EXPECT_EQ(picture(s._model), fresh_picture("trace", srv->port));

    // A result that arrives after a later press is dropped; the read hold goes all the same.
    ConnectSt stale;
    stale.cancel = 1;
    s.set_prelock(1);
    s.finish_connect(stale, likely<path_delta>(path_delta{{}, {}, {pt(0, 0, 0), pt(1, 0, 0)}}));
    EXPECT_TRUE(s._path.nodes.empty());
    EXPECT_EQ(s._prelock_model.load(), 0);
}

// The candidate path between the end of one edge and the start of another, attached with SWC
// type 7: the annotator may not commit a patch (the server answers NO 0): no box, the path is
// used up, the model free and unchanged. An administrator's Attach is one commit, and the
// repository still exports.
TEST_F(Edits, AttachRefusedThenAccepted)
{
    const std::string before = fresh_picture("attach", srv->port);
    auto attach = [&](const char* user, const char* password) {
        SessionRun r(args(user, password, "127.0.0.1", srv->port, "attach"));
        auto& s = *r.s;
        std::uint32_t base = 0;
        node_id from = 0, to = 0;
        EXPECT_TRUE(r.drive({
            {[&] { return r.loaded(); },
             [&] {
                 base = s._hist._base;
                 edge_model::reader lock(s._model);
                 std::vector<const edge_model::edge_info*> edges;
                 for (const auto& [id, e] : s._model._edges)
                     edges.push_back(&e);
                 ASSERT_EQ(edges.size(), 2u);
                 from = edges[0]->right;
                 to = edges[1]->left;
                 const node_attr fa = s._model._vertices.at(from).attr;
                 const node_attr ta = s._model._vertices.at(to).attr;
                 s.set_current(vertex_position(s, from));
                 s._path = {{from, 0}, {to, 0}, {fa, pt(fa.x() + 5, (fa.y() + ta.y()) / 2, 0), ta}};
                 s._state_man.change(s._st_path);
                 s._state_man.apply();
                 s.tracing_attach(7);
                 EXPECT_EQ(s._path_op, -1);
             }},
            {[&] { return s._prelock_model.load() == 0 && s._path_op == 0; }},
        }));
        EXPECT_EQ(joined(s.adapter().errors), "");
        EXPECT_TRUE(s._path.nodes.empty());
        EXPECT_FALSE(s.adapter()._ui.tracing_attach->enabled);
        return std::pair{s._hist._base - base, picture(s._model)};
    };
    const auto [refused, refused_model] = attach("ann", "annpw");
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(refused_model, before);
    const auto [accepted, accepted_model] = attach("admin", "adminpw");
    EXPECT_EQ(accepted, 1u);
    EXPECT_NE(accepted_model, before);
    EXPECT_EQ(accepted_model, fresh_picture("attach", srv->port));
    // The mark names a node only, so the exporter carries it out.
    EXPECT_NE(exported_swc("attach", srv->port, dir->path / "certificate"), "");
}

// Examined marks the unproofread nodes of a stretch and moves the current position to its far
// end; over a proofread stretch it commits nothing and moves to the target; with a selection it
// marks only the selected nodes still unmarked and empties the selection.
TEST_F(Edits, ExaminedStretchThenSelection)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "exam"));
    auto& s = *r.s;
    std::vector<node_id> nodes;
    std::uint32_t base = 0;
    auto free = [&] { return s._prelock_model.load() == 0; };
    ASSERT_TRUE(r.drive({
        stretch_step(r, nodes, base, [&] { s.tracing_examine(); }),
        {free,
         [&] {
             EXPECT_EQ(s.node_at(s._cur), nodes[4]);
             EXPECT_EQ(s._tgt.set, 0u);
             // Proofread already: the view moves on, nothing is committed.
             s.set_current(edge_position(s, 2));
             s.set_target(edge_position(s, 3));
             s._state_man.apply();
             s.tracing_examine();
             EXPECT_EQ(s._prelock_model.load(), 0);
             EXPECT_EQ(s.node_at(s._cur), nodes[3]);
             EXPECT_EQ(s._tgt.set, 0u);
             s._selection = {{nodes[6], {}}, {nodes[2], {}}};
             s._state_man.change(s._st_selection);
             s._state_man.apply();
             s.tracing_examine();
             EXPECT_EQ(s._prelock_model.load(), -1);
         }},
        {free},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(s._hist._base, base + 2);
    EXPECT_TRUE(s._selection.empty());
    EXPECT_EQ(s.node_at(s._cur), nodes[3]);
    EXPECT_EQ(proofread_nodes(s._model),
              (std::set<node_id>{nodes[1], nodes[2], nodes[3], nodes[4], nodes[6]}));
    SessionRun fresh(args("ann", "annpw", "127.0.0.1", srv->port, "exam"));
    ASSERT_TRUE(fresh.drive({{[&] { return fresh.loaded(); }}}));
    EXPECT_EQ(proofread_nodes(fresh.s->_model), proofread_nodes(s._model));
}

// Raise node in the initial stage: outside the tracer's finished cubes, and without a close-up
// channel, "Failed to raise node" and no commit; once the cube around the node is traced, one
// commit; a raised node is not raised again.
TEST_F(Edits, RaiseInTheInitialStage)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "raise0"));
    auto& s = *r.s;
    std::uint32_t base = 0;
    node_id left = 0, right = 0;
    auto free = [&] { return s._prelock_model.load() == 0; };
    auto raised = [&](node_id n) {
        edge_model::reader lock(s._model);
        return s._model._props.contains(prop_id{n, "raise"});
    };
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded(); },
         [&] {
             ASSERT_EQ(s._repo_stage, 0);
             ASSERT_NE(s._closeup_ch, 0u);
             base = s._hist._base;
             left = s._model._edges.begin()->second.left;
             right = s._model._edges.begin()->second.right;
             s.set_target(vertex_position(s, left));
             s._state_man.apply();
             s.raise_node();
             EXPECT_EQ(joined(s.adapter().messages), "Failed to raise node");
             EXPECT_EQ(s._prelock_model.load(), 0);
             log_traced("raise0", base, "traced=0:0:0");
             s.view_refresh();
         }},
        {free,
         [&] {
             EXPECT_EQ(s._hist._base, base + 1);
             s.raise_node();
             EXPECT_EQ(s._prelock_model.load(), -1);
         }},
        {free,
         [&] {
             EXPECT_TRUE(raised(left));
             s.raise_node(); // raised already
             EXPECT_EQ(s._prelock_model.load(), 0);
             s.select_closeup(0);
             s.set_target(vertex_position(s, right));
             s._state_man.apply();
             s.raise_node(); // no close-up channel
             EXPECT_EQ(s._prelock_model.load(), 0);
         }},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(joined(s.adapter().messages),
              "Failed to raise node\nFailed to raise node\nFailed to raise node");
    EXPECT_EQ(s._hist._base, base + 2);
    EXPECT_FALSE(raised(right));
    EXPECT_EQ(picture(s._model), fresh_picture("raise0", srv->port));
}

// The history after own commits: an id equal to the base moves the base (the next COMMIT sends
// tip 0); after another client's commit elsewhere the own id lies above the base and is the
// next COMMIT's tip, which the server takes.
TEST_F(Edits, OwnCommitAboveTheBaseIsTheNextTip)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "tips"));
    auto& s = *r.s;
    std::uint32_t base = 0;
    auto free = [&] { return s._prelock_model.load() == 0; };
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded(); },
         [&] {
             base = s._hist._base;
             s.set_target(free_point(500, 500, 0));
             s.create_neuron("a");
         }},
        {free,
         [&] {
             EXPECT_EQ(s._hist._base, base + 1);
             EXPECT_EQ(s._hist.tail_tip(), 0u);
             add_commits("tips", base + 1, 1, 20);
             s.set_target(free_point(600, 500, 0));
             s.create_neuron("b");
         }},
        {free,
         [&] {
             // Nothing of the other commit overlapped: it is still missing below the own id.
             EXPECT_EQ(s._hist._base, base + 1);
             EXPECT_EQ(s._hist.tail_tip(), base + 2);
             s.set_target(free_point(700, 500, 0));
             s.create_neuron("c");
         }},
        {free, [&] { s.view_refresh(); }},
        {free},
    }));
    EXPECT_EQ(joined(s.adapter().errors), "");
    EXPECT_EQ(s._hist._base, base + 4);
    EXPECT_TRUE(s._hist._sparse.empty());
    EXPECT_EQ(picture(s._model), fresh_picture("tips", srv->port));
}

} // namespace
} // namespace vorn::fix::test
