#include "raw/RawScanContinueCheck.h"

#include "nodes/IProgress.h"

RawScanContinueCheck& RawScanContinueCheck::Instance()
{
    static RawScanContinueCheck check;
    return check;
}

bool RawScanContinueCheck::ShouldContinue() const
{
    return !m_progress || m_progress->IsContinue();
}
