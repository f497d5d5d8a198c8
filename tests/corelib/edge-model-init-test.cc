// ctest-labels: tsan
// Loading a long snapshot, whose edges are decoded on a thread of their own while the pending
// layer takes them: the model it holds, and the same failures as a snapshot decoded whole first.
// A snapshot of few chains, the first a long one, has its node table sized and faulted in on a
// thread of its own while the rest is decoded: the same model and failures again.
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/edge-model.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vorn;

// About 600,000 nodes in the order a dump lists them: isolated vertices, then chains of ten, two
// of every four starting at the last node of the one before them (a branch vertex, so that no
// chains are joined when published); roots at the tips of the others and at isolated vertices,
// other properties anywhere, log lines.
model_state long_snapshot()
{
    std::mt19937 rng(11);
    auto point = [&] {
        std::uniform_int_distribution<int> c(-1 << 22, 1 << 22);
        return node_attr{{c(rng), c(rng), c(rng)}, misc_attr{3u + (rng() % 2 ? 0x10000u : 0u)}};
    };
    model_state st;
    st.commit_num = 777;
    node_id next = 1;
    std::vector<node_id> roots;
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0)
            roots.push_back(next);
        st.edges.push_back({{next++}, {point()}});
    }
    std::size_t stem = 0;
    for (int c = 0; c < 60000; ++c) {
        model_state::edge e;
        if (c % 4 == 0) {
            stem = st.edges.size();
        } else if (c % 4 != 3) {
            e.nodes.push_back(st.edges[stem].nodes.back());
            e.points.push_back(st.edges[stem].points.back());
        }
        if (c % 4 == 3 && c % 40 == 3)
            roots.push_back(next);
        while (e.nodes.size() < 10) {
            e.nodes.push_back(next++);
            e.points.push_back(point());
        }
        st.edges.push_back(std::move(e));
    }
    for (node_id n = 1; n < next; ++n) {
        if (std::binary_search(roots.begin(), roots.end(), n))
            st.props.push_back({n, "root=neuron " + std::to_string(n)});
        else if (n % 997 == 0)
            st.props.push_back({n, "note=" + std::to_string(n % 7)});
    }
    st.logs = {"loaded", "twice"};
    return st;
}

std::string encoded(const model_state& st)
{
    std::stringbuf sb;
    st.save(sb);
    return sb.str();
}

// A memory file says how many bytes are left; a string buffer does not.
std::unique_ptr<std::streambuf> input(const std::string& bytes, bool known)
{
    if (known)
        return make_streambuf(vorn::test::make_mem_file(bytes, false));
    return std::make_unique<std::stringbuf>(bytes);
}

// The outcome of a load: the commit number, or the error's text.
struct outcome {
    std::optional<std::uint64_t> n;
    std::string error;
    friend bool operator==(const outcome&, const outcome&) = default;
};

outcome init_with(edge_model& m, std::streambuf& sb)
{
    edge_model::loader l(m);
    try {
        return {l.init(sb), {}};
    } catch (const std::runtime_error& e) {
        return {std::nullopt, e.what()};
    }
}

// The isolated vertices of a dump come in the order of a hash table.
void sort_isolated(model_state& st)
{
    auto end = std::find_if(st.edges.begin(), st.edges.end(),
                            [](const auto& e) { return e.nodes.size() != 1; });
    std::sort(st.edges.begin(), end,
              [](const auto& a, const auto& b) { return a.nodes[0] < b.nodes[0]; });
}

// The same snapshot with its chains in the other order, node ids falling (a server's dump lists
// its chains by edge id, which may run against the node ids): the node table is sized from the
// first chains, which then name the largest ids; with far, an isolated vertex of an id far above
// the others comes last of the first ones.
model_state falling_snapshot(bool far)
{
    model_state st = long_snapshot();
    auto chains = std::find_if(st.edges.begin(), st.edges.end(),
                               [](const auto& e) { return e.nodes.size() != 1; });
    std::reverse(chains, st.edges.end());
    if (far)
        st.edges.insert(chains, {{0xfffffff0u}, {node_attr{{1, 2, 3}, misc_attr{3}}}});
    return st;
}

// A chain of the nodes first, first + 1, ... first + n - 1 along a line.
model_state::edge line_chain(node_id first, std::size_t n)
{
    model_state::edge e;
    for (std::size_t i = 0; i < n; ++i) {
        e.nodes.push_back(first + static_cast<node_id>(i));
        e.points.push_back(
            node_attr{{static_cast<int>(i % 1000), static_cast<int>(i / 1000), 7}, misc_attr{3}});
    }
    return e;
}

// A first chain of more than a million nodes from the id first_long, then short chains of three
// nodes from the id 1 (below the long chain's ids) or above it.
model_state few_long_chains(node_id first_long, std::size_t short_chains)
{
    constexpr std::size_t long_nodes = (std::size_t{1} << 20) + 5;
    model_state st;
    st.commit_num = 778;
    st.edges.push_back(line_chain(first_long, long_nodes));
    node_id next = first_long == 1 ? static_cast<node_id>(long_nodes + 1) : 1;
    for (std::size_t i = 0; i < short_chains; ++i, next += 3)
        st.edges.push_back(line_chain(next, 3));
    st.props.push_back({first_long, "root=neuron"});
    st.logs = {"long"};
    return st;
}

