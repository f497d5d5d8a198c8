/*
 * Tests how deltas are brought into canonical form and how malformed ones are refused. Each table
 * row gives a delta, the result expected from cannolize, and often the delta as it should look
 * afterwards: -1 means refused, 0 already canonical, 1 rewritten in place. Links, node attributes
 * and property texts follow the same rules in the single-change and patch deltas, so the tables
 * repeat similar cases. Patches are also run through check_patch, which gives the reason for a
 * refusal and must agree with cannolize.
 */
#include "vorn/delta.hh"
#include "vorn/detail/edge-marker.hh"
#include "vorn/detail/model-props.hh"
#include "vorn/detail/patch-check.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

using vorn::delta;
using vorn::delta_traits;
using vorn::delta_type;
using vorn::link_id;
using vorn::misc_attr;
using vorn::node_attr;

using edge_t = delta<delta_type::add_edge_>;
using prop_t = delta<delta_type::add_prop_>;
using chg_t = delta<delta_type::chg_prop_>;
using patch_t = delta<delta_type::add_patch_>;
using del_t = delta<delta_type::del_patch_>;
using reset0_t = delta<delta_type::reset_proofread_0_>;
using reset_t = delta<delta_type::reset_proofread_>;

// Picks the traits from the delta's own type, so that the tests can call one name for all kinds.
// The delta is changed in place.
template <delta_type T>
int cannolize(delta<T>& d)
{
    return delta_traits<void, T>::cannolize(d);
}

constexpr std::uint32_t state_bit = 1u << 20;
// The proofread bit is part of a canonical attribute and is kept. The bit in state_bit is not:
// canonical form turns `stated` into `cleared`.
const node_attr plain{{2048, 4096, 6144}, misc_attr{0x3802u | misc_attr::proofread_bit}};
const node_attr stated{{2048, 4096, 6144}, misc_attr{0x3802u | state_bit}};
const node_attr cleared{{2048, 4096, 6144}, misc_attr{0x3802u}};

TEST(PropOrder, KeysCompareUpToTheirEnd)
{
    using vorn::model_PRIV::compare_prop_keys;
    // A key ends at the first '=' or at the end of the text, so "a" and "a=1" have equal keys. The
    // end sorts after '!' but before 'b', as the next two checks show.
    EXPECT_EQ(compare_prop_keys("a", "a=1"), 0);
    EXPECT_LT(compare_prop_keys("a!", "a"), 0); // 0x21 before the end of the key
    EXPECT_GT(compare_prop_keys("ab", "a=z"), 0);
    EXPECT_LT(compare_prop_keys("\x80", "A"), 0); // bytes of 0x80 and more sort first
    EXPECT_LT(compare_prop_keys("a=9", "b=0"), 0);
    EXPECT_FALSE(vorn::model_PRIV::valid_prop_text(""));
    EXPECT_FALSE(vorn::model_PRIV::valid_prop_text("=x"));
    // An empty value is allowed; only an empty key is refused.
    EXPECT_TRUE(vorn::model_PRIV::valid_prop_text("x="));
}

TEST(Cannolize, AddEdge)
{
    struct row {
        const char* what;
        edge_t in;
        int result;
        edge_t out; // compared with the marker bits masked off
    };
    // A link of two nonzero ids is put larger id first, {5,7} becoming {7,5}, and its end keeps
    // its attributes. A link to a single node has the form {7,0}, and the chain's end there is
    // zeroed. A chain end without a link stays but loses its state bits. At least two nodes are
    // needed.
    const row rows[] = {
        {"one node", {{}, {}, {stated}}, -1, {{}, {}, {stated}}},
        {"no nodes", {}, -1, {}},
        {"two free ends, canonical", {{}, {}, {plain, plain}}, 0, {{}, {}, {plain, plain}}},
        {"state bits of free ends", {{}, {}, {stated, stated}}, 1, {{}, {}, {cleared, cleared}}},
        {"left {0,6}", {{0, 6}, {}, {plain, plain}}, 1, {{6, 0}, {}, {{}, plain}}},
        {"right at node", {{}, {7, 0}, {plain, plain}}, 1, {{}, {7, 0}, {plain, {}}}},
        {"zeroed end already", {{}, {7, 0}, {plain, {}}}, 0, {{}, {7, 0}, {plain, {}}}},
        {"segment ends keep attributes",
         {{5, 7}, {9, 8}, {stated, plain}},
         1,
         {{7, 5}, {9, 8}, {cleared, plain}}},
        {"interior state bits",
         {{}, {}, {plain, stated, plain}},
         1,
         {{}, {}, {plain, cleared, plain}}},
    };
    for (const auto& r : rows) {
        edge_t d = r.in;
        EXPECT_EQ(cannolize(d), r.result) << r.what;
        // The marker changes the lowest coordinate bits of interior nodes without counting as a
        // rewrite, so they are masked before comparing. Writing i + 1 < size keeps the bound right
        // for an empty chain, where size - 1 would wrap.
        for (std::size_t i = 1; i + 1 < d.nodes.size(); ++i)
            for (auto& c : d.nodes[i].ipos)
                c &= ~1;
        EXPECT_EQ(d, r.out) << r.what;
    }
}

