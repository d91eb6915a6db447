#include "recovery/CDeletedRecoveryController.h"

#include <new>

#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IProgress.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "recovery/CDataRecovery.h"
#include "recovery/RecoveryControllerCommon.h"
#include "recovery/RecoverySearchers.h"
#include "recovery/ScanAnnounceDelay.h"

using namespace recovery_detail;

namespace {

// The searcher's progress as it goes, but its end record held back until the controller knows how the
// scan ended: a disk nothing could be read of ends as such, not as a volume without files.
class HeldEndProgress : public IProgress {
public:
    explicit HeldEndProgress(IProgress* progress) : m_progress(progress) {}
    int UpdateProgress(const ProgressRecord* record) override
    {
        if (record && record->kind == kProgressEnd) {
            m_end = *record;
            m_hasEnd = true;
            return 0;
        }
        return m_progress->UpdateProgress(record);
    }
    bool IsContinue() override { return m_progress->IsContinue(); }
    bool IsBuildResults() override { return m_progress->IsBuildResults(); }
    // Sends the end held back, with code in place of its own unless code is 0.
    void SendEnd(ResultCode code)
    {
        if (!m_hasEnd) {
            m_end = ProgressRecord{};
            m_end.kind = kProgressEnd;
            m_end.total = m_end.done = 1;
        }
        if (code != 0) {
            m_end.code = code;
            m_end.text[0] = 0;
        }
        m_progress->UpdateProgress(&m_end);
    }

private:
    IProgress* m_progress;
    ProgressRecord m_end{};
    bool m_hasEnd = false;
};

}  // namespace

CDeletedRecoveryController::~CDeletedRecoveryController()
{
    for (IDirectoryTreeBuilder* builder : m_builders) builder->Release();
    for (IQuickFileSystemSearchController* searcher : m_searchers) delete searcher;
}

uint32_t CDeletedRecoveryController::SetFilter(IRecoveryFilter* filter)
{
    if (!filter) return 0;
    m_filter = filter;
    return 1;
}

ResultCode CDeletedRecoveryController::Scan(IStorageDevice* device, IProgress* progress, IDirectoryTree* sink)
{
    if (!device || !progress || !sink) return KV_RESULT(kModuleController, kReasonFailed);
    IRestoreContext* context = m_restoreContext;
    m_restoreContext = nullptr;  // borrowed for this scan only
    SendRecord(progress, kProgressStart, 1, 0, 0);
    // Every failure after the start record also ends the operation, with its code.
    auto fail = [progress](ResultCode code) {
        SendRecord(progress, kProgressEnd, 1, 1, code);
        return code;
    };
    if (device->GetDeviceType() == kStorageDeviceDisk) {
        return fail(KV_RESULT(kModuleController, kReasonWholeDiskQuickScan));
    }
    m_device = device;
    SetDefaultTrashHome();
    IDirectoryTreeBuilder* builder = CreateDirectoryTreeBuilder(0);
    if (!builder) return fail(KV_RESULT(kModuleController, kReasonOutOfMemory));
    ApplyScanAnnounceDelay(builder);
    m_builders.push_back(builder);
    m_builder = builder;
    if (!builder->Init(DeviceNameOf(device).c_str(), sink, m_filter)) {
        return fail(KV_RESULT(kModuleController, kReasonFailed));
    }
    builder->SetVolumeFileSystem(static_cast<uint32_t>(VolumeFileSystemTypeOf(device)));
    IQuickFileSystemSearchController* searcher = CreateQuickSearcher(VolumeFileSystemTypeOf(device));
    if (!searcher) return fail(KV_RESULT(kModuleController, kReasonNoQuickSearcher));
    m_searchers.push_back(searcher);
    m_searcher = searcher;
    searcher->SetTreeBuilder(builder);
    if (context) {
        // The saved partitions are read with the trees: objects made while they are read ask the
        // context, later ones use the copies taken at the end.
        m_restored = true;
        m_activeContext = context;
        const ResultCode restored = context->RestoreSavedScan(builder, progress, device);
        m_activeContext = nullptr;
        m_savedPartitions = CopySavedPartitions(context);
        return restored;
    }
    m_restored = false;
    // What the kernel still holds for the disk is written first; no other device is waited for.
    device->FlushWrites();
    // The searcher sends its own end record; its result goes back to the caller. A device that stops
    // answering pauses the scan (or ends it, as the sink decides) within a minute.
    HeldEndProgress held(progress);
    ResultCode result = 0;
    {
        ScopedSilencePause silence(progress, "quick scan");
        result = searcher->QuickSearchFiles(device, &held);
    }
    // A disk whose first sector and every other probed one fail found nothing because nothing could
    // be read: said so, so that nobody takes it for a volume without files (nor deep-scans it for
    // them).
    if (DeviceCouldNotBeRead(device)) {
        WriteLog("quick scan: the disk could not be read (its first, middle and last sectors fail)\n");
        result = KV_RESULT(kModuleController, kReasonDeviceUnreadable);
        held.SendEnd(result);
        return result;
    }
    held.SendEnd(0);
    return result;
}

void CDeletedRecoveryController::HandOverFound()
{
    // Builders live as long as the controller: the newest one may be read at any time.
    if (IDirectoryTreeBuilder* builder = m_builder.load()) builder->HandOverLinked();
}

IDataRecovery* CDeletedRecoveryController::CreateDataRecovery(uint32_t searcherType)
{
    auto* recovery = new (std::nothrow) CDataRecovery();
    if (!recovery) return nullptr;
    ResultCode result = 0;
    if (m_restored) {
        result = recovery->InitFromSavedPartitions(m_activeContext
                                                       ? m_activeContext->GetSavedPartitions(searcherType)
                                                       : m_savedPartitions[searcherType],
                                                   m_device);
    } else if (m_searcher) {
        result = recovery->Init(m_searcher, m_device);
    } else {
        result = KV_RESULT(kModuleController, kReasonNotInitialised);
    }
    if (IsFailure(result)) {
        recovery->Release();
        return nullptr;
    }
    return recovery;
}
