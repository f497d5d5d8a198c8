// Neuron attachment: "attach@<node>" marks on roots.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <gtest/gtest.h>
#include <system_error>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using vorn::test::expand;
using DT = delta_type;

// Piece 1-2-3 rooted at 1 (SWC type 3 at 1 only, node 3 already of type 2) and a neuron
// 10..14 rooted at 10.
void build(edge_model& m, const std::string& mark)
{
    delta<DT::add_edge_> piece{{}, {}, {at(0, 0, 0, 3), at(1), at(2, 0, 0, 2)}};
    delta<DT::add_edge_> target{{}, {}, {}};
    for (int i = 0; i < 5; ++i)
        target.nodes.push_back(at(i, 5));
    // The chains come first because the properties name their nodes; the property commits add no
    // nodes, so they pass 0 as first id. A failed assertion here returns from build only, and the
    // calling test runs on.
    ASSERT_TRUE(
        vorn::test::replay(m, {commit_file(piece, 1), commit_file(target, 10),
                               commit_file(delta<DT::add_prop_>{{10, 0}, {}, "root=main"}, 0),
                               commit_file(delta<DT::add_prop_>{{1, 0}, {}, "root=" + mark}, 0)}));
}

TEST(EdgeModelAttach, JoinsRootToInnerNode)
{
    edge_model m;
    // Node 12 is the third of 10..14, so the target lies inside an edge and not at a tip.
    build(m, "attach@12");
    m.apply_attach();
    EXPECT_MODEL_SOUND(m);
    auto x = expand(m);
    EXPECT_EQ(x.nbrs.at(1), (std::set<node_id>{2, 12}));
    EXPECT_EQ(x.nbrs.at(12), (std::set<node_id>{1, 11, 13}));
    EXPECT_FALSE(m._props.contains({1, "root"}));
    EXPECT_EQ(m._props.roots(), (node_props::node_set{10}));
    EXPECT_EQ(x.attr.at(2).misc.type(), 3u); // typed like its root
    EXPECT_EQ(x.attr.at(3).misc.type(), 2u); // already typed: kept
    EXPECT_EQ(x.attr.at(11).misc.type(), 0u);
    EXPECT_EQ(m._vertices.at(3).cc_root, 10u); // now part of the main neuron
    // apply_attach publishes its own changes: no updater is used here, yet the pending layer ends
    // up empty.
    EXPECT_TRUE(m._nodes_d.empty() && m._edges_d.empty() && m._props_d.empty());
    // A second call finds nothing left to do.
    auto dump = vorn::test::read_all(edge_model::view(m).dump_state(1));
    // Both dumps take the same commit number, so their bytes can differ only if the model does.
    m.apply_attach();
    EXPECT_EQ(vorn::test::read_all(edge_model::view(m).dump_state(1)), dump);
}

TEST(EdgeModelAttach, MissingTargetTypesButKeepsMark)
{
    edge_model m;
    // No chain holds node 77. Node 2 still gets type 3 from the root, but no link is made and the
    // mark stays.
    build(m, "attach@77");
    m.apply_attach();
    EXPECT_MODEL_SOUND(m);
    EXPECT_EQ(m._props.find({1, "root"})->second, "attach@77");
    EXPECT_EQ(expand(m).attr.at(2).misc.type(), 3u);
    EXPECT_EQ(expand(m).nbrs.at(1), (std::set<node_id>{2}));
}

TEST(EdgeModelAttach, BadMarksChangeNothing)
{
    struct row {
        const char* mark;
        std::errc errc; // std::errc{} for a runtime_error with the text below
        const char* what;
    };
    // The number after the "@" must parse and fit a node id: 99999999999 is above 4294967295.
    // "12-3" passes the format check and fails only as a target, while "12-0x" fails on what
    // follows its second number.
    const row rows[] = {
        {"attach@", std::errc::invalid_argument, nullptr},
        {"attach@x", std::errc::invalid_argument, nullptr},
        {"attach@12-", std::errc::invalid_argument, nullptr},
        {"attach@99999999999", std::errc::result_out_of_range, nullptr},
        {"attach@12x", {}, "wrong attachment format"},
        {"attach@12-0x", {}, "wrong attachment format 2"},
        {"attach@0", {}, "wrong attachment target: attach@0"},
        {"attach@12-3", {}, "wrong attachment target: attach@12-3"},
    };
    for (const auto& r : rows) {
        edge_model m;
        build(m, r.mark);
        auto before = expand(m);
        try {
            m.apply_attach();
            ADD_FAILURE() << r.mark;
        } catch (const std::system_error& e) {
            // std::system_error derives from std::runtime_error, so this handler has to come
            // first, or the rows with a code would land in the text comparison.
            EXPECT_EQ(e.code(), std::make_error_code(r.errc)) << r.mark;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.errc, std::errc{}) << r.mark;
            EXPECT_STREQ(e.what(), r.what);
        }
        // The throw must leave the model as build made it, with node 2 still untyped.
        EXPECT_EQ(expand(m), before) << r.mark;
        EXPECT_MODEL_SOUND(m);
    }
    // Not marks at all.
    for (const char* text : {"attach12", "Attach@12", "main"}) {
        // Without the exact prefix "attach@" the text is an ordinary root name, so the call
        // neither throws nor types any node.
        edge_model m;
        build(m, text);
        auto before = expand(m);
        m.apply_attach();
        EXPECT_EQ(expand(m), before) << text;
    }
}

} // namespace
