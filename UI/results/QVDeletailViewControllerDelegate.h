#pragma once
// What the result browser page tells its owner (the main window): every change of its scan state,
// at the end of setScanState (0 idle, 1 scanning, 2 paused, anything else finished).

#include <QtGlobal>

class QVDeletailViewController;

class QVDeletailViewControllerDelegate {
public:
    virtual ~QVDeletailViewControllerDelegate() = default;
    virtual void deletailViewControllerScanStateDidUpdate(QVDeletailViewController* page, qint64 state)
    {
        Q_UNUSED(page);
        Q_UNUSED(state);
    }
};