// The marker spells itself in the lowest coordinate bits of the interior nodes.
TEST(Cannolize, AddEdgeMarker)
{
    edge_t d;
    // 42 nodes leave 40 interior ones, enough for ten characters at four nodes each. All
    // coordinates start even, so any low bit found later was set by the marker.
    for (int i = 0; i < 42; ++i)
        d.nodes.push_back({{2 * i, 100, -200}, misc_attr{0x3800u}});
    edge_t before = d;
    EXPECT_EQ(cannolize(d), 0);
    std::string text;
    for (std::size_t j = 0; j < 40; ++j) {
        const auto& p = d.nodes[j + 1].ipos;
        // The low bit of x is 0 on the first node of each character and 1 on the other three,
        // which shows where a character begins.
        EXPECT_EQ(p[0] & 1, j % 4 != 0 ? 1 : 0) << j;
        if (j % 4 == 0)
            text.push_back('\0');
        // Each node adds two bits, y before z, with the highest bits first: the pairs 01, 00, 00,
        // 01 would spell 0x41.
        text.back() = static_cast<char>((text.back() << 2) | ((p[1] & 1) << 1) | (p[2] & 1));
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(p[k] & ~1, before.nodes[j + 1].ipos[k]);
    }
    const auto& m = vorn::model_PRIV::edge_marker;
    // Ten characters are the whole marker followed by its first two again, so the marker repeats
    // along a long chain.
    EXPECT_EQ(text, std::string(m.begin(), m.end()) + std::string(m.begin(), m.begin() + 2));
    EXPECT_EQ(d.nodes.front(), before.nodes.front());
    EXPECT_EQ(d.nodes.back(), before.nodes.back());
    // Embedding it again changes nothing and still counts as canonical.
    edge_t again = d;
    EXPECT_EQ(cannolize(again), 0);
    EXPECT_EQ(again, d);
    // Chains of two carry no marker.
    edge_t two{{}, {}, {{{1, 3, 5}, {}}, {{7, 9, 11}, {}}}};
    EXPECT_EQ(cannolize(two), 0);
    EXPECT_EQ(two.nodes[0].ipos[0], 1);
}

// Covers the deltas that hold a single property: one that adds it at a link or at a new node, and
// one that changes it on an existing node.
TEST(Cannolize, PropsOfSingleChanges)
{
    struct row {
        const char* what;
        prop_t in;
        int result;
        prop_t out;
    };
    // In the row whose text begins with '=', the link is turned round although the delta is
    // refused. After -1 a delta may thus be partly rewritten, and callers must not rely on its
    // contents.
    const row rows[] = {
        {"segment canonical", {{7, 5}, plain, "a=1"}, 0, {{7, 5}, plain, "a=1"}},
        {"segment reversed", {{5, 7}, plain, "a=1"}, 1, {{7, 5}, plain, "a=1"}},
        {"at node zeroes", {{7, 0}, plain, "a"}, 1, {{7, 0}, {}, "a"}},
        {"new node state bits", {{}, stated, "a"}, 1, {{}, cleared, "a"}},
        {"text begins with =", {{5, 7}, plain, "=1"}, -1, {{7, 5}, plain, "=1"}},
        {"empty text", {{}, plain, ""}, -1, {{}, plain, ""}},
    };
    for (const auto& r : rows) {
        prop_t d = r.in;
        EXPECT_EQ(cannolize(d), r.result) << r.what;
        EXPECT_EQ(d, r.out) << r.what;
    }

    struct chg_row {
        chg_t in;
        int result;
    };
    // Here the id must not be 0 and the text needs a key. There is nothing to rewrite, so the
    // delta has to come back unchanged.
    const chg_row chg[] = {
        {{42, "x"}, 0}, {{42, "state=end"}, 0}, {{0, "x"}, -1}, {{42, ""}, -1}, {{42, "=x"}, -1}};
    for (const auto& r : chg) {
        chg_t d = r.in;
        EXPECT_EQ(cannolize(d), r.result) << r.in.prop;
        EXPECT_EQ(d, r.in);
    }
}

