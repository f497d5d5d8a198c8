// The session's views against the real server: the statistics after loading, the global and the
// close-up cubes as they arrive, Save image read back with teem's unu; and, without a server,
// the channel switches with their display ranges, the slice counts, the highlights, the details
// report and the next error.
#include "fix-fixture.hh"
#include "road-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/nrrd-output.hh"

#include <QCoreApplication>
#include <algorithm>
#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

// The value of voxel (x, y, z) of the close-up volume and of the overview.
unsigned char closeup_value(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return static_cast<unsigned char>(x + 3 * y + 7 * z);
}
unsigned char overview_value(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return static_cast<unsigned char>(5 * x + y + 11 * z);
}

// The image files of project p's catalog: a 64 x 64 x 16 overview and 256 x 256 x 64 voxels in
// cubes of 64 x 64 x 32.
class Views : public RoadServer {
protected:
    static void SetUpTestSuite()
    {
        RoadServer::SetUpTestSuite();
        const fs::path d = dir->path / "DATA" / "p";
        auto save = [](const fs::path& path, std::array<std::uint32_t, 3> size,
                       std::array<std::uint32_t, 3> at, auto value) {
            std::vector<unsigned char> v(static_cast<std::size_t>(size[0]) * size[1] * size[2]);
            for (std::uint32_t z = 0; z < size[2]; ++z)
                for (std::uint32_t y = 0; y < size[1]; ++y)
                    for (std::uint32_t x = 0; x < size[0]; ++x)
                        v[(std::size_t(z) * size[1] + y) * size[0] + x] =
                            value(at[0] + x, at[1] + y, at[2] + z);
            fs::create_directories(path.parent_path());
            nrrd_output::save_impl(path.string(), v.data(), cube_type::u8, size[0], size[1],
                                   size[2]);
        };
        save(d / "ov.nrrd", {64, 64, 16}, {0, 0, 0}, overview_value);
        for (std::uint32_t z = 0; z < 64; z += 32)
            for (std::uint32_t y = 0; y < 256; y += 64)
                for (std::uint32_t x = 0; x < 256; x += 64)
                    save(d / pattern_subst("cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd", {x, y, z}),
                         {64, 64, 32}, {x, y, z}, closeup_value);
    }

    // The header fields and the raw voxels of an NRRD file, as teem's unu reads them.
    static std::pair<std::string, std::string> unu_read(const fs::path& file)
    {
        const std::string head = vorn::test::tool_output("teem-unu", {"head", file});
        const fs::path raw = file.string() + ".raw";
        vorn::test::tool_output("teem-unu",
                                {"save", "-f", "nrrd", "-e", "raw", "-i", file, "-o", raw});
        const std::string bytes = vorn::test::read_file(raw);
        return {head, bytes.substr(bytes.find("\n\n") + 2)};
    }
};

