#pragma once
// The look of a white rounded search field: a background whose corner radius is a quarter of the
// height, the magnifier "search_normal" at 16 x 16, a white insertion point.

#include <QImage>
#include <QRectF>

class QPainter;

class THSearchFieldCell {
public:
    THSearchFieldCell();
    void setUp();
    void drawInteriorWithFrame(QPainter& painter, const QRectF& viewBounds) const;
    QImage searchButtonImage() const { return m_searchImage; }
    static qreal CornerRadius(const QRectF& bounds) { return bounds.height() / 4; }

private:
    QImage m_searchImage;
};
