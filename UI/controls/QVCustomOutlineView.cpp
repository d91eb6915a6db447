/*
 * Paints the bands over the whole viewport first and lets QTreeView draw its rows on top. The
 * highlighted row is filled in drawRow, between the bands and the row's own content, and the
 * view's real selection is kept invisible.
 */
#include "controls/QVCustomOutlineView.h"

#include <QPainter>

std::vector<std::pair<QRect, QColor>> QVCustomOutlineView::BackgroundBands(int width, int height)
{
    const int n = height / kBandHeight;
    std::vector<std::pair<QRect, QColor>> bands;
    bands.emplace_back(QRect(0, 0, width, kBandHeight), kDark);
    // Counting up to n inclusive covers the remainder: height 100 gives n = 2 and bands at 0, 39
    // and 78, the last reaching to 117.
    for (int k = 0; k <= n; ++k)
        bands.emplace_back(QRect(0, kBandHeight * k, width, kBandHeight), k % 2 == 0 ? kLight : kDark);
    return bands;
}

QVCustomOutlineView::QVCustomOutlineView(QWidget* parent) : QTreeView(parent)
{
    viewport()->setAutoFillBackground(false);
    setUniformRowHeights(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Text, Qt::white);
    // The style would otherwise paint its own selection colour over the bands.
    palette.setColor(QPalette::Highlight, Qt::transparent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(palette);
}

void QVCustomOutlineView::paintEvent(QPaintEvent* event)
{
    {
        // The inner scope ends this painter before the base class opens its own on the same
        // viewport.
        QPainter painter(viewport());
        for (const auto& [rect, colour] : BackgroundBands(viewport()->width(), viewport()->height()))
            painter.fillRect(rect, colour);
    }
    QTreeView::paintEvent(event);
}

void QVCustomOutlineView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const
{
    // The row number counts visible rows from the top, as the outline shows them.
    int row = 0;
    // Walks up to the first row, so the cost of drawing a row grows with its position.
    for (QModelIndex above = indexAbove(index); above.isValid(); above = indexAbove(above)) ++row;
    if (row == m_isSelectRow) painter->fillRect(option.rect, kHighlight);
    QStyleOptionViewItem plain(option);
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QTreeView::drawRow(painter, plain, index);
}