TEST_F(Views, CubesArriveAndSaveImageWritesTheShownOne)
{
    vorn::test::temp_dir out;
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "p"));
    auto& s = *r.s;
    auto& a = s.adapter();
    std::string stats_after_load;
    std::array<std::uint32_t, 3> offset{};
    std::array<std::int32_t, 3> centre{};
    auto saved = [&](std::size_t n) { return [&a, n] { return a.messages.size() >= n; }; };
    ASSERT_TRUE(r.drive({
        {[&] { return r.loaded() && s._global_cube && !s._global_loading; },
         [&] {
             stats_after_load = a.model_stats;
             s.save_img((out / "global.nrrd").string());
         }},
        {saved(1),
         [&] {
             s.goto_position("(200,150,40)");
             s.view_mixed();
             EXPECT_TRUE(s._closeup_loading);
         }},
        {[&] { return s._closeup_cube && !s._closeup_loading; },
         [&] {
             offset = s._closeup_offset;
             centre = s.view_centre();
             s.save_img((out / "closeup.nrrd").string());
             s.save_img((out / "missing" / "x.nrrd").string());
         }},
        {saved(3), [&] { s.update_details(); }},
        {[&] {
            return s._prelock_model.load() == 0 && a.model_stats.size() > stats_after_load.size();
        }},
    }));
    EXPECT_TRUE(a.errors.empty()) << joined(a.errors);
    // The two saves of the close-up run side by side: their messages come in either order.
    std::sort(a.messages.begin() + 1, a.messages.end());
    EXPECT_EQ(a.messages, (std::vector<std::string>{"Image saved successfully", "Cannot open file",
                                                    "Image saved successfully"}));
    EXPECT_EQ(stats_after_load, "Number of commits: 3/0\nNumber of nodes: 5\nNumber of vertices: "
                                "2\nNumber of edges: 1\nNumber of annotations: 0\n");
    EXPECT_TRUE(a.details_enabled);
    EXPECT_EQ(a.model_stats.substr(0, stats_after_load.size() + 2), stats_after_load + "\n\n");
    // The close-up texture transform takes the loaded cube's first voxel, given relative to the
    // view centre, to 0.
    const auto& t = s._views[1].tex;
    const vec3f first{float(offset[0] - node_attr::ipos_to_double(centre[0])),
                      float(offset[1] - node_attr::ipos_to_double(centre[1])),
                      float(offset[2] - node_attr::ipos_to_double(centre[2]))};
    for (float c : mat4_transform_point(t, first))
        EXPECT_NEAR(c, 0, 1e-6);

    const auto [ghead, gdata] = unu_read(out / "global.nrrd");
    EXPECT_NE(ghead.find("sizes: 64 64 16"), std::string::npos) << ghead;
    EXPECT_NE(ghead.find("type: uint8"), std::string::npos) << ghead;
    EXPECT_NE(ghead.find("space origin: (0,0,0)"), std::string::npos) << ghead;
    EXPECT_NE(ghead.find("space directions: (4,0,0) (0,4,0) (0,0,4)"), std::string::npos) << ghead;
    ASSERT_EQ(gdata.size(), 64u * 64 * 16);
    EXPECT_EQ(static_cast<unsigned char>(gdata[(5 * 64 + 3) * 64 + 2]), overview_value(2, 3, 5));

    // The close-up cube starts at its offset in the volume: its origin says so.
    // The region lies inside the volume, away from its first voxel.
    EXPECT_NE(offset, (std::array<std::uint32_t, 3>{0, 0, 0}));
    const auto [chead, cdata] = unu_read(out / "closeup.nrrd");
    EXPECT_NE(chead.find("sizes: 128 128 64"), std::string::npos) << chead;
    const std::string origin = "space origin: (" + std::to_string(offset[0]) + "," +
                               std::to_string(offset[1]) + "," + std::to_string(offset[2]) + ")";
    EXPECT_NE(chead.find(origin), std::string::npos) << chead;
    EXPECT_NE(chead.find("space directions: (1,0,0) (0,1,0) (0,0,1)"), std::string::npos) << chead;
    ASSERT_EQ(cdata.size(), 128u * 128 * 64);
    EXPECT_EQ(static_cast<unsigned char>(cdata[(40 * 128 + 100) * 128 + 70]),
              closeup_value(offset[0] + 70, offset[1] + 100, offset[2] + 40));
}

// A ready session without a server: two global series and one close-up series.
struct ChannelSession {
    QObject window;
    std::unique_ptr<TestSession> s = std::make_unique<TestSession>();
    ChannelSession()
    {
        s->set_window(&window);
        auto series = [](double lo, double hi, bool pattern, double voxel) {
            cube_info c;
            c.sizes = {40, 40, 20};
            c.cube_sizes = {10, 10, 10};
            c.xform = make_xform({voxel, voxel, voxel}, {5, 5, 5});
            c.range = {lo, hi};
            c.is_pattern = pattern;
            return c;
        };
        s->_cube_series = {series(0, 1000, false, 2), series(100, 200, false, 4),
                           series(0, 255, true, 0.3)};
        s->_xfunc_states.assign(3, {0, 1, 0, 1});
        s->_global_ch = 1;
        s->_closeup_ch = 3;
        s->_has_global = s->_has_closeup = true;
        s->set_conn_stage(2);
        s->_state_man.apply();
    }
};

