// The item model of the editor's neuron list: one row per root node of the reconstruction with
// its name, a green (complete) or red mark and an italic font when unnamed; a neurite attached
// to a neuron ("attach@NODE") is an indented row right below that neuron.
#pragma once

#include "vorn/edge-model.hh"

#include <QAbstractItemModel>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::fix {

class NeuronList : public QAbstractItemModel {
    Q_OBJECT

public:
    struct Item {
        std::string name; // the "root" property's value; may be empty
        node_id root{};
        std::int32_t flag{}; // the root vertex's completeness flag: non-zero green, zero red
        std::int32_t mark{}; // inside apply_update only: 0 unchanged, 1 changed, -1 removed
    };

    explicit NeuronList(QObject* parent = nullptr);
    ~NeuronList() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The root node and the row of a valid row.
    node_id get(int row) const { return _items.at(static_cast<std::size_t>(row)).root; }
    const Item& get_item(int row) const { return _items.at(static_cast<std::size_t>(row)); }
    // The row of the neuron with that root, or -1.
    int row_of(node_id root) const;

    // Brings the rows in line with an applied update of the edge model: removals and changes
    // are announced per run of adjacent rows, new neurons with one insertion, attached neurites
    // one by one below their neuron. Called on the GUI thread while the updater is alive.
    void apply_update(const edge_model::updater& update);

private:
    std::vector<Item> _items;
};

// The text of an attached neurite's row: three spaces and the name of its SWC type.
std::string attached_row_name(unsigned type);

} // namespace vorn::fix
