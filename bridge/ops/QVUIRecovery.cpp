#include "ops/QVUIRecovery.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/EngineLog.h"
#include "devices/DeviceIo.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/IFileNode.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIScan.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CRecoveryOrder.h"
#include "recovery/CRecoveryTarget.h"
#include "recovery/IDataRecovery.h"
#include "recovery/IRecoveryController.h"
#include "recovery/RecoveryDestination.h"

namespace {

// Files whose copies failed while reads of the device went unanswered, kept to be copied again once
// the user goes on after the device stopped answering: at most this many, as each holds its file and
// folders open (a few descriptors each, well inside the process's limit); the rest stay marked.
constexpr size_t kMostCopiedAgain = 64;

constexpr uint32_t kMapTypes[] = {kSearcherHFSPlus, kSearcherFAT,  kSearcherExFat,
                                  kSearcherRAW,     kSearcherNTFS, kSearcherAPFS};

uint32_t DeviceNumberOfVolume(IStorageDevice* device)
{
    auto* data = device ? dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData()) : nullptr;
    VolumeDeviceRecord* record = data ? data->GetRecord() : nullptr;
    return record ? record->deviceNumber : 0;
}

}  // namespace

QVUIRecovery& SharedUIRecovery()
{
    static QVUIRecovery instance(SharedUIScan());
    return instance;
}

QVUIRecovery::~QVUIRecovery()
{
    WaitForThreads(kExitThreadWait);
    ReleaseMap();
}

void QVUIRecovery::ReleaseMap()
{
    for (auto& [type, recovery] : m_recoveries) {
        if (recovery) recovery->Release();
    }
    m_recoveries.clear();
}

void QVUIRecovery::BuildDataRecoveryMap(IRecoveryController* controller, bool deep)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_controller) m_controller = controller;
    if (!m_controller) return;
    auto store = [this](uint32_t type, IDataRecovery* recovery) {
        auto it = m_recoveries.find(type);
        if (it != m_recoveries.end() && it->second) it->second->Release();
        m_recoveries[type] = recovery;
    };
    for (uint32_t type : kMapTypes) store(type, m_controller->CreateDataRecovery(type));
    // The grouped carved files are read through the carver's partitions.
    store(kSearcherLabelRAW, m_controller->CreateDataRecovery(kSearcherRAW));
    if (deep) m_deepMap = 1;
}

void QVUIRecovery::Prepare()
{
    // The old readers go: a thumbnail may be reading through one (tree lock before this mutex).
    QVResultTreeLock::WriteGuard trees;
    // The scan is asked before this mutex is taken, never under it: a copy reports its progress here
    // under its reader's mutex, and the scan releases its own readers under the scan's mutex. Every
    // caller holds the scan lock (a scan ending, a recovery, PrepareWhileIdle), so the scan's
    // controller does not change in between.
    IRecoveryController* controller = m_scan.GetRecoveryController();
    const bool deep = m_scan.IsDeepScan() != 0;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_controller = nullptr;
    m_currentNode = nullptr;
    BuildDataRecoveryMap(controller, deep);
    if (GetState() != kOperationRunning) {
        m_bytesDone = 0;
        m_totalBytes = 0;
        m_totalFiles = 0;
    }
    SetChanged(0);
    SetProgressRecord(ProgressRecord{});
}

bool QVUIRecovery::PrepareWhileIdle()
{
    // Never while a scan runs: its controller's searchers are still being made and fed on the scan's
    // thread, and the scan makes the readers itself as it ends. The scan lock comes first, as in DoScan.
    bool made = false;
    m_scan.WhileNoScanRuns([&] {
        QVResultTreeLock::WriteGuard trees;
        // The scan first, then this mutex (see Prepare).
        IRecoveryController* controller = m_scan.GetRecoveryController();
        const bool deep = m_scan.IsDeepScan() != 0;
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (!m_recoveries.empty() || !IsOperationStopped()) return;
        m_controller = nullptr;
        m_currentNode = nullptr;
        BuildDataRecoveryMap(controller, deep);
        m_bytesDone = 0;
        m_totalBytes = 0;
        m_totalFiles = 0;
        SetChanged(0);
        SetProgressRecord(ProgressRecord{});
        made = !m_recoveries.empty();
    });
    return made;
}

