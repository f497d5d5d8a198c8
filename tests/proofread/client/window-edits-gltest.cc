// The proofreading window's edits against the real vorn-gather: Examined, End on a tip and
// again, Report error at a free point, Create neuron and Delete; Connect with Extend and
// Branch; Report error, Reopen and Resolve error through their dialog, and End as through
// its. Each commit is read back from the server (GET.COMMIT, decoded) with the positions where
// the edit leaves them.
#include "fix/dialogs/operation-dialogs.hh"
#include "fix/misc/node-search.hh"
#include "fix/misc/positions.hh"
#include "proofread/work/navigation.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/swc-text.hh"
#include "vorn/nrrd-output.hh"
#include "window-fixture.hh"

#include <QAction>
#include <QListWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>

namespace vorn::proofread::test {

namespace {

// "edits", "paths", "shown" and "states": one edge of 11 points along x from 100 to 120 inside
// the loaded cubes. The cube files of "paths" and "shown" hold two bright lines on a dark ground:
// one along the edge (y 128, z 32) and one across it at x 110.
class Edits : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"edits", "paths", "shown", "states"};
        ServerTest::SetUpTestSuite();
        for (const char* p : {"edits", "paths", "shown", "states"})
            commit_line(p, {}, 0, 100, 120);
        write_cubes("paths");
        write_cubes("shown");
        // The path search's intensity window takes the value range in voxel values: it spans
        // the voxels, so the search sees the lines.
        std::ofstream(dir->path / "DATA" / "paths.catalog") << catalog_text << "range=0 255\n";
        // The canvas takes it as the converter writes it, in fractions of the type's maximum.
        std::ofstream(dir->path / "DATA" / "shown.catalog") << catalog_text << "range=0 1\n";
    }
    // Every cube file of the catalog's series (256 x 256 x 64 voxels in cubes of 64 x 64 x 32).
    static void write_cubes(const std::string& project)
    {
        std::vector<std::uint8_t> v(64 * 64 * 32);
        for (std::uint32_t z0 = 0; z0 < 64; z0 += 32)
            for (std::uint32_t y0 = 0; y0 < 256; y0 += 64)
                for (std::uint32_t x0 = 0; x0 < 256; x0 += 64) {
                    for (std::uint32_t z = 0; z < 32; ++z)
                        for (std::uint32_t y = 0; y < 64; ++y)
                            for (std::uint32_t x = 0; x < 64; ++x) {
                                const auto near = [](std::uint32_t a, std::uint32_t b) {
                                    return a + 1 >= b && a <= b + 1;
                                };
                                const bool line =
                                    near(z0 + z, 32) && (near(y0 + y, 128) || near(x0 + x, 110));
                                v[x + 64 * (y + 64 * z)] = line ? 220 : 8;
                            }
                    char name[64];
                    std::snprintf(name, sizeof name, "cubes/z%08u/y%08u.x%08u.nrrd", z0, y0, x0);
                    const fs::path file = dir->path / "DATA" / project / name;
                    fs::create_directories(file.parent_path());
                    nrrd_output::save_impl(file.string(), v.data(), cube_type::u8, 64, 64, 32);
                }
    }
};

// A project as vorn-export writes it, read as plain text, with the verdict of the independent
// checker.
struct Exported : vorn::test::swc_text {
    std::string check;

