#include "ops/QVUIScan.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/EngineLog.h"
#include "base/ResultCode.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/MountInfo.h"
#include "nodes/IFileNode.h"
#include "nodes/IRecoveryFilter.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIRecovery.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"
#include "recovery/IRestoreContext.h"
#include "recovery/RecoveryControllerCommon.h"

namespace {

VolumeDeviceRecord* VolumeRecordOf(IStorageDevice* device)
{
    auto* data = device ? dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData()) : nullptr;
    return data ? data->GetRecord() : nullptr;
}

bool IsWholeDisk(IStorageDevice* device)
{
    return device && device->GetDeviceType() == kStorageDeviceDisk;
}

// The lists of kept (when given) first, those of own after them.
TypeNodeMap Joined(const TypeNodeMap* kept, const TypeNodeMap& own)
{
    if (!kept) return own;
    TypeNodeMap joined = *kept;
    for (const auto& [bit, nodes] : own) {
        std::vector<IFileNode*>& list = joined[bit];
        list.insert(list.end(), nodes.begin(), nodes.end());
    }
    return joined;
}

DateNodeMap Joined(const DateNodeMap* kept, const DateNodeMap& own)
{
    if (!kept) return own;
    DateNodeMap joined = *kept;
    for (const auto& [year, months] : own) {
        for (const auto& [month, nodes] : months) {
            std::vector<IFileNode*>& list = joined[year][month];
            list.insert(list.end(), nodes.begin(), nodes.end());
        }
    }
    return joined;
}

void ReleaseAll(std::map<IFilesystemNode*, IDataRecovery*>& recoveries)
{
    for (auto& [root, recovery] : recoveries) {
        if (recovery) recovery->Release();
    }
    recoveries.clear();
}

}  // namespace

QVUIScan& SharedUIScan()
{
    static QVUIScan instance;
    return instance;
}

QVUIScan::~QVUIScan()
{
    // At exit a worker or poll thread may still be ending: let it finish with this object first.
    WaitForThreads(kExitThreadWait);
    std::lock_guard<std::mutex> use(m_controllerUse);
    QVResultTreeLock::WriteGuard trees;
    ReleaseRootDataRecoveries();
    ReleaseAll(m_previousRootRecoveries);
    if (m_controller) m_controller->Release();
    if (m_previousController) m_previousController->Release();
    m_controller = m_previousController = nullptr;
    // Last, the devices they read.
    m_deviceHold.reset();
    m_previousDeviceHold.reset();
}

uint32_t QVUIScan::GetScanMode(IStorageDevice* device)
{
    if (!device) return 3;
    if (IsDeepScan()) return IsWholeDisk(device) ? kRecoveryPartition : kRecoveryComplete;
    return kRecoveryQuick;
}

void QVUIScan::SetDeepScan(uint32_t deep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_deep = deep;
    m_deepWrites += 1;
}

uint32_t QVUIScan::IsDeepScan()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_deep == 0 && m_device && !IsWholeDisk(m_device)) m_deep = IsUnrecognisedVolume(m_device);
    return m_deep;
}

uint32_t QVUIScan::IsUnrecognisedVolume(IStorageDevice* device)
{
    VolumeDeviceRecord* record = VolumeRecordOf(device);
    return record && record->fileSystemType == kFileSystemUnknown ? 1 : 0;
}

uint32_t QVUIScan::IsMountedOrDisk(IStorageDevice* device)
{
    if (!device) return 0;
    if (IsWholeDisk(device)) return 1;
    VolumeDeviceRecord* record = VolumeRecordOf(device);
    if (!record) return 0;
    // Mounted now, not when the lists were built: no media event tells of a volume mounted or
    // unmounted since, and a volume unmounted since then would have its present files left out.
    if (record->deviceNumber != 0)
        return FindMountOfDevice(ReadMountInfo(), record->deviceNumber >> 24, record->deviceNumber & 0xFFFFFF)
                   ? 1
                   : 0;
    return record->mounted ? 1 : 0;
}

