#include "ops/ScanResultThreads.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/AppPaths.h"
#include "base/EngineLog.h"
#include "devices/FileSystemType.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/IEnumDeviceEx.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVRestoreContext.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/SaveRestoreProgress.h"
#include "ops/ScanResultCheck.h"
#include "ops/ScanResultStore.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CRecoveryTarget.h"
#include "recovery/IRecoveryController.h"
#include "recovery/RecoveryControllerCommon.h"
#include "rsdata/CRSData.h"

namespace {

std::mutex g_catalogMutex;
SavedDeviceCatalog g_catalog;
std::chrono::milliseconds g_restoreDelay{1000};
SavedDeviceDescription g_lastRestored;
std::atomic<int> g_restoresRunning{0};
DeviceListGate g_listGate;

// Held while the device lists are read and what they name is looked at: no rebuild runs meanwhile.
std::shared_ptr<void> QuietDeviceLists()
{
    DeviceListGate gate;
    {
        std::lock_guard<std::mutex> lock(g_catalogMutex);
        gate = g_listGate;
    }
    return gate ? gate() : nullptr;
}

// Whether the identity saved for a file system is a volume's (its boot sector or volume header); the
// identity of any other kind is the disk signature of a whole disk (see VolumeIdentity).
bool IdentifiesAVolume(uint32_t fileSystemType)
{
    switch (fileSystemType) {
        case kFileSystemFAT12:
        case kFileSystemFAT16:
        case kFileSystemFAT32:
        case kFileSystemEXFAT:
        case kFileSystemNTFS:
        case kFileSystemHFSPlus:
            return true;
        default:
            return false;
    }
}

SavedDeviceDescription OwnDescription(IStorageDevice* device)
{
    SavedDeviceDescription d;
    if (!device) return d;
    d.capacity = device->GetSectorCount() * device->GetSectorSize();
    if (auto* volume = dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData())) {
        if (VolumeDeviceRecord* r = volume->GetRecord()) {
            d.fileSystemType = r->fileSystemType;
            d.name = std::string(RecordText(r->displayName));
        }
    } else if (auto* disk = dynamic_cast<IDiskDeviceData*>(device->GetDeviceData())) {
        if (DiskDeviceRecord* r = disk->GetRecord()) d.name = std::string(RecordText(r->registryName));
    }
    return d;
}

// The engine's device lists: every disk (volume index -1), then its volumes by index; holds keeps each
// of them alive from here on: the lists may be rebuilt on another thread meanwhile (a medium coming or
// going), and a device no longer listed is left out.
std::vector<SavedDeviceCandidate> EngineDevices(std::vector<std::shared_ptr<IStorageDevice>>* holds = nullptr)
{
    std::vector<SavedDeviceCandidate> out;
    std::vector<std::shared_ptr<IStorageDevice>> held;
    IEnumDeviceEx* lists = GetEnumDeviceEx();
    int32_t count = 0;
    if (!lists || IsFailure(lists->GetDisks(nullptr, &count))) {
        if (!lists || IsFailure(lists->Init()) || IsFailure(lists->GetDisks(nullptr, &count))) return out;
    }
    std::vector<IStorageDevice*> disks(static_cast<size_t>(count));
    if (count <= 0 || IsFailure(lists->GetDisks(disks.data(), &count))) return out;
    for (int32_t i = 0; i < count; ++i) {
        std::shared_ptr<IStorageDevice> diskHold = lists->Retain(disks[i]);
        if (!diskHold) continue;
        SavedDeviceDescription disk = OwnDescription(diskHold.get());
        disk.diskIndex = i;
        disk.volumeIndex = -1;
        disk.fileSystemType = static_cast<uint32_t>(-1);
        out.push_back({diskHold.get(), disk});
        held.push_back(diskHold);
        int32_t volumes = 0;
        lists->GetVolumes(diskHold.get(), nullptr, &volumes);
        std::vector<IStorageDevice*> list(static_cast<size_t>(volumes > 0 ? volumes : 0));
        if (volumes <= 0 || IsFailure(lists->GetVolumes(diskHold.get(), list.data(), &volumes))) continue;
        for (int32_t j = 0; j < volumes; ++j) {
            std::shared_ptr<IStorageDevice> volumeHold = lists->Retain(list[j]);
            if (!volumeHold) continue;
            SavedDeviceDescription volume = OwnDescription(volumeHold.get());
            volume.diskIndex = i;
            volume.volumeIndex = j;
            out.push_back({volumeHold.get(), volume});
            held.push_back(std::move(volumeHold));
        }
    }
    if (holds) *holds = std::move(held);
    return out;
}

