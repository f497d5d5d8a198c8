/*
 * Serves a flat, one-column Qt item model with a row for each tree root and keeps it in step with
 * the edge model. Views read the rows through index, rowCount and data, while apply_update changes
 * them: it marks rows, removes or refreshes them in runs, then inserts new roots. Insertions and
 * removals stay between Qt's begin and end calls, without which views and persistent indexes would
 * lose their rows. The helpers at the top read attachment names and look up roots in the edge
 * model.
 */
#include "fix/window/neuron-list.hh"

#include <QColor>
#include <QFont>
#include <charconv>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace vorn::fix {

namespace {

// The node of a mark "attach@A" or "attach@A-0", the forms the edge model carries out; 0 for
// any other name.
node_id attach_target(std::string_view name)
{
    // "attach@12" and "attach@12-0" both give 12, while "attach@12-3" and "attach@12x" give 0. A
    // name shorter than the mark is harmless, as substr cuts the length to what is there.
    constexpr std::string_view mark = "attach@";
    if (name.substr(0, mark.size()) != mark)
        return 0;
    name.remove_prefix(mark.size());
    // Consumes the digits at the front of name. For an unsigned value from_chars accepts neither
    // sign nor blank, and it fails above 4294967295, so such a name counts as an ordinary one.
    auto number = [&](std::uint32_t& v) {
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
        if (ec != std::errc{} || end == name.data())
            return false;
        name.remove_prefix(static_cast<std::size_t>(end - name.data()));
        return true;
    };
    std::uint32_t a = 0, b = 0;
    if (!number(a))
        return 0;
    if (!name.empty()) {
        if (name.front() != '-')
            return 0;
        name.remove_prefix(1);
        if (!number(b) || !name.empty() || b != 0)
            return 0;
    }
    return a;
}

// The root of the tree that holds node n in the committed model, 0 when none.
node_id tree_root(const edge_model& m, node_id n)
{
    auto it = m._nodes.find(n);
    if (it == m._nodes.end())
        return 0;
    const auto pos = it->second;
    // A node on an edge takes the root from that edge; only without an edge is the vertex asked.
    if (pos.edge != 0) {
        const auto* e = m.get_edge(pos.edge);
        return e ? e->cc_root : 0;
    }
    if (pos.is_vertex()) {
        const auto* v = m.get_vertex(pos.vertex());
        return v ? v->cc_root : 0;
    }
    return 0;
}

std::int32_t root_flag(const edge_model& m, node_id root)
{
    // A root without a vertex counts as not complete.
    const auto* v = m.get_vertex(root);
    return v && v->complete ? 1 : 0;
}

unsigned root_type(const edge_model& m, node_id root)
{
    const auto* v = m.get_vertex(root);
    return v ? v->attr.misc.type() : 0;
}

} // namespace

std::string attached_row_name(unsigned type)
{
    // Entry 0 only aligns the index with the type and is never read. Types outside 1 to 4 show as
    // an indented number, so 7 gives "   7".
    static const char* const names[] = {nullptr, "Soma", "Axon", "Dendrite", "Apical dendrite"};
    if (type >= 1 && type <= 4)
        return std::string("   ") + names[type];
    return "   " + std::to_string(type);
}

NeuronList::NeuronList(QObject* parent) : QAbstractItemModel(parent) {}

NeuronList::~NeuronList() = default;

QModelIndex NeuronList::index(int row, int column, const QModelIndex& parent) const
{
    // Rows exist only below the invalid root index; a valid parent gets no children.
    if (parent.isValid() || column != 0 || row < 0 || row >= static_cast<int>(_items.size()))
        return {};
    return createIndex(row, 0);
}

QModelIndex NeuronList::parent(const QModelIndex&) const
{
    return {};
}

int NeuronList::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_items.size());
}

int NeuronList::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

bool NeuronList::hasChildren(const QModelIndex& parent) const
{
    return parent.isValid() ? false : !_items.empty();
}

QVariant NeuronList::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() != 0 || index.row() < 0 ||
        index.row() >= static_cast<int>(_items.size()))
        return {};
    const Item& it = _items[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // The placeholder is for display only: EditRole returns the empty name, so an editor does
        // not start with "Unnamed" as its text.
        if (it.name.empty())
            return tr("Unnamed");
        return QString::fromStdString(it.name);
    case Qt::DecorationRole:
        return it.flag != 0 ? QColor(0, 255, 0) : QColor(255, 0, 0);
    case Qt::EditRole:
        return QString::fromStdString(it.name);
    case Qt::FontRole: {
        QFont f;
        f.setItalic(it.name.empty());
        return f;
    }
    default:
        return {};
    }
}

