// Preparation of every delta type against one fixture graph: which deltas are accepted, which
// are refused and with what debug text, that a refusal leaves the model exactly as it was, and
// that an accepted delta leaves the reference counts right.
#include "gather/model.hh"
#include "gather/node-run-reader.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/seed.hh"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

// The refusal texts are debug lines: switch the trace on before the first line is written.
const int trace_on = ::setenv("VORN_DEBUG", "1", 1);

// One table case: a delta already encoded to bytes, with what must happen to it. Holding bytes and
// a type number instead of the typed delta lets rows of different delta types share one vector.
struct row {
    std::string name;
    std::uint16_t type;
    std::string bytes;
    bool ok;
    std::string text; // a debug line the preparation must write ("" for none in particular)
    // A further look at the model, run when the delta was accepted; on a refused row it would have
    // no effect. It may be empty.
    std::function<void(const gather_model&)> check;
};

// Builds a row from a typed delta. D is deduced from the argument, so the type number cannot
// disagree with the encoded bytes. A row with a check but no text must pass {} for the text,
// because the check comes last.
template <delta_type D>
row R(std::string name, const delta<D>& d, bool ok, std::string text = {},
      std::function<void(const gather_model&)> check = {})
{
    return {std::move(name), static_cast<std::uint16_t>(D), encode(d), ok, std::move(text),
            std::move(check)};
}

// Links are keyed with the larger id first, so the pair is put in that order before the lookup:
// has_link(m, 10, 11) looks for {11, 10}. Callers may name the ends either way round.
bool has_link(const gather_model& m, node_id a, node_id b)
{
    return m.links().count(a > b ? link_id{a, b} : link_id{b, a}) != 0;
}

// Runs each row on a model of its own, built afresh, so no row sees the nodes or ids left by
// another.
void run_rows(const std::vector<row>& rows)
{
    (void)trace_on;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        gather_model m;
        build_base(m);
        const tables before = picture(m);
        // The capture starts after the fixture is built, so the trace searched below holds what
        // replaying this one delta wrote.
        testing::internal::CaptureStderr();
        const bool ok = replay_bytes(m, r.type, r.bytes);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, r.ok);
        if (!r.text.empty()) {
            EXPECT_NE(trace.find(r.text), std::string::npos) << trace;
        }
        // Branches on what happened, not on r.ok: a row with an unexpected result still gets the
        // checks that suit the state of its model.
        if (ok) {
            EXPECT_EQ(refcount_errors(m), "");
            if (r.check)
                r.check(m);
        } else {
            EXPECT_TRUE(picture(m) == before);
        }
        // The model goes on working: one more node can always be added.
        const std::uint32_t last = m.last_nid();
        // The expected id comes from the model as the row left it: after the row that adds two
        // nodes the last id is 11 and this node gets 12. A failed ASSERT leaves run_rows, so later
        // rows are not run.
        ASSERT_TRUE(replay(m, delta<T::add_prop_>{{}, at(1, 1, 1), "k=v"}));
        EXPECT_EQ(m.last_nid(), last + 1);
        EXPECT_EQ(refcount_errors(m), "");
    }
}

} // namespace