    std::size_t proofread() const
    {
        return std::count_if(misc.begin(), misc.end(),
                             [](const auto& m) { return (m.second & 0x10000u) != 0; });
    }
    std::vector<std::string> prop_texts() const
    {
        std::vector<std::string> out;
        for (const auto& p : props)
            out.push_back(p.second);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The node's x coordinate, -1 when the file has no such node.
    double x_of(long id) const
    {
        const auto it = nodes.find(id);
        return it == nodes.end() ? -1 : it->second.xyz[0];
    }
};

Exported export_project(const std::string& project, const vorn::test::server_proc& srv,
                        const fs::path& certificate)
{
    const vorn::test::temp_dir out;
    const fs::path cfg = out.write("export.cfg", "[client]\ncertificate=" + certificate.string() +
                                                     "\npassword=pw0\n");
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path swc = out / "out.swc";
    Exported e;
    const auto r = vorn::test::run_tool(VORN_EXPORT_BIN,
                                        {"-c", cfg.string(),
                                         "t0@127.0.0.1:" + std::to_string(srv.port) + "/" + project,
                                         swc.string()});
    if (r.status != 0) {
        e.check = "vorn-export: " + r.err;
        return e;
    }
    const auto c = vorn::test::run_tool(
        "python3", {VORN_TEST_SOURCE_DIR "/tests/export/check-swc.py", swc.string()});
    static_cast<vorn::test::swc_text&>(e) = vorn::test::read_swc_text(vorn::test::read_file(swc));
    e.check = c.out + c.err;
    return e;
}

// The line's nodes in the order of x (from 100 to 120), whichever way the model holds the edge.
std::vector<node_id> line_nodes(const edge_model& m)
{
    const auto& e = m._edges.begin()->second;
    std::vector<node_id> nodes = e.nodes;
    if (e.points.front().x() > e.points.back().x())
        std::reverse(nodes.begin(), nodes.end());
    return nodes;
}

// The position of the line's i-th node (node ids stay, edge ids change with the merges).
Position at_node(const edge_model& m, const std::vector<node_id>& nodes, std::size_t i)
{
    return vorn::fix::position_of_node(nodes.at(i), Position{}, m);
}

TEST_F(Edits, EachEditCommitsAndMovesThePositions)
{
    WindowRun r(login(1, "edits", "pw1"));
    auto& p = r.priv();
    std::vector<node_id> nodes;
    std::uint32_t base = 0;
    // Triggers the action, which must start a commit; the next step waits for its result.
    const auto commit = [&](QAction* a) {
        base = p._hist._base;
        a->trigger();
        EXPECT_EQ(p._prelock_model, -1) << a->objectName().toStdString();
    };
    const auto done = [&] { return p._prelock_model == 0 && p._hist._base == base + 1; };
    const auto set = [&](const Position& cur, const Position& tgt) {
        edge_model::reader lock(p._model);
        p.set_current(cur);
        p.set_target(tgt);
    };
    commit_info ci;
    std::array<double, 2> kept{}; // x of the first vertex and of node 6, which Delete keeps
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && p._prelock_model == 0 && p._view.set; },
         [&] {
             {
                 edge_model::reader lock(p._model);
                 ASSERT_EQ(p._model._edges.size(), 1u);
                 nodes = p._model._edges.begin()->second.nodes;
                 for (int i = 0; i < 2; ++i)
                     kept[i] = node_attr::ipos_to_double(at_node(p._model, nodes, i * 6).x);
             }
             // Examined from the first vertex to point 4.
             edge_model::reader lock(p._model);
             p.set_current(at_node(p._model, nodes, 0));
             p.set_target(at_node(p._model, nodes, 4));
         }},
        {[] { return true; }, [&] { commit(r.ui().tracing_examine); }},
        {done,
         [&] {
             auto d = read_commit<delta_type::proofread_>("edits", base, ci);
             EXPECT_EQ(d.nodes, std::vector<node_id>(nodes.begin(), nodes.begin() + 5));
             EXPECT_EQ(node_at(p._cur, p._model), nodes[4]) << "Examined goes to the target";
             EXPECT_FALSE(p._tgt.set);
             EXPECT_TRUE(
                 vorn::test::save_screenshot(r.w->grab().toImage(), "proofread-window-examined"));
             edge_model::reader lock(p._model);
             const auto pos = at_node(p._model, nodes, 2);
             const auto edge = p._model._edges.find(pos.edge);
             ASSERT_NE(edge, p._model._edges.end());
             EXPECT_TRUE(edge->second.points[pos.index / 128].misc.proofread());
         }},
        {[] { return true; },
         [&] {
             // End on the tip at the far end.
             {
                 edge_model::reader lock(p._model);
                 p.set_current(at_node(p._model, nodes, 10));
             }
             commit(r.ui().tracing_end);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, nodes[10]);
             EXPECT_EQ(d.prop, "state=end");
             EXPECT_EQ(node_at(p._cur, p._model), nodes[10]) << "End on a tip stays";
             // End again: no commit; the finished tip is passed over for the nearest node
             // still to proofread, the edge of the examined part, and the open stretch from
             // there to the tip becomes the target.
             const auto before = p._hist._base;
             r.ui().tracing_end->trigger();
             EXPECT_EQ(p._prelock_model, 0);
             EXPECT_EQ(p._hist._base, before);
             EXPECT_EQ(node_at(p._cur, p._model), nodes[4]);
             EXPECT_EQ(node_at(p._tgt, p._model), nodes[10]);
             // Report error at a free point: a new node with "error=deferred" (tier 1).
             set(p._cur, Position{0, 0, 110 << 10, 140 << 10, 32 << 10, 1});
             commit(r.ui().report_error);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, 0u);
             EXPECT_EQ(d.prop, "error=deferred");
             edge_model::reader lock(p._model);
             const auto it = p._model._props.find(prop_id{ci.nid0, "error"});
             ASSERT_NE(it, p._model._props.end()) << "the new node numbered from the reply";
             EXPECT_EQ(it->second, "deferred");
         }},
        {[] { return true; },
         [&] {
             // Create neuron at the first vertex.
             {
                 edge_model::reader lock(p._model);
                 p.set_target(at_node(p._model, nodes, 0));
             }
             commit(r.ui().neuron_create);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, nodes[0]);
             EXPECT_EQ(d.prop, "root");
             // Delete from point 6 to the tip: the tip goes with its "state".
             set(at_node(p._model, nodes, 6), at_node(p._model, nodes, 10));
             commit(r.ui().tracing_delete);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::del_patch_>("edits", base, ci);
             EXPECT_EQ(d.nodes, (std::vector<node_id>{nodes[6], nodes[7], nodes[8], nodes[9],
                                                      nodes[10], nodes[10]}));
             ASSERT_EQ(d.props.size(), 1u);
             EXPECT_EQ(d.props[0].node, nodes[10]);
             EXPECT_EQ(d.props[0].text, "state");
             edge_model::reader lock(p._model);
             EXPECT_EQ(p._model._nodes.count(nodes[10]), 0u);
             EXPECT_EQ(p._model._nodes.count(nodes[8]), 0u);
             EXPECT_EQ(p._model._nodes.count(nodes[6]), 1u);
         }},
    }));
    EXPECT_EQ(r.box_text(), "");
    // The repository as vorn-export writes it: the seven nodes of the line from the first vertex
    // to node 6 and the reported one (at x 110, between them), the five examined nodes, the root
    // at the first vertex and the error; the deleted stretch and the tip's "state" are gone.
    const Exported e = export_project("edits", *srv, dir->path / "certificate");
    EXPECT_EQ(e.check, "ok 8 0\n");
    EXPECT_EQ(e.proofread(), 5u);
    EXPECT_EQ(e.prop_texts(), (std::vector<std::string>{"error=deferred", "root="}));
    for (const auto& [id, text] : e.props)
        EXPECT_DOUBLE_EQ(e.x_of(id), text == "root=" ? kept[0] : 110) << text;
    for (const auto& [id, n] : e.nodes)
        EXPECT_TRUE(n.xyz[0] >= std::min(kept[0], kept[1]) &&
                    n.xyz[0] <= std::max(kept[0], kept[1]))
            << "a deleted node at x " << n.xyz[0];
}

