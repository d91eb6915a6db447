/*
 * Paints the whole widget as one filled, outlined rounded rectangle; the glow comes from a
 * graphics effect set once in the constructor.
 */
#include "controls/NSProgressBar.h"

#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>

NSProgressBar::NSProgressBar(QWidget* parent) : QWidget(parent)
{
    auto* glow = new QGraphicsDropShadowEffect(this);
    glow->setColor(kGlow);
    glow->setOffset(0, 0);
    glow->setBlurRadius(2);
    setGraphicsEffect(glow);
}

void NSProgressBar::paintEvent(QPaintEvent*)
{
    // The outline is inset by one on each side, so a width or height of 2 leaves no area to fill.
    if (width() <= 2 || height() <= 2) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 1, 1);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setBrush(kFill);
    painter.drawPath(path);
}