struct ThreadArgument {
    std::string path;
    IProgress* progress;
};

int32_t StartDetached(const char* path, IProgress* progress, void (*body)(const std::string&, IProgress*))
{
    if (!path || !*path || !progress) return -1;
    try {
        std::thread([argument = ThreadArgument{path, progress}, body] {
            body(argument.path, argument.progress);
        }).detach();
    } catch (...) {
        // Without its thread the operation would wait for an end record for ever.
        SaveRestoreError(progress, kScanResultNoContainer);
        return -2;
    }
    return 0;
}

}  // namespace

void SetDeviceListGate(DeviceListGate gate)
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    g_listGate = std::move(gate);
}

void SetSavedDeviceCatalog(SavedDeviceCatalog catalog)
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    g_catalog = std::move(catalog);
}

std::vector<SavedDeviceCandidate> ListPresentDevices()
{
    SavedDeviceCatalog catalog;
    {
        std::lock_guard<std::mutex> lock(g_catalogMutex);
        catalog = g_catalog;
    }
    if (catalog) return catalog();
    // After a rebuild under way: between letting go of the old lists and building the new ones the
    // lists read as never built, and building them here would free, under the rebuild, the devices
    // it has just listed and hands to the scan.
    const std::shared_ptr<void> quiet = QuietDeviceLists();
    return EngineDevices();
}

namespace {

// The present devices, each held (see EngineDevices) while holds is.
std::vector<SavedDeviceCandidate> HeldPresentDevices(std::vector<std::shared_ptr<IStorageDevice>>* holds)
{
    SavedDeviceCatalog catalog;
    {
        std::lock_guard<std::mutex> lock(g_catalogMutex);
        catalog = g_catalog;
    }
    return catalog ? catalog() : EngineDevices(holds);
}

// The listed volumes of disk among candidates, each held; none when the disk is not listed there.
std::vector<std::shared_ptr<IStorageDevice>> VolumesOf(
    IStorageDevice* disk, const std::vector<SavedDeviceCandidate>& candidates,
    const std::vector<std::shared_ptr<IStorageDevice>>& holds)
{
    int32_t diskIndex = -1;
    for (const SavedDeviceCandidate& c : candidates) {
        if (disk && c.device == disk && c.description.volumeIndex < 0) diskIndex = c.description.diskIndex;
    }
    std::vector<std::shared_ptr<IStorageDevice>> volumes;
    for (const SavedDeviceCandidate& c : candidates) {
        if (diskIndex < 0 || c.description.diskIndex != diskIndex || c.description.volumeIndex < 0) continue;
        for (const std::shared_ptr<IStorageDevice>& h : holds) {
            if (h.get() == c.device) volumes.push_back(h);
        }
    }
    return volumes;
}

}  // namespace

SavedDeviceDescription DescribeDevice(IStorageDevice* device)
{
    for (const SavedDeviceCandidate& c : ListPresentDevices()) {
        if (c.device == device) return c.description;
    }
    return OwnDescription(device);
}

