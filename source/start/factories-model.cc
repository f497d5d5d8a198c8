/*
 * Holds the process-wide table of modules and presents it as a flat Qt list. The model keeps no
 * rows of its own: data(), flags() and disable() use an index's row as the subscript into
 * factories, so a cleared flag shows through any model object. disable() writes the flag first and
 * then signals, and a view sees the new state by asking flags() again.
 */
#include "start/factories-model.hh"

#include <QCoreApplication>
#include <QFont>

namespace vorn {

// The position here is the row number, and the first field must match the name's length: 9 for
// proofread, 3 for fix.
Factory factories[factory_count] = {
    {9, "proofread", true, QT_TRANSLATE_NOOP("start", "Proofread"),
     QT_TRANSLATE_NOOP("start", "Proofread tracing results.")},
    {3, "fix", true, QT_TRANSLATE_NOOP("start", "Fix"),
     QT_TRANSLATE_NOOP("start", "Edit tracing results.")},
};

namespace {

bool is_row(const QModelIndex& index)
{
    return index.isValid() && index.column() == 0 && index.row() >= 0 &&
           index.row() < factory_count;
}

} // namespace

FactoriesModel::FactoriesModel(QObject* parent) : QAbstractItemModel{parent} {}

FactoriesModel::~FactoriesModel() = default;

QModelIndex FactoriesModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || column != 0 || row < 0 || row >= factory_count)
        return {};
    return createIndex(row, 0);
}

QModelIndex FactoriesModel::parent(const QModelIndex&) const
{
    return {};
}

int FactoriesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : factory_count;
}

int FactoriesModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant FactoriesModel::data(const QModelIndex& index, int role) const
{
    if (!is_row(index))
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return QCoreApplication::translate("start", factories[index.row()].description);
    case Qt::FontRole: {
        QFont font;
        font.setWeight(QFont::Bold);
        return font;
    }
    default:
        return {};
    }
}

Qt::ItemFlags FactoriesModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // A row whose module is off stays selectable and loses only ItemIsEnabled.
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
    if (is_row(index) && factories[index.row()].enabled)
        f |= Qt::ItemIsEnabled;
    return f;
}

void FactoriesModel::disable(int row)
{
    if (row < 0 || row >= factory_count)
        return;
    factories[row].enabled = false;
    QModelIndex changed = index(row, 0);
    // With no role list, the signal tells views that any role may have changed.
    emit dataChanged(changed, changed);
}

} // namespace vorn
