#include "ops/QVSaveAndRestoreNodeOperate.h"

#include <cstdio>

int QVSaveAndRestoreNodeOperate::UpdateProgress(const ProgressRecord* record)
{
    if (!record) return 0;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    SetProgressRecord(*record);
    if (record->kind == kProgressEnd) {
        SetState(kOperationIdle);
        std::printf("=====Scan Progress finished!=====\n");
    }
    SetChanged(1);
    return 0;
}

QVSaveAndRestoreNodeOperate::~QVSaveAndRestoreNodeOperate()
{
    WaitForThreads(kExitThreadWait);
}

QVSaveAndRestoreNodeOperate& SharedSaveAndRestoreOperate()
{
    static QVSaveAndRestoreNodeOperate instance;
    return instance;
}
