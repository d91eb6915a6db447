#pragma once
// An outline without disclosure triangles that indents each level by 10 points.

#include <QTreeView>

class QVNoArrowOutlineView : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kIndentPerLevel = 10;

    explicit QVNoArrowOutlineView(QWidget* parent = nullptr);

    // Where a row's cells stand: 10 points per level in, as wide as the whole outline.
    QRect frameOfCellAtColumn(const QModelIndex& index) const;
    // No triangle anywhere.
    QRect frameOfOutlineCellAtRow(const QModelIndex&) const { return {}; }
    int levelForRow(const QModelIndex& index) const;

protected:
    void drawBranches(QPainter*, const QRect&, const QModelIndex&) const override {}
};
