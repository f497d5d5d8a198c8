// The completeness report's text.
#include "fix-fixture.hh"
#include "fix/misc/completeness-report.hh"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

std::vector<node_attr> row_of(int n)
{
    std::vector<node_attr> pts;
    for (int i = 0; i < n; ++i)
        pts.push_back(pt(i, 0, 0));
    return pts;
}

// The vertices in the table's order, as ", a, b".
std::string vertex_list(const edge_model& m)
{
    std::string s;
    for (const auto& [id, v] : m._vertices)
        s += ", " + std::to_string(id);
    return s;
}

TEST(CompletenessReport, Texts)
{
    model_builder empty;
    EXPECT_EQ(completeness_report(empty.m), "Proofreading: 0/0\nEg\nTerminal states: 0/0\nEg\n"
                                            "Bad term annot:\n\nAll roots (N=0):\n\n"
                                            "All logs (N=0):\n");

    // One edge of four points, nothing examined, a root on one end, one log entry.
    model_builder one;
    one.chain(1, row_of(4));
    one.prop(1, "root=R");
    one.log("traced=0:0:0");
    const std::string v = vertex_list(one.m);
    EXPECT_EQ(completeness_report(one.m), "Proofreading: 4/4\nEg, 2, 3" + v +
                                              "\nTerminal states: 2/2\nEg" + v +
                                              "\nBad term annot:\n\nAll roots (N=1):\n@1=R\n\n"
                                              "All logs (N=1):\ntraced=0:0:0\n");

    // Fifteen unexamined interior nodes, ten listed; an end mark inside the edge is a bad one,
    // those on the ends are not; a lone vertex has no edges and is an open terminal.
    model_builder many;
    many.chain(1, row_of(17));
    many.examine({1, 17});
    many.prop(1, "state=end");
    many.prop(17, "state=end");
    many.prop(5, "state=end");
    many.play(delta<DT::add_prop_>{{}, pt(50, 50, 50), "root=Z"}, 50);
    many.examine({50});
    EXPECT_EQ(completeness_report(many.m),
              "Proofreading: 15/18\nEg, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11\n"
              "Terminal states: 1/3\nEg, 50\nZero-degree vertices, 50\n"
              "Bad term annot:\n@5\n\nAll roots (N=1):\n@50=Z\n\nAll logs (N=0):\n");
}

} // namespace
