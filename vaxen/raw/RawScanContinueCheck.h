#pragma once
// The one way a walk learns that the user stopped (or paused) the scan: the carving
// searcher stores its progress sink here, and every sector and every walk asks.
// One RAW scan at a time.

#include "nodes/IProgress.h"

class RawScanContinueCheck {
public:
    static RawScanContinueCheck& Instance();
    void Set(IProgress* progress) { m_progress = progress; }
    void Clear() { m_progress = nullptr; }
    // True without a sink; otherwise the sink's IsContinue (which blocks while paused).
    // Asked of every sector: inline, so the only call is the sink's own.
    bool ShouldContinue() const { return !m_progress || m_progress->IsContinue(); }

private:
    IProgress* m_progress = nullptr;
};