TEST(Cannolize, AddPatchValidator)
{
    const node_attr a1{{1024, 0, 0}, misc_attr{0x3800u}};
    // The second member is the parent: 0 for none, otherwise the position of an earlier node
    // counted from 1. The chain {n0, n1} is valid, while {n0, n2} makes the second node its own
    // parent.
    const vorn::patch_node n0{a1, 0}, n1{a1, 1}, n2{a1, 2};
    struct row {
        const char* what;
        patch_t in;
        int result;
        const char* reason;
        patch_t out;
    };
    // Links and properties name nodes by position from 1, and links must be in strictly rising
    // order. Links at 2 then 1 are reported as unused when the patch has two nodes, but as
    // unordered when a third follows. Properties rise by node and then by key. Log lines use the
    // id 0xFFFFFFFF, come after the node properties, need no order among themselves and may stand
    // without nodes.
    const row rows[] = {
        {"empty", {}, -1, "empty patch", {}},
        {"only log lines", {{}, {{0xFFFFFFFF, "log"}}, {}}, 0, "", {{}, {{0xFFFFFFFF, "log"}}, {}}},
        {"plain chain", {{}, {{1, "a=1"}}, {n0, n1}}, 0, "", {{}, {{1, "a=1"}}, {n0, n1}}},
        {"first node parent 1", {{}, {}, {n1}}, -1, "undefined parent", {{}, {}, {n1}}},
        {"parent not earlier", {{}, {}, {n0, n2}}, -1, "undefined parent", {}},
        {"link at index 0", {{{0, {5, 0}}}, {}, {n0}}, -1, "unordered links", {}},
        {"two links at one index",
         {{{1, {5, 0}}, {1, {6, 0}}}, {}, {n0, n1}},
         -1,
         "unordered links",
         {}},
        {"link {0,0}", {{{1, {0, 0}}}, {}, {n0}}, -1, "invalid link", {}},
        {"link above the nodes", {{{2, {5, 0}}}, {}, {n0}}, -1, "unused links", {}},
        {"links without nodes", {{{1, {5, 0}}}, {{1, "a"}}, {}}, -1, "unused links", {}},
        {"link rewritten, node zeroed",
         {{{1, {5, 5}}, {2, {8, 9}}}, {}, {{stated, 0}, {stated, 1}}},
         1,
         "",
         {{{1, {5, 0}}, {2, {9, 8}}}, {}, {{{}, 0}, {cleared, 1}}}},
        {"state bits cleared", {{}, {}, {{stated, 0}}}, 1, "", {{}, {}, {{cleared, 0}}}},
        {"prop node 0", {{}, {{0, "a"}}, {n0}}, -1, "invalid id", {}},
        {"prop node above", {{}, {{2, "a"}}, {n0}}, -1, "invalid id", {}},
        {"prop empty", {{}, {{1, ""}}, {n0}}, -1, "invalid key", {}},
        {"prop =", {{}, {{1, "=a"}}, {n0}}, -1, "invalid key", {}},
        {"a=1 then ab=2", {{}, {{1, "a=1"}, {1, "ab=2"}}, {n0}}, 0, "", {}},
        {"ab=1 then a=2", {{}, {{1, "ab=1"}, {1, "a=2"}}, {n0}}, -1, "unordered props", {}},
        {"a=1 then a=2", {{}, {{1, "a=1"}, {1, "a=2"}}, {n0}}, -1, "unordered props", {}},
        {"node order", {{}, {{2, "a"}, {1, "b"}}, {n0, n1}}, -1, "unordered props", {}},
        {"decreasing links, last node",
         {{{2, {5, 0}}, {1, {6, 0}}}, {}, {n0, n1}},
         -1,
         "unused links",
         {}},
        {"decreasing links, more nodes",
         {{{2, {5, 0}}, {1, {6, 0}}}, {}, {n0, n1, n2}},
         -1,
         "unordered links",
         {}},
        {"log then node prop",
         {{}, {{0xFFFFFFFF, "log"}, {1, "a"}}, {n0}},
         -1,
         "invalid placeholder id",
         {}},
        {"empty log", {{}, {{1, "a"}, {0xFFFFFFFF, ""}}, {n0}}, -1, "invalid log", {}},
        {"log =", {{}, {{0xFFFFFFFF, "=x"}}, {}}, -1, "invalid log", {}},
        {"props then logs",
         {{}, {{1, "z"}, {0xFFFFFFFF, "b"}, {0xFFFFFFFF, "a"}}, {n0}},
         0,
         "",
         {}},
    };
    for (const auto& r : rows) {
        patch_t d = r.in;
        std::string_view reason;
        EXPECT_EQ(vorn::model_PRIV::check_patch(d, reason), r.result) << r.what;
        EXPECT_EQ(reason, r.reason) << r.what;
        // The `out` column counts only for rewritten patches, which is why many rows leave it
        // empty. An accepted patch must equal its input, and the contents of a refused one are not
        // compared.
        if (r.result == 1) {
            EXPECT_EQ(d, r.out) << r.what;
        } else if (r.result == 0) {
            EXPECT_EQ(d, r.in) << r.what;
        }
        // Starts from a fresh copy, because check_patch may already have rewritten `d`, and a
        // canonical patch would then give 0 where 1 is expected.
        patch_t again = r.in;
        EXPECT_EQ(cannolize(again), r.result) << r.what;
    }
}

