/*
 * Fills only the area that needs repainting with kFill.
 */
#include "controls/SelectTypeTopView.h"

#include <QPaintEvent>
#include <QPainter>

void SelectTypeTopView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), kFill);
}
