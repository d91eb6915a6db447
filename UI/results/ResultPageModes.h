#pragma once
// The result page's scan state and tree mode. The numbers are the ones the owner's delegate and the
// bridge's view type have always been given, so they stay as they are.

#include <QtGlobal>

enum class ScanState : qint64 {
    kIdle = 0,      // no scan, the empty page
    kScanning = 1,  // a quick or deep scan (or a load) runs
    kPaused = 2,
    kFinished = 4,  // ended, stopped or interrupted: the results are shown
};

// Which tree the page shows; also the bridge's view type.
enum class TreeMode : qint64 {
    kPath = 0,
    kType = 1,
    kCreationDate = 2,
    kModificationDate = 3,
};
