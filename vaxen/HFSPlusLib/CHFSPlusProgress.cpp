/*
 * Counts steps in a heap record and sends that same record to the sink, marked as a start until
 * Finish marks it as the end. If the record could not be allocated, nothing is counted or sent,
 * while IsContinue still asks the sink.
 */
#include "HFSPlusLib/CHFSPlusProgress.h"

#include <cstdio>
#include <new>

CHFSPlusProgress::CHFSPlusProgress(IProgress* progress, bool silent)
    : m_progress(progress), m_silent(silent), m_record(new (std::nothrow) ProgressRecord())
{
    if (m_record) m_record->kind = kProgressStart;
}

CHFSPlusProgress::~CHFSPlusProgress()
{
    Finish();
}

int CHFSPlusProgress::Step()
{
    if (m_silent || !m_record) return 0;
    // Counted without a sink too, so GetDone still tells the steps.
    ++m_record->done;
    return m_progress ? m_progress->UpdateProgress(m_record.get()) : 0;
}

bool CHFSPlusProgress::IsContinue()
{
    return m_progress ? m_progress->IsContinue() : true;
}

void CHFSPlusProgress::SetEnd(uint64_t code, const char* text)
{
    if (!m_record) return;
    m_record->code = code;
    std::snprintf(m_record->text, sizeof m_record->text, "%s", text ? text : "");
}

void CHFSPlusProgress::Finish()
{
    if (m_finished) return;
    m_finished = true;
    if (m_silent || !m_record || !m_progress) return;
    m_record->kind = kProgressEnd;
    m_progress->UpdateProgress(m_record.get());
}
