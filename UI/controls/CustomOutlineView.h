#pragma once
// The result browser's outlines are declared with this class; it adds nothing to the tree view.

#include <QTreeView>

class CustomOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit CustomOutlineView(QWidget* parent = nullptr) : QTreeView(parent) {}
};
