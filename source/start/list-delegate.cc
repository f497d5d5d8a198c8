/*
 * Paints and measures the list rows of the module table. paint() takes its texts from factories by
 * row number, not through the model's roles, so it suits only a model whose rows match that table.
 * sizeHint() builds on the base class, which does ask the model, so a change to the texts drawn
 * may need a change in both.
 */
#include "start/list-delegate.hh"

#include "start/factories-model.hh"

#include <QApplication>
#include <QCoreApplication>
#include <QPainter>
#include <QStyle>
#include <QWidget>

namespace vorn {

ListDelegate::ListDelegate(QObject* parent) : QStyledItemDelegate{parent} {}

ListDelegate::~ListDelegate() = default;

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    int row = index.row();
    if (!index.isValid() || row < 0 || row >= factory_count)
        return;
    QString title = QCoreApplication::translate("start", factories[row].title);
    QString description = QCoreApplication::translate("start", factories[row].description);

    QPalette::ColorRole text_role = QPalette::Text;
    if (option.state & QStyle::State_Selected) {
        painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));
        text_role = QPalette::HighlightedText;
    }
    // A style option may carry no widget; the application's style then serves.
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    bool enabled = option.state & QStyle::State_Enabled;
    const QRect& r = option.rect;
    // The lower line takes the odd pixel: a height of 41 is split into 20 and 21.
    int half = r.height() / 2;

    // The view's painter is used for other rows too, so the font set here must not outlast this
    // one.
    painter->save();
    QFont font = option.font;
    font.setWeight(QFont::Bold);
    // A font given in pixels has no point size (-1).
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 1.1);
    else
        font.setPixelSize(static_cast<int>(font.pixelSize() * 1.1));
    painter->setFont(font);
    style->drawItemText(painter, QRect{r.left(), r.top(), r.width(), half},
                        static_cast<int>(option.displayAlignment), option.palette, enabled, title,
                        text_role);
    painter->setFont(option.font);
    style->drawItemText(painter, QRect{r.left(), r.top() + half, r.width(), r.height() - half},
                        static_cast<int>(option.displayAlignment), option.palette, enabled,
                        description, text_role);
    painter->restore();
}

QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The base measures the description in the model's bold font; the title is not measured.
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    return {size.width() + 32, size.height() * 2};
}

} // namespace vorn
