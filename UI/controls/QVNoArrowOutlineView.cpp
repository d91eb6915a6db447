/*
 * Sets up a tree view with a fixed indentation and computes cell frames from a row's depth.
 */
#include "controls/QVNoArrowOutlineView.h"

QVNoArrowOutlineView::QVNoArrowOutlineView(QWidget* parent) : QTreeView(parent)
{
    setIndentation(kIndentPerLevel);
    setRootIsDecorated(false);
    setItemsExpandable(true);
}

int QVNoArrowOutlineView::levelForRow(const QModelIndex& index) const
{
    int level = 0;
    // The view's root index is not counted, so a top-level row is level 0 and its grandchild level
    // 2, 20 points in.
    for (QModelIndex parent = index.parent(); parent.isValid() && parent != rootIndex();
         parent = parent.parent())
        ++level;
    return level;
}

QRect QVNoArrowOutlineView::frameOfCellAtColumn(const QModelIndex& index) const
{
    const QRect toolkit = visualRect(index);
    return {kIndentPerLevel * levelForRow(index), toolkit.y(), viewport()->width(), toolkit.height()};
}
