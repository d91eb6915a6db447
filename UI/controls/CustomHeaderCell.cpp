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
    painter->save();
    painter->fillRect(rect, Qt::white);
    const QString title =
        model() != nullptr ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    painter->setFont(TitleFont());
    painter->setPen(kTitleColor);
    painter->drawText(TitleRect(QRectF(rect), sort.priority),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, title);
    if (sort.priority == 0) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Qt::white);
        painter->drawPolygon(SortTriangle(QRectF(rect), sort.ascending));
    }
    painter->restore();
}