QVariant NeuronList::headerData(int section, Qt::Orientation, int role) const
{
    if (section == 0 && role == Qt::DisplayRole)
        return tr("Name");
    return {};
}

Qt::ItemFlags NeuronList::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled |
           Qt::ItemNeverHasChildren;
}

int NeuronList::row_of(node_id root) const
{
    // Gives the first match, or -1 when no row has this root.
    for (std::size_t i = 0; i < _items.size(); ++i)
        if (_items[i].root == root)
            return static_cast<int>(i);
    return -1;
}

// Within this method mark -1 means remove, 1 changed and 0 untouched. Removal comes before
// insertion, so a root that is both deleted and added loses its old row and gets a new one.
void NeuronList::apply_update(const edge_model::updater& update)
{
    const edge_model& m = update.model();

    for (node_id r : update.roots_del())
        for (auto& it : _items)
            if (it.root == r && it.mark != -1) {
                it.mark = -1;
                break;
            }

    // Rows about to go are skipped. The flag is compared for each remaining row, not just for
    // those in roots_chg.
    for (auto& it : _items) {
        if (it.mark == -1)
            continue;
        for (const auto& [root, name] : update.roots_chg())
            if (root == it.root) {
                it.name = name;
                it.mark = 1;
                break;
            }
        const std::int32_t f = root_flag(m, it.root);
        if (f != it.flag) {
            it.flag = f;
            it.mark = 1;
        }
    }

    // Handles neighbours with equal marks as one run. With marks 0, -1, -1, 1, rows 1 and 2 go in
    // one removal, and the last row is then refreshed as row 1.
    for (std::size_t i = 0; i < _items.size();) {
        const std::int32_t mk = _items[i].mark;
        std::size_t j = i + 1;
        while (j < _items.size() && _items[j].mark == mk)
            ++j;
        const int first = static_cast<int>(i), last = static_cast<int>(j - 1);
        if (mk == -1) {
            beginRemoveRows({}, first, last);
            // Qt's last row is inclusive but the end of erase is not, hence the + 1.
            _items.erase(_items.begin() + first, _items.begin() + last + 1);
            endRemoveRows();
            // i stays: the rows after the run have moved up to this position.
            continue;
        }
        if (mk == 1) {
            // Cleared before the signal, so that the next update starts from 0.
            for (std::size_t k = i; k < j; ++k)
                _items[k].mark = 0;
            emit dataChanged(createIndex(first, 0), createIndex(last, 0),
                             {Qt::DisplayRole, Qt::EditRole, Qt::FontRole});
        }
        i = j;
    }

    // Attached neurites go below the neuron that holds their target; the rest are appended.
    std::vector<std::pair<node_id, node_id>> attached; // {added root, the target's tree root}
    std::unordered_set<node_id> seen;
    std::vector<const std::pair<node_id, std::string>*> plain;
    for (const auto& add : update.roots_add()) {
        const node_id target = attach_target(add.second);
        // An attachment whose target is in no tree falls through to the ordinary rows and keeps
        // its own name.
        const node_id holder = target != 0 ? tree_root(m, target) : 0;
        if (holder != 0) {
            // A root listed twice as attached gets one row.
            if (seen.insert(add.first).second)
                attached.emplace_back(add.first, holder);
            continue;
        }
        plain.push_back(&add);
    }
    if (!plain.empty()) {
        const int first = static_cast<int>(_items.size());
        // The last row is inclusive: two new rows after five are 5 to 6. An empty range is not
        // allowed, hence the test above.
        beginInsertRows({}, first, first + static_cast<int>(plain.size()) - 1);
        for (const auto* p : plain)
            _items.push_back({p->second, p->first, root_flag(m, p->first), 0});
        endInsertRows();
    }
    for (const auto& [root, holder] : attached) {
        // Looked up anew each time because earlier insertions shift rows, and after the ordinary
        // rows so that a holder added in this update is found. Two roots attached to the holder in
        // row 2 both go in at row 3, so the later one ends up above.
        const int h = row_of(holder);
        const int at = h < 0 ? static_cast<int>(_items.size()) : h + 1;
        beginInsertRows({}, at, at);
        _items.insert(_items.begin() + at,
                      {attached_row_name(root_type(m, root)), root, root_flag(m, root), 0});
        endInsertRows();
    }
}

} // namespace vorn::fix
