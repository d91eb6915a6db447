// The operation threads, devices, scans, result trees, search, recovery and save/restore requests.
// Thumbnails are in QVUIThumbnails.cpp, the application utilities in QVUIControllerApp.cpp.
#include "controller/QVUIController.h"

#include <pthread.h>

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "base/AppPaths.h"
#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/DeviceIo.h"
#include "devices/IStorageDevice.h"
#include "devices/QVUIDeviceData.h"
#include "enum/IEnumDeviceEx.h"
#include "nodes/CategoryExtensionLists.h"
#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVSaveAndRestoreNodeOperate.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultThreads.h"
#include "qt/QVUINotifier.h"
#include "qt/QVUIPublicQt.h"
#include "trees/QVTimeMgr.h"
#include "trees/QVTypeMgr.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kWorkerStackSize = 0x200000;
constexpr auto kPollInterval = 100ms;
// A scan request made while the lists are rebuilt looks this often whether the rebuild is done.
constexpr auto kRefreshWaitStep = 10ms;
constexpr qsizetype kMaxSaveNameBytes = 200;

// Scan workers that have not returned yet: the scan goes idle before its worker has finished (it
// still prepares the recovery's readers).
std::atomic<int> g_scanWorkers{0};
// The device of the current or last scan, kept alive past rebuilds of the lists for the scan itself,
// its results and readers; replaced by the next scan. A scan reads only the devices it holds, so the
// lists can be rebuilt around it on every media event.
std::mutex g_scanDeviceMutex;
std::shared_ptr<IStorageDevice> g_scanDevice;
// The identity of the scan's device, taken from the lists it was chosen in: what finds it again in
// rebuilt lists (for a deep scan after an unrelated attach).
DeviceIdentity g_scanIdentity;
bool g_scanIdentityKnown = false;

// Device-list builds (the start-up one and refreshes) run one at a time, each on a thread of its own.
// From a refresh request until its rebuild has finished the pages' readers see no lists: the request
// marks them on the main thread, where the readers run, before its thread starts. A running scan is
// left alone: it reads through the devices it retained, which no rebuild frees.
std::mutex g_deviceBuildMutex;
std::mutex g_refreshMutex;
bool g_refreshRunning = false;  // a refresh thread is under way
bool g_refreshAgain = false;    // and must rebuild once more: a media event arrived meanwhile
std::atomic<int> g_refreshesPending{0};
std::function<void()> g_refreshGate;  // tests: run by a refresh thread before it rebuilds

// False while a build may be writing the lists (they are read only then, on the main thread).
bool DeviceListsQuiet()
{
    return SharedUIDeviceData().GetState() != kDeviceDataBuilding && g_refreshesPending.load() == 0;
}

// Taken by a restore while it reads the engine's lists and matches the saved device in them: every
// build of the lists runs under the build lock, so a build under way (which may have listed a disk and
// not yet its volumes) ends first, and none starts meanwhile. A rebuild only asked for has not begun:
// the lists it will replace are still whole.
std::shared_ptr<void> HoldBuiltDeviceLists()
{
    return std::make_shared<std::unique_lock<std::mutex>>(g_deviceBuildMutex);
}

// Taken by every build of the lists. The first also has the readers of the lists on threads of their
// own (saves, restores) wait for builds: between letting go of the old lists and building the new ones
// the lists read as never built, and such a reader building them then would free, under the build,
// the devices it has just listed and hands on.
std::unique_lock<std::mutex> LockDeviceBuild()
{
    static std::once_flag gate;
    std::call_once(gate, [] { SetDeviceListGate(&HoldBuiltDeviceLists); });
    return std::unique_lock<std::mutex>(g_deviceBuildMutex);
}

std::mutex g_localizerMutex;
std::function<QString(const char*)> g_localizer;

// A detached platform thread running work; stackSize 0 keeps the default stack. False when the
// thread could not be made.
bool StartThread(std::function<void()> work, size_t stackSize)
{
    auto* heap = new std::function<void()>(std::move(work));
    QVUIOperation::ThreadStarted();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            {
                std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
                (*fn)();
            }
            QVUIOperation::ThreadEnded();
            return nullptr;
        },
        heap);
    pthread_attr_destroy(&attr);
    if (made != 0) {
        delete heap;
        QVUIOperation::ThreadEnded();
        return false;
    }
    return true;
}

qint64 FileRef(IFileNode* node)
{
    return static_cast<qint64>(reinterpret_cast<intptr_t>(node));
}

OpNodeData* AsNode(const OpEntry& entry)
{
    const OpNodePtr* node = std::get_if<OpNodePtr>(&entry);
    return node ? node->get() : nullptr;
}

