#pragma once
// The small deep-scan offer: one line of text ("PAGE_FOUR_DEEPSCAN_NODE") and a close button that
// tells its delegate. The page builds one at the end of a quick scan; its presenter shows nothing.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "results/QVDeepScanViewControllerDelegate.h"

class QVDeepScanViewController : public QWidget {
    Q_OBJECT
public:
    explicit QVDeepScanViewController(QWidget* parent = nullptr);

    QLabel* deepScanNodeLabel() const { return m_deepScanNodeLabel; }
    QVDeepScanViewControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(QVDeepScanViewControllerDelegate* delegate) { m_delegate = delegate; }
    void closeButtonAction();

private:
    QLabel* m_deepScanNodeLabel = nullptr;
    QPushButton* m_closeButton = nullptr;
    QVDeepScanViewControllerDelegate* m_delegate = nullptr;
};
