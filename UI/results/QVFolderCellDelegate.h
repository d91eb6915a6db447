#pragma once
// Paints a row of the result trees as the folder cell lays it out (check box, 16-point icon, label;
// QVFolderExpandCellView::LayoutForSize) without a widget per row, and hands a click on the check box
// to the page.

#include <QStyledItemDelegate>
#include <functional>

class OpNodeData;

class QVFolderCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 24;

    // checkClicked: called with the row's node when its check box is clicked.
    QVFolderCellDelegate(std::function<void(OpNodeData*)> checkClicked, QObject* parent);

    // Where the check box stands in a row's rectangle.
    static QRect CheckBoxRect(const QRect& row);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    std::function<void(OpNodeData*)> m_checkClicked;
};
