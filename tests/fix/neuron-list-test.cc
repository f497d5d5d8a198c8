// The neuron list model under Qt's model tester: which rows an update removes, changes and
// inserts, and the notices the views get for them.
#include "fix/window/neuron-list.hh"
#include "window-fixture.hh"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QFont>
#include <QSignalSpy>

namespace vorn::fix::test {
namespace {

class NeuronListTest : public WindowTest {
protected:
    edge_model m;
    NeuronList list;
    QAbstractItemModelTester tester{&list, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy removed{&list, &QAbstractItemModel::rowsRemoved};
    QSignalSpy inserted{&list, &QAbstractItemModel::rowsInserted};
    QSignalSpy changed{&list, &QAbstractItemModel::dataChanged};

    // A neuron's root vertex; its completeness flag and SWC type.
    void root(node_id id, bool complete = false, unsigned type = 0)
    {
        auto& v = m._vertices[id];
        v.cc_root = id;
        v.complete = complete;
        v.attr.misc = misc_attr{type};
        m._nodes[id] = edge_model::position::at_vertex(id);
    }
    // Node n on an edge of the neuron with that root.
    void node_of(node_id n, node_id neuron)
    {
        auto& e = m._edges[n];
        e.cc_root = neuron;
        e.nodes = {n};
        e.points.resize(1);
        m._nodes[n] = edge_model::position::on_edge(n, 0);
    }
    void publish(std::vector<std::pair<node_id, std::string>> add, std::vector<node_id> del = {},
                 std::vector<std::pair<node_id, std::string>> chg = {})
    {
        m._roots_add = std::move(add);
        m._roots_del = std::move(del);
        m._roots_chg = std::move(chg);
        edge_model::updater u(m);
        list.apply_update(u);
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (int r = 0; r < list.rowCount(); ++r)
            out.push_back(list.data(list.index(r, 0), Qt::DisplayRole).toString().toStdString());
        return out;
    }
    // The first and last row of each notice of a spy on rows removed or inserted.
    static std::vector<std::pair<int, int>> spans(QSignalSpy& spy)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& args : spy)
            out.emplace_back(args.at(1).toInt(), args.at(2).toInt());
        spy.clear();
        return out;
    }
    using Spans = std::vector<std::pair<int, int>>;
};

TEST_F(NeuronListTest, RowsAndTheirLook)
{
    for (node_id r : {1, 2, 3, 4, 5})
        root(r, r == 2);
    publish({{1, "a"}, {2, ""}, {3, "c"}, {4, "d"}, {5, "e"}});
    EXPECT_EQ(spans(inserted), (Spans{{0, 4}})); // all new neurons in one notice
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "Unnamed", "c", "d", "e"}));
    const QModelIndex unnamed = list.index(1, 0);
    EXPECT_EQ(list.data(unnamed, Qt::EditRole).toString(), "");
    EXPECT_TRUE(list.data(unnamed, Qt::FontRole).value<QFont>().italic());
    EXPECT_FALSE(list.data(list.index(0, 0), Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(list.data(unnamed, Qt::DecorationRole).value<QColor>(), QColor(0, 255, 0));
    EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(255, 0, 0));
    EXPECT_EQ(list.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Name");
    EXPECT_EQ(int(list.flags(unnamed)), 179);
    EXPECT_EQ(list.columnCount(), 1);
    EXPECT_FALSE(list.index(0, 1).isValid());
    EXPECT_FALSE(list.hasChildren(unnamed));

    // Three adjacent neurons removed: one notice. Renamed: one notice for its row alone.
    publish({}, {2, 3, 4});
    EXPECT_EQ(spans(removed), (Spans{{1, 3}}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "e"}));
    publish({}, {}, {{5, "eve"}});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][2].value<QVector<int>>(), (QVector<int>{0, 2, 6}));
    changed.clear();
    EXPECT_EQ(texts(), (std::vector<std::string>{"a", "eve"}));

    // Red to green: the root's neuron became complete.
    m._vertices[1].complete = true;
    publish({});
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 0);
    EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(0, 255, 0));
    EXPECT_TRUE(removed.isEmpty() && inserted.isEmpty());
}

TEST_F(NeuronListTest, AttachedNeuritesBelowTheirNeuron)
{
    for (node_id r : {1, 2, 3, 4})
        root(r);
    publish({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
    inserted.clear();
    node_of(12, 3); // node 12 belongs to the neuron in row 2
    struct row {
        std::string name;
        unsigned type;
        bool attached;
    };
    const std::vector<row> rows = {
        {"attach@12", 2, true},   {"attach@12-0", 1, true}, {"attach@12-1", 0, false},
        {"attach@", 0, false},    {"attach@12a", 0, false}, {"attach@4294967296", 0, false},
        {"attach@99", 0, false}, // a node the model lacks
        {"attach@+12", 0, false}, {"attach@12", 9, true},
    };
    node_id next = 20;
    for (const auto& r : rows) {
        root(next, false, r.type);
        const int before = list.rowCount();
        publish({{next, r.name}});
        ASSERT_EQ(inserted.size(), 1) << r.name;
        const int at = inserted[0][1].toInt();
        inserted.clear();
        EXPECT_EQ(at, r.attached ? 3 : before) << r.name;
        const std::string text =
            list.data(list.index(at, 0), Qt::DisplayRole).toString().toStdString();
        EXPECT_EQ(text, r.attached ? attached_row_name(r.type) : r.name) << r.name;
        EXPECT_EQ(list.get(at), next);
        ++next;
    }
    EXPECT_EQ(attached_row_name(2), "   Axon");
    EXPECT_EQ(attached_row_name(4), "   Apical dendrite");
    EXPECT_EQ(attached_row_name(9), "   9");

    // A later name of an attached root replaces its text; removing the neuron leaves the
    // attached rows, which go only with their own roots.
    publish({}, {}, {{20, "axon 20"}});
    EXPECT_EQ(list.data(list.index(list.row_of(20), 0), Qt::DisplayRole).toString(), "axon 20");
    publish({}, {3});
    EXPECT_EQ(list.row_of(3), -1);
    EXPECT_NE(list.row_of(20), -1);
    publish({}, {20});
    EXPECT_EQ(list.row_of(20), -1);
}

} // namespace
} // namespace vorn::fix::test
