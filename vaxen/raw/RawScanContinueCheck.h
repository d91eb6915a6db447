#pragma once
// The one way a walk learns that the user stopped (or paused) the scan: the carving
// searcher stores its progress sink here, and every sector and every walk asks.
// One RAW scan at a time.

class IProgress;

class RawScanContinueCheck {
public:
    static RawScanContinueCheck& Instance();
    void Set(IProgress* progress) { m_progress = progress; }
    void Clear() { m_progress = nullptr; }
    // True without a sink; otherwise the sink's IsContinue (which blocks while paused).
    bool ShouldContinue() const;

private:
    IProgress* m_progress = nullptr;
};
