#include "controls/CustomHeaderCell.h"

#include <QPainter>

#include "controls/PZAdditions.h"

namespace {
const QColor kTitleColor(0x26, 0x32, 0x4b);
constexpr int kTitleInset = 5;
constexpr int kNarrowerForTriangle = 8;
}  // namespace

CustomHeaderCell::CustomHeaderCell(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent)
{
    setHighlightSections(false);
}

void CustomHeaderCell::setSortAscending(int section, bool ascending, qint64 priority)
{
    m_sort[section] = {ascending, priority};
    viewport()->update();
}

QFont CustomHeaderCell::TitleFont()
{
    QFont font(QStringLiteral("Helvetica"));
    font.setWeight(QFont::Light);
    font.setPointSize(12);
    return font;
}

QRectF CustomHeaderCell::TitleRect(const QRectF& frame, qint64 priority)
{
    QRectF r = frame.translated(kTitleInset, kTitleInset);
    if (priority == 0) r.setWidth(r.width() - kNarrowerForTriangle);
    return r;
}

QPolygonF CustomHeaderCell::SortTriangle(const QRectF& frame, bool ascending)
{
    // In a top-down frame: ascending points up with its base 10 points above the bottom edge.
    const double x = frame.x() + frame.width() - 8;
    if (ascending) {
        const double base = frame.y() + frame.height() - 10;
        return QPolygonF({QPointF(x - 4, base), QPointF(x, base - 7), QPointF(x + 4, base)});
    }
    const double base = frame.y() + 10;
    return QPolygonF({QPointF(x - 4, base), QPointF(x, base + 7), QPointF(x + 4, base)});
}

void CustomHeaderCell::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (!rect.isValid()) return;
    const SortState sort = m_sort.value(logicalIndex);
    // The column the list is sorted by shows its triangle: the one given priority 0, or the one the
    // view's sort indicator names.
    bool sorted = sort.priority == 0;
    bool ascending = sort.ascending;
    if (!sorted && isSortIndicatorShown() && sortIndicatorSection() == logicalIndex) {
        sorted = true;
        ascending = sortIndicatorOrder() == Qt::AscendingOrder;
    }
    painter->save();
    painter->fillRect(rect, Qt::white);
    const QString title =
        model() != nullptr ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    painter->setFont(TitleFont());
    painter->setPen(kTitleColor);
    painter->drawText(TitleRect(QRectF(rect), sorted ? 0 : 1),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);
    if (sorted) {
        // In the title's colour: a white triangle on the white header could not be seen.
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(kTitleColor);
        painter->drawPolygon(SortTriangle(QRectF(rect), ascending));
    }
    painter->restore();
}
