/*
 * Computes where the search box's magnifier and text go and paints the border and icon; drawing
 * the text is left to the field.
 */
#include "controls/QVSearchFieldCell.h"

#include <QPainter>

#include "controls/NamedImage.h"

namespace {
const QColor kBorder(0xe9, 0xee, 0xfb);
}

QVSearchFieldCell::QVSearchFieldCell() : m_searchImage(NamedImage(QStringLiteral("search1"))) {}

QRectF QVSearchFieldCell::searchButtonRectForBounds(const QRectF& bounds) const
{
    // Centred vertically: in a cell 25 high the icon's y is 5.
    return {10, (bounds.height() - 15) / 2, 15, 15};
}

QRectF QVSearchFieldCell::searchTextRectForBounds(qreal cellHeight, qreal fontHeight) const
{
    return {40, (cellHeight - fontHeight) / 2, 100, fontHeight};
}

void QVSearchFieldCell::drawInteriorWithFrame(QPainter& painter, const QRectF& viewBounds) const
{
    painter.save();
    painter.setPen(QPen(kBorder, 1));
    painter.setBrush(Qt::NoBrush);
    // Half a point in, the one-point pen stays wholly inside the bounds.
    painter.drawRect(viewBounds.adjusted(0.5, 0.5, -0.5, -0.5));
    if (!m_searchImage.isNull()) painter.drawImage(searchButtonRectForBounds(viewBounds), m_searchImage);
    painter.restore();
}
