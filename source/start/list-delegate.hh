// Draws a row of the start window's list as two lines: the module's title in bold, larger, and
// its description below.
#pragma once

#include <QStyledItemDelegate>

namespace vorn {

class ListDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ListDelegate(QObject* parent = nullptr);
    ~ListDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // The standard size, 32 pixels wider and twice as high: room for the two lines.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace vorn