// An edge gives a start pair, an end pair and the attributes of the nodes along it. The pair {0,
// 0} asks for a new node; {n, 0} names existing node n, whose slot in the list must then be all
// zero. Pairs with a second number, such as {5, 3}, are refused here.
TEST(ModelPrep, AddEdge)
{
    node_attr z{};
    run_rows({
        R("one node", edge({}, {}, {at(1, 1, 1)}), false),
        R("two new nodes", edge({}, {}, {at(1, 1, 1), at(2, 1, 1)}), true, {},
          [](const gather_model& m) {
              // The last id in the fixture is 9, so the two new nodes are 10 and 11.
              EXPECT_EQ(m.last_nid(), 11u);
              EXPECT_TRUE(has_link(m, 10, 11));
          }),
        R("link two existing nodes", edge({1, 0}, {7, 0}, {z, z}), true, {},
          [](const gather_model& m) {
              // Both ends exist, so the delta brings a link and no node, and the last id stays at
              // 9.
              EXPECT_EQ(m.last_nid(), 9u);
              EXPECT_TRUE(has_link(m, 1, 7));
          }),
        R("existing nodes already linked", edge({1, 0}, {2, 0}, {z, z}), false),
        R("start pair {5, 3}", edge({5, 3}, {}, {z, at(1, 1, 1)}), false),
        R("start pair {3, 5}", edge({3, 5}, {}, {z, at(1, 1, 1)}), false),
        R("start pair {3, 3}", edge({3, 3}, {}, {z, at(1, 1, 1)}), false),
        R("end pair {3, 2}", edge({}, {3, 2}, {at(1, 1, 1), z}), false),
        R("existing start with attributes", edge({2, 0}, {}, {at(1, 0, 0), at(1, 1, 1)}), false),
        R("existing end with attributes", edge({}, {2, 0}, {at(1, 1, 1), at(0, 0, 0, 1)}), false),
        R("missing start node", edge({99, 0}, {}, {z, at(1, 1, 1)}), false),
        R("loop on one node", edge({7, 0}, {7, 0}, {z, z}), false),
        R("state bits on a new end", edge({}, {}, {at(1, 1, 1, 0x20000), at(2, 1, 1)}), false),
        R("state bits on a middle node", edge({1, 0}, {}, {z, at(1, 1, 1, 0x20000), at(2, 1, 1)}),
          false),
        R("proofread mark on new nodes", edge({}, {}, {at(1, 1, 1, 0x10000), at(2, 1, 1, 0x1FFFF)}),
          true),
        R("closing a cycle", edge({1, 0}, {5, 0}, {z, at(5, 5, 0), z}), true, {},
          [](const gather_model& m) {
              // The slots are existing node 1, new node 10 and existing node 5, and each
              // neighbouring pair becomes a link: 1-10 and 10-5.
              EXPECT_TRUE(has_link(m, 1, 10));
              EXPECT_TRUE(has_link(m, 5, 10));
          }),
        R("cycle through one node", edge({7, 0}, {7, 0}, {z, at(5, 5, 0), at(6, 5, 0), z}), true,
          {},
          [](const gather_model& m) {
              // Two inner nodes give three different links, 7-10, 10-11 and 11-7. With one inner
              // node, as in the next row, the way out and the way back would be the same link.
              EXPECT_TRUE(has_link(m, 7, 10));
              EXPECT_TRUE(has_link(m, 10, 11));
              EXPECT_TRUE(has_link(m, 11, 7));
          }),
        R("x-y-x links y twice", edge({7, 0}, {7, 0}, {z, at(5, 5, 0), z}), false),
        // The first new node is 10; a client cannot know that id when it commits.
        R("end names the new start", edge({}, {10, 0}, {at(1, 1, 1), at(2, 1, 1), z}), false),
        R("end names a new inner node",
          edge({1, 0}, {10, 0}, {z, at(1, 1, 1), at(2, 1, 1), at(3, 1, 1), z}), false),
        R("end names an id not yet given", edge({}, {11, 0}, {at(1, 1, 1), z}), false),
    });
}

// Adding needs a key the node lacks and changing needs one it has, so the key error at node 3 is
// refused by add_prop_ and accepted by chg_prop_. The first takes a node pair and may create the
// node; the second takes a bare id.
TEST(ModelPrep, AddAndChangeProp)
{
    run_rows({
        R("new node with a property", delta<T::add_prop_>{{}, at(1, 1, 1), "k=v"}, true, {},
          [](const gather_model& m) {
              EXPECT_EQ(m.props().at(prop_id{10, "k"}), "v");
              // nref packs two counts, properties in the upper 16 bits and links in the lower 16.
              // One property and no link gives 0x10000.
              EXPECT_EQ(m.nodes().at(10).nref, 0x10000u);
          }),
        R("property of an existing node", delta<T::add_prop_>{{3, 0}, {}, "note=x=y"}, true, {},
          [](const gather_model& m) {
              // The text is cut at its first '=', so note=x=y gives the key note and the value
              // x=y.
              EXPECT_EQ(m.props().at(prop_id{3, "note"}), "x=y");
          }),
        R("bare key", delta<T::add_prop_>{{7, 0}, {}, "flag"}, true, {},
          [](const gather_model& m) {
              // Text without '=' is a key with an empty value, while text with nothing before the
              // '=' is refused below.
              EXPECT_EQ(m.props().at(prop_id{7, "flag"}), "");
          }),
        R("key exists", delta<T::add_prop_>{{3, 0}, {}, "error=again"}, false, "dup prop"),
        R("empty key", delta<T::add_prop_>{{3, 0}, {}, "=x"}, false),
        R("empty text", delta<T::add_prop_>{{3, 0}, {}, ""}, false),
        R("pair {0, 5}", delta<T::add_prop_>{{0, 5}, {}, "k=v"}, false),
        R("pair {3, 3}", delta<T::add_prop_>{{3, 3}, {}, "k=v"}, false),
        R("pair {3, 2}", delta<T::add_prop_>{{3, 2}, {}, "k=v"}, false),
        R("existing node with attributes", delta<T::add_prop_>{{3, 0}, at(0, 0, 1), "k=v"}, false),
        R("missing node", delta<T::add_prop_>{{99, 0}, {}, "k=v"}, false),
        R("state bits", delta<T::add_prop_>{{}, at(1, 1, 1, 0x40000), "k=v"}, false),
        R("change", delta<T::chg_prop_>{3, "error=fixed"}, true, {},
          [](const gather_model& m) {
              EXPECT_EQ(m.props().at(prop_id{3, "error"}), "fixed");
          }),
        R("change to a bare key", delta<T::chg_prop_>{3, "error"}, true, {},
          [](const gather_model& m) {
              // The property stays, with an empty value; at() would throw if the change had
              // removed it.
              EXPECT_EQ(m.props().at(prop_id{3, "error"}), "");
          }),
        R("change a missing property", delta<T::chg_prop_>{3, "missing=1"}, false),
        R("change with an empty key", delta<T::chg_prop_>{3, "=x"}, false),
        R("change at node 0", delta<T::chg_prop_>{0, "error=x"}, false),
        R("change at a missing node", delta<T::chg_prop_>{99, "error=x"}, false),
    });
}