void QVUIScan::SetDevice(IStorageDevice* device, std::shared_ptr<IStorageDevice> keep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Named again without a holder: the one it had stays.
    if (device && device == m_device && !keep) return;
    m_device = device;
    m_deviceKept = keep.get() == device ? std::move(keep) : nullptr;
}

IStorageDevice* QVUIScan::GetDevice()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_device;
}

std::shared_ptr<IStorageDevice> QVUIScan::HoldDevice()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_device) return nullptr;
    if (m_deviceKept.get() == m_device) return m_deviceKept;
    // The device the scan read: its results keep it (see DoScan), and so does the holder.
    return std::shared_ptr<IStorageDevice>(m_deviceHold, m_device);
}

IRecoveryController* QVUIScan::GetRecoveryController()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_controller;
}

void QVUIScan::ReleaseRootDataRecoveries()
{
    ReleaseAll(m_rootRecoveries);
}

bool QVUIScan::ListsDeepenedResult()
{
    // Once another scan is asked for, the result may be freed by it: the pages never find it again.
    return !m_previousRoots.empty() && (GetState() != kOperationIdle || m_keepDeepened) && !IsSuperseded();
}

const QVUIScan::NodeMaps* QVUIScan::ListedKeptMaps()
{
    if (!m_previousMaps.owner) return nullptr;
    // Set aside at a deep scan's request, of the result still shown; or of the result the running
    // deep scan deepens.
    if (m_previousMaps.owner == m_controller) return &m_previousMaps;
    if (m_previousMaps.owner == m_previousController && ListsDeepenedResult()) return &m_previousMaps;
    return nullptr;
}

uint64_t QVUIScan::Listing()
{
    return m_mapsReplaced * 2 + (ListedKeptMaps() ? 1 : 0);
}

void QVUIScan::CreateRecoveryController(uint32_t mode, std::shared_ptr<void> deviceHold)
{
    // The old controller frees its trees: no walk of them may be under way (tree lock first), nor a
    // Stop's hand-over.
    std::lock_guard<std::mutex> use(m_controllerUse);
    QVResultTreeLock::WriteGuard trees;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // The roots, maps and per-root objects point into the old controller's trees: they go first.
    ReleaseAll(m_previousRootRecoveries);
    // A result kept for the previous deep scan goes now: the pages dropped it when this scan began.
    if (m_previousController) m_previousController->Release();
    m_previousController = nullptr;
    m_previousRoots.clear();
    m_previousFiles = 0;
    m_previousSize = 0;
    m_keepDeepened = false;
    // A device goes only after the controller that reads it (its searchers and cache point at it).
    m_previousDeviceHold.reset();
    const bool ownMaps = !m_types.empty() || !m_created.empty() || !m_modified.empty() || !m_accessed.empty();
    if (m_controller && mode != kRecoveryQuick) {
        // A deep scan keeps the result it deepens readable while it runs (its trees, and its readers
        // for previews), and its maps (set aside already when the request kept the result listed),
        // listed first while it runs and listed again if it ends with no result of its own.
        m_previousController = m_controller;
        m_previousRootRecoveries = std::move(m_rootRecoveries);
        m_rootRecoveries.clear();
        m_previousRoots = m_roots;
        m_previousFiles = m_foundFiles;
        m_previousSize = m_foundSize;
        // The maps set aside at the request stay listed as they were: the pages' trees go on.
        if (ownMaps || m_previousMaps.owner != m_controller) NoteMapsReplaced();
        if (ownMaps)
            m_previousMaps = {m_controller, std::move(m_types), std::move(m_created), std::move(m_modified),
                              std::move(m_accessed)};
        else if (m_previousMaps.owner != m_controller)
            m_previousMaps = {};
        m_previousDeviceHold = std::move(m_deviceHold);
    } else {
        ReleaseRootDataRecoveries();
        if (m_controller) m_controller->Release();
        m_previousMaps = {};
        NoteMapsReplaced();
    }
    m_deviceHold = std::move(deviceHold);
    m_roots.clear();
    m_types.clear();
    m_created.clear();
    m_modified.clear();
    m_accessed.clear();
    m_controller = ::CreateRecoveryController(static_cast<int32_t>(mode));
    if (m_controller && mode <= kRecoveryPartition) m_controller->SetRestoreContext(m_restoreContext);
    m_checkStatesSet.store(false);  // new trees start unchecked
    // Last, once the maps no longer hold the old nodes: a walk that saw the old count stops.
    QVResultTreeLock::BumpGeneration();
}

