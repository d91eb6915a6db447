#pragma once
// Progress of one HFS+ walk or scan: counts steps into a record of its own and forwards them to the
// caller's sink. A silent object sends nothing but still forwards IsContinue. Destruction finishes it
// (a kind-3 record unless silent).

#include <cstdint>
#include <memory>

#include "nodes/IProgress.h"

class CHFSPlusProgress {
public:
    CHFSPlusProgress(IProgress* progress, bool silent);
    ~CHFSPlusProgress();
    CHFSPlusProgress(const CHFSPlusProgress&) = delete;
    CHFSPlusProgress& operator=(const CHFSPlusProgress&) = delete;

    // done + 1 and UpdateProgress (unless silent); the sink's answer, else 0.
    int Step();
    // The sink's IsContinue; true without a sink.
    bool IsContinue();
    // Sends the kind-3 record once (unless silent); the destructor calls it.
    void Finish();
    void SetTotal(uint64_t total)
    {
        if (m_record) m_record->total = total;
    }
    // The caller's sink (null without one).
    IProgress* Sink() const { return m_progress; }
    uint64_t GetDone() const { return m_record ? m_record->done : 0; }
    // The code and text the kind-3 record carries (the text cut to fit).
    void SetEnd(uint64_t code, const char* text);

private:
    IProgress* m_progress;
    bool m_silent;
    bool m_finished = false;
    std::unique_ptr<ProgressRecord> m_record;
};
