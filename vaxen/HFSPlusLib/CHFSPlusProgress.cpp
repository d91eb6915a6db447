#include "HFSPlusLib/CHFSPlusProgress.h"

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
    ++m_record->done;
    return m_progress ? m_progress->UpdateProgress(m_record.get()) : 0;
}

bool CHFSPlusProgress::IsContinue()
{
    return m_progress ? m_progress->IsContinue() : true;
}

void CHFSPlusProgress::Finish()
{
    if (m_finished) return;
    m_finished = true;
    if (m_silent || !m_record || !m_progress) return;
    m_record->kind = kProgressEnd;
    m_progress->UpdateProgress(m_record.get());
}