void QVUIScan::ResetScanData(bool keepResult)
{
    const time_t now = time(nullptr);
    // The per-root readers go, but those of a result kept for a deep scan (its previews go on): a
    // thumbnail may be reading through one (tree lock first).
    QVResultTreeLock::WriteGuard trees;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_remainingVolumes = 0;
    SetStartTime(now);
    SetLastUpdateTime(now);
    {
        std::lock_guard<std::mutex> noted(m_notedMutex);
        m_notedFiles = 0;
        m_notedBytes = 0;
    }
    m_unreadableNote.clear();
    m_silent = false;
    m_failingSince = 0;
    m_deviceUnreadable = false;
    m_recoveryRuns = 0;
    SetProgressRecord(ProgressRecord{});  // the pages show no totals of the previous scan
    if (!keepResult) ReleaseRootDataRecoveries();
    // A result a deep scan deepens stays listed, with its figures, until DoScan sets it aside beside
    // the deep scan's own: between the request and the worker's start the pages still find it. Its
    // maps are set aside with it, and stay listed.
    const bool ownMaps = !m_types.empty() || !m_created.empty() || !m_modified.empty() || !m_accessed.empty();
    if (!keepResult) {
        m_keepDeepened = false;
        m_foundFiles = 0;
        m_foundSize = 0;
        m_roots.clear();
        if (ownMaps) NoteMapsReplaced();
        // Maps set aside at a request for the result shown go with its listing.
        if (m_previousMaps.owner && m_previousMaps.owner == m_controller) {
            m_previousMaps = {};
            NoteMapsReplaced();
        }
    } else if (m_controller && m_previousMaps.owner != m_controller) {
        m_previousMaps = {m_controller, std::move(m_types), std::move(m_created), std::move(m_modified),
                          std::move(m_accessed)};
        NoteMapsReplaced();
    }
    m_types.clear();
    m_created.clear();
    m_modified.clear();
    m_accessed.clear();
}

ResultCode QVUIScan::ScanVolume(IStorageDevice* device)
{
    IRecoveryController* controller = GetRecoveryController();
    if (!device || !controller || !IsContinue()) return KV_RESULT(kModuleController, kReasonFailed);
    SetState(kOperationRunning);
    controller->SetFilter(SharedUIFilter().GetRecoveryFilter());
    if (VolumeDeviceRecord* record = VolumeRecordOf(device)) {
        WriteLog("Scan of volume \"%s\" starts (%d volumes to go)\n", RecordText(record->displayName).data(),
                 m_remainingVolumes);
    }
    // A controller borrows the restore context for one scan; each volume of a disk is one.
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (m_restoreContext) controller->SetRestoreContext(m_restoreContext);
    }
    const ResultCode result = controller->Scan(device, this, this);
    TakeRootDataRecoveries(controller);
    return result;
}

void QVUIScan::TakeRootDataRecoveries(IRecoveryController* controller)
{
    if (!controller || controller->GetType() != kRecoveryQuick) return;
    QVResultTreeLock::WriteGuard trees;  // a thumbnail may be looking for one
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    for (IFilesystemNode* root : m_roots) {
        if (m_rootRecoveries.count(root)) continue;
        m_rootRecoveries[root] = controller->CreateDataRecovery(SharedCPPPublic().GetFileSystemType(root));
    }
}

