#pragma once
// The look of the result browser's search box: the magnifier "search1" 10 points in, the text in a
// fixed 100-point-wide rectangle 40 points in, a one-point border in "#e9eefb", no clear button.

#include <QImage>
#include <QRectF>

class QPainter;

class QVSearchFieldCell {
public:
    QVSearchFieldCell();

    QRectF searchButtonRectForBounds(const QRectF& bounds) const;
    // Ignores the bounds: x 40, width 100, centred on the font's height in the cell's own height.
    QRectF searchTextRectForBounds(qreal cellHeight, qreal fontHeight) const;
    void drawInteriorWithFrame(QPainter& painter, const QRectF& viewBounds) const;

    QImage searchButtonImage() const { return m_searchImage; }
    bool hasCancelButton() const { return false; }

private:
    QImage m_searchImage;
};