// The braces hold links, properties and nodes, in that order. Links and properties name a node by
// its place in the patch's own list, counted from 1, and so does a node's parent, where 0 means
// none. A link {1, {7, 0}} makes place 1 stand for existing node 7 instead of a new node.
TEST(ModelPrep, AddPatch)
{
    using D = delta<T::add_patch_>;
    const node_attr z{};
    auto p = [](node_attr a, std::uint32_t parent) { return patch_node{a, parent}; };
    const auto n1 = p(at(1, 1, 1), 0);
    // Parent 1 is n1, which stands earlier in the list. The second row gives the second node
    // parent 2, which is itself, and is refused.
    const auto n2 = p(at(2, 1, 1), 1);
    run_rows({
        R("no nodes", D{{}, {{log_line_node, "log"}}, {}}, false, "no nodes"),
        R("parent not before", D{{}, {}, {n1, p(at(2, 1, 1), 2)}}, false, "wrong par order"),
        R("link index 0", D{{{0, {7, 0}}}, {}, {n1}}, false, "wrong link order"),
        R("one index twice", D{{{1, {7, 0}}, {1, {6, 0}}}, {}, {p(z, 0), p(z, 1)}}, false,
          "wrong link order"),
        R("link to nothing", D{{{1, {0, 0}}}, {}, {p(z, 0)}}, false, "no link"),
        R("link {3, 5}", D{{{1, {3, 5}}}, {}, {p(z, 0)}}, false, "invalid link"),
        R("link to a segment", D{{{1, {3, 2}}}, {}, {p(z, 0)}}, false, "no impl"),
        R("linked node with a position", D{{{1, {7, 0}}}, {}, {p(at(0, 0, 1), 0)}}, false,
          "unused pos"),
        R("linked to a missing node", D{{{1, {99, 0}}}, {}, {p(z, 0)}}, false, "invalid node"),
        R("linked node with a misc word", D{{{1, {7, 0}}}, {}, {p(at(0, 0, 0, 1), 0)}}, false,
          "unused attr"),
        R("new node with state bits", D{{}, {}, {p(at(1, 1, 1, 0x20000), 0)}}, false,
          "unused attr"),
        R("link beyond the nodes", D{{{3, {7, 0}}}, {}, {n1, n2}}, false, "unused links"),
        R("property id 0", D{{}, {{0, "a=1"}}, {n1}}, false, "wrong id"),
        R("property id beyond", D{{}, {{2, "a=1"}}, {n1}}, false, "wrong id"),
        R("property with an empty key", D{{}, {{1, "=1"}}, {n1}}, false, "invalid prop"),
        R("properties out of order", D{{}, {{2, "a"}, {1, "b"}}, {n1, n2}}, false,
          "wrong prop order"),
        R("keys out of order", D{{}, {{1, "b"}, {1, "a"}}, {n1}}, false, "wrong prop order 2"),
        R("one key twice", D{{}, {{1, "a=1"}, {1, "a=2"}}, {n1}}, false, "wrong prop order 2"),
        R("property that exists", D{{{1, {3, 0}}}, {{1, "error=x"}}, {p(z, 0)}}, false,
          "failed to add prop"),
        R("logs only", D{{}, {{log_line_node, "one"}, {log_line_node, "two=2"}}, {n1}}, true, {},
          [](const gather_model& m) {
              // Log lines travel in the property list under log_line_node but are kept whole and
              // in order, so two=2 is not split at its '='.
              EXPECT_EQ(m.logs(), (std::vector<std::string>{"one", "two=2"}));
          }),
        R("property after a log", D{{}, {{log_line_node, "one"}, {1, "a"}}, {n1}}, false,
          "invalid placeholder id"),
        R("empty log", D{{}, {{log_line_node, ""}}, {n1}}, false, "invalid log"),
        R("log with an empty key", D{{}, {{log_line_node, "=x"}}, {n1}}, false, "invalid log"),
        R("tree glued to a node",
          D{{{1, {7, 0}}},
            {{2, "a=1"}, {3, "a"}, {3, "b=2"}},
            {p(z, 0), p(at(1, 1, 1), 1), p(at(2, 1, 1), 2)}},
          true, {},
          [](const gather_model& m) {
              // Place 1 is existing node 7, so places 2 and 3 become nodes 10 and 11, each linked
              // to its parent.
              EXPECT_TRUE(has_link(m, 7, 10));
              EXPECT_TRUE(has_link(m, 10, 11));
              // The entry {3, "b=2"} counts places, not ids: place 3 is node 11.
              EXPECT_EQ(m.props().at(prop_id{11, "b"}), "2");
          }),
        R("link that exists is skipped", D{{{1, {1, 0}}, {2, {2, 0}}}, {}, {p(z, 0), p(z, 1)}},
          true, "add link2: @2 @1"),
        R("nodes without parents", D{{}, {}, {n1, p(at(5, 5, 5), 0)}}, true),
        // Node 10 is the patch's own first new node.
        R("linked to a node of the same patch",
          D{{{4, {10, 0}}}, {}, {n1, n2, p(at(3, 1, 1), 2), p(z, 3)}}, false, "invalid node"),
    });
}

