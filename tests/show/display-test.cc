// The display modes: the paths that the link graph is cut into, marker and link colours and
// sizes per mode, the palette, and colour scripts with their failures.
#include "show/display.hh"
#include "vorn-test/temp-dir.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

using vorn::show::DiffState;
using vorn::show::DisplayData;
using vorn::show::NodeData;
using vorn::show::NodeMap;
using path = std::vector<std::uint64_t>;

// The decoded look of one vertex: 8-bit colour components and the size. The defaulted comparison
// needs all four fields to agree, and the stream operator lets gtest print both sides when an
// expectation fails.
struct rgb_size {
    int r, g, b;
    unsigned size;
    friend bool operator==(const rgb_size&, const rgb_size&) = default;
    friend std::ostream& operator<<(std::ostream& o, const rgb_size& v)
    {
        return o << "(" << v.r << "," << v.g << "," << v.b << ") size " << v.size;
    }
};

// A test builds its graph with node() and link(), runs prepare(), and then reads data and colors
// through paths(), marker() and link_look(). The graph outlives a preparation, so one graph can be
// prepared in several modes; a test that wants a fresh one clears nodes itself.
class Display : public ::testing::Test {
protected:
    // Makes the node or resets an existing one. A second call for the same id restores state,
    // type, position and attributes but leaves links, parent, root and annotations alone, so tests
    // that start over clear the map first.
    NodeData& node(std::uint64_t id, DiffState st = DiffState::Eq, std::int32_t type = 3)
    {
        NodeData& n = nodes[id];
        n.id = id;
        n.state = st;
        n.type = type;
        n.attr.ipos = {std::int32_t(id) * 1024, 0, 0};
        n.attr.misc = vorn::misc_attr(vorn::misc_attr::proofread_bit); // no marker by default
        return n;
    }
    // Both nodes must have been made before, since at() does not create them.
    void link(std::uint64_t a, std::uint64_t b, DiffState st = DiffState::Eq)
    {
        vorn::show::insert_link(nodes, nodes.at(a), nodes.at(b), st);
    }
    void prepare(const char* mode, std::shared_ptr<vorn::show::mode_helper_script> s = nullptr)
    {
        // Emptied here because data still holds the previous preparation; nodes and colors are
        // passed on as they are.
        data.clear();
        vorn::show::prepare_display(nodes, mode, s, data, colors);
    }
    // The paths, each turned to its smaller direction, in sorted order.
    std::vector<path> paths() const
    {
        // Dividing a vfirst entry by 4 gives the index of the path's first vertex in ids, and
        // vcount is its number of vertices. The direction of extraction must not matter to the
        // tests, so a path and its reverse count as one: 3,1,4,2 is reported as 2,4,1,3, the
        // lexicographically smaller.
        std::vector<path> out;
        for (std::size_t i = 0; i < data.vfirst.size(); i++) {
            auto f = static_cast<std::size_t>(data.vfirst[i] / 4);
            path p(data.ids.begin() + f, data.ids.begin() + f + data.vcount[i]);
            path r(p.rbegin(), p.rend());
            out.push_back(std::min(p, r));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    rgb_size look(std::size_t vertex) const
    {
        // The low 16 bits of misc are the palette index, the high 16 the size. An index outside
        // the palette, such as 0xFFFF, makes at() throw, so only vertices with a real palette
        // entry can be looked up here. Adding 0.5 rounds to nearest: a component of 0.5 gives
        // 127.5 + 0.5 = 128.
        std::uint32_t w = data.points.at(vertex).misc;
        auto& c = colors.at(w & 0xFFFF);
        return {int(c[0] * 255 + 0.5f), int(c[1] * 255 + 0.5f), int(c[2] * 255 + 0.5f), w >> 16};
    }
    // The marker of a node, if it has one.
    std::optional<rgb_size> marker(std::uint64_t id) const
    {
        // The markers are the first nverts vertices and the path vertices follow them. Searching
        // further would find a node that merely lies on a path and report a link's look as its
        // marker.
        for (std::size_t i = 0; i < data.nverts; i++)
            if (data.ids[i] == id)
                return look(i);
        return std::nullopt;
    }
    // The look of the vertex at node b reached from node a along some path.
    rgb_size link_look(std::uint64_t a, std::uint64_t b) const
    {
        // A link's look sits on the later of its two vertices in path order, hence the start at f
        // + 1: the first vertex of a path ends no segment. Either order of a and b matches, as the
        // caller cannot know which way the path runs.
        for (std::size_t i = 0; i < data.vfirst.size(); i++) {
            auto f = static_cast<std::size_t>(data.vfirst[i] / 4);
            for (std::size_t j = f + 1; j < f + data.vcount[i]; j++)
                if ((data.ids[j - 1] == a && data.ids[j] == b) ||
                    (data.ids[j - 1] == b && data.ids[j] == a))
                    return look(j);
        }
        // The failure is recorded without stopping the test; the all-zero look returned then
        // usually fails the caller's comparison as well.
        ADD_FAILURE() << "no vertex for the link " << a << "-" << b;
        return {};
    }
    // Each call writes a new file and makes a new helper, so even the same text twice gives two
    // scripts that share no state.
    std::shared_ptr<vorn::show::mode_helper_script> script(const std::string& text)
    {
        auto p = dir.write("s" + std::to_string(++scripts) + ".lua", text);
        return std::make_shared<vorn::show::mode_helper_script>(p.string());
    }

    NodeMap nodes;
    DisplayData data;
    vorn::show::ColorTable colors;
    vorn::test::temp_dir dir;
    int scripts = 0;
};

TEST_F(Display, PathsEndAtEndsBranchesAndRoots)
{
    struct row {
        const char* name;
        std::vector<std::pair<int, int>> links;
        std::vector<int> roots;
        std::vector<path> want;
    };
    // The wanted paths are written the way paths() returns them: each in its smaller direction,
    // and the list sorted.
    const row rows[] = {
        {"one link", {{1, 2}}, {}, {{1, 2}}},
        // The extraction starts at the smallest id, here in the middle of the chain.
        {"chain from any start", {{3, 1}, {1, 4}, {4, 2}}, {}, {{2, 4, 1, 3}}},
        {"chain from its end", {{1, 2}, {2, 3}, {3, 4}}, {}, {{1, 2, 3, 4}}},
        {"a branch into three",
         {{1, 2}, {2, 3}, {1, 4}, {1, 5}, {5, 6}},
         {},
         {{1, 2, 3}, {1, 4}, {1, 5, 6}}},
        {"a root splits", {{1, 2}, {2, 3}}, {2}, {{1, 2}, {2, 3}}},
        {"a closed loop in two pieces",
         {{1, 2}, {2, 3}, {3, 4}, {4, 1}},
         {},
         {{3, 2, 1, 4}, {3, 4}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        nodes.clear();
        for (auto [a, b] : r.links) {
            node(a);
            node(b);
        }
        node(99); // isolated: no path
        // A separate loop, because link() needs both ends, and calling node() again for a shared
        // id is harmless only while there is nothing to keep.
        for (auto [a, b] : r.links)
            link(a, b);
        for (int id : r.roots)
            nodes.at(id).root = true;
        prepare("reconstruction");
        EXPECT_EQ(paths(), r.want);
        EXPECT_EQ(data.points.size(), data.ids.size());
        // A path of n vertices draws n - 1 links. The branch row gives 2 + 1 + 2 = 5 segments for
        // its five links; a link drawn twice or left out would change the sum.
        std::size_t segments = 0;
        for (auto c : data.vcount)
            segments += static_cast<std::size_t>(c - 1);
        EXPECT_EQ(segments, r.links.size()) << "every link drawn once";
    }
    // The loop of four extracted from its link 1-2 is 4,3,2,1,4, cut at its middle vertex.
    ASSERT_EQ(data.vfirst.size(), 2u);
    // No node here has a marker, so ids holds path vertices alone: 4,3 and then 3,2,1,4. The cut
    // vertex 3 is stored twice, as the end of one path and the start of the other.
    EXPECT_EQ(path(data.ids.begin(), data.ids.end()), (path{4, 3, 3, 2, 1, 4}));
}

TEST_F(Display, MarkersAndLinksByMode)
{
    node(1, DiffState::Del);
    node(2, DiffState::Add);
    node(3, DiffState::Chg);
    node(4, DiffState::Eq);
    node(5, DiffState::Eq); // isolated
    link(1, 2, DiffState::Del);
    link(2, 3, DiffState::Add);
    link(3, 4, DiffState::Eq);
    prepare("difference");
    EXPECT_EQ(marker(1), (rgb_size{255, 0, 0, 2}));
    EXPECT_EQ(marker(2), (rgb_size{0, 255, 0, 2}));
    EXPECT_EQ(marker(3), (rgb_size{255, 255, 0, 2}));
    EXPECT_EQ(marker(4), std::nullopt) << "an equal node with links has none";
    EXPECT_EQ(marker(5), (rgb_size{128, 128, 128, 2}));
    EXPECT_EQ(link_look(1, 2), (rgb_size{255, 0, 0, 2}));
    EXPECT_EQ(link_look(2, 3), (rgb_size{0, 255, 0, 2}));
    EXPECT_EQ(link_look(3, 4), (rgb_size{128, 128, 128, 1}));

    // Deleted nodes and links are left out of the other modes.
    nodes.clear();
    node(1, DiffState::Del);
    node(2).edit_more().annots = {"error"};
    node(3).edit_more().annots = {"error=deferred"};
    // The error entry need not come first, and its value decides the look: a bare error or a
    // deferred one gives bright red of size 4, another value dark red of size 3.
    node(4).edit_more().annots = {"errors=x", "error=wrong turn"};
    node(5).attr.misc = vorn::misc_attr(0); // not proofread
    node(6);
    link(1, 2, DiffState::Del);
    link(2, 3);
    link(3, 4);
    link(4, 5);
    link(5, 6);
    link(6, 4);
    nodes.at(2).root = true;
    // The flag is kept at both ends of a link and set at both, so the look does not depend on the
    // path's direction. Links 5-6 and 6-4 close the same ring but stay unflagged: the test sets
    // the flag by hand.
    nodes.at(4).links.find(5)->in_loop = nodes.at(5).links.find(4)->in_loop = true;
    prepare("reconstruction");
    EXPECT_EQ(marker(1), std::nullopt);
    EXPECT_EQ(marker(2), (rgb_size{255, 0, 0, 4}));
    EXPECT_EQ(marker(3), (rgb_size{255, 0, 0, 4}));
    EXPECT_EQ(marker(4), (rgb_size{128, 0, 0, 3}));
    EXPECT_EQ(marker(5), (rgb_size{255, 255, 0, 2}));
    EXPECT_EQ(marker(6), std::nullopt) << "proofread, no error";
    EXPECT_EQ(link_look(4, 5), (rgb_size{255, 128, 0, 2}));
    EXPECT_EQ(link_look(2, 3), (rgb_size{128, 128, 128, 1}));
    for (auto id : data.ids)
        EXPECT_NE(id, 1u);

    // "result": roots by type; a link takes the type of its node further from the root.
    nodes.at(2).type = 1;
    // The parents tell which end of a link is further from the root. Link 2-3 takes type 2 from
    // node 3 and becomes green, link 3-4 takes type -1 from node 4 and becomes blue.
    nodes.at(3).parent = 2;
    nodes.at(3).type = 2;
    nodes.at(4).parent = 3;
    nodes.at(4).type = -1;
    prepare("result");
    EXPECT_EQ(marker(2), (rgb_size{255, 0, 0, 5}));
    EXPECT_EQ(marker(3), std::nullopt);
    EXPECT_EQ(link_look(2, 3), (rgb_size{0, 255, 0, 1}));
    EXPECT_EQ(link_look(3, 4), (rgb_size{0, 0, 255, 1}));

    // An unknown mode is no error: the call returns normally and adds no vertices or paths.
    prepare("no such mode");
    EXPECT_TRUE(data.points.empty());
    EXPECT_TRUE(data.vfirst.empty());
}

TEST_F(Display, ColourScriptsPackTheirAnswers)
{
    node(1).edit_more().annots = {"error=x"};
    node(2);
    node(3, DiffState::Del);
    link(1, 2);
    link(2, 3, DiffState::Del);
    nodes.at(1).root = true;
    // With this parent, node 2 is the far end of link 1-2, so the link function sees node_id 2 and
    // answers with the blue branch.
    nodes.at(2).parent = 1;
    // The argument fields coded into the size; the alpha component is ignored.
    auto s = script(R"lua(
        return {
            node = function(t)
                return t.node_degree * 100 + t.node_error * 10 + (t.node_is_root and 1 or 0),
                       "rgba(100%, 50%, 0%, 0.2)"
            end,
            link = function(t)
                if t.node_id == 2 and t.link_state == "eq" and not t.link_in_loop then
                    return 70000, "#0000ff"
                end
                return -5, "white"
            end,
        })lua");
    prepare("script", s);
    // 111 is degree 1 times 100, plus 10 for the error, plus 1 for the root. The 50% green reads
    // back as 127, so the parsed component lies just below one half.
    EXPECT_EQ(marker(1), (rgb_size{255, 127, 0, 111}));
    // 200 means degree 2: the deleted link to node 3 is counted although it is not drawn.
    EXPECT_EQ(marker(2), (rgb_size{255, 127, 0, 200}));
    EXPECT_EQ(marker(3), std::nullopt) << "no diff answer: deleted nodes left out";
    // The size has 16 bits, so the answer 70000 is limited to 65535 instead of wrapping round.
    EXPECT_EQ(link_look(1, 2), (rgb_size{0, 0, 255, 65535}));

    // With diff true the deleted ones come too; a size of 0 draws no marker.
    s = script(R"lua(
        return {
            diff = true,
            node = function(t) return t.node_state == "del" and 2 or 0, "red" end,
            link = function(t) return t.link_state == "del" and 3 or -1, "green" end,
        })lua");
    prepare("script", s);
    EXPECT_EQ(marker(3), (rgb_size{255, 0, 0, 2}));
    EXPECT_EQ(marker(2), std::nullopt);
    EXPECT_EQ(link_look(2, 3), (rgb_size{0, 128, 0, 3}));
    // The negative answer -1 becomes size 0. Unlike a marker of size 0, such a link keeps its
    // vertices, or link_look() would find nothing.
    EXPECT_EQ(link_look(1, 2), (rgb_size{0, 128, 0, 0}));
}

TEST_F(Display, PaletteHoldsEightColours)
{
    // Ids 1 to 9 get nine different reds and id 10 gets red 1 again, one colour more than the
    // palette has entries.
    for (int i = 1; i <= 10; i++)
        node(i);
    // Node 10 repeats the colour of node 1.
    auto s = script(R"lua(
        return {
            node = function(t)
                return 1, string.format("rgb(%d,0,0)", (t.node_id - 1) % 9 + 1)
            end,
            link = function(t) return 1, "red" end,
        })lua");
    prepare("script", s);
    ASSERT_EQ(colors.size(), 8u);
    std::map<int, std::uint32_t> index; // red component -> palette index
    for (std::size_t i = 0; i < data.nverts; i++) {
        // Read straight from misc, since look() would throw on the index 0xFFFF.
        std::uint32_t idx = data.points[i].misc & 0xFFFF;
        int red = int(nodes.at(data.ids[i]).id - 1) % 9 + 1;
        auto [it, fresh] = index.emplace(red, idx);
        EXPECT_EQ(it->second, idx) << "one index per colour";
    }
    // Which colour misses the palette is left open; the multiset only demands that the eight
    // entries are used once each and that one colour gets 0xFFFF.
    std::multiset<std::uint32_t> used;
    for (auto& [red, idx] : index)
        used.insert(idx);
    EXPECT_EQ(used, (std::multiset<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 0xFFFF}));
}

TEST_F(Display, ColourScriptFailures)
{
    node(1).attr.misc = vorn::misc_attr(0);
    node(2);
    link(1, 2);
    // Two valid functions, so that a row using them fails for its other part alone. Rows with link
    // = print likewise pass the check for functions and get as far as node's bad answer.
    const std::string fns = "node = function(t) return 1, 'red' end, "
                            "link = function(t) return 1, 'red' end";
    struct row {
        std::string text;
        std::string msg; // exact; after a leading '*', a part of Lua's text after the file
    };
    const row rows[] = {
        {"return {" + fns + "}, 2", "wrong number of returned values"},
        {"return", "wrong number of returned values"},
        {"return 5", "returned value is not a table"},
        {"return {link = function() end}", "ret.node is not a function"},
        {"return {node = function() end}", "ret.link is not a function"},
        {"return {diff = 1, " + fns + "}", "ret.diff is not a boolean"},
        {"return {node = function() return 'x', 'red' end, link = print}",
         "returned size is not an integer"},
        {"return {node = function() return 1, 5 end, link = print}",
         "returned color is not a string"},
        {"return {node = function() return 1, 'no colour' end, link = print}",
         "failed to parse returned color"},
        {"return {node = function() error('boom') end, link = print}", "*:1: boom"},
        {"error('early')", "*:1: early"},
        {"return {", "*"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        auto s = script(r.text);
        try {
            prepare("script", s);
            ADD_FAILURE() << "prepared";
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            // Such a message must begin with the script's path and contain the rest of the pattern
            // somewhere; a lone '*' leaves an empty rest, so only the path is checked.
            if (r.msg.starts_with('*')) {
                EXPECT_EQ(what.find(s->path), 0u) << what;
                EXPECT_NE(what.find(r.msg.substr(1)), std::string::npos) << what;
            } else {
                EXPECT_EQ(what, r.msg);
            }
        }
        // prepare() emptied data before the call, so this shows that the failing preparation
        // itself leaves no vertices behind.
        EXPECT_TRUE(data.points.empty()) << "nothing half-made is left";
        prepare("reconstruction"); // the next preparation still works
        EXPECT_EQ(paths(), (std::vector<path>{{1, 2}}));
    }
    // Built outside the try block: naming a missing file is not yet an error, the failure is
    // expected from the preparation.
    auto missing =
        std::make_shared<vorn::show::mode_helper_script>((dir.path() / "no.lua").string());
    try {
        prepare("script", missing);
        ADD_FAILURE() << "prepared";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "lua_error 6");
    }
}

TEST_F(Display, ScriptGlobalsOutliveAPreparation)
{
    node(1);
    node(2);
    link(1, 2);
    const std::string text = R"lua(
        calls = 0
        return {
            node = function(t) calls = calls + 1; return calls, "red" end,
            link = function(t) return 1, "red" end,
        })lua";
    auto s = script(text);
    prepare("script", s);
    prepare("script", s);
    // The first preparation counts 1 and 2, the second goes on with 3 and 4; running the script
    // again would have reset calls to 0. A set is compared because the order in which the nodes
    // are asked is not fixed here.
    std::set<unsigned> sizes{marker(1)->size, marker(2)->size};
    EXPECT_EQ(sizes, (std::set<unsigned>{3, 4})) << "the script ran once, its state kept";
    prepare("script", script(text));
    sizes = {marker(1)->size, marker(2)->size};
    EXPECT_EQ(sizes, (std::set<unsigned>{1, 2})) << "a new helper reads the file anew";
}

} // namespace