ResultCode QVUIScan::DoScan(IStorageDevice* device, IRestoreContext* context,
                            std::shared_ptr<void> deviceHold, std::shared_ptr<IStorageDevice> deviceKeep)
{
    WriteLog("Scan: started\n");
    std::lock_guard<std::mutex> scanLock(m_scanLock);
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_restoreContext = context;
        m_runningScan = m_askedScans;
        m_deepWritesAtStart = m_deepWrites;
        m_stopSeen = false;
    }
    SharedUIRecovery().ReleaseDataRecoveries();
    ResultCode result = KV_RESULT(kModuleController, kReasonFailed);
    IRecoveryFilter* filter = SharedUIFilter().GetRecoveryFilter();
    if (device && filter) {
        // Held by the scan itself, not only by the results: a deep scan that builds no result lists
        // the one it deepened again, with that one's holder, while the scan still names this device,
        // which the lists may have let go of meanwhile (and the next scan's request lets go of too).
        SetDevice(device, std::move(deviceKeep));
        SetChanged(0);
        const uint32_t mode = GetScanMode(device);
        const uint32_t deep = IsDeepScan();
        CreateRecoveryController(mode, std::move(deviceHold));
        ResetScanData();
        if (deep) {
            filter->SetEnabled(1);
            result = ScanVolume(device);
        } else if (!IsWholeDisk(device)) {
            filter->SetEnabled(IsMountedOrDisk(device) == 1 ? 0 : 2);
            result = ScanVolume(device);
        } else {
            // Quick scan of a whole disk: every visible volume in turn, one controller for all.
            const std::vector<IStorageDevice*> volumes = ListVolumes(device);
            {
                std::lock_guard<std::recursive_mutex> guard(m_mutex);
                m_remainingVolumes = static_cast<int32_t>(volumes.size());
            }
            for (IStorageDevice* volume : volumes) {
                {
                    std::lock_guard<std::recursive_mutex> guard(m_mutex);
                    if (m_remainingVolumes <= 0) break;
                    m_remainingVolumes -= 1;
                }
                if (!volume) continue;
                filter->SetEnabled(IsMountedOrDisk(volume) == 1 ? 0 : 2);
                result = ScanVolume(volume);
                if (IsFailure(result) && GetState() == kOperationStopRequested) break;
            }
        }
    }
    ListDeepenedResultIfNoneFound();
    SharedUIRecovery().Prepare();
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_restoreContext = nullptr;
        if (m_controller) m_controller->SetRestoreContext(nullptr);
        // However the scan ended, the operation is over now; a failure stays readable in the record.
        // Unless another scan was asked for meanwhile: the operation and its record are that one's.
        const bool stale = IsSuperseded();
        if (IsFailure(result) && !stale) {
            ProgressRecord record = GetProgressRecord();
            record.kind = kProgressEnd;
            if (record.code == 0) record.code = result;
            SetProgressRecord(record);
        }
        m_remainingVolumes = 0;
        // Asked to stop: the state says so still, or said so when the end record came (which sets it
        // idle).
        m_lastScanStopped = m_stopSeen || GetState() == kOperationStopRequested;
        // A deep scan stopped part-way (by the user, its disk pulled or no longer answering) built
        // only part of what it would have: the result it deepened stays listed beside it, with its
        // figures, until the next scan is asked for (IsSuperseded). One that ran to its end lists its
        // own result alone; the one it deepened is freed when the next scan begins, and the pages
        // must not find it again while that one starts.
        m_keepDeepened = m_lastScanStopped && !stale && m_previousController && !m_previousRoots.empty();
        if (m_keepDeepened) {
            WriteLog("Scan result: the stopped deep scan's result is listed beside the one it deepened\n");
        } else {
            m_previousRoots.clear();
            m_previousFiles = 0;
        }
        if (!stale) SetState(kOperationIdle);
        SetChanged(1);
    }
    WriteLog("Scan: ended: %s\n", DescribeResult(result).c_str());
    return result;
}

bool QVUIScan::WasLastScanStopped()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_lastScanStopped;
}

