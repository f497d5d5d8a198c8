// The table of the interactive modules that the start window offers, and the list model over it.
#pragma once

#include <QAbstractItemModel>
#include <cstddef>

namespace vorn {

// One module: its name (the program is "vorn-" + name), whether it may still be started, and the
// texts shown for it (translated in the context "start" when displayed).
struct Factory {
    std::size_t name_len;
    const char* name;
    unsigned char enabled; // cleared for the rest of the process once its program failed to start
    const char* title;
    const char* description;
};

constexpr int factory_count = 2;

// Proofread, then Fix; every row starts enabled.
extern Factory factories[factory_count];

// A flat list of the rows of factories: one column, no children.
class FactoriesModel : public QAbstractItemModel {
    Q_OBJECT

public:
    explicit FactoriesModel(QObject* parent = nullptr);
    ~FactoriesModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // The display role is the description, the font role a bold font; nothing else.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Clears the row's enabled flag for good and tells the views that the row changed.
    void disable(int row);
};

} // namespace vorn
