#pragma once
// The result browser's outlines are declared with this class; it adds nothing to the tree view.

#include <QTreeView>

class CustemOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit CustemOutlineView(QWidget* parent = nullptr) : QTreeView(parent) {}
};
