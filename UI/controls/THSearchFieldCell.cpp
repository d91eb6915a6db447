/*
 * Prepares the magnifier once, at construction, and fills the white rounded background on request;
 * drawing the magnifier is left to whoever fetches it.
 */
#include "controls/THSearchFieldCell.h"

#include <QPainter>
#include <QPainterPath>

#include "controls/NSCustomAlert.h"
#include "controls/NamedImage.h"

THSearchFieldCell::THSearchFieldCell()
{
    setUp();
}

void THSearchFieldCell::setUp()
{
    m_searchImage = NSCustomAlert::resizeImage(NamedImage(QStringLiteral("search_normal")), QSize(16, 16));
}

void THSearchFieldCell::drawInteriorWithFrame(QPainter& painter, const QRectF& viewBounds) const
{
    // Saved and restored so that the antialiasing hint does not carry over into the caller's later
    // drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const qreal radius = CornerRadius(viewBounds);
    path.addRoundedRect(viewBounds, radius, radius);
    painter.fillPath(path, Qt::white);
    painter.restore();
}