void QVUIScan::ListDeepenedResultIfNoneFound()
{
    IRecoveryController* quick = nullptr;
    {
        // The deep scan's controller frees its trees, and the maps change: no walk may be under way.
        std::lock_guard<std::mutex> use(m_controllerUse);
        QVResultTreeLock::WriteGuard trees;
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (!m_previousController || !m_roots.empty()) return;
        // A deep scan stopped before it built a tree (the disk removed, stopped at once): the result
        // it deepened is the result again, with its figures, rather than an empty one.
        WriteLog("Scan result: the deep scan built no result; the result it deepened stays\n");
        ReleaseRootDataRecoveries();
        m_rootRecoveries = std::move(m_previousRootRecoveries);
        m_previousRootRecoveries.clear();
        if (m_controller) m_controller->Release();
        m_deviceHold = std::move(m_previousDeviceHold);
        m_controller = m_previousController;
        m_previousController = nullptr;
        m_roots = m_previousRoots;
        m_previousRoots.clear();
        m_foundFiles = m_previousFiles;
        m_foundSize = m_previousSize;
        m_previousFiles = m_previousSize = 0;
        if (m_previousMaps.owner == m_controller) {
            m_types = std::move(m_previousMaps.types);
            m_created = std::move(m_previousMaps.created);
            m_modified = std::move(m_previousMaps.modified);
            m_accessed = std::move(m_previousMaps.accessed);
        }
        m_previousMaps = {};
        NoteMapsReplaced();
        m_checkStatesSet.store(true);  // its marks may be set
        // The scan's mode is the result's again (a save and a recovery read it by the mode). Unless
        // the flag was set for a scan asked for since (Deep Scan pressed again as this one wound
        // down): that scan deepens this result, and run as a quick one it would free it instead.
        if (m_controller->GetType() == kRecoveryQuick && m_deepWrites == m_deepWritesAtStart) m_deep = 0;
        QVResultTreeLock::BumpGeneration();
        quick = m_controller;
    }
    // Its readers again (a quick result's, per root): those kept, and any missing.
    TakeRootDataRecoveries(quick);
}

int QVUIScan::UpdateProgress(const ProgressRecord* record)
{
    if (!record) return 0;
    std::function<void(const ProgressRecord&)> hook;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // A scan stopped before the one asked for since: its records are no longer the operation's.
        if (IsSuperseded()) return 0;
        SetProgressRecord(*record);
        if (record->kind == kProgressEnd) {
            // A scan that could not read all of its device ends with a note and says how much; a
            // quick scan's note (a folder or records it could not read) says what, in the engine's
            // words.
            if (IsNote(record->code) && record->text[0] != 0)
                m_unreadableNote.assign(record->text, strnlen(record->text, sizeof record->text));
            else if (IsNote(record->code) && m_unreadableNote.empty())
                m_unreadableNote = DescribeResult(record->code);
            if (ResultReasonOf(record->code) == kReasonDeviceUnreadable) m_deviceUnreadable = true;
            if (GetState() == kOperationStopRequested) m_stopSeen = true;
            if (m_remainingVolumes <= 0 || GetState() == kOperationStopRequested) {
                m_remainingVolumes = 0;
                SetState(kOperationIdle);
            }
            WriteLog("Scan of a volume finished (%d volumes to go)\n", m_remainingVolumes);
        }
        SetLastUpdateTime(time(nullptr));
        SetChanged(1);
        hook = m_hook;
    }
    if (hook) hook(*record);
    return 0;
}

void QVUIScan::NoteDeviceSilent(int64_t since, uint64_t bytes)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // Only a scan that runs pauses: one paused already or being stopped stays as it is.
        if (IsSuperseded() || GetState() != kOperationRunning) return;
        m_silent = true;
        m_silentSince = since;
        m_silentBytes = bytes;
        QVUIOperation::PauseOrResume();
        SetChanged(1);
    }
    WriteLog("Scan: paused, the device stopped answering (%llu bytes could not be read)\n",
             static_cast<unsigned long long>(bytes));
    // What the quick scan read before the silence is listed while it is paused, as after a Stop
    // (without the scan's mutex: the hand-over takes the tree lock, then that mutex).
    std::lock_guard<std::mutex> use(m_controllerUse);
    IRecoveryController* controller = GetRecoveryController();
    if (controller && controller->GetType() == kRecoveryQuick) controller->HandOverFound();
}

