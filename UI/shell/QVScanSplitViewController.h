#pragma once
// A splitter for the main window's two pages that adds nothing to the plain one; the main window uses
// a plain QSplitter and nothing makes this one.

#include <QSplitter>

class QVScanSplitViewController : public QSplitter {
    Q_OBJECT
public:
    explicit QVScanSplitViewController(QWidget* parent = nullptr);
    void viewDidLoad() {}
};
