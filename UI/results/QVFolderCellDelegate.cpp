/*
 * Draws a tree row by hand and turns a left click on its check box into a callback. paint() lets
 * the style draw the background, then places box, icon and label by
 * QVFolderExpandCellView::LayoutForSize; editorEvent() finds the box through CheckBoxRect, which
 * uses the same layout function, so a change there moves both the picture and the click area. What
 * a row shows comes from the model's roles, and the delegate changes no check state itself: it
 * only passes the node on.
 */
#include "results/QVFolderCellDelegate.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include "controls/QVFolderExpandCellView.h"
#include "results/QVResultImages.h"
#include "results/QVResultTreeModel.h"

QVFolderCellDelegate::QVFolderCellDelegate(std::function<void(OpNodeData*)> checkClicked, QObject* parent)
    : QStyledItemDelegate(parent), m_checkClicked(std::move(checkClicked))
{
}

QRect QVFolderCellDelegate::CheckBoxRect(const QRect& row)
{
    // The layout is relative to the row's own corner, while mouse positions are in the view's
    // coordinates, hence the shift.
    return QVFolderExpandCellView::LayoutForSize(row.size(), 16).checkBox.translated(row.topLeft());
}

static const char* CheckImageName(int state)
{
    // Any state other than 0 and 2 gets the third picture.
    return state == 0 ? "checkbox_no" : state == 2 ? "checkbox_yes" : "checkbox_election";
}

void QVFolderCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    // This fills in the model's text and icon, so they are cleared after it; otherwise the style
    // would draw them under the parts painted below.
    initStyleOption(&opt, index);
    // The row's background and selection as the style draws them, then the three parts.
    opt.text.clear();
    opt.icon = QIcon();
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    const QFontMetrics metrics(option.font);
    const auto layout = QVFolderExpandCellView::LayoutForSize(option.rect.size(), metrics.height());
    const int state = index.data(QVResultTreeModel::kCheckStateRole).toInt();
    painter->drawPixmap(layout.checkBox.translated(option.rect.topLeft()),
                        ResultImage(QString::fromLatin1(CheckImageName(state))));
    const QPixmap icon = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!icon.isNull()) painter->drawPixmap(layout.icon.translated(option.rect.topLeft()), icon);
    const bool selected = option.state & QStyle::State_Selected;
    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QVariant countColor = index.data(QVResultTreeModel::kCountColorRole);
    painter->save();
    const QRect label = layout.label.translated(option.rect.topLeft());
    const QString whole = index.data(Qt::DisplayRole).toString();
    // "name(count)": the name in the text colour, the count paler.
    const qsizetype open =
        countColor.isValid() && whole.endsWith(QLatin1Char(')')) ? whole.lastIndexOf(QLatin1Char('(')) : -1;
    // The last parenthesis is the one that counts: "Photos(2024)(17)" splits at 12 into
    // "Photos(2024)" and "(17)". A text that starts with its only parenthesis, such as "(17)", has
    // open at 0 and stays whole.
    const QString name = open > 0 ? whole.left(open) : whole;
    const QString shownName = metrics.elidedText(name, Qt::ElideRight, label.width());
    painter->setPen(text);
    painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownName);
    // The count is drawn only when the name fitted uncut. With a label 100 wide and a name 60
    // wide, it gets the remaining 40 and is itself shortened to that.
    if (open > 0 && shownName == name) {
        const int used = metrics.horizontalAdvance(name);
        const QRect rest = label.adjusted(used, 0, 0, 0);
        painter->setPen(selected ? text : countColor.value<QColor>());
        painter->drawText(rest, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(whole.mid(open), Qt::ElideRight, rest.width()));
    }
    painter->restore();
}

QSize QVFolderCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QFontMetrics metrics(option.font);
    // The fixed parts add up to 57, so a text 80 wide asks for 137.
    return QSize(5 + 16 + 5 + 16 + 5 + metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 10,
                 kRowHeight);
}

bool QVFolderCellDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                       const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const auto type = event->type();
    // Press and double click on the box are swallowed as well, but only a release calls back. A
    // double click brings two releases and so two calls.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
        type == QEvent::MouseButtonDblClick) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton &&
            CheckBoxRect(option.rect).contains(mouse->position().toPoint())) {
            // The box takes the click: the row is not chosen by it.
            if (type == QEvent::MouseButtonRelease && m_checkClicked) {
                auto* node =
                    static_cast<OpNodeData*>(index.data(QVResultTreeModel::kNodeRole).value<void*>());
                if (node) m_checkClicked(node);
            }
            return true;
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
