#pragma once
// A cell (item delegate) that draws a 16 x 16 image at its left end (from the item's decoration) and
// the text 5 points right of the toolkit's title position.

#include <QImage>
#include <QStyledItemDelegate>

class ImageAndTextCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kImageWidth = 16;
    static constexpr int kImageInset = 3;

    using QStyledItemDelegate::QStyledItemDelegate;

    // Where the image is drawn for a cell frame, in a top-down (flipped) or bottom-up view.
    static QRectF DrawnImageFrame(const QRectF& cellFrame, bool flipped);
    // Where an image of its own size stands in a cell frame; empty without an image.
    static QRectF imageFrameForCellFrame(const QRectF& cellFrame, const QSizeF& imageSize);
    // The title rectangle: the toolkit's, 5 points to the right, centred on the text's height.
    static QRectF titleRectForBounds(const QRectF& toolkitTitleRect, const QRectF& bounds, qreal textHeight);
    // The toolkit's size widened by 3 points plus the image's width.
    static QSizeF cellSize(const QSizeF& toolkitSize, qreal imageWidth);
    // The frame in which editing and selecting happen: less a strip of 3 + image width on the left.
    static QRectF editFrame(const QRectF& frame, qreal imageWidth);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
};