void QVUIScan::NoteDeviceFailing(int64_t since, int64_t firstSector)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (IsSuperseded()) return;
        m_failingSince = since;
        SetChanged(1);
    }
    if (since != 0)
        WriteLog("Scan: the device failed: nothing could be read from sector %lld on; the scan goes on\n",
                 static_cast<long long>(firstSector));
}

QVUIScan::DeviceFailure QVUIScan::GetDeviceFailure(int64_t* since)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (since) *since = m_failingSince;
    if (m_deviceUnreadable) return kDeviceUnreadable;
    return m_failingSince != 0 ? kDeviceFailed : kDeviceRead;
}

void QVUIScan::PauseOrResume()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (GetState() == kOperationPaused) m_silent = false;
    QVUIOperation::PauseOrResume();
}

void QVUIScan::StopOperation(uint32_t deviceGone)
{
    const QVOperationState state = GetState();
    QVUIOperation::StopOperation(deviceGone);
    if (state != kOperationRunning && state != kOperationPaused) return;
    // The quick scan's builder hands over what it can place now (without the scan's mutex: it takes
    // the tree lock, then that mutex). A deep scan builds its trees at its end, which comes soon
    // after a Stop but for a read that hangs.
    std::lock_guard<std::mutex> use(m_controllerUse);
    IRecoveryController* controller = GetRecoveryController();
    if (controller && controller->GetType() == kRecoveryQuick) controller->HandOverFound();
}

bool QVUIScan::GetDeviceSilence(int64_t* since, uint64_t* bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_silent || GetState() != kOperationPaused) return false;
    if (since) *since = m_silentSince;
    if (bytes) *bytes = m_silentBytes;
    return true;
}

uint32_t QVUIScan::IsNotifyEnabled()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_notify;
}

void QVUIScan::SetNotifyEnabled(uint32_t enabled)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_notify = enabled;
}

void QVUIScan::FileByDate(DateNodeMap& map, FILETIME time, IFileNode* node)
{
    if (time == 0) return;
    uint32_t year = 0, month = 0;
    SharedCPPPublic().GetYearAndMonthByFileTime(time, &year, &month);
    if (year >= 1 && month >= 1) map[year][month].push_back(node);
}

void QVUIScan::AddFileNodes(IFileNode** nodes, uint32_t count, uint32_t /*lastBatch*/)
{
    if (!nodes || count == 0) return;
    IRecoveryFilter* filter = SharedUIFilter().GetRecoveryFilter();
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    uint64_t files = 0;
    for (uint32_t i = 0; i < count; ++i) {
        IFileNode* node = nodes[i];
        if (!node || node->IsDirectory()) continue;
        ++files;
        FileByDate(m_created, node->GetCreateTime(), node);
        FileByDate(m_modified, node->GetModifyTime(), node);
        FileByDate(m_accessed, node->GetAccessTime(), node);
        m_types[static_cast<int32_t>(filter ? filter->GetCategoryBit(node) : 32)].push_back(node);
        m_foundSize += node->GetSize();
    }
    m_foundFiles += files;
    SetChanged(1);
}

void QVUIScan::UpdateHandedNodes(const std::function<void()>& update)
{
    QVResultTreeLock::WriteGuard trees;
    if (update) update();
}

void QVUIScan::AddFileSystemNode(IFilesystemNode* root)
{
    if (!root) return;
    WriteLog("Scan result: a result tree \"%s\" is shown\n", root->GetName() ? root->GetName() : "");
    if (!root->IsDirectory()) return;
    // Filed under the tree lock before this returns: the builder hands the root's first nodes as
    // soon as it does, and a page walking the trees sees the root and its nodes in one piece.
    QVResultTreeLock::WriteGuard trees;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // Its data-recovery object follows when the walk of its volume has ended (TakeRootDataRecoveries).
    m_roots.push_back(root);
    SetChanged(1);
}

