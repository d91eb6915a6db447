/*
 * Stores each progress record of a saved or read result for polling threads; the end record also
 * makes the operation idle.
 */
#include "ops/QVSaveAndRestoreNodeOperate.h"

#include "base/EngineLog.h"

int QVSaveAndRestoreNodeOperate::UpdateProgress(const ProgressRecord* record)
{
    if (!record) return 0;
    // Held through all the setters below, which lock it again, so a poller seeing the flag also
    // finds this record.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    SetProgressRecord(*record);
    if (record->kind == kProgressEnd) {
        SetState(kOperationIdle);
        WriteLog("scan result file: saving or reading ended with code %lld\n",
                 static_cast<long long>(record->code));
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