TEST(SessionViews, ChannelSwitchesKeepEachChannelsRange)
{
    ChannelSession c;
    auto& s = *c.s;
    auto& a = s.adapter();
    using state = std::array<double, 4>;
    a.ranges[0] = {0.2, 0.6, 0, 1}; // the user narrows channel 1
    s.xfunc_global_changed(0.2, 0.6);
    EXPECT_EQ(s._global_xfunc, (std::array<double, 2>{200, 600}));
    s.select_global(2);
    EXPECT_EQ(a.ranges[0], (state{0, 1, 0, 1}));
    EXPECT_TRUE(a.range_enabled[0]);
    EXPECT_EQ(s._global_xfunc, (std::array<double, 2>{100, 200}));
    a.ranges[0] = {0.5, 1, 0.1, 1};
    s.xfunc_global_changed(0.5, 1);
    EXPECT_EQ(s._global_xfunc, (std::array<double, 2>{150, 200}));
    s.select_global(1);
    EXPECT_EQ(a.ranges[0], (state{0.2, 0.6, 0, 1}));
    EXPECT_EQ(s._global_xfunc, (std::array<double, 2>{200, 600}));
    EXPECT_EQ(s._xfunc_states[1], (state{0.5, 1, 0.1, 1}));
    // The same channel again changes nothing; a close-up range in the global view neither.
    a.ranges[0] = {0.9, 1, 0, 1};
    s.select_global(1);
    EXPECT_EQ(s._xfunc_states[0], (state{0.2, 0.6, 0, 1}));
    s.xfunc_closeup_changed(0.1, 0.2);
    EXPECT_EQ(s._closeup_xfunc, (std::array<double, 2>{0, 1}));
    EXPECT_EQ(s._state_man.changes(), 0u);
    // "Disabled": the widget is off, the channel none.
    s.select_global(0);
    EXPECT_FALSE(a.range_enabled[0]);
    EXPECT_EQ(s._global_ch, 0u);
    // The contrast slider follows the widget of the view.
    s.view_mixed();
    EXPECT_EQ(a.range_master, 1);
    s.view_global();
    EXPECT_EQ(a.range_master, 0);
}

// The view data of the callbacks: clamps, the transforms of a loaded cube, and the values kept
// while a channel is "Disabled".
TEST(SessionViews, ViewDataFollowsTheChannelsAndKeepsItWhenDisabled)
{
    ChannelSession c;
    auto& s = *c.s;
    // The close-up series' smallest voxel is 0.3 um: a scale of 1 becomes 6.
    s._closeup_scale = 1;
    s.select_scale(1);
    EXPECT_DOUBLE_EQ(s._closeup_scale, 6);
    s._slice_pos = 7;
    s.set_total_slices(5);
    s._state_man.change(s._st_slice_pos);
    s._state_man.apply();
    EXPECT_EQ(s._slice_pos, 5);
    // The slice counts keep shown <= total.
    s.set_total_slices(300);
    EXPECT_EQ(s._shown_slices, 5u);
    s.set_shown_slices(600);
    EXPECT_EQ(s._total_slices, 600u);
    EXPECT_EQ(s._shown_slices, 600u);

    s._global_cube = make_cube(cube_type::u8, {40, 40, 20}, [](auto...) { return 1; });
    s._state_man.change(s._st_global_cube);
    s.goto_position("(5,5,5)"); // the volume's origin: its first voxel's corner
    const mat4 tex = s._views[0].tex;
    for (float v : mat4_transform_point(tex, {0, 0, 0}))
        EXPECT_NEAR(v, 0, 1e-6);
    EXPECT_EQ(mat4_transform_point(tex, {80, 80, 40}), (vec3f{1, 1, 1}));
    // The geometry, the marks and the picks are drawn about the target once one is set: the
    // texture follows it there, and comes back to the current position when it is cleared.
    {
        edge_model::reader lock(s._model);
        s.set_target(free_point(45, 45, 25));
        EXPECT_EQ(s.view_centre(), (std::array<std::int32_t, 3>{45 << 10, 45 << 10, 25 << 10}));
        for (float v : mat4_transform_point(s._views[0].tex, {-40, -40, -20}))
            EXPECT_NEAR(v, 0, 1e-6);
        EXPECT_EQ(mat4_transform_point(s._views[0].tex, {40, 40, 20}), (vec3f{1, 1, 1}));
        s.set_target(Position{});
    }
    EXPECT_EQ(s._views[0].tex, tex);
    const double voxel = s._global_voxel, extent = s._global_extent;
    EXPECT_EQ(voxel, 2);
    EXPECT_EQ(extent, 80);
    const vec3d centre = s._data_centre;
    EXPECT_EQ(centre, (vec3d{11, 11, 8}));

    s.select_global(0);
    s.select_closeup(0);
    s.goto_position("(25,25,25)");
    s._state_man.change(s._st_direction);
    s._state_man.change(s._st_global_ch);
    s._state_man.change(s._st_closeup_ch);
    s._state_man.apply();
    EXPECT_EQ(s._views[0].tex, tex);
    EXPECT_EQ(s._global_voxel, voxel);
    EXPECT_EQ(s._data_centre, centre);
    EXPECT_TRUE(s.adapter().errors.empty());
}

