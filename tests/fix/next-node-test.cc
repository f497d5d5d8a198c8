// The next-node, after-End and next-error searches: which candidate each stage order picks.
#include "fix-fixture.hh"
#include "fix/misc/next-node.hh"
#include "fix/misc/node-search.hh"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

std::vector<node_attr> row_of(int n, double x0, double y)
{
    std::vector<node_attr> pts;
    for (int i = 0; i < n; ++i)
        pts.push_back(pt(x0 + i, y, 0));
    return pts;
}

constexpr double inf = std::numeric_limits<double>::infinity();
const std::array<double, 6> everywhere{-inf, -inf, -inf, inf, inf, inf};

enum class which { next, next_no_errors, after_end, error };

node_id run(const edge_model& m, which w, node_id current,
            const std::array<double, 6>& box = everywhere,
            const std::unordered_set<node_id>& skip = {})
{
    const node_attr pos = current ? node_attributes(m, current) : node_attr{};
    switch (w) {
    case which::next:
        return find_next_node(m, current, pos, true, skip, box);
    case which::next_no_errors:
        return find_next_node(m, current, pos, false, skip, box);
    case which::after_end:
        return find_next_node_after_end(m, current, pos);
    case which::error:
        return find_next_error(m, current, pos);
    }
    return 0;
}

// Neuron A: root 1, points 1 .. 4 along y = 0, every node examined, both ends marked "end".
void finished_neuron(model_builder& b)
{
    b.chain(1, row_of(4, 0, 0));
    b.prop(1, "root=A");
    b.examine({1, 2, 3, 4});
    b.prop(1, "state=end");
    b.prop(4, "state=end");
}

// Neuron A (root 1, nodes 1 .. 6, all examined and ended) with a deferred error two points from
// node 2.
void deferred_near(model_builder& b)
{
    b.chain(1, row_of(6, 0, 0));
    b.prop(1, "root=A");
    b.examine({1, 2, 3, 4, 5, 6});
    b.prop(1, "state=end");
    b.prop(6, "state=end");
    b.prop(4, "error=deferred");
}

// The same with neuron B (root 100, nodes 100 .. 102 500 um away) holding an open error at 101.
void deferred_and_other(model_builder& b)
{
    deferred_near(b);
    b.chain(100, row_of(3, 1, 500));
    b.prop(100, "root=B");
    b.examine({100, 101, 102});
    b.prop(100, "state=end");
    b.prop(102, "state=end");
    b.prop(101, "error=");
}

TEST(NextNode, StageOrder)
{
    using setup = std::function<void(model_builder&)>;
    struct row {
        const char* what;
        setup build;
        which search;
        node_id current;
        node_id want;
    };
    const setup error_only = [](model_builder& b) {
        finished_neuron(b);
        b.prop(2, "error=");
    };
    // Node 3 of neuron A is next to an unexamined open end; neuron B far away has an error.
    const setup near_end_far_error = [](model_builder& b) {
        b.chain(1, row_of(4, 0, 0));
        b.prop(1, "root=A");
        b.examine({1, 2, 3});
        b.prop(1, "state=end");
        b.chain(100, row_of(3, 0, 500));
        b.prop(100, "root=B");
        b.prop(101, "error=");
    };
    // A finished neuron with an error on it, and an open orphan far away.
    const setup error_and_orphan = [=](model_builder& b) {
        error_only(b);
        b.chain(200, row_of(3, 0, 500));
    };
    const setup marks = [](model_builder& b) {
        b.chain(1, row_of(4, 0, 0));
        b.examine({1, 2, 3, 4});
        b.prop(1, "state=end");
        b.prop(4, "state=end");
        b.prop(2, "state=end");
        b.prop(3, ".state=open");
        b.prop(2, ".error=");
    };
    const row rows[] = {
        {"empty model", [](model_builder&) {}, which::next, 0, 0},
        {"empty model", [](model_builder&) {}, which::after_end, 0, 0},
        {"empty model", [](model_builder&) {}, which::error, 0, 0},
        {"only an error, errors off", error_only, which::next_no_errors, 3, 0},
        {"only an error", error_only, which::next, 3, 2},
        {"only an error, no current node", error_only, which::next, 0, 2},
        {"an error elsewhere beats a near open end", near_end_far_error, which::next, 3, 101},
        {"errors off: the frontier at the current node", near_end_far_error, which::next_no_errors,
         3, 3},
        {"after End: the orphan's open end before a near error", error_and_orphan, which::after_end,
         3, 202},
        {"after End: the error when nothing is open", error_only, which::after_end, 3, 2},
        {"next error: the near deferred error alone", deferred_near, which::error, 2, 4},
        {"next error: an open error elsewhere beats a near deferred one", deferred_and_other,
         which::error, 2, 101},
        {"end marks and internal keys are no candidates", marks, which::error, 2, 0},
        {"an unfinished mark is", [=](model_builder& b) { marks(b), b.prop(3, "state=review"); },
         which::error, 2, 3},
        {"but not on a node with an error",
         [=](model_builder& b) { marks(b), b.prop(3, "state=review"), b.prop(3, "error=fixed"); },
         which::error, 2, 0},
    };
    for (const auto& r : rows) {
        model_builder b;
        r.build(b);
        testing::internal::CaptureStderr();
        const node_id got = run(b.m, r.search, r.current);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.want) << r.what;
    }
}

// Candidates too near the box's sides (within 6) or in the skip set are never returned.
TEST(NextNode, BoxAndSkip)
{
    model_builder b;
    b.chain(1, {pt(10, 20, 20), pt(30, 20, 20)}); // two open orphan ends
    auto box = [](double lo) { return std::array<double, 6>{lo, 0, 0, 100, 100, 100}; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(b.m, which::next, 0, box(3.9)), 1u); // no current node: distances from 0
    EXPECT_EQ(run(b.m, which::next, 1, box(3.9)), 1u);
    EXPECT_EQ(run(b.m, which::next, 1, box(4.0)), 2u); // 10 is not above 4 + 6
    EXPECT_EQ(run(b.m, which::next, 1, box(3.9), {1}), 2u);
    EXPECT_EQ(run(b.m, which::next, 1, box(3.9), {1, 2}), 0u);
    testing::internal::GetCapturedStderr();
}

// One line per offered candidate, written to the standard error stream in one piece.
TEST(NextNode, CandidateLines)
{
    model_builder b;
    deferred_and_other(b);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(b.m, which::error, 2), 101u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "3 2.000000 @4\n2 500.001000 @101\n");
}

} // namespace