// A node is refused while it keeps a link or a property. Listed properties go first, which is why
// node 6 can be removed together with its state property but not without it.
TEST(ModelPrep, DelPatchPaths)
{
    using D = delta<T::del_patch_>;
    // The inner lambda copies both lists because it runs later, from run_rows, when the parameters
    // of gone no longer exist.
    auto gone = [](std::vector<node_id> nodes, std::vector<std::pair<node_id, node_id>> links) {
        return [nodes, links](const gather_model& m) {
            for (node_id n : nodes)
                EXPECT_EQ(m.nodes().count(n), 0u) << n;
            for (auto [a, b] : links)
                EXPECT_FALSE(has_link(m, a, b)) << a << "-" << b;
        };
    };
    // The node list encodes paths. A path removes its links and inner nodes; an end goes too when
    // written twice. A 0 closes a path without removing its last node, and a repeated end closes
    // it as well. So {4, 5, 5, 8, 9} removes link 4-5 and node 5, then link 8-9.
    run_rows({
        R("lone node", D{{}, {7}}, true, {}, gone({7}, {})),
        R("lone node then 0", D{{}, {7, 0}}, false),
        R("node with a property", D{{}, {6}}, false),
        R("property and then its node", D{{{6, "state"}}, {6}}, true, {}, gone({6}, {})),
        R("path through 2", D{{}, {1, 2, 3}}, true, {}, gone({2}, {{1, 2}, {2, 3}})),
        R("repeated ends", D{{}, {8, 8, 9, 9}}, true, {}, gone({8, 9}, {{8, 9}})),
        R("two paths", D{{}, {4, 5, 5, 8, 9}}, true, {}, gone({5}, {{4, 5}, {8, 9}})),
        R("path ended by 0, then a lone node", D{{}, {8, 9, 0, 7}}, true, {}, gone({7}, {{8, 9}})),
        R("nothing", D{{}, {}}, true),
        R("0 first", D{{}, {0}}, false),
        R("0 after a repeated end", D{{}, {8, 9, 9, 0}}, false),
        R("two 0 in a row", D{{}, {8, 9, 0, 0}}, false),
        R("repeated start then 0", D{{}, {7, 7, 0}}, false),
        R("repeated start at the end", D{{}, {7, 7}}, false),
        R("start repeated twice", D{{}, {8, 8, 8, 9}}, false),
        R("no such link", D{{}, {1, 3}}, false),
        R("back over the same link", D{{}, {8, 9, 8}}, false),
        R("end node still linked", D{{}, {1, 2, 2}}, false),
        R("interior node still linked", D{{}, {2, 3, 4}}, false),
        R("node with links", D{{}, {3}}, false),
        R("property at node 0", D{{{0, "x"}}, {}}, false),
        R("missing property", D{{{3, "nokey"}}, {}}, false),
        R("property twice", D{{{3, "error"}, {3, "error"}}, {}}, false),
        R("properties out of order", D{{{6, "state"}, {3, "error"}}, {}}, false),
        R("property with an empty key", D{{{3, "=x"}}, {}}, false),
        R("property removed", D{{{3, "error"}}, {}}, true, {},
          [](const gather_model& m) {
              EXPECT_EQ(m.props().count(prop_id{3, "error"}), 0u);
          }),
    });
}