// Two neurons: A (root 1, nodes 1 .. 5 along x, an open error at 3) and B (root 10, nodes
// 10 .. 12 at y = 50).
void two_neurons(edge_model& m)
{
    using vorn::test::commit_file;
    auto prop = [&](node_id n, const char* text) {
        return commit_file(delta<DT::add_prop_>{{n, 0}, {}, text}, 0);
    };
    ASSERT_TRUE(vorn::test::replay(
        m,
        {commit_file(
             delta<DT::add_edge_>{
                 {}, {}, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0), pt(3, 0, 0), pt(4, 0, 0)}},
             1),
         prop(1, "root=A"), prop(3, "error="),
         commit_file(delta<DT::add_edge_>{{}, {}, {pt(0, 50, 0), pt(1, 50, 0), pt(2, 50, 0)}}, 10),
         prop(10, "root=B")}));
}

TEST(SessionViews, NextErrorMovesToTheReportedNode)
{
    QObject window;
    TestSession s;
    s.set_window(&window);
    two_neurons(s._model);
    s.next_error(); // not ready: nothing
    EXPECT_EQ(s._cur.set, 0u);
    s.set_conn_stage(2);
    s._state_man.apply();
    s.next_error();
    const auto p3 = s._model._nodes.at(3);
    EXPECT_EQ(s._cur, (Position{p3.edge, p3.index, 2 << 10, 0, 0, 1}));
    EXPECT_EQ(s.adapter().pos_info, "-[node:3]-");
}

// The highlight of a neuron: started, shown, reset; a reset while the job computes; a target
// that gives no edge, an edge of a neuron for Highlight orphan, or a model without raised nodes
// does nothing.
TEST(SessionViews, HighlightStartedShownAndReset)
{
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    SessionRun r(SessionArgs{});
    auto& s = *r.s;
    auto& a = s.adapter();
    edge_model::edge_id ea = 0;
    auto idle = [&] {
        EXPECT_FALSE(s._highlight);
        EXPECT_EQ(s._prelock_model.load(), 0);
        EXPECT_TRUE(a._ui.view_hl_neuron->enabled);
        EXPECT_FALSE(a._ui.view_hl_reset->enabled);
    };
    auto shown = [&] {
        EXPECT_TRUE(s._highlight);
        EXPECT_EQ(s._prelock_model.load(), -1);
        EXPECT_FALSE(a._ui.view_hl_neuron->enabled);
        EXPECT_FALSE(a._ui.tracing_end->enabled);
        EXPECT_TRUE(a._ui.view_hl_reset->enabled);
    };
    auto delivered = [&] { return !s._highlight_job; };
    const auto kickoff = [&] {
        two_neurons(s._model);
        s.set_conn_stage(2);
        edge_model::reader lock(s._model);
        ea = s._model._nodes.at(3).edge;
        s.set_target(position_of_node(3, {}, s._model));
        s.highlight_orphan(); // A is a neuron
        idle();
        s.highlight_neuron(0);
        shown();
    };
    ASSERT_TRUE(r.drive(
        {
            {delivered,
             [&] {
                 EXPECT_EQ(s._model._filter_edges, std::unordered_set<edge_model::edge_id>{ea});
                 shown();
                 s.highlight_reset();
                 idle();
                 EXPECT_TRUE(s._model._filter_edges.empty());
                 // Reset at once, before the job can have delivered.
                 s.highlight_neuron(0);
                 s.highlight_reset();
                 shown();
             }},
            {delivered,
             [&] {
                 idle();
                 EXPECT_TRUE(s._model._filter_edges.empty());
                 // A free target gives no edge: Highlight neuron does nothing, Highlight loop
                 // starts from edge 0; without raised nodes Highlight raised does nothing.
                 edge_model::reader lock(s._model);
                 s.set_target(free_point(0, 20, 0));
                 s.highlight_neuron(1);
                 s.highlight_raised();
                 idle();
                 s.highlight_loop();
                 shown();
             }},
            {delivered,
             [&] {
                 shown();
                 s.highlight_reset();
                 idle();
             }},
        },
        kickoff));
    EXPECT_TRUE(a.errors.empty()) << joined(a.errors);
}

} // namespace
} // namespace vorn::fix::test