IStorageDevice* FindSavedDevice(const SavedDeviceDescription& saved, const std::vector<uint8_t>& identity,
                                std::shared_ptr<IStorageDevice>* hold,
                                std::vector<std::shared_ptr<IStorageDevice>>* volumes)
{
    // A rebuild under way may have listed a disk and not yet its volumes: the lists are read whole.
    const std::shared_ptr<void> quiet = QuietDeviceLists();
    std::vector<std::shared_ptr<IStorageDevice>> holds;
    const std::vector<SavedDeviceCandidate> candidates = HeldPresentDevices(&holds);
    // The volumes come from the same lists as the device: a rebuild after the lock is let go lists
    // other objects, among which the device found would no longer be listed with any volume.
    const auto give = [&holds, &candidates, hold, volumes](IStorageDevice* device) {
        if (hold) {
            hold->reset();
            for (const std::shared_ptr<IStorageDevice>& h : holds) {
                if (device && h.get() == device) *hold = h;
            }
        }
        if (volumes) *volumes = VolumesOf(device, candidates, holds);
        return device;
    };
    IStorageDevice* found = FindSavedDeviceIn(candidates, saved);
    if (identity.empty() || (found && VolumeIdentity(found, saved.fileSystemType) == identity))
        return give(found);
    // Another medium of the same size may sit where the saved one was: the saved volume is looked for
    // among all of that size.
    for (const SavedDeviceCandidate& c : candidates) {
        if (c.description.capacity == saved.capacity &&
            (c.device && c.device->GetDeviceType() != kStorageDeviceDisk) ==
                IdentifiesAVolume(saved.fileSystemType) &&
            VolumeIdentity(c.device, saved.fileSystemType) == identity)
            return give(c.device);
    }
    return give(found);
}

bool IsRestoreRunning()
{
    return g_restoresRunning.load() != 0;
}

SavedDeviceDescription LastRestoredDevice()
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    return g_lastRestored;
}

std::string DocumentsFolderOf(const std::string& home, uid_t owner)
{
    if (home.size() < 2 || home[0] != '/') return {};
    const auto owned = [owner](const std::string& path) {
        struct stat st {};
        return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
               st.st_uid == owner;
    };
    std::string named;
    // The user's own file: a regular file only (never a link, a pipe or a device that would block the
    // read), read with a bound, one plain value taken, nothing of it interpreted but a leading "$HOME".
    const int fd =
        open((home + "/.config/user-dirs.dirs").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat file {};
    FILE* dirs = fd >= 0 && fstat(fd, &file) == 0 && S_ISREG(file.st_mode) ? fdopen(fd, "r") : nullptr;
    if (!dirs && fd >= 0) close(fd);
    if (dirs) {
        char line[4096];
        for (int lines = 0; lines < 200 && std::fgets(line, sizeof line, dirs); ++lines) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            const std::string key = "XDG_DOCUMENTS_DIR=\"";
            if (text.rfind(key, 0) != 0 || text.size() < key.size() + 1 || text.back() != '"') continue;
            std::string value = text.substr(key.size(), text.size() - key.size() - 1);
            if (value.find_first_of("\\\"`") != std::string::npos) break;
            if (value.rfind("$HOME/", 0) == 0) value = home + value.substr(5);
            if (value.size() > 1 && value[0] == '/' && value.find("/..") == std::string::npos) named = value;
            break;
        }
        std::fclose(dirs);
    }
    for (const std::string& candidate : {named, home + "/Documents", home}) {
        if (owned(candidate)) return candidate;
    }
    return {};
}

std::string DefaultSaveFolder()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0 && !GetRecoveredFilesOwner(&uid, &gid)) return GetSavedScanFolder();
    if (uid != geteuid()) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
            return {};
        return DocumentsFolderOf(found->pw_dir, uid);
    }
    return DocumentsFolderOf(GetCurrentUserHome(), uid);
}