// The path as the server stores it: in its canonical form.
vorn::fix::path_delta canonical(vorn::fix::path_delta d)
{
    EXPECT_GE((delta_traits<void, delta_type::add_edge_>::cannolize(d)), 0);
    return d;
}

// Connect pressed on a first target, then four times on a second: the repeat count runs 0, 1,
// 2, 3 on the unchanged positions and every older search is cancelled, its result dropped.
// Extend commits the path and goes to its far end (a new node numbered from the reply); Branch
// from an inner node commits its path and goes to the branch point.
TEST_F(Edits, ConnectThenExtendOrBranch)
{
    WindowRun r(login(1, "paths", "pw1"));
    auto& p = r.priv();
    std::vector<node_id> nodes;
    std::vector<std::shared_ptr<vorn::fix::ConnectSt>> searches;
    vorn::fix::path_delta path;
    std::uint32_t base = 0;
    commit_info ci;
    std::size_t added = 0; // new nodes of the paths
    node_id far_end = 0;
    const auto point = [](double x, double y, double z) {
        return Position{0,
                        0,
                        node_attr::double_to_ipos(x),
                        node_attr::double_to_ipos(y),
                        node_attr::double_to_ipos(z),
                        1};
    };
    const auto connect = [&] {
        r.ui().tracing_connect->trigger();
        searches.push_back(p._connect);
    };
    const auto searched = [&] { return p._prelock_model == 0; };
    const auto done = [&] { return p._prelock_model == 0 && p._hist._base == base + 1; };
    const auto commit = [&](QAction* a) {
        path = p._path;
        base = p._hist._base;
        a->trigger();
        EXPECT_EQ(p._prelock_model, -1) << a->objectName().toStdString();
        EXPECT_EQ(p._prelock_path, -1);
    };
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && p._prelock_model == 0 && p._view.set && p._cube; },
         [&] {
             edge_model::reader lock(p._model);
             ASSERT_EQ(p._model._edges.size(), 1u);
             nodes = line_nodes(p._model);
             // From the tip at x 120 along the bright line.
             p.set_current(at_node(p._model, nodes, 10));
             p.set_target(point(124, 128, 32));
             connect();
             p.set_target(point(140, 128, 32));
             for (int i = 0; i < 4; ++i)
                 connect();
             EXPECT_EQ(p._prelock_model, 5) << "the running searches";
             for (std::size_t i = 0; i < searches.size(); ++i) {
                 EXPECT_EQ(searches[i]->attempt, i == 0 ? 0u : i - 1) << i;
                 EXPECT_EQ(searches[i]->cancel.load(), i + 1 < searches.size() ? 1 : 0) << i;
             }
         }},
        {searched,
         [&] {
             ASSERT_GE(p._path.nodes.size(), 2u);
             EXPECT_EQ(p._path.left, (link_id{nodes[10], 0}));
             EXPECT_EQ(p._path.right, link_id{});
             const node_attr& last = p._path.nodes.back();
             EXPECT_NEAR(last.x(), 140, 1.5) << "the result of the first target is dropped";
             EXPECT_NEAR(last.y(), 128, 1.5);
             EXPECT_EQ(r.ui().canvas->path(), p._path.nodes);
             EXPECT_TRUE(
                 vorn::test::save_screenshot(r.w->grab().toImage(), "proofread-window-connect"));
             // A search that failed leaves the selected path as it was and frees its count.
             const auto found = p._path;
             const vorn::fix::ConnectSt current_search;
             ++p._prelock_model;
             p.finish_connect(current_search, likely<vorn::fix::path_delta>(std::make_exception_ptr(
                                                  std::runtime_error("no path"))));
             EXPECT_EQ(p._path, found);
             EXPECT_EQ(p._prelock_model, 0);
             commit(r.ui().tracing_extend);
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::add_edge_>("paths", base, ci);
             EXPECT_EQ(d, canonical(path)) << "the path as Connect found it";
             EXPECT_TRUE(p._path.nodes.empty());
             EXPECT_TRUE(r.ui().canvas->path().empty());
             EXPECT_EQ(p._prelock_path, 0);
             // The far end is the path's last new node: the nodes after the linked first one
             // are numbered from the reply's first node id.
             const node_id far = ci.nid0 + static_cast<node_id>(path.nodes.size()) - 2;
             edge_model::reader lock(p._model);
             EXPECT_EQ(node_at(p._cur, p._model), far);
             EXPECT_EQ(p._cur.x, d.nodes.back().ipos[0]);
             EXPECT_FALSE(p._tgt.set);
             ASSERT_TRUE(p._model._nodes.contains(ci.nid0));
             EXPECT_EQ(vorn::fix::node_attributes(p._model, ci.nid0).ipos, d.nodes[1].ipos);
             added += path.nodes.size() - 1;
             far_end = far;
             // The far end is a new tip: End marks it there.
             base = p._hist._base;
             r.ui().tracing_end->trigger();
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::add_prop_>("paths", base, ci);
             EXPECT_EQ(d.link, (link_id{far_end, 0}));
             EXPECT_EQ(d.prop, "state=end");
             edge_model::reader lock(p._model);
             EXPECT_EQ(node_at(p._cur, p._model), far_end) << "End on a tip stays";
             // Branch from the inner node at x 110, along the line across the edge.
             p.set_current(at_node(p._model, nodes, 5));
             p.set_target(point(110, 150, 32));
             searches.clear();
             connect();
         }},
        {searched,
         [&] {
             ASSERT_GE(p._path.nodes.size(), 2u);
             ASSERT_TRUE(p._path.left.is_node());
             EXPECT_EQ(p._path.right, link_id{});
             commit(r.ui().tracing_branch);
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::add_edge_>("paths", base, ci);
             EXPECT_EQ(d, canonical(path)) << "the path as Connect found it";
             edge_model::reader lock(p._model);
             EXPECT_EQ(node_at(p._cur, p._model), path.left.first) << "the branch point";
             EXPECT_EQ(p._cur.edge, 0u) << "a vertex now";
             EXPECT_FALSE(p._tgt.set);
             EXPECT_EQ(vorn::fix::node_attributes(p._model, ci.nid0).ipos, d.nodes[1].ipos);
             added += path.nodes.size() - 1;
         }},
    }));
    EXPECT_EQ(r.box_text(), "");
    // Exported: the line and both paths' new nodes, linked into one tree without loops, the
    // paths examined as the search found them, "state=end" at the extension's tip.
    const Exported e = export_project("paths", *srv, dir->path / "certificate");
    EXPECT_EQ(e.check, "ok " + std::to_string(11 + added) + " 0\n");
    EXPECT_EQ(e.proofread(), added);
    ASSERT_EQ(e.prop_texts(), std::vector<std::string>{"state=end"});
    EXPECT_NEAR(e.x_of(e.props[0].first), 140, 1.5);
}

