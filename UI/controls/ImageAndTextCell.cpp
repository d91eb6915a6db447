/*
 * Draws an item as a small image in a strip at the left with one line of text beside it, and fits
 * the size hint and the editor to that layout. The static helpers compute rectangles and sizes
 * from their arguments alone. The delegate's overrides fetch the image from the item's decoration
 * and feed its presence or width to these helpers.
 */
#include "controls/ImageAndTextCell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

namespace {

// Tries an image, then a pixmap, then an icon rendered at 16 by 16. The null image returned
// otherwise is how the callers know that there is none.
QImage DecorationImage(const QModelIndex& index)
{
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QImage>()) return decoration.value<QImage>();
    if (decoration.canConvert<QPixmap>()) return decoration.value<QPixmap>().toImage();
    if (decoration.canConvert<QIcon>()) return decoration.value<QIcon>().pixmap(16, 16).toImage();
    return {};
}

}  // namespace

// In a flipped (top-down) frame with y 100 and height 30 this gives 100 - 17 + 23 = 106, one point
// above the exact middle.
QRectF ImageAndTextCell::DrawnImageFrame(const QRectF& cellFrame, bool flipped)
{
    const double textHeight = cellFrame.height();
    double y = cellFrame.y() - 17;
    y += flipped ? std::ceil((textHeight + 16) / 2) : std::ceil((textHeight - 16) / 2);
    return {cellFrame.x() + kImageInset, y, 16, 16};
}

// Centres an image at its own size, rounding the gap up: height 25 and image height 16 give
// ceil(4.5) = 5. An empty size yields an empty rectangle.
QRectF ImageAndTextCell::imageFrameForCellFrame(const QRectF& cellFrame, const QSizeF& imageSize)
{
    if (imageSize.isEmpty()) return {};
    return {cellFrame.x() + kImageInset,
            cellFrame.y() + std::ceil((cellFrame.height() - imageSize.height()) / 2), imageSize.width(),
            imageSize.height()};
}

// Moves the title 5 to the right and centres it by text height, less half a point: bounds at 0
// with height 30 and text height 15 give y 7. Width and height stay the toolkit's.
QRectF ImageAndTextCell::titleRectForBounds(const QRectF& toolkitTitleRect, const QRectF& bounds,
                                            qreal textHeight)
{
    return {toolkitTitleRect.x() + 5, bounds.y() - 0.5 + (bounds.height() - textHeight) / 2,
            toolkitTitleRect.width(), toolkitTitleRect.height()};
}

QSizeF ImageAndTextCell::cellSize(const QSizeF& toolkitSize, qreal imageWidth)
{
    return {toolkitSize.width() + kImageInset + imageWidth, toolkitSize.height()};
}

// Only the left edge moves, by the same amount that cellSize adds to the width; the right edge
// stays.
QRectF ImageAndTextCell::editFrame(const QRectF& frame, qreal imageWidth)
{
    return frame.adjusted(kImageInset + imageWidth, 0, 0, 0);
}

void ImageAndTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    // Fills in the item's own text, font and brushes, which the option passed in does not yet
    // carry.
    initStyleOption(&opt, index);
    const QImage image = DecorationImage(index);
    QRectF textFrame(opt.rect);
    painter->save();
    if (!image.isNull()) {
        // A 19-point strip on the left holds the image; views here are top-down.
        const QRectF strip(opt.rect.x(), opt.rect.y(), kImageInset + kImageWidth, opt.rect.height());
        // The text starts after the strip only when there is an image; otherwise it has the whole
        // cell.
        textFrame.setLeft(strip.right());
        if (opt.backgroundBrush.style() != Qt::NoBrush) painter->fillRect(strip, opt.backgroundBrush);
        QRectF drawn =
            DrawnImageFrame(QRectF(opt.rect.x(), opt.rect.y(), strip.width(), opt.rect.height()), true);
        painter->drawImage(drawn, image);
    }
    const qreal textHeight = QFontMetricsF(opt.font).height();
    const QRectF title = titleRectForBounds(textFrame, textFrame, textHeight);
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(QPalette::Text));
    // The title rectangle still has the full cell height, so the measured text height replaces it.
    painter->drawText(QRectF(title.x(), title.y(), title.width(), textHeight),
                      Qt::AlignLeft | Qt::TextSingleLine, opt.text);
    painter->restore();
}

QSize ImageAndTextCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QSize toolkit = QStyledItemDelegate::sizeHint(option, index);
    const QImage image = DecorationImage(index);
    // Without an image the width passed is 0, but cellSize still adds the inset.
    return cellSize(QSizeF(toolkit), image.isNull() ? 0 : image.width()).toSize();
}

void ImageAndTextCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const
{
    QStyleOptionViewItem adjusted(option);
    const QImage image = DecorationImage(index);
    // The base class places the editor by the option's rectangle, so handing it a changed copy
    // keeps the image uncovered during editing.
    adjusted.rect = editFrame(QRectF(option.rect), image.isNull() ? 0 : image.width()).toRect();
    QStyledItemDelegate::updateEditorGeometry(editor, adjusted, index);
}
