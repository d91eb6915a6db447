/*
 * The static BackgroundBands computes the striping from a size alone, and the two overrides paint
 * it and the highlight. The highlight follows m_isSelectRow, not the selection model.
 */
#pragma once
// A dark outline with 39-point bands and one highlighted row (RGB 9, 40, 76) of the page's choosing
// in place of a selection.

#include <QColor>
#include <QTreeView>
#include <QVariantList>
#include <utility>
#include <vector>

class QVCustomOutlineView : public QTreeView {
    Q_OBJECT
public:
    static constexpr int kBandHeight = 39;
    static inline const QColor kDark{37, 41, 45};
    static inline const QColor kLight{39, 43, 47};
    static inline const QColor kHighlight{9, 40, 76};

    // Rectangles to fill in list order, since later ones cover earlier ones; the last may reach
    // below height.
    static std::vector<std::pair<QRect, QColor>> BackgroundBands(int width, int height);

    explicit QVCustomOutlineView(QWidget* parent = nullptr);

    QVariantList isRootArr() const { return m_isRootArr; }
    void setIsRootArr(const QVariantList& list) { m_isRootArr = list; }
    int isSelectRow() const { return m_isSelectRow; }
    void setIsSelectRow(int row) { m_isSelectRow = row; }
    void setSelectCellBackgroundColorWithRow(int row) { m_isSelectRow = row; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

private:
    QVariantList m_isRootArr;
    // Index among the visible rows from the top, so expanding a node above moves the highlight to
    // another item. A negative value highlights none.
    int m_isSelectRow = 0;
};
