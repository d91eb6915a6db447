#pragma once
// A cell (item delegate) that centres its one line of text vertically, for drawing and editing.

#include <QStyledItemDelegate>

class VerticalTextFieldCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The frame inset by 2 points left and right and by floor((height - ceil(font height)) / 2) top
    // and bottom (negative when the text is taller: the frame grows).
    static QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame, qreal fontHeight);
    // The toolkit's drawing rectangle cut to the text's height and centred, when it is taller.
    static QRectF drawingRectForBounds(const QRectF& toolkitRect, qreal textHeight);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};