// The fixture has node 5 marked and nodes 1 and 2 unmarked. A delta that names a node without
// changing its mark is refused, so marking 5 and unmarking 1 both fail.
TEST(ModelPrep, ProofreadAndReset)
{
    using P = delta<T::proofread_>;
    using Q = delta<T::reset_proofread_>;
    using Q0 = delta<T::reset_proofread_0_>;
    auto marked = [](node_id n, bool on) {
        return [n, on](const gather_model& m) {
            EXPECT_EQ(m.nodes().at(n).attr.misc.proofread(), on);
        };
    };
    // Well-formed lists for reset_proofread_ come from group_node_list. The rows on group codes
    // and short groups or runs write the words by hand, so that malformed lists reach the
    // preparation. The older form takes plain ids.
    run_rows({
        R("mark two", P{{1, 2}}, true, {}, marked(2, true)),
        R("mark nothing", P{{}}, true),
        R("already marked", P{{5}}, false),
        R("listed twice", P{{1, 1}}, false),
        R("node 0", P{{0}}, false),
        R("missing node", P{{99}}, false),
        R("unmark", Q{group_node_list({5}), {}}, true, {}, marked(5, false)),
        R("unmark an unmarked node", Q{group_node_list({1}), {}}, false, "noop"),
        R("unmark a missing node", Q{group_node_list({99}), {}}, false, "no such node"),
        R("unmark node 0", Q{{0, 0}, {}}, false, "zero id"),
        R("group code 128", Q{{128, 5}, {}}, false),
        R("group short of values", Q{{2, 5}, {}}, false),
        R("run short of its value", Q{{40}, {}}, false),
        R("remove a property", Q{{}, {{3, "error"}}}, true),
        R("remove a missing property", Q{{}, {{3, "nokey"}}}, false, "failed to del prop"),
        R("property at node 0", Q{{}, {{0, "x"}}}, false, "zero id"),
        R("property with an empty key", Q{{}, {{3, "=x"}}}, false, "invalid keyval"),
        R("properties out of order", Q{{}, {{6, "state"}, {3, "error"}}}, false, "wrong order"),
        R("older form", Q0{{5}, {}}, true, {}, marked(5, false)),
        R("older form, node twice", Q0{{5, 5}, {}}, false, "failed to change node"),
    });
}

// The streaming reader of grouped node lists agrees with the core's expansion.
TEST(ModelPrep, RunReaderMatchesExpansion)
{
    // The same seed gives the same word lists, since mt19937 has a fixed sequence and the values
    // are plain remainders.
    const unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint32_t> words(rng() % 12);
        for (auto& w : words)
            w = rng() % 3 == 0 ? rng() % 130 : rng() % 40;
        // Even rounds use a properly grouped list of up to 299 ids from 1 to 400, unsorted and
        // with repeats. Odd rounds keep the raw words, whose values reach 129 and so include the
        // refused group code 128.
        if (round % 2 == 0) {
            std::vector<node_id> ids(rng() % 300);
            for (auto& id : ids)
                id = 1 + rng() % 400;
            words = group_node_list(ids);
        }
        std::vector<node_id> expanded;
        const bool ok = expand_node_list(words, expanded);
        node_run_reader rd(words);
        std::vector<node_id> streamed;
        node_id id;
        // next() returns false at the end of the list and at a malformed word alike, so bad() has
        // to be asked after the loop.
        while (rd.next(id))
            streamed.push_back(id);
        EXPECT_EQ(!rd.bad(), ok);
        // For a malformed list the two need only agree that it is bad; ids streamed before the
        // fault are not compared.
        if (ok) {
            EXPECT_EQ(streamed, expanded);
        }
    }
}
