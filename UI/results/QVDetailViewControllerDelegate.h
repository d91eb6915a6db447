#pragma once
// What the result browser page tells its owner (the main window): every change of its scan state,
// at the end of setScanState.

#include <QtGlobal>

#include "results/ResultPageModes.h"

class QVDetailViewController;

class QVDetailViewControllerDelegate {
public:
    virtual ~QVDetailViewControllerDelegate() = default;
    virtual void detailViewControllerScanStateDidUpdate(QVDetailViewController* page, ScanState state)
    {
        Q_UNUSED(page);
        Q_UNUSED(state);
    }
};
