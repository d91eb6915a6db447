/*
 * Paints a flat header and darkens the section being pressed. A press stores the logical index
 * under the pointer in m_pressed and a release sets it back to -1; both ask for a repaint, in
 * which paintSection compares its section with m_pressed and passes the result to drawWithFrame.
 */
#include "controls/CustomTableHeaderView.h"

#include <QMouseEvent>
#include <QPainter>

CustomTableHeaderView::CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent)
{
}

void CustomTableHeaderView::drawWithFrame(QPainter* painter, const QRect& frame, bool highlighted,
                                          int logicalIndex) const
{
    painter->save();
    // The section less a 1-point strip at its bottom edge.
    const QRectF f(frame);
    const QRectF r(f.x(), f.y(), f.width(), f.height() - 1);
    painter->fillRect(r, Qt::white);
    // Black at alpha 26 of 255 is about 10 %, so the white beneath turns to a light grey.
    if (highlighted) painter->fillRect(r, QColor(0, 0, 0, 26));
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white);
    pen.setWidthF(0.3);
    painter->setPen(pen);
    painter->drawLine(QPointF(r.right(), r.top()), QPointF(r.right(), r.bottom()));
    painter->drawLine(QPointF(f.left(), f.bottom()), QPointF(f.right(), f.bottom()));
    painter->drawLine(QPointF(r.left(), r.top()), QPointF(r.right(), r.top()));
    const QString title =
        model() != nullptr ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    // The edge pen is white and would leave the title unseen on the white fill.
    painter->setPen(palette().color(QPalette::ButtonText));
    painter->drawText(r.adjusted(4, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, title);
    painter->restore();
}

void CustomTableHeaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    drawWithFrame(painter, rect, logicalIndex == m_pressed, logicalIndex);
}

void CustomTableHeaderView::mousePressEvent(QMouseEvent* event)
{
    // Outside the sections logicalIndexAt gives -1, the same as "none pressed", so nothing
    // darkens.
    m_pressed = logicalIndexAt(event->position().toPoint());
    viewport()->update();
    QHeaderView::mousePressEvent(event);
}

void CustomTableHeaderView::mouseReleaseEvent(QMouseEvent* event)
{
    m_pressed = -1;
    viewport()->update();
    QHeaderView::mouseReleaseEvent(event);
}