std::vector<IFilesystemNode*> QVUIScan::GetFileSystemNodes()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    // While a deep scan runs, the result it deepens comes first; once it has ended, its own alone.
    if (!ListsDeepenedResult()) return m_roots;
    std::vector<IFilesystemNode*> roots = m_previousRoots;
    roots.insert(roots.end(), m_roots.begin(), m_roots.end());
    return roots;
}

TypeNodeMap QVUIScan::GetTypeNodeMap(uint64_t* listing)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (listing) *listing = Listing();
    const NodeMaps* kept = ListedKeptMaps();
    return Joined(kept ? &kept->types : nullptr, m_types);
}

DateNodeMap QVUIScan::GetCreateDateMap(uint64_t* listing)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (listing) *listing = Listing();
    const NodeMaps* kept = ListedKeptMaps();
    return Joined(kept ? &kept->created : nullptr, m_created);
}

DateNodeMap QVUIScan::GetModifyDateMap(uint64_t* listing)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (listing) *listing = Listing();
    const NodeMaps* kept = ListedKeptMaps();
    return Joined(kept ? &kept->modified : nullptr, m_modified);
}

DateNodeMap QVUIScan::GetAccessDateMap(uint64_t* listing)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (listing) *listing = Listing();
    const NodeMaps* kept = ListedKeptMaps();
    return Joined(kept ? &kept->accessed : nullptr, m_accessed);
}

uint64_t QVUIScan::GetFoundFileCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_foundFiles + (m_keepDeepened && ListsDeepenedResult() ? m_previousFiles : 0);
}

void QVUIScan::NoteFilesFound(uint64_t files, uint64_t bytes)
{
    std::lock_guard<std::mutex> noted(m_notedMutex);
    m_notedFiles += files;
    m_notedBytes += bytes;
}

uint64_t QVUIScan::GetFoundSoFarCount()
{
    uint64_t count = 0;
    GetFoundSoFar(&count, nullptr);
    return count;
}

void QVUIScan::GetFoundSoFar(uint64_t* count, uint64_t* bytes)
{
    // The largest of three counts, with its own bytes: the files listed, those the builders kept, and
    // the result a running deep scan deepens.
    uint64_t files = 0, size = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        files = GetFoundFileCount();
        size = GetFoundFileSize();
        if (ListsDeepenedResult() && m_previousFiles > files) {
            files = m_previousFiles;
            size = m_previousSize;
        }
    }
    {
        std::lock_guard<std::mutex> noted(m_notedMutex);
        if (m_notedFiles > files) {
            files = m_notedFiles;
            size = m_notedBytes;
        }
    }
    if (count) *count = files;
    if (bytes) *bytes = size;
}

std::string QVUIScan::GetUnreadableNote()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_unreadableNote;
}

uint64_t QVUIScan::GetFoundFileSize()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_foundSize + (m_keepDeepened && ListsDeepenedResult() ? m_previousSize : 0);
}

std::string QVUIScan::GetLowerExtension(IFileNode* node)
{
    const char* name = node ? node->GetName() : nullptr;
    const char* dot = name ? std::strrchr(name, '.') : nullptr;
    if (!dot) return {};
    std::string extension(dot + 1);
    // ASCII only: lowering bytes one by one would damage UTF-8 sequences.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

IDataRecovery* QVUIScan::GetNodeDataRecovery(IFileNode* node)
{
    if (!node) return nullptr;
    IFilesystemNode* root = SharedCPPPublic().GetFileSystemNode(node);
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_rootRecoveries.find(root);
    if (it != m_rootRecoveries.end()) return it->second;
    it = m_previousRootRecoveries.find(root);
    return it == m_previousRootRecoveries.end() ? nullptr : it->second;
}

void QVUIScan::ReleaseDataRecoveries()
{
    QVResultTreeLock::WriteGuard trees;  // a thumbnail may be reading through one
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ReleaseRootDataRecoveries();
}

void QVUIScan::ClearCheckStates()
{
    QVResultTreeLock::WriteGuard trees;
    // Nothing was checked since the trees were made: every node is unchecked with its counts at 0
    // already (the walk costs a look at every node, a few hundred milliseconds for a million). Once
    // something was checked every clear walks: a hidden subtree keeps its marks through a walk.
    if (!m_checkStatesSet.load()) return;
    for (IFilesystemNode* root : GetFileSystemNodes()) root->SetCheckState(kCheckStateUnchecked);
}

uint32_t QVUIScan::IsPathFolder(IFileNode* node)
{
    return node && node->IsDirectory() ? 1 : 0;
}

void QVUIScan::SetRecoveryRunCount(uint32_t count)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_recoveryRuns = count;
}

