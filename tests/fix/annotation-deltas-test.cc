// The deltas of the neuron and annotation edits, from a small model: the property texts, and
// no delta where the edit would change nothing.
#include "fix-fixture.hh"
#include "fix/misc/annotation-deltas.hh"
#include "vorn-test/delta-text.hh"

#include <functional>

namespace vorn::fix::test {
namespace {

using vorn::test::show;

// Each row builds one delta and compares its text form; "-" stands for no delta at all. In the
// "add" texts the first number is the node the new point was given, or 0 for a free point.
TEST(AnnotationDeltas, GoldenTable)
{
    // Nodes 1 ... 4 on one edge; 1 has ended, 2 has the error "fixed", 3 an error without state.
    model_builder b;
    b.chain(1, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0), pt(3, 0, 0)});
    b.prop(1, "state=end");
    b.prop(2, "error=fixed");
    b.prop(3, "error");
    // Node 3 therefore serves two groups of rows: its error has an empty state for the resolve
    // rows, and it is already raised, so raising it again must give no delta.
    b.prop(3, "raise");
    // The traced cubes lie beyond x = 5 um.
    position_filter inside = [](double px, double, double) { return px > 5; };
    // Taken as const, so the rows, which share this one model, can't change it for each other.
    const edge_model& m = b.m;
    // At x = 7 this point passes the filter above, while the row using pt(3, 0, 0) fails it and
    // gets no delta. Rows that pass nullptr are not limited by position.
    const node_attr at = pt(7, 0, 0);
    // The delta text shows the stored integer coordinate, so the expected texts take it from the
    // same point instead of spelling out a converted 7.
    const std::string x = std::to_string(at.ipos[0]);
    const struct {
        const char* what;
        std::function<std::string()> build;
        std::string want;
    } cases[] = {
        {"rename, no name", [] { return show(rename_neuron_delta(7, "")); }, "chg 7 root"},
        {"rename", [] { return show(rename_neuron_delta(7, "Cortex-1")); }, "chg 7 root=Cortex-1"},
        {"remove", [] { return show(remove_neuron_delta(7)); }, "del 7:root |"},
        {"report on a node without error",
         [&] { return show(report_error_delta(m, 4, at, "deferred")); },
         "add 4,0 " + x + " error=deferred"},
        {"report at a free point", [&] { return show(report_error_delta(m, 0, at, "")); },
         "add 0,0 " + x + " error"},
        {"report where an error is", [&] { return show(report_error_delta(m, 2, at, "deferred")); },
         "-"},
        {"resolve to a new state", [&] { return show(resolve_error_delta(m, 2, "wontfix")); },
         "chg 2 error=wontfix"},
        {"resolve to the same state", [&] { return show(resolve_error_delta(m, 2, "fixed")); },
         "-"},
        {"resolve, both empty", [&] { return show(resolve_error_delta(m, 3, "")); }, "-"},
        {"resolve an empty state", [&] { return show(resolve_error_delta(m, 3, "fixed")); },
         "chg 3 error=fixed"},
        {"resolve without error", [&] { return show(resolve_error_delta(m, 4, "fixed")); }, "-"},
        {"resolve without node", [&] { return show(resolve_error_delta(m, 0, "fixed")); }, "-"},
        {"clear an end state", [&] { return show(clear_end_state_delta(m, 1)); }, "del 1:state |"},
        {"clear without state", [&] { return show(clear_end_state_delta(m, 4)); }, "-"},
        {"clear without node", [&] { return show(clear_end_state_delta(m, 0)); }, "-"},
        {"raise in a later stage", [&] { return show(raise_delta(m, 4, at, nullptr)); },
         "add 4,0 " + x + " raise"},
        {"raise inside the traced cubes", [&] { return show(raise_delta(m, 4, at, &inside)); },
         "add 4,0 " + x + " raise"},
        {"raise outside the traced cubes",
         [&] { return show(raise_delta(m, 4, pt(3, 0, 0), &inside)); }, "-"},
        {"raise without node", [&] { return show(raise_delta(m, 0, at, nullptr)); }, "-"},
        {"raise a raised node", [&] { return show(raise_delta(m, 3, at, nullptr)); }, "-"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.build(), c.want) << c.what;
}

} // namespace
} // namespace vorn::fix::test