// The file lists of the walk in category order: the scan's map copied under its lock.
template <typename Fn>
void ForEachCategorisedFile(Fn&& fn)
{
    const TypeNodeMap map = SharedUIScan().GetTypeNodeMap();
    for (const auto& [bit, nodes] : map) {
        for (IFileNode* node : nodes) {
            if (node) fn(node);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Operation threads

void QVUIController::DoOperation(std::function<void()> worker, QVUIOperation* operation, const QString& key)
{
    StartThread([operation, key] { QueryStatusAndUpdateUI(operation, key); }, 0);
    if (!StartThread(std::move(worker), kWorkerStackSize)) {
        // Without its worker the operation would run for ever: end it, the poll thread announces it.
        operation->SetState(kOperationIdle);
        operation->SetChanged(1);
    }
}

void QVUIController::QueryStatusAndUpdateUI(QVUIOperation* operation, const QString& key)
{
    if (!operation) return;
    bool posted = false;
    while (!operation->IsOperationStopped()) {
        std::this_thread::sleep_for(kPollInterval);
        // A change made while a page walks the trees (notifications held) stays pending until the
        // walk is over: the walk may have passed the place of the change (a root filed meanwhile), and
        // a change dropped here would leave the page without it for good.
        if (operation->IsChanged() && operation->IsNotifyEnabled()) {
            operation->SetChanged(0);
            QVUINotifier::NotifyMainThread(key);
            posted = true;
        }
    }
    // The worker's last change (its end) may come after the loop's last look, or during a walk: post
    // it once more (a post waits in the main thread's queue behind a walk under way), and announce an
    // operation that ended before anything was posted.
    if (!posted || operation->IsChanged()) QVUINotifier::NotifyMainThread(key);
    operation->SetChanged(0);
    qInfo("progress relay for %s: ended, the operation is idle", qPrintable(key));
}

// ---------------------------------------------------------------------------------------------------
// Devices

void QVUIController::NotifyDeviceInfoAfterInit(const QString& key)
{
    // A refresh under way posts its key itself when the lists are rebuilt.
    if (g_refreshesPending.load() > 0) return;
    switch (SharedUIDeviceData().GetState()) {
        case kDeviceDataReady:
            QVUINotifier::NotifyMainThread(key);
            break;
        case kDeviceDataBuilding:
            break;
        default:
            // Marked as building before the thread starts, so a second request in the meantime waits
            // for this one's post instead of enumerating again.
            SharedUIDeviceData().MarkBuilding();
            QVUINotifier::NotifyMainThreadByPostKey(key, [] { InitDeviceInfoInBgThread(); });
            break;
    }
}

void QVUIController::InitDeviceInfoInBgThread()
{
    // A disk listed as not answering that answers after all (one that spun up late) is listed whole
    // by a rebuild of the lists.
    static const bool told = (GetEnumDeviceEx()->SetLateAnswerCallback([] { RefreshDeviceInfo(); }), true);
    (void)told;
    const std::unique_lock<std::mutex> build = LockDeviceBuild();
    SharedUIDeviceData().Init();
}

std::vector<DiskVolumeNodePtr> QVUIController::GetDeviceInfo()
{
    // While the lists are rebuilt the pages are given the records last handed out (copies), so the
    // disk list does not empty on every media event; scan requests find their devices by identity.
    static std::vector<DiskVolumeNodePtr> lastGiven;
    const auto copies = [](const std::vector<DiskVolumeNodePtr>& from) {
        std::vector<DiskVolumeNodePtr> out;
        for (const DiskVolumeNodePtr& disk : from) {
            auto node = std::make_shared<DiskVolumeNodeData>(*disk);
            std::vector<DiskVolumeNodePtr> volumes;
            for (const DiskVolumeNodePtr& volume : disk->Children())
                volumes.push_back(std::make_shared<DiskVolumeNodeData>(*volume));
            if (!volumes.empty()) node->SetSubNode(std::move(volumes));
            out.push_back(std::move(node));
        }
        return out;
    };
    if (!DeviceListsQuiet())
        return g_refreshesPending.load() > 0 ? copies(lastGiven) : std::vector<DiskVolumeNodePtr>{};
    std::vector<DiskVolumeData> disks;
    SharedUIDeviceData().GetDeviceList(disks);
    std::vector<DiskVolumeNodePtr> out;
    out.reserve(disks.size());
    for (const DiskVolumeData& disk : disks) {
        auto node = std::make_shared<DiskVolumeNodeData>(disk);
        if (!disk.children.empty()) {
            std::vector<DiskVolumeNodePtr> volumes;
            for (const DiskVolumeData& volume : disk.children)
                volumes.push_back(std::make_shared<DiskVolumeNodeData>(volume));
            node->SetSubNode(std::move(volumes));
        }
        out.push_back(std::move(node));
    }
    lastGiven = copies(out);
    return out;
}

void QVUIController::RefreshDeviceListsNow()
{
    QVUIScan& scan = SharedUIScan();
    // A scan that has ended gives its device over to the rebuilt lists, so a save or a deep scan names
    // the device as listed now; a running scan keeps the object it reads (retained, alive). Held here:
    // a scan starting meanwhile names its own, and the one named before may go with the old lists.
    const std::shared_ptr<IStorageDevice> beforeHeld = scan.HoldDevice();
    IStorageDevice* before = beforeHeld.get();
    DeviceIdentity identity;
    bool known = before && SharedUIDeviceData().GetDeviceIdentity(before, &identity);
    if (!known && before) {
        std::lock_guard<std::mutex> lock(g_scanDeviceMutex);
        if (before == g_scanDevice.get() && g_scanIdentityKnown) {
            identity = g_scanIdentity;
            known = true;
        }
    }
    // Also lists left by a failed build or marked as building by the request go.
    SharedUIDeviceData().ReleaseLists();
    SharedUIDeviceData().Init();
    const bool ended = scan.IsOperationStopped() && g_scanWorkers.load() == 0;
    if (!before || !ended) return;
    IStorageDevice* again = known ? SharedUIDeviceData().FindDevice(identity) : nullptr;
    IEnumDeviceEx* lists = GetEnumDeviceEx();
    // The listed device is the scan's from now on only when it can be kept alive as the scan's device
    // is: the next rebuild reads it, also while a scan asked for meanwhile has not named its own yet.
    std::shared_ptr<IStorageDevice> kept = again && lists ? lists->Retain(again) : nullptr;
    if (!kept) {
        // Gone: the results stay with the device they were read from (kept alive with them), which
        // still describes them for a save; no scan can start on it, as it is in no list.
        std::lock_guard<std::mutex> lock(g_scanDeviceMutex);
        kept = g_scanDevice;
        again = kept.get();
    } else {
        std::lock_guard<std::mutex> lock(g_scanDeviceMutex);
        g_scanDevice = kept;
        g_scanIdentity = identity;
        g_scanIdentityKnown = true;
    }
    // The scan holds the device it names: the one it named before may still be in use by whoever
    // took it (a save, the check of a recovery's folder), who holds it until done (HoldDevice).
    scan.SetDevice(again, std::move(kept));
}

void QVUIController::RefreshDeviceInfo()
{
    RefreshDeviceInfoAndPost(NotificationKeys::kInitFinished);
}

void QVUIController::RefreshDeviceInfoAndPost(const QString& key)
{
    {
        std::lock_guard<std::mutex> lock(g_refreshMutex);
        if (g_refreshRunning) {
            // The running refresh rebuilds once more before it posts.
            g_refreshAgain = true;
            return;
        }
        g_refreshRunning = true;
        g_refreshesPending += 1;
    }
    SharedUIDeviceData().MarkBuilding();
    const bool started = StartThread(
        [key] {
            std::function<void()> gate;
            {
                std::lock_guard<std::mutex> lock(g_refreshMutex);
                gate = g_refreshGate;
            }
            if (gate) gate();
            {
                const std::unique_lock<std::mutex> build = LockDeviceBuild();
                for (;;) {
                    RefreshDeviceListsNow();
                    std::lock_guard<std::mutex> lock(g_refreshMutex);
                    if (!g_refreshAgain) {
                        g_refreshRunning = false;
                        g_refreshesPending -= 1;
                        break;
                    }
                    g_refreshAgain = false;
                }
            }
            QVUINotifier::NotifyMainThread(key);
        },
        0);
    if (!started) {
        // No thread: rebuilt here, as the blocking form does.
        {
            const std::unique_lock<std::mutex> build = LockDeviceBuild();
            RefreshDeviceListsNow();
        }
        std::lock_guard<std::mutex> lock(g_refreshMutex);
        g_refreshRunning = false;
        g_refreshAgain = false;
        g_refreshesPending -= 1;
        QVUINotifier::NotifyMainThread(key);
    }
}

void QVUIController::RefreshDeviceInfoAndWait()
{
    g_refreshesPending += 1;
    {
        // After a refresh thread under way, if any.
        const std::unique_lock<std::mutex> build = LockDeviceBuild();
        RefreshDeviceListsNow();
    }
    g_refreshesPending -= 1;
}

void QVUIController::SetDeviceRefreshGateForTesting(std::function<void()> gate)
{
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    g_refreshGate = std::move(gate);
}

int32_t QVUIController::IsDeviceRefreshRunning()
{
    return g_refreshesPending.load() > 0 ? 1 : 0;
}

int32_t QVUIController::IsDeviceListBuilding()
{
    return DeviceListsQuiet() ? 0 : 1;
}

int32_t QVUIController::IsScanWorkerAlive()
{
    return g_scanWorkers.load() > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------
// Scans

int32_t QVUIController::DoScanWithDiskIndex(int32_t diskIndex, int32_t volumeIndex, const QString& key)
{
    return StartScan(diskIndex, volumeIndex, key, false);
}

int32_t QVUIController::StartScan(int32_t diskIndex, int32_t volumeIndex, const QString& key,
                                  bool deepensResult)
{
    // While the lists are rebuilt the indices name nothing yet, and the refresh waits for the scan.
    if (!DeviceListsQuiet()) return 0;
    QVUIScan& scan = SharedUIScan();
    if (scan.GetState() == kOperationStopRequested) scan.SetState(kOperationIdle);
    if (!scan.IsOperationStopped()) return 0;
    // A new scan frees the previous results, which a running recovery still copies from.
    if (!SharedUIRecovery().IsOperationStopped()) return 0;
    IStorageDevice* device = SharedUIDeviceData().GetDevice(diskIndex, volumeIndex);
    if (!device) return 0;
    // The tree managers belong to the main thread: they are emptied here, before the worker starts,
    // rather than on the worker while a page may still read them.
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    // A whole disk is scanned volume by volume over its visible volumes, taken from the lists now and
    // held by the scan, so a rebuild of the lists while it runs frees none of them.
    IEnumDeviceEx* lists = GetEnumDeviceEx();
    auto held = std::make_shared<std::vector<std::shared_ptr<IStorageDevice>>>();
    if (SharedUIDeviceData().IsDisk(device)) {
        for (IStorageDevice* volume : SharedUIDeviceData().GetVisibleVolumes(device)) {
            if (std::shared_ptr<IStorageDevice> kept = lists ? lists->Retain(volume) : nullptr)
                held->push_back(std::move(kept));
        }
    }
    scan.SetVolumeLister([device, held](IStorageDevice* disk) {
        // Another disk (the scan's own as the rebuilt lists show it, once the scan has ended): its
        // listed volumes.
        if (disk != device) return SharedUIDeviceData().GetVisibleVolumes(disk);
        std::vector<IStorageDevice*> volumes;
        for (const auto& volume : *held) volumes.push_back(volume.get());
        return volumes;
    });
    std::shared_ptr<IStorageDevice> keep = lists ? lists->Retain(device) : nullptr;
    // The results keep what they were read from (the device and a disk's volumes) until they are
    // freed, which is after the next scan has begun: a rebuild of the lists meanwhile frees neither.
    std::shared_ptr<void> results =
        std::make_shared<std::pair<std::shared_ptr<IStorageDevice>, decltype(held)>>(keep, held);
    {
        std::lock_guard<std::mutex> lock(g_scanDeviceMutex);
        g_scanDevice = keep;
        g_scanIdentityKnown = SharedUIDeviceData().GetDeviceIdentity(device, &g_scanIdentity);
    }
    // A scan still winding down from before is not this one: its end ends nothing from now on.
    scan.NoteScanAsked();
    scan.SetState(kOperationRunning);
    const bool previousAlive = g_scanWorkers.fetch_add(1) > 0;
    // Counted down when the worker's work is dropped: after the scan, or when its thread never ran.
    std::shared_ptr<void> counted(nullptr, [](void*) { g_scanWorkers -= 1; });
    if (!previousAlive) {
        // The previous results leave the scan here, on the main thread, so the pages' next tree
        // refresh no longer finds roots that the worker is about to free; a deep scan frees not the
        // result it deepens, which the pages keep showing while it runs.
        scan.ResetScanData(deepensResult);
        DoOperation(
            [device, results, keep, counted] { SharedUIScan().DoScan(device, nullptr, results, keep); },
            &scan, key);
        return 1;
    }
    // The previous scan is still winding down: the new worker waits for the old one to return, then
    // marks the scan running (an old worker that began only after this request ran as this request's
    // scan, and its end made the operation idle) and starts its poll thread. A pause or a stop asked
    // for meanwhile holds: the scan begins paused, or stopped before it reads anything.
    const bool started = StartThread(
        [device, results, keep, counted, key] {
            while (g_scanWorkers.load() > 1) std::this_thread::sleep_for(20ms);
            QVUIScan& s = SharedUIScan();
            s.SetRunningUnlessHeld();
            StartThread([key] { QueryStatusAndUpdateUI(&SharedUIScan(), key); }, 0);
            s.DoScan(device, nullptr, results, keep);
        },
        kWorkerStackSize);
    if (!started) {
        scan.SetState(kOperationIdle);
        scan.SetChanged(1);
        return 0;
    }
    return 1;
}

void QVUIController::DoScanWithData(const DiskVolumeNodeData* device, const QString& key)
{
    if (!device) return;
    SharedUIScan().SetDeepScan(0);
    // A record shown before a rebuild of the lists may be asked for while the rebuild runs or just
    // after it, when its numbers may name another device: the request waits for the lists and finds
    // the record's device by its identity.
    while (g_refreshesPending.load() > 0) {
        {
            std::lock_guard<std::mutex> build(g_deviceBuildMutex);
        }
        if (g_refreshesPending.load() > 0) std::this_thread::sleep_for(kRefreshWaitStep);
    }
    int32_t disk = device->DiskIndex();
    int32_t volume = device->VolumeIndex();
    if (const DeviceIdentity* identity = device->Identity(); identity && DeviceListsQuiet()) {
        IStorageDevice* found = SharedUIDeviceData().FindDevice(*identity);
        if (!found || !SharedUIDeviceData().GetDeviceIndex(found, &disk, &volume)) return;
    }
    DoScanWithDiskIndex(disk, volume, key);
}

int32_t QVUIController::DoDeepScan(const QString& key)
{
    // Held while it is looked up: a rebuild of the lists lets go of the one the scan named before.
    const std::shared_ptr<IStorageDevice> held = SharedUIScan().HoldDevice();
    IStorageDevice* device = held.get();
    if (!device) return 0;
    int32_t disk = -1;
    int32_t volume = -1;
    if (!DeviceListsQuiet()) return 0;
    if (!SharedUIDeviceData().GetDeviceIndex(device, &disk, &volume) || disk == -1) {
        // The scan's own device after the lists were rebuilt around it: the listed one of the same
        // identity, when it is still there.
        IStorageDevice* listed = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_scanDeviceMutex);
            if (g_scanIdentityKnown && device == g_scanDevice.get())
                listed = SharedUIDeviceData().FindDevice(g_scanIdentity);
        }
        if (!listed || !SharedUIDeviceData().GetDeviceIndex(listed, &disk, &volume) || disk == -1) return 0;
    }
    SharedUIScan().SetDeepScan(1);
    return StartScan(disk, volume, key, true);
}

void QVUIController::StopScan(int32_t deviceGone)
{
    SharedUIScan().StopOperation(static_cast<uint32_t>(deviceGone));
}

void QVUIController::PauseOrResumeScan()
{
    SharedUIScan().PauseOrResume();
}

void QVUIController::ResetShouldBuild()
{
    SharedUIScan().SetBuildResults(1);
}

int32_t QVUIController::IsScanRunning()
{
    const QVOperationState state = SharedUIScan().GetState();
    // A restore runs on until its outcome is known, after the scan it ran went idle.
    return state == kOperationStopRequested || state == kOperationRunning || state == kOperationPaused ||
                   IsRestoreRunning()
               ? 1
               : 0;
}

void QVUIController::SetDeviceSilenceWindowForTesting(int64_t ms)
{
    SetDeviceSilenceWindow(std::chrono::milliseconds(ms <= 0 ? 0 : ms));
}

void QVUIController::SetReadTimeoutForTesting(int64_t ms)
{
    SetDeviceReadTimeout(ms <= 0 ? kDefaultDeviceReadTimeout : std::chrono::milliseconds(ms));
}

int32_t QVUIController::IsScanStopping()
{
    return SharedUIScan().GetState() == kOperationStopRequested ? 1 : 0;
}

int32_t QVUIController::IsPause()
{
    return SharedUIScan().GetState() == kOperationPaused ? 1 : 0;
}

int32_t QVUIController::IsDeepScan()
{
    return SharedUIScan().IsDeepScan() ? 1 : 0;
}

QString QVUIController::RemainingTimeText(uint64_t total, uint64_t done, int64_t elapsed)
{
    const double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total ? total : 1);
    if (elapsed < 1 || done == 0 || percent < 1.0) return QStringLiteral("-:-:-");
    // A record whose done passed its total would wrap the unsigned difference: nothing remains then.
    const uint64_t left = total > done ? total - done : 0;
    const uint64_t estimate = static_cast<uint64_t>(elapsed) * left / done;
    int32_t remaining = static_cast<int32_t>(estimate);
    if (remaining < 0) remaining = 0;
    int32_t adjusted = remaining;
    if (done < (total >> 2))
        adjusted = static_cast<int32_t>(remaining * 0.5);
    else if (done < total / 2)
        adjusted = static_cast<int32_t>(remaining * 0.7);
    if (adjusted > 0) remaining = adjusted;
    if (remaining / 3600 > 100) return QStringLiteral("-:-:-");
    return QString::asprintf("%02d:%02d:%02d", remaining / 3600, (remaining % 3600) / 60, remaining % 60);
}

QString QVUIController::GetScanProgress(double* percent, uint64_t* fileCount)
{
    QVUIScan& scan = SharedUIScan();
    const ProgressRecord record = scan.GetProgressRecord();
    // While it runs, every file found so far (a deep scan links its trees at its end); after it, what
    // the trees hold.
    if (fileCount) *fileCount = IsScanRunning() ? scan.GetFoundSoFarCount() : scan.GetFoundFileCount();
    if (percent)
        *percent =
            static_cast<double>(record.done) * 100.0 / static_cast<double>(record.total ? record.total : 1);
    return RemainingTimeText(record.total, record.done, scan.GetElapsedSeconds());
}

QString QVUIController::GetScanUnreadableNote()
{
    return QString::fromStdString(SharedUIScan().GetUnreadableNote());
}

int32_t QVUIController::GetScanDeviceSilence(int64_t* since, uint64_t* bytes)
{
    return SharedUIScan().GetDeviceSilence(since, bytes) ? 1 : 0;
}

int32_t QVUIController::GetScanDeviceFailure(int64_t* since)
{
    return static_cast<int32_t>(SharedUIScan().GetDeviceFailure(since));
}

void QVUIController::GetScanFileSize(uint64_t* size, uint64_t* count)
{
    if (size) *size = SharedUIScan().GetFoundFileSize();
    if (count) *count = SharedUIScan().GetFoundFileCount();
}

void QVUIController::GetScanFoundSoFar(uint64_t* size, uint64_t* count)
{
    if (!IsScanRunning()) {
        GetScanFileSize(size, count);
        return;
    }
    SharedUIScan().GetFoundSoFar(count, size);
}

void QVUIController::initFileType()
{
    uint32_t index = 0;
    for (uint32_t bit : {1u, 2u, 4u, 8u, 16u}) {
        // The engine's lists are ASCII: an extension with other characters cannot name a file there
        // and is left out rather than mangled.
        std::string ascii;
        const std::string list = QVTypeMgr::Share().GetTypeString(bit);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(start, end - start);
            const bool isAscii = std::all_of(item.begin(), item.end(),
                                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (!item.empty() && isAscii) ascii += (ascii.empty() ? "" : ";") + item;
            start = end + 1;
        }
        SetCategoryExtensionList(index++, ascii);
    }
}

void QVUIController::SetRecoveryType(int32_t mask)
{
    SharedUIFilter().SetRecoveryTypeMask(static_cast<uint32_t>(mask));
}

// ---------------------------------------------------------------------------------------------------
// Result trees

void QVUIController::SetViewType(int32_t viewType)
{
    SharedUIScan().SetViewType(static_cast<uint32_t>(viewType));
}

int32_t QVUIController::GetScanTreeNodeData(OpEntryList* roots, int32_t clearNodeState)
{
    if (!roots) return 0;
    QVUIScan& scan = SharedUIScan();
    const uint32_t view = scan.GetViewType();
    // Clearing changes marks all over the trees (exclusive); a refresh only reads them.
    std::optional<QVResultTreeLock::WriteGuard> clearing;
    std::optional<QVResultTreeLock::ReadGuard> reading;
    if (clearNodeState)
        clearing.emplace();
    else
        reading.emplace();
    scan.SetNotifyEnabled(0);
    for (IFilesystemNode* root : scan.GetFileSystemNodes()) {
        if (!root) continue;
        if (clearNodeState) {
            root->SetShow(1);
            // Unchecking walks every node below; not needed while nothing was ever checked.
            if (scan.MayHaveCheckedNodes()) root->SetCheckState(0);
        }
        if (view == kOpNodeWrapper && !IsFileNode(root, roots)) {
            TreeNodeData data{root->IsDirectory() ? 1 : 0, root->IsDeleted() ? 1 : 0, 1, root};
            OpNodePtr node = OpNodeData::Make(data);
            node->SetExpandAble(1);
            roots->push_back(node);
        }
    }
    AddNodeToArr(roots);
    scan.SetNotifyEnabled(1);
    return 0;
}

void QVUIController::AddNodeToArr(OpEntryList* roots)
{
    switch (SharedUIScan().GetViewType()) {
        case kOpNodeWrapper:
            AddPathNodeToArray(roots);
            break;
        case kOpNodeTypeTree:
            AddTypeNodeToArr(roots);
            break;
        case kOpNodeCreatedTree:
        case kOpNodeModifiedTree:
        case kOpNodeAccessedTree:
            AddDateNodeToArray(roots);
            break;
        default:
            break;
    }
}

int32_t QVUIController::IsFileNode(IFileNode* file, const OpEntryList* nodes)
{
    if (!nodes) return 0;
    for (const OpEntry& entry : *nodes) {
        OpNodeData* node = AsNode(entry);
        if (node && node->FileNode() == file) return 1;
    }
    return 0;
}

void QVUIController::AddPathNodeToArray(OpEntryList* nodes)
{
    if (!nodes) return;
    QVResultTreeLock::ReadGuard trees;
    // Children come in front of a chain, so a refresh looks only at the part before the first child of
    // its last walk (the whole chain the first time), and again at the folders that were hidden then.
    // Brent's cycle check keeps a looping sibling chain from running for ever without a set of every
    // child visited. The chains of one list's folders are walked a few at a time in step: each step
    // waits for memory, and steps of different chains wait together.
    constexpr size_t kChainsInStep = 16;
    struct Walk {
        OpNodeData* element;
        IFileNode* child;
        IFileNode* stop;
        IFileNode* tortoise = nullptr;
        uint64_t power = 1;
        uint64_t steps = 0;
        std::vector<IFileNode*> candidates;
    };
    // Iterative, so a deep folder tree cannot exhaust the stack.
    std::vector<OpEntryList*> pending{nodes};
    std::vector<Walk> walks;
    while (!pending.empty()) {
        OpEntryList* list = pending.back();
        pending.pop_back();
        walks.clear();
        for (const OpEntry& entry : *list) {
            OpNodeData* element = AsNode(entry);
            if (!element || !element->FileNode() || !element->IsExpandAble()) continue;
            IFileNode* first = element->FileNode()->GetFirstChild();
            walks.push_back(Walk{element, first, element->m_walkedFirstChild, nullptr, 1, 0, {}});
            element->m_walkedFirstChild = first;
        }
        for (size_t group = 0; group < walks.size(); group += kChainsInStep) {
            const size_t end = std::min(walks.size(), group + kChainsInStep);
            for (bool active = true; active;) {
                active = false;
                for (size_t i = group; i < end; ++i) {
                    Walk& w = walks[i];
                    IFileNode* child = w.child;
                    if (!child || child == w.tortoise || child == w.stop) continue;
                    if (w.steps == w.power) {
                        w.tortoise = child;
                        w.power *= 2;
                        w.steps = 0;
                    }
                    ++w.steps;
                    if (child->IsDirectory()) w.candidates.push_back(child);
                    w.child = child->GetNextSibling();
                    active = true;
                }
            }
        }
        for (Walk& w : walks) {
            OpNodeData* element = w.element;
            std::vector<IFileNode*>& candidates = w.candidates;
            if (!element->m_hiddenFolders.empty()) {
                candidates.insert(candidates.end(), element->m_hiddenFolders.begin(),
                                  element->m_hiddenFolders.end());
                element->m_hiddenFolders.clear();
            }
            if (candidates.empty()) continue;
            std::unordered_set<IFileNode*> wrapped;
            if (auto children = element->Children()) {
                for (const OpEntry& c : *children) {
                    if (OpNodeData* n = AsNode(c)) wrapped.insert(n->FileNode());
                }
            }
            for (IFileNode* child : candidates) {
                if (wrapped.count(child)) continue;
                if (!child->IsShow()) {
                    element->m_hiddenFolders.push_back(child);
                    continue;
                }
                if (!element->Children()) element->SetSubNode(std::make_shared<OpEntryList>());
                OpNodePtr node = OpNodeData::Make(TreeNodeData{0, 0, 0, child});
                node->SetExpandAble(1);
                node->SetParent(element);
                element->Children()->push_back(node);
                wrapped.insert(child);
            }
        }
        for (const OpEntry& entry : *list) {
            OpNodeData* element = AsNode(entry);
            if (!element) continue;
            if (auto children = element->Children()) pending.push_back(children.get());
        }
    }
}

void QVUIController::AddTypeNodeToArr(OpEntryList* roots)
{
    if (!roots) return;
    roots->clear();
    QVTypeMgr::Share().RefreshTypeTree();
    for (const OpNodePtr& root : QVTypeMgr::Share().GetRootNode()) roots->push_back(root);
}

void QVUIController::AddDateNodeToArray(OpEntryList* roots)
{
    if (!roots) return;
    if (roots->empty()) {
        const uint32_t view = SharedUIScan().GetViewType();
        OpNodePtr root = OpNodeData::Make(TreeNodeData{1, 1, 0, nullptr});
        const char* key = view == kOpNodeCreatedTree    ? "CREATE_TIME_ROOT_NAME"
                          : view == kOpNodeModifiedTree ? "MODIFY_TIME_ROOT_NAME"
                                                        : "LAST_ACCESS_TIME_ROOT_NAME";
        root->SetFadeName(Localized(key).toStdString());
        root->SetSubNode(std::make_shared<OpEntryList>());
        root->SetExpandAble(1);
        root->SetType(static_cast<int32_t>(view));
        roots->push_back(root);
    }
    if (OpNodeData* first = AsNode(roots->front())) QVTimeMgr::Share().RefreshTimeTree(first);
}

int32_t QVUIController::GetFileNodeToArray(FileRefList* out, OpNodeData* node)
{
    if (!node) return 0;
    switch (node->Type()) {
        case kOpNodeWrapper:
            return GetPathInfoToArray(out, node);
        case kOpNodeTypeTree:
            return GetTypeInfoToArray(out, node);
        case kOpNodeCreatedTree:
        case kOpNodeModifiedTree:
        case kOpNodeAccessedTree:
            return GetDateInfoToArray(out, node);
        default:
            return 0;
    }
}

int32_t QVUIController::GetPathInfoToArray(FileRefList* out, OpNodeData* node)
{
    if (!node || !node->IsDirect() || !out) return 0;
    if (!node->Children()) node->SetSubNode(std::make_shared<OpEntryList>());
    out->clear();
    IFileNode* file = node->FileNode();
    if (!file) return 0;
    QVResultTreeLock::ReadGuard trees;
    std::unordered_set<IFileNode*> seen;
    for (IFileNode* child = file->GetFirstChild(); child && seen.insert(child).second;
         child = child->GetNextSibling()) {
        if (!child->IsDirectory() && child->IsShow()) out->push_back(FileRef(child));
    }
    return out->isEmpty() ? 0 : 1;
}

int32_t QVUIController::GetTypeInfoToArray(FileRefList* out, OpNodeData* node)
{
    if (!node) return 0;
    FileRefList local;
    FileRefList& list = out ? *out : local;
    list.clear();
    auto addFiles = [&list](const OpNodeData* of) {
        if (auto children = of->Children()) {
            for (const OpEntry& c : *children) {
                if (IFileNode* const* file = std::get_if<IFileNode*>(&c)) list.push_back(FileRef(*file));
            }
        }
    };
    if (!node->GetParent() && !QVTypeMgr::Share().IsOtherNode(node)) {
        // A category lists the files of all its extensions.
        if (auto extensions = node->Children()) {
            for (const OpEntry& c : *extensions) {
                if (const OpNodePtr* extension = std::get_if<OpNodePtr>(&c); extension && *extension)
                    addFiles(extension->get());
            }
        }
        return 1;
    }
    addFiles(node);
    return 0;
}

int32_t QVUIController::GetDateInfoToArray(FileRefList* out, OpNodeData* node)
{
    if (!node) return 0;
    int64_t when = node->Type() == kOpNodeCreatedTree    ? node->CreateTimeField()
                   : node->Type() == kOpNodeModifiedTree ? node->ModifyTimeField()
                                                         : static_cast<int64_t>(time(nullptr));
    uint32_t year = 0;
    SharedCPPPublic().GetYearAndMonth(when, &year, nullptr);
    if (!node->Children()) node->SetSubNode(std::make_shared<OpEntryList>());
    FileRefList local;
    FileRefList& list = out ? *out : local;
    list.clear();
    char yearText[16];
    std::snprintf(yearText, sizeof(yearText), "%04u", year);
    if (node->GetParent() && node->Name() != yearText) {
        for (const OpEntry& c : *node->Children()) {
            if (IFileNode* const* file = std::get_if<IFileNode*>(&c)) list.push_back(FileRef(*file));
        }
    }
    return 0;
}

uint64_t QVUIController::GetNodeChildrenCnt(OpNodeData* node)
{
    if (!node) return 0;
    auto children = node->Children();
    if (!children) return 0;
    uint64_t count = 0;
    const bool dateRoot =
        !node->GetParent() && (node->Type() == kOpNodeCreatedTree || node->Type() == kOpNodeModifiedTree);
    for (const OpEntry& c : *children) {
        OpNodeData* child = AsNode(c);
        if (dateRoot) {
            count += GetNodeChildrenCnt(child);
        } else if (child) {
            count += child->Children() ? child->Children()->size() : 0;
        } else {
            count += children->size();
            break;
        }
    }
    return count;
}

void QVUIController::RefreshTypeTreeState(OpNodeData* node)
{
    if (node)
        QVTypeMgr::Share().SetNodeState(node);
    else
        QVTypeMgr::Share().RefreshTypeTreeState();
}

void QVUIController::setNodeState(OpNodeData* node, const std::vector<IFileNode*>& files)
{
    if (!node) return;
    QVResultTreeLock::WriteGuard trees;
    int64_t sum = 0;
    int64_t shown = 0;
    for (IFileNode* file : files) {
        if (!file || !file->IsShow()) continue;
        const int32_t state = file->GetCheckState();
        sum += state;
        shown += 1;
        if (state > 0) node->SetNodeState(1);
        if (state == 0 && sum > 0 && node->State() == 1) break;
    }
    if (sum == 0)
        node->SetNodeState(0);
    else if (sum == 2 * shown)
        node->SetNodeState(2);
}

void QVUIController::RefreshTimeTreeState(OpEntryList* roots)
{
    if (!roots) return;
    QVResultTreeLock::WriteGuard trees;  // before the scan's mutex, which the map copy takes
    const uint32_t view = SharedUIScan().GetViewType();
    DateNodeMap map;
    if (view == kOpNodeCreatedTree)
        map = SharedUIScan().GetCreateDateMap();
    else if (view == kOpNodeModifiedTree)
        map = SharedUIScan().GetModifyDateMap();
    for (const OpEntry& r : *roots) {
        OpNodeData* root = AsNode(r);
        if (!root || !root->Children()) continue;
        for (const OpEntry& y : *root->Children()) {
            OpNodeData* yearNode = AsNode(y);
            if (!yearNode || !yearNode->Children()) continue;
            for (const OpEntry& m : *yearNode->Children()) {
                OpNodeData* month = AsNode(m);
                if (!month) continue;
                const int64_t when =
                    view == kOpNodeModifiedTree ? month->ModifyTimeField() : month->CreateTimeField();
                uint32_t year = 0;
                uint32_t monthNumber = 0;
                SharedCPPPublic().GetYearAndMonth(when, &year, &monthNumber);
                std::vector<IFileNode*> files;
                auto yi = map.find(year);
                if (yi != map.end()) {
                    auto mi = yi->second.find(monthNumber);
                    if (mi != yi->second.end()) files = mi->second;
                }
                setNodeState(month, files);
            }
        }
    }
}

QImage QVUIController::getImageForType(const QString& extension)
{
    if (!QVTypeMgr::Share().HasImageForType(extension.toStdString())) return {};
    return GetImageForExtension(extension);
}

void QVUIController::UnselectedAllNodes()
{
    SharedUIScan().ClearCheckStates();
}

void QVUIController::RefreshData()
{
    // Every tree call already builds from all the nodes found so far: nothing to reset.
}

// ---------------------------------------------------------------------------------------------------
// Search

int32_t QVUIController::DoSearchWithString(const QString& text, const QString& key)
{
    QVUIScan& scan = SharedUIScan();
    if (scan.IsSearching()) {
        qInfo("search: \"%s\" not started, a search still runs", qUtf8Printable(text));
        return 0;
    }
    QVTypeMgr::Share().SetSearch(1);
    QVTimeMgr::Share().SetSearch(1);
    scan.SetSearching(1);
    const QByteArray utf8 = text.toUtf8();
    scan.SetSearchKey(utf8.constData());
    const bool started = StartThread(
        [key] {
            SharedUIScan().SearchFiles();
            QVUINotifier::NotifyMainThread(key);
            SharedUIScan().SetChanged(0);
        },
        0);
    if (!started) {
        scan.SetSearching(0);
        return 0;
    }
    return 1;
}

void QVUIController::StopSearch()
{
    SharedUIScan().SetSearching(0);
}

QString QVUIController::GetSearchString()
{
    if (!SharedUIScan().HasSearchKey()) return QString();
    return QString::fromUtf8(SharedUIScan().GetSearchKey());
}

void QVUIController::GetSearchResultToArr(FileRefList* out)
{
    if (!out || !SharedUIScan().HasSearchKey()) return;
    QVResultTreeLock::ReadGuard trees;
    ForEachCategorisedFile([out](IFileNode* node) {
        if (node->IsShow()) out->push_back(FileRef(node));
    });
}

// ---------------------------------------------------------------------------------------------------
// Recovery

std::vector<IFileNode*> QVUIController::GetSelectedFilesAndSize(uint64_t* size)
{
    std::vector<IFileNode*> out;
    // A copy never holds more than the scanned device does, whatever size a damaged entry claims,
    // so the free-space check counts at most that much for each file.
    uint64_t most = UINT64_MAX;
    if (const std::shared_ptr<IStorageDevice> device = SharedUIScan().HoldDevice()) {
        const uint64_t sectors = device->GetSectorCount();
        const uint64_t sectorSize = device->GetSectorSize();
        if (sectorSize != 0 && sectors <= UINT64_MAX / sectorSize) most = sectors * sectorSize;
    }
    QVResultTreeLock::ReadGuard trees;
    ForEachCategorisedFile([&](IFileNode* node) {
        if (node->IsShow() && node->GetCheckState() == 2) {
            out.push_back(node);
            if (size) *size += std::min(node->GetSize(), most);
        }
    });
    return out;
}

void QVUIController::GetSelectedFilesAmount(int32_t* count, uint64_t* size)
{
    uint64_t local = 0;
    uint64_t* bytes = size ? size : &local;
    const std::vector<IFileNode*> files = GetSelectedFilesAndSize(bytes);
    if (count) *count = static_cast<int32_t>(files.size());
    SharedUIRecovery().SetTotalBytes(*bytes);
    SharedUIRecovery().SetTotalFiles(files.size());
}

ResultCode QVUIController::DoRecovery(const OpEntryList* nodes, const QString* path, const QString& key)
{
    if (!nodes || !path) return MakeResult(kModuleBridge, 0x577, kReasonFailed);
    QVUIRecovery& recovery = SharedUIRecovery();
    // A second worker on the one recovery object would mix its counters and names: refused while
    // one runs, is paused or is winding down.
    if (!recovery.IsOperationStopped()) return MakeResult(kModuleBridge, 0x578, kReasonFailed);
    const QString folder = *path + QStringLiteral("/");
    recovery.SetOutputFolder(folder.toUtf8().constData());
    recovery.ClearNameCounters();
    recovery.SetState(kOperationRunning);
    DoOperation([] { SharedUIRecovery().RecoverSelectedFiles(); }, &recovery, key);
    return 0;
}

QString QVUIController::GetRecoveryProgressTotal(uint64_t* total, uint64_t* current, int64_t* code)
{
    const ProgressRecord record = SharedUIRecovery().GetProgressRecord();
    if (total) *total = record.total;
    if (current) *current = record.done;
    if (code) *code = static_cast<int64_t>(record.code);
    IFileNode* node = SharedUIRecovery().GetCurrentNode();
    if (!node || !node->GetName()) return QString();
    return QString::fromUtf8(node->GetName());
}

int32_t QVUIController::IsRecoveryRunning()
{
    const QVOperationState state = SharedUIRecovery().GetState();
    return state == kOperationRunning || state == kOperationPaused ? 1 : 0;
}

void QVUIController::PauseOrResumeRecovery()
{
    SharedUIRecovery().PauseOrResume();
}

int32_t QVUIController::GetRecoveryDeviceSilence(int64_t* since, uint64_t* bytes)
{
    return SharedUIRecovery().GetDeviceSilence(since, bytes) ? 1 : 0;
}

void QVUIController::StopRecovery()
{
    SharedUIRecovery().StopOperation(1);
}

int32_t QVUIController::IsRecoveryToSameDevice(const QString& path)
{
    return RecoveryDestinationPlace(path) != 0 ? 1 : 0;
}

int32_t QVUIController::RecoveryDestinationPlace(const QString& path)
{
    // A destination that cannot be examined counts as one whose device cannot be told, so the page
    // refuses it rather than let recovered files overwrite the data they come from.
    if (!SharedUIScan().GetDevice()) return 0;
    const QByteArray utf8 = path.toUtf8();
    struct stat st {};
    if (path.isEmpty() || stat(utf8.constData(), &st) != 0) return 2;
    switch (SharedUIRecovery().CheckDestination(utf8.constData()).place) {
        case DestinationPlace::kOtherDevice:
            return 0;
        case DestinationPlace::kScannedDevice:
            return 1;
        case DestinationPlace::kUnknownDevice:
            return 2;
    }
    return 2;
}

uint64_t QVUIController::GetRecoveredSize()
{
    return SharedUIRecovery().GetRecoveredSize();
}

uint64_t QVUIController::GetRecoveredFiles()
{
    return SharedUIRecovery().GetRecoveredFiles();
}

uint64_t QVUIController::GetRecoveryFoundTwiceFiles()
{
    return SharedUIRecovery().GetFoundTwiceFiles();
}

uint64_t QVUIController::GetRecoveryFailedFiles()
{
    return SharedUIRecovery().GetFailedFiles();
}

QStringList QVUIController::GetRecoveryIncompleteFiles()
{
    QStringList out;
    for (const std::string& path : SharedUIRecovery().GetIncompleteFiles())
        out << QString::fromStdString(path);
    return out;
}

QString QVUIController::GetRecoveryFilesFolder()
{
    return QString::fromStdString(SharedUIRecovery().GetWrittenFilesFolder());
}

uint64_t QVUIController::GetScannedDiskUnreadableSectors()
{
    const std::shared_ptr<IStorageDevice> device = SharedUIScan().HoldDevice();
    if (!device) return 0;
    CBadSectorMap known;
    device->AddKnownUnreadable(&known);
    return known.Total();
}

void QVUIController::ReleaseDataRecovery()
{
    SharedUIScan().ReleaseDataRecoveries();
    SharedUIRecovery().ReleaseDataRecoveries();
}

// ---------------------------------------------------------------------------------------------------
// Save and restore

QString QVUIController::GetDefaultSavePath()
{
    // The documents folder of the user the application runs for: saved scans are the user's files.
    // As root for nobody else, the folder last used, else root's home.
    return QString::fromStdString(PanelStartFolder());
}

void QVUIController::NotePanelPathUsed(const QString& path)
{
    NotePanelFolderUsed(path.toStdString());
}

QString QVUIController::GetSaveFileName()
{
    const std::shared_ptr<IStorageDevice> held = SharedUIScan().HoldDevice();
    IStorageDevice* device = held.get();
    DiskVolumeData record;
    if (device && DeviceListsQuiet()) {
        if (SharedUIDeviceData().IsDisk(device))
            SharedUIDeviceData().GetDiskInfo(device, record);
        else
            SharedUIDeviceData().GetVolumeInfo(device, record);
    }
    SystemTimeRecord now{};
    GetLocalSystemTime(&now);
    char text[260];
    std::snprintf(text, sizeof(text), "%02d-%02d-%04d at %02d_%02d_%02d", now.month, now.day, now.year,
                  now.hour, now.minute, now.second);
    // Without a scanned device (after the lists were rebuilt) the name is the untitled text.
    const QString name = record.name && record.name[0]
                             ? QString::fromUtf8(record.name)
                             : QString::fromStdString(DiskVolumeNodeData::UntitledName());
    // The name comes from the disk: no "/" or control character, no leading dot, a bounded length.
    QString clean;
    for (QChar c : name)
        clean += (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f) ? QChar(u'_') : c;
    while (clean.startsWith(u'.')) clean.remove(0, 1);
    while (clean.toUtf8().size() > kMaxSaveNameBytes) clean.chop(1);
    if (clean.isEmpty()) clean = QString::fromStdString(DiskVolumeNodeData::UntitledName());
    return QStringLiteral("%1_%2").arg(clean, QString::fromLatin1(text));
}

void QVUIController::SavePathToPList(const QString& /*path*/) {}

void QVUIController::RestorePostUIUpdate(const QString& key, int32_t save)
{
    QVUIOperation& operation = save ? static_cast<QVUIOperation&>(SharedSaveAndRestoreOperate())
                                    : static_cast<QVUIOperation&>(SharedUIScan());
    operation.SetState(kOperationRunning);
    const int16_t flag = static_cast<int16_t>(save);
    StartThread([key, flag] { QueryUpdateUI(key, flag); }, 0);
}

void QVUIController::QueryUpdateUI(const QString& key, int16_t save)
{
    QVUIOperation& operation = save ? static_cast<QVUIOperation&>(SharedSaveAndRestoreOperate())
                                    : static_cast<QVUIOperation&>(SharedUIScan());
    while (!operation.IsOperationStopped() || (!save && IsRestoreRunning())) {
        std::this_thread::sleep_for(kPollInterval);
        if (operation.IsChanged()) {
            operation.SetChanged(0);
            QVUINotifier::NotifyMainThread(key);
        }
    }
    // The end record itself is a change: post it before the finish, so the window reads the end.
    if (operation.IsChanged()) {
        operation.SetChanged(0);
        QVUINotifier::NotifyMainThread(key);
    }
    QVUINotifier::NotifyMainThread(NotificationKeys::kQueryProgressFinish);
    qInfo("scan result file: progress relay ended");
}

void QVUIController::beginSaveOrRestoreNode(int32_t save, const QString& path)
{
    const QByteArray utf8 = path.toUtf8();
    if (save) {
        // A save whose thread cannot start sends its own end record (the sink goes idle), so the
        // poll thread and the progress window never wait for ever.
        StartSaveScanResult(utf8.constData(), &SharedSaveAndRestoreOperate());
        return;
    }
    SetDeviceListGate(&HoldBuiltDeviceLists);
    QVUIScan& scan = SharedUIScan();
    // The result shown goes, unless a recovery stopped a moment ago still copies its current file out
    // of it (it holds off scans until it has ended): the opening's thread lets it go once that is over.
    scan.WhileNoScanRuns([&scan] { scan.ResetScanData(); });
    QVTypeMgr::Share().Clear();
    QVTimeMgr::Share().Clear();
    scan.SetState(kOperationRunning);
    if (StartRestoreScanResult(utf8.constData(), &scan) == -1) {
        scan.SetState(kOperationIdle);
        scan.SetChanged(1);
    }
}

void QVUIController::GetSaveorRestoreProgress(uint64_t* total, uint64_t* current, int64_t* code, int32_t save)
{
    QVUIOperation& operation = save ? static_cast<QVUIOperation&>(SharedSaveAndRestoreOperate())
                                    : static_cast<QVUIOperation&>(SharedUIScan());
    const ProgressRecord record = operation.GetProgressRecord();
    if (total) *total = record.total;
    if (current) *current = record.kind == kProgressEnd ? record.total : record.done;
    if (code) *code = static_cast<int64_t>(record.code);
}

QString QVUIController::GetRestoredDeviceName()
{
    return QString::fromStdString(LastRestoredDevice().name);
}

// ---------------------------------------------------------------------------------------------------
// Localized texts

void QVUIController::SetLocalizer(std::function<QString(const char*)> localizer)
{
    std::lock_guard<std::mutex> lock(g_localizerMutex);
    g_localizer = std::move(localizer);
}

QString QVUIController::Localized(const char* key)
{
    std::lock_guard<std::mutex> lock(g_localizerMutex);
    if (g_localizer) return g_localizer(key);
    return QString::fromUtf8(key);
}