namespace {

std::mutex g_panelFolderMutex;
std::string g_panelFolder;  // the folder last used in a panel, as root for no other user

bool RunsForNoOtherUser()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    return uid == 0 && !GetRecoveredFilesOwner(&uid, &gid);
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string PanelStartFolder()
{
    if (!RunsForNoOtherUser()) return DefaultSaveFolder();
    {
        std::lock_guard<std::mutex> lock(g_panelFolderMutex);
        if (IsFolder(g_panelFolder)) return g_panelFolder;
    }
    const std::string home = GetCurrentUserHome();
    return IsFolder(home) ? home : GetSavedScanFolder();
}

void NotePanelFolderUsed(const std::string& path)
{
    if (path.empty() || path[0] != '/' || !RunsForNoOtherUser()) return;
    std::string folder = IsFolder(path) ? path : path.substr(0, path.find_last_of('/'));
    if (folder.empty()) folder = "/";
    std::lock_guard<std::mutex> lock(g_panelFolderMutex);
    g_panelFolder = folder;
}

std::string DefaultScanResultPath(const std::string& deviceName)
{
    const std::string folder = DefaultSaveFolder();
    if (folder.empty()) return {};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%m-%d-%Y at %H_%M_%S", &local);
    return folder + "/" + CleanRecoveredName(deviceName + "_" + stamp + ".rsf");
}

void SetRestoreStartDelay(std::chrono::milliseconds delay)
{
    g_restoreDelay = delay;
}

ScanResultError RestoreOutcome(const QVRestoreContext& context, bool stopped)
{
    if (context.GetLastError() != 0) return static_cast<ScanResultError>(context.GetLastError());
    // The saved trees never opened, and not for a stop: the device found held no volume that was read.
    if (!stopped && context.GetOpenCount() == 0) return kScanResultOtherVolume;
    // Every saved tree read and none of them for a name the device carries: it is not the saved volume.
    if (context.GetSavedRootCount() != 0 && context.GetReadRootCount() == context.GetSavedRootCount() &&
        context.GetTotalRestoredRoots() == 0)
        return kScanResultOtherVolume;
    return kScanResultOk;
}

int32_t StartSaveScanResult(const char* path, IProgress* progress)
{
    return StartDetached(path, progress, &Static_SaveScanResult);
}

int32_t StartRestoreScanResult(const char* path, IProgress* progress)
{
    ++g_restoresRunning;
    const int32_t started = StartDetached(path, progress, [](const std::string& p, IProgress* sink) {
        Static_RestoreScanResult(p, sink);
        --g_restoresRunning;
    });
    if (started != 0) --g_restoresRunning;
    return started;
}

void Static_SaveScanResult(const std::string& path, IProgress* progress)
{
    SaveRestoreProgress(progress, false, true);
    WriteLog("Saved scan: saving into %s\n", path.c_str());
    QVUIScan& scan = SharedUIScan();
    // Held for the whole save: a medium coming or going meanwhile has the lists rebuilt on another
    // thread, which hands the scan the listed device and lets go of the one it named before.
    const std::shared_ptr<IStorageDevice> held = scan.HoldDevice();
    IStorageDevice* device = held.get();
    const SavedScanSettings settings{scan.GetScanMode(device), scan.IsDeepScan()};
    std::vector<SavedRootSource> roots;
    for (IFilesystemNode* root : scan.GetFileSystemNodes()) {
        // A tree of the quick result a stopped deep scan keeps listed is saved with its own volume's
        // partitions, as it is recovered through its own reader; the deep scan's trees with the deep
        // result's.
        IDataRecovery* recovery = scan.GetNodeDataRecovery(root);
        if (!recovery && settings.scanMode != kRecoveryQuick)
            recovery = SharedUIRecovery().GetDataRecovery(SharedCPPPublic().GetFileSystemType(root));
        SavedRootSource source{root, {}};
        if (auto* data = dynamic_cast<CDataRecovery*>(recovery)) {
            const auto& list = data->GetPartitionList();
            source.partitions.assign(list.begin(),
                                     list.begin() + std::min<size_t>(list.size(), data->GetPartitionCount()));
        }
        roots.push_back(std::move(source));
    }
    // Without the scanned device the file could never be restored (no size, no name): not written.
    const SavedDeviceDescription described = DescribeDevice(device);
    const ScanResultError error = device
                                      ? SaveScanResultFile(path, settings, described, roots, progress,
                                                           VolumeIdentity(device, described.fileSystemType))
                                      : kScanResultNoDevice;
    if (error == kScanResultOk)
        WriteLog("Saved scan: %s saved\n", path.c_str());
    else
        WriteLog("Saved scan: %s not saved: %s\n", path.c_str(), DescribeScanResultError(error));
    if (error != kScanResultOk) SaveRestoreError(progress, error);
    SaveRestoreProgress(progress, true, false);
}

void Static_RestoreScanResult(const std::string& path, IProgress* progress)
{
    std::this_thread::sleep_for(g_restoreDelay);
    QVUIScan& scan = SharedUIScan();
    {
        // A recovery (stopped, finishing its current file) reads the result shown until it ends.
        const std::unique_lock<std::mutex> noScan = scan.HoldOffScans();
        scan.ResetScanData();
    }
    SaveRestoreProgress(progress, false, true);
    WriteLog("Saved scan: opening %s\n", path.c_str());
    CRSData data(kRSDataRead);
    SavedScanSettings settings;
    SavedDeviceDescription saved;
    ScanFileCheck check;
    ScanResultError error = OpenScanResultFile(path, &data, &settings, &saved, &check);
    {
        std::lock_guard<std::mutex> lock(g_catalogMutex);
        g_lastRestored = error == kScanResultOk ? saved : SavedDeviceDescription{};
    }
    // The rebuilt result, and the scan that names its device, keep that device: a rebuild of the lists
    // (a medium coming or going) would otherwise free it under them.
    std::shared_ptr<IStorageDevice> held;
    auto volumes = std::make_shared<std::vector<std::shared_ptr<IStorageDevice>>>();
    IStorageDevice* device =
        error == kScanResultOk ? FindSavedDevice(saved, check.identity, &held, volumes.get()) : nullptr;
    if (error == kScanResultOk && !device) error = kScanResultDeviceAbsent;
    if (error == kScanResultOk && !check.identity.empty() &&
        VolumeIdentity(device, saved.fileSystemType) != check.identity)
        error = kScanResultOtherVolume;
    if (error == kScanResultOk) {
        QVRestoreContext context(&data);
        context.SetFileCheck(std::move(check));
        scan.SetDeepScan(settings.deep);
        std::shared_ptr<IStorageDevice> keep = held;
        std::shared_ptr<void> kept = std::move(held);
        if (device->GetDeviceType() != kStorageDeviceDisk) volumes->clear();
        if (!volumes->empty()) {
            // A whole disk's saved volumes are rebuilt one by one: its volumes as the lists hold them
            // now (every one; a saved tree names the volume it belongs to), held with the results so a
            // rebuild of the lists meanwhile frees none of them. Without any scan since the start no
            // disk's volumes would be listed for it at all.
            kept = std::make_shared<std::pair<std::shared_ptr<void>, decltype(volumes)>>(std::move(kept),
                                                                                         volumes);
            scan.SetVolumeLister([device, volumes](IStorageDevice* disk) {
                std::vector<IStorageDevice*> list;
                if (disk == device) {
                    for (const auto& volume : *volumes) list.push_back(volume.get());
                }
                return list;
            });
        }
        scan.DoScan(device, &context, std::move(kept), std::move(keep));
        scan.SetNotifyEnabled(1);
        error = RestoreOutcome(context, scan.WasLastScanStopped());
    }
    if (error != kScanResultOk) {
        WriteLog("Saved scan: %s not restored: %s\n", path.c_str(), DescribeScanResultError(error));
        SaveRestoreError(progress, error);
    }
    data.Close();
    if (error == kScanResultOk) WriteLog("Saved scan: %s restored\n", path.c_str());
    SaveRestoreProgress(progress, true, false);
}