void QVUIRecovery::ReleaseDataRecoveries()
{
    QVResultTreeLock::WriteGuard trees;  // a thumbnail may be reading through one
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ReleaseMap();
    m_controller = nullptr;
}

ResultCode QVUIRecovery::RecoverSelectedFiles()
{
    // The page starts a recovery once the scan's end record has come, while the scan's last step may
    // still be making the readers (and replacing these ones): the copy waits for it, and no scan starts
    // under the copy. The scan lock comes before the tree lock and this mutex, as in a scan.
    const std::unique_lock<std::mutex> noScan = m_scan.HoldOffScans();
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_bytesDone = 0;
        m_filesDone = 0;
        m_filesFailed = 0;
        m_filesTwice = 0;
        m_incompleteFiles.clear();
        m_writtenFolder.clear();
        m_silent = false;
    }
    m_scan.SetRecoveryRunCount(m_scan.GetRecoveryRunCount() + 1);
    // The devices the copies read: the wait before they are asked again watches those alone.
    const ScopedDevicesRead devicesRead;
    ResultCode firstFailure = kResultOk;
    const TypeNodeMap types = m_scan.GetTypeNodeMap();
    const std::string folder = GetOutputFolder();
    // Nothing is made below a destination on the scanned device (nor one whose device cannot be told).
    const DestinationCheck destination = CheckDestination(folder.c_str());
    if (!destination.Allowed()) {
        WriteLog("recovery: refused, the destination %s is not on another device than the scanned one (%s)\n",
                 folder.c_str(), destination.reason.c_str());
        ProgressRecord stored{};
        stored.code = KV_RESULT(kModuleDataRecovery, kReasonDestinationOnScannedDevice);
        SetProgressRecord(stored);
        SetChanged(1);
        SetState(kOperationIdle);
        return stored.code;
    }
    auto isMarked = [](IFileNode* node) {
        QVResultTreeLock::ReadGuard trees;
        return node && node->IsShow() && node->GetCheckState() == kCheckStateChecked;
    };
    auto isCarved = [](IFileNode* node) {
        const uint32_t type = SharedCPPPublic().GetFileSystemType(node);
        return type == kSearcherRAW || type == kSearcherLabelRAW;
    };
    // The data recovery of a marked node, the map made first when it belongs to an earlier scan.
    auto recoveryOf = [this](IFileNode* node) -> IDataRecovery* {
        bool prepare = false;
        const bool deepScan = m_scan.IsDeepScan() != 0;  // the scan first, then this mutex
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            prepare = !m_controller || (deepScan && m_deepMap == 0);
        }
        if (prepare) Prepare();  // takes the tree lock: not under this mutex
        bool deep = false;
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            deep = m_controller && m_controller->GetType() != kRecoveryQuick;
        }
        // A tree of the quick result a stopped deep scan keeps listed reads through its own volume's
        // reader; the deep scan's trees through the deep result's.
        if (IDataRecovery* own = m_scan.GetNodeDataRecovery(node)) return own;
        return deep ? GetDataRecovery(SharedCPPPublic().GetFileSystemType(node)) : nullptr;
    };
    // Copies that failed while reads of the device went unanswered: the device may have stopped
    // answering before the recovery was paused for it (reads are given up at once then). Once the user
    // goes on after such a pause, each is copied again; the file keeps the better copy.
    struct CopyAgain {
        IFileNode* node;
        IDataRecovery* recovery;
        std::unique_ptr<CRecoveryTarget> target;
        std::string name;
        std::string written;
        KeptCopy kept;  // what the file holds
    };
    std::vector<CopyAgain> again;
    auto lastUnanswered = std::chrono::steady_clock::now();
    uint64_t resumesHandled = SilentResumes();
    auto copyAgain = [&] {
        resumesHandled = SilentResumes();
        for (auto it = again.begin(); it != again.end();) {
            if (!IsContinue()) return;
            {
                std::lock_guard<std::recursive_mutex> guard(m_mutex);
                m_currentNode = it->node;
                m_lastDone = 0;
                m_bytesDone -= std::min(m_bytesDone, it->node->GetSize());
            }
            WriteLog("recovery: %s is copied again, the device answering again\n", it->written.c_str());
            RecoverNodeAgain(it->recovery, it->node, it->target.get(), it->name, this, &it->kept);
            if (IsFailure(it->kept.code)) {
                ++it;
                continue;
            }
            {
                std::lock_guard<std::recursive_mutex> guard(m_mutex);
                if (m_filesFailed > 0) m_filesFailed -= 1;
                const auto listed =
                    std::find(m_incompleteFiles.begin(), m_incompleteFiles.end(), it->written);
                if (listed != m_incompleteFiles.end()) m_incompleteFiles.erase(listed);
            }
            it = again.erase(it);
        }
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (m_filesFailed == 0) firstFailure = kResultOk;
    };
    auto recover = [&](IFileNode* node, IDataRecovery* recovery) -> bool {
        if (!again.empty() && SilentResumes() != resumesHandled) copyAgain();
        std::unique_ptr<CRecoveryTarget> target;
        {
            // The target's path looks at the node's show mark: tree lock before this mutex.
            QVResultTreeLock::ReadGuard trees;
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            m_currentNode = node;
            m_lastDone = 0;
            m_filesDone += 1;
            target = SharedCPPPublic().MakeRecoveredFilePath(node, folder, m_nameCounters);
        }
        const std::string name = target ? target->GetFileName() : std::string();
        const uint64_t stallsBefore = ThisThreadDeviceReads().stalls;
        const ResultCode result = target ? recovery->RecoverNodeTo(node, target.get(), this, 0)
                                         : KV_RESULT(kModuleDataRecovery, kReasonCannotCreateOutput);
        const bool unanswered = ThisThreadDeviceReads().stalls != stallsBefore;
        const std::string written = target ? target->GetPath() : std::string();
        {
            std::lock_guard<std::recursive_mutex> guard(m_mutex);
            if (target) NoteWrittenFolder(written);
            if (IsFailure(result)) {
                m_filesFailed += 1;
                if (firstFailure == kResultOk) firstFailure = result;
                if (m_incompleteFiles.size() < kListedIncomplete)
                    m_incompleteFiles.push_back(target ? written
                                                       : std::string(node->GetName() ? node->GetName() : ""));
            }
        }
        if (IsFailure(result) && unanswered && target && again.size() < kMostCopiedAgain &&
            (result & 0xffffffffu) != kReasonRecoveryStopped) {
            const auto* data = dynamic_cast<CDataRecovery*>(recovery);
            const KeptCopy kept{result, data ? data->GetLastCopyZeroedBytes() : 0};
            again.push_back({node, recovery, std::move(target), name, written, kept});
            lastUnanswered = std::chrono::steady_clock::now();
        }
        return !IsFailure(result);
    };
    // Every marked file once; a carved file that a marked file-system file duplicates waits for that
    // file's copy (CRecoveryOrder).
    CRecoveryOrder::Steps steps;
    steps.files = [&](const std::function<bool(const CRecoveryOrder::File&)>& take) {
        for (const auto& [bit, nodes] : types) {
            for (IFileNode* node : nodes) {
                if (!isMarked(node)) continue;
                IDataRecovery* recovery = recoveryOf(node);
                if (!recovery) continue;
                if (!take({node, recovery, isCarved(node)})) return;
            }
        }
    };
    steps.recover = [&](const CRecoveryOrder::File& file) { return recover(file.node, file.recovery); };
    steps.writtenOnce = [&](const CRecoveryOrder::File& file, IFileNode* twin) {
        IFileNode* node = file.node;
        // Counted as taken, so that the totals the bridge set from the marked files are reached.
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        m_filesDone += 1;
        m_filesTwice += 1;
        m_bytesDone += node->GetSize();
        ProgressRecord stored{};
        stored.total = m_totalBytes;
        stored.done = m_bytesDone;
        SetProgressRecord(stored);
        SetChanged(1);
        WriteLog("recovery: %s not written again, the scan found the same file as %s\n",
                 node->GetName() ? node->GetName() : "", twin->GetName() ? twin->GetName() : "");
    };
    steps.keepGoing = [this] { return IsContinue(); };
    steps.guarded = [](const std::function<void()>& look) {
        QVResultTreeLock::ReadGuard trees;
        look();
    };
    steps.changing = [](const std::function<void()>& change) {
        QVResultTreeLock::WriteGuard trees;
        change();
    };
    CRecoveryOrder::Run(steps);
    // Copies failed while reads went unanswered: if the device is silent still, the recovery pauses
    // within the window of the last such read and says so, and those files are copied again once the
    // user goes on. A device that answered meanwhile is asked for them once more.
    bool askedOnceMore = false;
    while (!again.empty() && IsContinue()) {
        if (SilentResumes() != resumesHandled) {
            copyAgain();
            continue;
        }
        {
            ScopedDeviceSilenceWatch watch(
                [this](int64_t since, uint64_t bytes) { NoteDeviceSilent(since, bytes); }, devicesRead);
            const auto limit = lastUnanswered + DeviceSilenceWindow() + std::chrono::seconds(1);
            while (GetState() == kOperationRunning && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (GetState() == kOperationPaused) continue;  // IsContinue waits for Go on or Stop
        if (askedOnceMore) break;
        askedOnceMore = true;
        copyAgain();
    }
    SetChanged(1);
    SetState(kOperationIdle);
    WriteLog("recovery: ended, %lld files written\n", static_cast<long long>(m_filesDone));
    return firstFailure;
}

int QVUIRecovery::UpdateProgress(const ProgressRecord* record)
{
    if (!record) return 1;
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (record->kind == kProgressMark) {
        SetChanged(1);
        return 0;
    }
    if (record->done > m_lastDone) m_bytesDone += record->done - m_lastDone;
    m_lastDone = record->done;
    ProgressRecord stored{};
    stored.total = m_totalBytes;
    stored.done = m_bytesDone;
    stored.code = record->code;
    SetProgressRecord(stored);
    if ((record->code & 0xffffffffu) == kReasonRecoveryWriteFailed) SetState(kOperationPaused);
    SetChanged(1);
    return 0;
}

void QVUIRecovery::NoteDeviceSilent(int64_t since, uint64_t bytes)
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        // Only a recovery that runs pauses: one paused already (a failed write, the stop question) or
        // being stopped stays as it is.
        if (GetState() != kOperationRunning) return;
        m_silent = true;
        m_silentSince = since;
        m_silentBytes = bytes;
        QVUIOperation::PauseOrResume();
        SetChanged(1);
    }
    WriteLog("recovery: paused, the device stopped answering (a read of %llu bytes waits)\n",
             static_cast<unsigned long long>(bytes));
}