// The reason for a refused patch is one line of the debug trace.
TEST(CannolizeDeathTest, RefusedPatchReasonGoesToTheTrace)
{
    // The threadsafe style runs the statement in a newly started process, so nothing that earlier
    // tests left in memory affects the trace.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto refuse = [] {
        setenv("VORN_DEBUG", "", 1);
        patch_t d{{{0, {5, 0}}}, {}, {{{}, 0}}};
        // The exit code tells whether the patch was refused; the pattern below checks the trace on
        // stderr.
        std::exit(cannolize(d) == -1 ? 0 : 1);
    };
    EXPECT_EXIT(refuse(), testing::ExitedWithCode(0), "\\]: unordered links\n");
}

// Three kinds of delta carry a list of removed properties under the same rules: ids are not 0,
// keys are not empty, and entries rise strictly by id and then by key. "a" followed by "a=2" is
// refused because both have the key "a", while {1,"b"} before {2,"a"} is fine since the id is
// compared first.
TEST(Cannolize, RemovedProps)
{
    using props = std::vector<vorn::prop_entry>;
    struct row {
        props in;
        int result;
    };
    const row rows[] = {
        {{}, 0},
        {{{1, "a!"}, {1, "a"}}, 0},
        {{{1, "a"}, {1, "a!"}}, -1},
        {{{0, "a"}}, -1},
        {{{1, "a"}, {1, "a=2"}}, -1},
        {{{1, "b"}, {2, "a"}}, 0},
        {{{1, ""}}, -1},
        {{{3, "=k"}}, -1},
    };
    for (const auto& r : rows) {
        del_t del{r.in, {0, 0, 5}};
        reset0_t r0{{9, 1}, r.in};
        reset_t r1{{200}, r.in};
        EXPECT_EQ(cannolize(del), r.result);
        EXPECT_EQ(cannolize(r0), r.result);
        EXPECT_EQ(cannolize(r1), r.result);
        EXPECT_EQ(del.props, r.in);
        // The node list is not sorted: 9 before 1 is accepted and kept.
        EXPECT_EQ(r0.nodes, (std::vector<vorn::node_id>{9, 1}));
    }
    delta<delta_type::proofread_> pr{{0, 0, 3}};
    EXPECT_EQ(cannolize(pr), 0);
}

} // namespace
