#pragma once
// What the result browser page tells its owner (the main window): every change of its scan state,
// at the end of setScanState (0 idle, 1 scanning, 2 paused, anything else finished).

#include <QtGlobal>

class QVDetailViewController;

class QVDetailViewControllerDelegate {
public:
    virtual ~QVDetailViewControllerDelegate() = default;
    virtual void deletailViewControllerScanStateDidUpdate(QVDetailViewController* page, qint64 state)
    {
        Q_UNUSED(page);
        Q_UNUSED(state);
    }
};