// Report error, then the error state: Reopen with the value it has commits nothing, an
// accepted dialog without a chosen row commits nothing, Resolve with a row commits it and
// Reopen after that commits "deferred" again (tier 1). End as through its dialog commits
// "state=" with an empty text and stays; End as again moves on without a selection.
TEST_F(Edits, ErrorStatesAndEndAsThroughTheirDialogs)
{
    WindowRun r(login(1, "states", "pw1"));
    auto& p = r.priv();
    std::vector<node_id> nodes;
    std::uint32_t base = 0;
    commit_info ci;
    const auto commit = [&](const std::function<void()>& act) {
        base = p._hist._base;
        act();
        EXPECT_EQ(p._prelock_model, -1);
    };
    const auto nothing = [&](const std::function<void()>& act, const char* what) {
        const auto before = p._hist._base;
        act();
        EXPECT_EQ(p._prelock_model, 0) << what;
        EXPECT_EQ(p._hist._base, before) << what;
    };
    const auto done = [&] { return p._prelock_model == 0 && p._hist._base == base + 1; };
    const auto resolve = [&](int row) {
        r.ui().resolve_error->trigger();
        auto* d = shown<ErrorStateDialog>(r.w);
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->list->item(3)->flags() & Qt::ItemIsEnabled) << "Won't fix";
        if (row >= 0)
            d->list->setCurrentRow(row);
        d->accept();
    };
    const auto end_as = [&](const QString& text) {
        r.ui().tracing_end_as->trigger();
        auto* d = shown<vorn::fix::EndAsDialog>(r.w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->listWidget->count(), 4);
        EXPECT_EQ(d->state->placeholderText(), "Error");
        d->state->setText(text);
        d->accept();
    };
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && p._prelock_model == 0 && p._view.set; },
         [&] {
             {
                 edge_model::reader lock(p._model);
                 nodes = line_nodes(p._model);
                 p.set_target(at_node(p._model, nodes, 3));
             }
             commit([&] { r.ui().report_error->trigger(); });
         }},
        {done,
         [&] {
             EXPECT_EQ(read_commit<delta_type::add_prop_>("states", base, ci).prop,
                       "error=deferred");
             nothing([&] { r.ui().reopen_error->trigger(); }, "Reopen with an equal value");
             nothing([&] { resolve(-1); }, "accepted without a row");
             commit([&] { resolve(2); });
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::chg_prop_>("states", base, ci);
             EXPECT_EQ(d.node, nodes[3]);
             EXPECT_EQ(d.prop, "error=fixed");
             EXPECT_EQ(r.ui().tgt_node->text().toStdString(),
                       "@" + std::to_string(nodes[3]) + "\nerror=fixed");
             commit([&] { r.ui().reopen_error->trigger(); });
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::chg_prop_>("states", base, ci);
             EXPECT_EQ(d.node, nodes[3]);
             EXPECT_EQ(d.prop, "error=deferred");
             {
                 edge_model::reader lock(p._model);
                 p.set_current(at_node(p._model, nodes, 10));
             }
             commit([&] { end_as({}); });
         }},
        {done,
         [&] {
             const auto d = read_commit<delta_type::add_prop_>("states", base, ci);
             EXPECT_EQ(d.link, (link_id{nodes[10], 0}));
             EXPECT_EQ(d.prop, "state=");
             EXPECT_EQ(node_at(p._cur, p._model), nodes[10]) << "End as on a tip stays";
             // Again: the tip has a state now; the view moves to the other end, nothing is
             // selected and nothing targeted.
             nothing([&] { end_as(QStringLiteral("Bad end")); }, "End as again");
             EXPECT_EQ(node_at(p._cur, p._model), nodes[0]);
             EXPECT_FALSE(p._tgt.set);
             EXPECT_TRUE(r.ui().canvas->selection().empty());
         }},
    }));
    EXPECT_EQ(r.box_text(), "");
    // Exported: the line with the error's last state at x 106 and the empty state at the tip.
    const Exported e = export_project("states", *srv, dir->path / "certificate");
    EXPECT_EQ(e.check, "ok 11 0\n");
    EXPECT_EQ(e.prop_texts(), (std::vector<std::string>{"error=deferred", "state="}));
    for (const auto& [id, text] : e.props)
        EXPECT_DOUBLE_EQ(e.x_of(id), text == "state=" ? 120 : 106) << text;
}