uint32_t QVUIScan::GetRecoveryRunCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_recoveryRuns;
}

void QVUIScan::SetSearchKey(const char* key)
{
    if (!key) return;
    std::lock_guard<std::mutex> lock(m_keyMutex);
    m_searchKey = key;
    m_hasSearchKey = !m_searchKey.empty();
}

std::string QVUIScan::GetSearchKey()
{
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return m_searchKey;
}

bool QVUIScan::HasSearchKey()
{
    std::lock_guard<std::mutex> lock(m_keyMutex);
    return m_hasSearchKey;
}

void QVUIScan::SetSearching(uint32_t searching)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_searching = searching;
}

uint32_t QVUIScan::IsSearching()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_searching;
}

void QVUIScan::SearchFiles()
{
    // The marks are set a slice at a time under the exclusive lock, so the pages and the scan's
    // linking get in between slices.
    constexpr size_t kSlice = 4096;
    TypeNodeMap types;
    uint64_t generation = 0;
    {
        QVResultTreeLock::ReadGuard trees;
        generation = QVResultTreeLock::Generation();
        types = GetTypeNodeMap();
    }
    const bool hasKey = HasSearchKey();
    const std::string key = GetSearchKey();
    for (const auto& [bit, nodes] : types) {
        for (size_t start = 0; start < nodes.size(); start += kSlice) {
            const size_t end = std::min(nodes.size(), start + kSlice);
            QVResultTreeLock::WriteGuard trees;
            // A new scan freed these nodes meanwhile: its own results are not this search's.
            if (QVResultTreeLock::Generation() != generation) {
                SetChanged(1);
                return;
            }
            for (size_t i = start; i < end; ++i) {
                if (IFileNode* node = nodes[i])
                    node->SetShow(SharedCPPPublic().IsStringInFileNode(hasKey ? key.c_str() : nullptr, node));
            }
        }
    }
    SetChanged(1);
}

void QVUIScan::SetVolumeLister(VolumeLister lister)
{
    m_volumeLister = std::move(lister);
}

std::vector<IStorageDevice*> QVUIScan::ListVolumes(IStorageDevice* disk)
{
    return m_volumeLister ? m_volumeLister(disk) : std::vector<IStorageDevice*>{};
}

void QVUIScan::SetProgressHook(std::function<void(const ProgressRecord&)> hook)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_hook = std::move(hook);
}

void QVUIScan::NoteScanAsked()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_askedScans += 1;
}

bool QVUIScan::WhileNoScanRuns(const std::function<void()>& work)
{
    std::unique_lock<std::mutex> noScan(m_scanLock, std::try_to_lock);
    if (!noScan.owns_lock()) return false;
    if (work) work();
    return true;
}

std::unique_lock<std::mutex> QVUIScan::HoldOffScans()
{
    return std::unique_lock<std::mutex>(m_scanLock);
}

QVUIFilter::QVUIFilter() : m_filter(::GetRecoveryFilter()) {}

QVUIFilter::~QVUIFilter()
{
    if (m_filter) m_filter->Release();
}

void QVUIFilter::SetRecoveryTypeMask(uint32_t mask)
{
    if (!m_filter) m_filter = ::GetRecoveryFilter();
    if (m_filter) m_filter->SetCategories(mask);
}

QVUIFilter& SharedUIFilter()
{
    static QVUIFilter instance;
    return instance;
}
