/*
 * Fills the widget with an antialiased white rounded rectangle, leaving the area outside the
 * corners unpainted.
 */
#include "results/NewView.h"

#include <QPainter>
#include <QPainterPath>

void NewView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 15, 15);
    painter.fillPath(path, Qt::white);
}