// The grey pixels (red, green and blue equal, from 200 to 232) in the left half of the window's
// middle rows, which only the canvas covers: the voxels of the series' bright lines.
long line_pixels(const QImage& img, const QRect& window)
{
    long n = 0;
    for (int y = window.top() + window.height() / 5; y < window.bottom() - window.height() / 5; ++y)
        for (int x = window.left(); x < window.left() + window.width() / 2; ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.red() == c.green() && c.green() == c.blue() && c.red() >= 200 && c.red() <= 232;
        }
    return n;
}

// The real program started from the command line, with the server's certificate configured as
// "client.certificate" and nothing else trusting it: the cube downloads trust it as the
// connection does, and the canvas shows the lines of the cubes (voxels of 220 under the value
// range 0 to 1 of the type's maximum) in their grey.
TEST_F(Edits, RealProgramShowsTheCubes)
{
    const vorn::test::temp_dir home;
    const fs::path cfg = home.write(
        "proofread.cfg",
        "[client]\ncertificate=" + (dir->path / "certificate").string() + "\npassword=pw1\n");
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("VORN_DEBUG", "", 1);
    vorn::test::tool_process program(
        VORN_PROOFREAD_BIN,
        {"-c", cfg.string(), "t1@127.0.0.1:" + std::to_string(srv->port) + "/shown"}, true);
    ::unsetenv("VORN_DEBUG");
    ::setenv("HOME", old_home.c_str(), 1);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(90);
    // The trace names each cube texture the canvas makes; a failed download makes none.
    std::string trace;
    bool texture = false;
    // Unbuffered, so that poll sees every line that the stream has not handed out.
    std::setvbuf(program.out(), nullptr, _IONBF, 0);
    char line[4096];
    while (!texture && clock::now() < deadline) {
        pollfd pfd{::fileno(program.out()), POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0)
            continue;
        if (!std::fgets(line, sizeof line, program.out()))
            break;
        trace += line;
        texture = std::string_view(line).find("update tex ") != std::string_view::npos;
    }
    ASSERT_TRUE(texture) << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
    EXPECT_EQ(trace.find("SSL certificate problem"), std::string::npos);
    // The frame with the cube follows the upload.
    const std::string shot =
        vorn::test::screenshot_path(QStringLiteral("proofread-real-program-cubes")).toStdString();
    const auto found = vorn::test::run_tool(
        "xdotool", {"search", "--onlyvisible", "--name", "^t1@", "getwindowgeometry", "--shell"});
    ASSERT_EQ(found.status, 0) << found.err;
    // The lines X=, Y=, WIDTH= and HEIGHT= of the window's geometry.
    const auto value = [&](const char* key) {
        const auto at = found.out.find(std::string("\n") + key + "=");
        return at == std::string::npos ? -1
                                       : std::atoi(found.out.c_str() + at + std::strlen(key) + 2);
    };
    const QRect window(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    ASSERT_GT(window.width(), 100) << found.out;
    long shown = 0;
    while (shown < 200 && clock::now() < deadline) {
        ASSERT_EQ(vorn::test::run_tool("import", {"-window", "root", shot}).status, 0);
        shown = line_pixels(QImage(QString::fromStdString(shot)), window);
    }
    EXPECT_GE(shown, 200);
}

} // namespace

} // namespace vorn::proofread::test