// Loaded and published, the snapshot dumps as it was; bytes after the record stay unread (the
// snapshot cache relies on where the load stops).
TEST(EdgeModelInit, LongSnapshotRoundTrip)
{
    const std::vector<std::pair<std::string, model_state>> snapshots{
        {"ids rising", long_snapshot()},
        {"ids falling", falling_snapshot(false)},
        {"ids falling after a far one", falling_snapshot(true)},
    };
    for (const auto& [name, st] : snapshots)
        for (const bool known : {true, false}) {
            SCOPED_TRACE(name + (known ? " in a memory file" : " in a string buffer"));
            const std::string bytes = encoded(st);
            ASSERT_GE(bytes.size(), std::size_t{6} << 20);
            edge_model m;
            auto sb = input(bytes + "after", known);
            EXPECT_EQ(init_with(m, *sb), (outcome{777, {}}));
            EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in),
                      static_cast<std::streamoff>(bytes.size()));
            {
                edge_model::updater u(m);
                ASSERT_TRUE(u.apply());
            }
            EXPECT_MODEL_SOUND(m);
            edge_model::reader r(m);
            model_state back = edge_model::view(m).state(777);
            sort_isolated(back);
            EXPECT_TRUE(back == st);
            EXPECT_EQ(back.edges.size(), st.edges.size());
            EXPECT_EQ(back.props.size(), st.props.size());
        }
}

// Broken snapshots: a record that ends early throws, also when an edge before the end does not
// fit; an edge or property that does not fit gives 0.
TEST(EdgeModelInit, LongSnapshotFailures)
{
    const model_state good = long_snapshot();
    const std::string whole = encoded(good);
    const outcome cut{std::nullopt, "model state file load err"}, misfit{0, {}};
    auto changed = [&](const std::function<void(model_state&)>& change) {
        model_state st = good;
        change(st);
        return encoded(st);
    };
    const std::vector<std::tuple<std::string, std::string, outcome>> cases{
        {"cut among the edges", whole.substr(0, whole.size() * 9 / 10), cut},
        {"cut among the properties", whole.substr(0, whole.size() - 40), cut},
        {"edge without a point, late",
         changed([](model_state& st) { st.edges[50000].points.pop_back(); }), misfit},
        {"edge without a point, then cut", changed([](model_state& st) {
                                               st.edges[3].points.pop_back();
                                           }).substr(0, whole.size() / 2),
         cut},
        {"edge that ends where it starts",
         changed([](model_state& st) { st.edges[20000].nodes.back() = st.edges[20000].nodes[0]; }),
         misfit},
        {"root of a missing node", changed([](model_state& st) {
             st.props.push_back({4000000, "root"});
         }),
         misfit},
        // The edge count (after the two bytes of 777) replaced by 2^40.
        {"bogus edge count", whole.substr(0, 2) + "\x80\x80\x80\x80\x80\x80\x40" + whole.substr(5),
         cut},
    };
    ASSERT_EQ(static_cast<unsigned char>(whole[4]) & 0x80, 0); // the count takes three bytes
    for (const auto& [name, bytes, want] : cases)
        for (const bool known : {true, false}) {
            SCOPED_TRACE(name + (known ? " in a memory file" : " in a string buffer"));
            edge_model m;
            auto sb = input(bytes, known);
            EXPECT_EQ(init_with(m, *sb), want);
        }
}

// Few chains, the first a long one: the whole model whether the other chains' ids lie above the
// long chain's (beyond the table's first size) or below, and with enough of them for the chain
// list to grow while the table is being sized; a record cut short or a chain that does not fit
// fails as any other.
TEST(EdgeModelInit, FewLongChains)
{
    const model_state above = few_long_chains(1, 2000), below = few_long_chains(10000, 300);
    for (const auto& [name, st] : {std::pair{"ids above", above}, std::pair{"ids below", below}})
        for (const bool known : {true, false}) {
            SCOPED_TRACE(std::string(name) + (known ? " in a memory file" : " in a string buffer"));
            edge_model m;
            auto sb = input(encoded(st), known);
            EXPECT_EQ(init_with(m, *sb), (outcome{778, {}}));
            {
                edge_model::updater u(m);
                ASSERT_TRUE(u.apply());
            }
            EXPECT_MODEL_SOUND(m);
            edge_model::reader r(m);
            EXPECT_TRUE(edge_model::view(m).state(778) == st);
        }
    const std::string whole = encoded(above);
    model_state misfit = above;
    misfit.edges[1500].points.pop_back();
    const std::vector<std::tuple<std::string, std::string, outcome>> cases{
        {"cut in the long chain",
         whole.substr(0, whole.size() / 2),
         {std::nullopt, "model state file load err"}},
        {"cut after the long chain",
         whole.substr(0, whole.size() - 100),
         {std::nullopt, "model state file load err"}},
        {"short chain without a point", encoded(misfit), {0, {}}},
    };
    for (const auto& [name, bytes, want] : cases) {
        SCOPED_TRACE(name);
        edge_model m;
        auto sb = input(bytes, true);
        EXPECT_EQ(init_with(m, *sb), want);
    }
}

} // namespace