void QVUIRecovery::PauseOrResume()
{
    bool retry = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        if (GetState() == kOperationPaused) {
            retry = m_silent;
            m_silent = false;
            if (retry) m_silentResumes += 1;
        }
        QVUIOperation::PauseOrResume();
    }
    if (!retry) return;
    ForgetNotReadSectors();
    WriteLog("recovery: resumed after the device stopped answering\n");
}

uint64_t QVUIRecovery::SilentResumes()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_silentResumes;
}

bool QVUIRecovery::GetDeviceSilence(int64_t* since, uint64_t* bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_silent || GetState() != kOperationPaused) return false;
    if (since) *since = m_silentSince;
    if (bytes) *bytes = m_silentBytes;
    return true;
}

void QVUIRecovery::SetOutputFolder(const char* folder)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_outputFolder = folder ? folder : "";
}

std::string QVUIRecovery::GetOutputFolder()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_outputFolder;
}

void QVUIRecovery::SetTotalBytes(uint64_t bytes)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_totalBytes = bytes;
}

void QVUIRecovery::SetTotalFiles(uint64_t files)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_totalFiles = files;
}

uint64_t QVUIRecovery::GetRecoveredSize()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_bytesDone;
}

uint64_t QVUIRecovery::GetRecoveredFiles()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_filesDone;
}

