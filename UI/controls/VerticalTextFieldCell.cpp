/*
 * Narrows an item's rectangle to a band about one text line high, then lets the stock delegate do
 * the work. Painting and editor placement share the same calculation, so both get the same
 * rectangle for the same option.
 */
#include "controls/VerticalTextFieldCell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

QRectF VerticalTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF& frame, qreal fontHeight)
{
    // For a height of 30 and a font height of 16.4 the inset is floor((30 - 17) / 2) = 6, which
    // leaves a band 18 high.
    const double inset = std::floor((frame.height() - std::ceil(float(fontHeight))) / 2);
    return frame.adjusted(2.0, inset, -2.0, -inset);
}

QRectF VerticalTextFieldCell::drawingRectForBounds(const QRectF& toolkitRect, qreal textHeight)
{
    const double spare = toolkitRect.height() - textHeight;
    // Text that fills or exceeds the rectangle leaves it unchanged. Otherwise, with height 30 and
    // text 16, the top moves down by 7.
    if (spare <= 0) return toolkitRect;
    return {toolkitRect.x(), toolkitRect.y() + spare / 2, toolkitRect.width(), textHeight};
}

void VerticalTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    QStyleOptionViewItem adjusted(option);
    adjusted.rect =
        adjustedFrameToVerticallyCenterText(QRectF(option.rect), QFontMetricsF(option.font).height())
            .toRect();
    // Keeps the item's horizontal alignment and replaces just the vertical part.
    adjusted.displayAlignment = (option.displayAlignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    QStyledItemDelegate::paint(painter, adjusted, index);
}

void VerticalTextFieldCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                 const QModelIndex& index) const
{
    QStyleOptionViewItem adjusted(option);
    adjusted.rect =
        adjustedFrameToVerticallyCenterText(QRectF(option.rect), QFontMetricsF(option.font).height())
            .toRect();
    QStyledItemDelegate::updateEditorGeometry(editor, adjusted, index);
}
