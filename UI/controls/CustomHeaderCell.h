#pragma once
// The header of the file tables: each column title in a light 12-point face and dark blue, 5 points
// in from the left and top, and a small sort triangle in the title's colour for the column the list is
// sorted by: the one whose priority is 0, or the one the view's sort indicator names. Columns start
// ascending with priority 1, so no triangle shows until one is set.

#include <QHeaderView>
#include <QMap>
#include <QPolygonF>

class CustomHeaderCell : public QHeaderView {
    Q_OBJECT
public:
    struct SortState {
        bool ascending = true;
        qint64 priority = 1;
    };

    explicit CustomHeaderCell(Qt::Orientation orientation, QWidget* parent = nullptr);

    void setSortAscending(int section, bool ascending, qint64 priority);
    SortState sortState(int section) const { return m_sort.value(section); }

    // Where the title is drawn in a section's rectangle, and the triangle for a frame.
    static QRectF TitleRect(const QRectF& frame, qint64 priority);
    static QPolygonF SortTriangle(const QRectF& frame, bool ascending);
    static QFont TitleFont();

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    QMap<int, SortState> m_sort;
};