uint64_t QVUIRecovery::GetFoundTwiceFiles()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_filesTwice;
}

std::vector<std::string> QVUIRecovery::GetIncompleteFiles()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_incompleteFiles;
}

std::string QVUIRecovery::GetWrittenFilesFolder()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_writtenFolder;
}

void QVUIRecovery::NoteWrittenFolder(const std::string& filePath)
{
    const size_t slash = filePath.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = filePath.substr(0, slash);
    if (m_writtenFolder.empty()) {
        m_writtenFolder = folder;
        return;
    }
    // The longest common run of whole components.
    size_t same = 0;
    while (same < folder.size() && same < m_writtenFolder.size() && folder[same] == m_writtenFolder[same])
        ++same;
    const bool wholeComponent = (same == folder.size() || folder[same] == '/') &&
                                (same == m_writtenFolder.size() || m_writtenFolder[same] == '/');
    if (!wholeComponent) {
        const size_t cut = same == 0 ? std::string::npos : m_writtenFolder.rfind('/', same - 1);
        same = cut == std::string::npos ? 0 : cut;
    }
    m_writtenFolder.resize(same);
}

uint64_t QVUIRecovery::GetFailedFiles()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_filesFailed;
}

IFileNode* QVUIRecovery::GetCurrentNode()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_currentNode;
}

IDataRecovery* QVUIRecovery::GetDataRecovery(uint32_t searcherType)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_recoveries.find(searcherType);
    return it == m_recoveries.end() ? nullptr : it->second;
}

bool QVUIRecovery::IsDataRecoveryMapEmpty()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_recoveries.empty();
}

void QVUIRecovery::SetNameCounter(uint32_t searcherType, uint32_t n)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_nameCounters[searcherType] = n;
}

uint32_t QVUIRecovery::GetNameCounter(uint32_t searcherType)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    auto it = m_nameCounters.find(searcherType);
    return it == m_nameCounters.end() ? 0 : it->second;
}

void QVUIRecovery::ClearNameCounters()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_nameCounters.clear();
}

DestinationCheck QVUIRecovery::CheckDestination(const char* folder)
{
    // Held while it is looked at: the lists may be rebuilt meanwhile, around a scan that has ended.
    const std::shared_ptr<IStorageDevice> held = m_scan.HoldDevice();
    IStorageDevice* device = held.get();
    if (!device) return {};
    if (!folder || !*folder) return {DestinationPlace::kUnknownDevice, "no folder"};
    DestinationCheck check = CheckDestinationDevice(device, folder);
    if (!check.Allowed() || device->GetDeviceType() != kStorageDeviceDisk) return check;
    // The volumes the device lists hold for a whole disk, by their records' device numbers.
    struct stat st {};
    if (stat(folder, &st) != 0) return check;
    const uint32_t number = (major(st.st_dev) << 24) | (minor(st.st_dev) & 0xffffff);
    for (IStorageDevice* volume : m_scan.ListVolumes(device)) {
        if (DeviceNumberOfVolume(volume) == number)
            return {DestinationPlace::kScannedDevice, "a volume of the disk"};
    }
    return check;
}

bool QVUIRecovery::IsRecoveryToSameDevice(const char* folder)
{
    return !CheckDestination(folder).Allowed();
}
