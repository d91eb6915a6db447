// The pages' device lists and scan requests over the running system: a FAT32 image attached as a loop
// device, compared with the engine's own lists; a quick scan and a deep scan requested through the
// entry, followed through their notifications. Only the loop device made here is looked at.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "controller/QVUIController.h"
#include "devices/DeviceRecords.h"
#include "devices/FileSystemType.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "devices/QVUIDeviceData.h"
#include "enum/IEnumDeviceEx.h"
#include "nodes/IFileNode.h"
#include "ops/QVResultTreeLock.h"
#include "ops/QVUIRecovery.h"
#include "ops/QVUIScan.h"
#include "ops/ScanResultStore.h"
#include "ops/ScanResultThreads.h"
#include "qt/QVUINotifier.h"
#include "recovery/IRecoveryController.h"
#include "rsdata/CRSData.h"
#include "support/TestSupport.h"

namespace {

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "bridge_controller_loop_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

template <typename Pred>
bool Spin(Pred pred, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

// The one volume of a loop device in the listed disks (a stick without a table), or null.
DiskVolumeNodePtr OnlyVolumeOf(const std::string& device)
{
    DiskVolumeNodePtr volume;
    for (const DiskVolumeNodePtr& node : QVUIController::GetDeviceInfo()) {
        if (node->DiskPath() == device && node->Children().size() == 1) volume = node->Children()[0];
    }
    return volume;
}

// The only volume of the loop device once the device lists are built again; null when the loop device
// did not attach or the lists hold no such volume.
DiskVolumeNodePtr ListedVolume(const kvtest::LoopDevice& loop)
{
    if (!loop.ok()) return nullptr;
    QVUIController::RefreshDeviceInfoAndWait();
    return OnlyVolumeOf(loop.device());
}

// Copies count files of pattern bytes (prefix0ext, prefix1ext ...; sizes base, base + step ...; seeds
// seed, seed + 1 ...) into folder of the FAT image.
bool CopyPatternFiles(const kvtest::TempDir& dir, const std::string& image, const std::string& folder,
                      const std::string& prefix, const std::string& ext, int count, uint64_t base,
                      uint64_t step, int seed)
{
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i) + ext;
        kvtest::MakePatternFile(dir.File(name), static_cast<size_t>(base + step * static_cast<uint64_t>(i)),
                                static_cast<uint32_t>(seed + i));
        if (!kvtest::MtoolsCopyIn(image, dir.File(name), folder + name)) return false;
    }
    return true;
}

// A quick scan of every file type on the volume, waited for to its end and its worker's.
bool QuickScanToTheEnd(DiskVolumeNodeData* volume)
{
    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);
    QVUIController::ResetShouldBuild();
    QVUIController::DoScanWithData(volume, "NormalScanValue");
    return Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); });
}

TEST(ControllerLoopTest, DeviceListsAndScanRequests)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("losetup");
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ull << 20, 32, "KVBRIDGE"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/DCIM/", "f", ".txt", 6, 90000, 1000, 1));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());

    QStringList keys;
    QObject listener;  // its connection ends with the test
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, &listener, [&](const QString& key) {
        keys << key;
        if (key == "NormalScanValue") {
            double percent = 0;
            uint64_t count = 0;
            QVUIController::GetScanProgress(&percent, &count);
            keys << QString::number(percent, 'f', 3);
        }
    });

    // Built once on a thread of its own; a second request while it runs posts nothing more.
    QVUIController::NotifyDeviceInfoAfterInit("aInitFinished");
    QVUIController::NotifyDeviceInfoAfterInit("aInitFinished");
    ASSERT_TRUE(Spin([&] { return keys.contains("aInitFinished"); }));
    Spin([] { return false; }, 300);
    EXPECT_EQ(keys.count("aInitFinished"), 1);
    ASSERT_EQ(SharedUIDeviceData().GetState(), kDeviceDataReady);

    // The pages' list equals the engine's: the same disks in the same order, each with its volumes.
    IEnumDeviceEx* engine = GetEnumDeviceEx();
    int32_t diskCount = 0;
    ASSERT_EQ(engine->GetDisks(nullptr, &diskCount), kResultOk);
    std::vector<IStorageDevice*> disks(static_cast<size_t>(diskCount));
    ASSERT_EQ(engine->GetDisks(disks.data(), &diskCount), kResultOk);
    const std::vector<DiskVolumeNodePtr> nodes = QVUIController::GetDeviceInfo();
    ASSERT_EQ(nodes.size(), disks.size());
    const DiskVolumeNodeData* ours = nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->DiskIndex(), static_cast<int32_t>(i));
        EXPECT_EQ(SharedUIDeviceData().GetDevice(static_cast<int32_t>(i), -1), disks[i]);
        int32_t volumeCount = 0;
        engine->GetVolumes(disks[i], nullptr, &volumeCount);
        EXPECT_LE(nodes[i]->Children().size(), static_cast<size_t>(volumeCount));
        if (nodes[i]->DiskPath() == loop.device()) ours = nodes[i].get();
    }
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(ours->Capacity(), int64_t{40} << 20);
    EXPECT_EQ(ours->IsDmg(), 1);  // a loop device is an attached image
    ASSERT_EQ(ours->Children().size(), 1u);
    const DiskVolumeNodeData& volume = *ours->Children()[0];
    EXPECT_EQ(volume.FileSystem(), kFileSystemFAT32);
    EXPECT_EQ(volume.DiskIndex(), ours->DiskIndex());
    EXPECT_EQ(volume.VolumeIndex(), 0);
    EXPECT_TRUE(volume.DiskPath().empty());
    int32_t d = -2, v = -2;
    EXPECT_EQ(
        SharedUIDeviceData().GetDeviceIndex(SharedUIDeviceData().GetDevice(volume.DiskIndex(), 0), &d, &v),
        1);
    EXPECT_EQ(d, ours->DiskIndex());
    EXPECT_EQ(v, 0);
    EXPECT_EQ(SharedUIDeviceData().GetDevice(-1, 0), nullptr);
    EXPECT_EQ(SharedUIDeviceData().GetDevice(static_cast<int32_t>(nodes.size()), -1), nullptr);
    // Ready lists are announced at once, without a new enumeration.
    keys.clear();
    QVUIController::NotifyDeviceInfoAfterInit("again");
    ASSERT_TRUE(Spin([&] { return keys.contains("again"); }));

    // A quick scan of the volume: notifications while it runs, then the final record.
    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);
    QVUIController::ResetShouldBuild();
    keys.clear();
    QVUIController::DoScanWithData(&volume, "NormalScanValue");
    ASSERT_TRUE(Spin([&] { return keys.contains("NormalScanValue") && !QVUIController::IsScanRunning(); }));
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanWorkerAlive(); }));
    Spin([] { return false; }, 300);
    EXPECT_EQ(QVUIController::IsDeepScan(), 0);
    std::vector<double> percents;
    for (qsizetype i = 0; i + 1 < keys.size(); ++i) {
        if (keys[i] == "NormalScanValue") percents.push_back(keys[i + 1].toDouble());
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(SharedUIScan().GetProgressRecord().kind, uint32_t{kProgressEnd});
    uint64_t size = 0, count = 0;
    QVUIController::GetScanFileSize(&size, &count);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(size, 6u * 90000 + 15000);

    // Read by the pages while it runs and stopped; then requested twice in a row, the second time
    // while the first winds down: the new run is not ended by the old one's end record.
    for (int round = 0; round < 2; ++round) {
        QVUIController::SetViewType(0);
        OpEntryList roots;  // the page drops its trees when it asks for a new scan
        QVUIController::DoScanWithData(&volume, "NormalScanValue");
        for (int i = 0; i < 3; ++i) QVUIController::GetScanTreeNodeData(&roots, 0);
        if (round == 1) QVUIController::StopScan(0);
        while (QVUIController::IsScanRunning() || QVUIController::IsScanWorkerAlive()) {
            QVUIController::GetScanTreeNodeData(&roots, 0);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QVUIController::GetScanTreeNodeData(&roots, 0);
        EXPECT_EQ(roots.size(), round == 0 ? 1u : SharedUIScan().GetFileSystemNodes().size());
    }
    QVUIController::DoScanWithData(&volume, "NormalScanValue");
    QVUIController::StopScan(0);
    QVUIController::DoScanWithData(&volume, "NormalScanValue");
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 6u);

    // The same volume again, deep.
    keys.clear();
    QVUIController::DoDeepScan("NormalScanValue");
    ASSERT_TRUE(Spin([&] { return keys.contains("NormalScanValue") && !QVUIController::IsScanRunning(); }));
    EXPECT_EQ(QVUIController::IsDeepScan(), 1);
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_GE(SharedUIScan().GetFoundFileCount(), 6u);

    // A media event while a deep scan runs and the pages read its trees: the request returns at once,
    // the lists are rebuilt on their own thread around the scan, which goes on. The event is an
    // unrelated attach: the scan's device is found again in the new lists, and the next deep scan
    // starts.
    const std::string otherImage = dir.File("other.img");
    ASSERT_TRUE(kvtest::MakeFatImage(otherImage, 32ull << 20, 16, "OTHER"));
    kvtest::LoopDevice other(otherImage);
    ASSERT_TRUE(other.ok());
    keys.clear();
    QVUIController::SetViewType(0);
    OpEntryList roots;
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::GetScanTreeNodeData(&roots, 0);
    QVUIController::RefreshDeviceInfo();
    ASSERT_TRUE(Spin([&] {
        QVUIController::GetScanTreeNodeData(&roots, 0);
        return keys.contains("aInitFinished");
    }));
    EXPECT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_EQ(QVUIController::IsDeviceRefreshRunning(), 0);
    EXPECT_EQ(SharedUIDeviceData().GetState(), kDeviceDataReady);
    // A save after the media event describes the scanned volume, so it can be restored later.
    {
        const std::string saved = dir.File("after-attach.rsf");
        Static_SaveScanResult(saved, nullptr);
        CRSData data(kRSDataRead);
        SavedScanSettings settings;
        SavedDeviceDescription description;
        ASSERT_EQ(OpenScanResultFile(saved, &data, &settings, &description), kScanResultOk);
        EXPECT_EQ(description.capacity, uint64_t{40} << 20);
        EXPECT_EQ(description.fileSystemType, uint32_t{kFileSystemFAT32});
        EXPECT_FALSE(description.name.empty());
        data.Close();
    }
    keys.clear();
    QVUIController::ResetShouldBuild();  // as the page does before a scan: the stop built nothing
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    ASSERT_TRUE(Spin([&] { return keys.contains("NormalScanValue") && !QVUIController::IsScanRunning(); }));
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_EQ(QVUIController::IsDeepScan(), 1);
    EXPECT_GE(SharedUIScan().GetFoundFileCount(), 6u);
    SharedUIScan().SetDeepScan(0);
}

// The open descriptors of this process that name the device.
int OpenDescriptorsOf(const std::string& device)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == device) ++count;
    }
    return count;
}

// Refreshes the lists as the disk list does on a media event and waits for the rebuilt lists.
void RefreshAndWait(QStringList& keys)
{
    keys.removeAll("aInitFinished");
    QVUIController::RefreshDeviceInfo();
    ASSERT_TRUE(Spin([&] { return keys.contains("aInitFinished"); }));
}

// A deep scan, paused and running, goes on through another disk's attach, resize to nothing and
// removal: it reads its whole device and finds its files; the lists are rebuilt around it and list
// the new disk while it runs; the deep scan asked for afterwards starts on the same device. The disks
// are listed without being held open: a listed disk nobody scans has no descriptor of ours.
TEST(ControllerLoopTest, ScanRunsOnThroughOtherMediaEvents)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "truncate"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    constexpr uint64_t kBytes = 768ull << 20;
    ASSERT_TRUE(kvtest::MakeFatImage(image, kBytes, 32, "STICK"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "p", ".bin", 3, 200000, 5000, 40));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());

    QStringList keys;
    QObject listener;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, &listener,
                     [&](const QString& key) { keys << key; });
    RefreshAndWait(keys);
    const auto nodeOf = [](const std::string& device) -> DiskVolumeNodePtr {
        for (const DiskVolumeNodePtr& node : QVUIController::GetDeviceInfo()) {
            if (node->DiskPath() == device && node->Children().size() == 1) return node->Children()[0];
        }
        return nullptr;
    };
    const DiskVolumeNodePtr volume = nodeOf(loop.device());
    ASSERT_TRUE(volume);
    EXPECT_EQ(OpenDescriptorsOf(loop.device()), 0);

    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);
    QVUIController::ResetShouldBuild();
    SharedUIScan().SetDeepScan(1);
    ASSERT_EQ(
        QVUIController::DoScanWithDiskIndex(volume->DiskIndex(), volume->VolumeIndex(), "NormalScanValue"),
        1);
    ASSERT_TRUE(Spin([] { return SharedUIScan().GetProgressRecord().done > 0; }, 60000));
    QVUIController::PauseOrResumeScan();
    ASSERT_EQ(QVUIController::IsPause(), 1);

    const std::string otherImage = dir.File("u2.img");
    ASSERT_TRUE(kvtest::MakeFatImage(otherImage, 32ull << 20, 16, "OTHER"));
    std::optional<kvtest::LoopDevice> other(std::in_place, otherImage);
    ASSERT_TRUE(other->ok());
    const std::string otherDevice = other->device();
    for (int event = 0; event < 3; ++event) {
        if (event == 1) {
            kvtest::RunOrFail({"truncate", "-s", "0", otherImage});
            kvtest::RunOrFail({"losetup", "-c", otherDevice});
        } else if (event == 2) {
            other.reset();
        }
        RefreshAndWait(keys);
        EXPECT_EQ(nodeOf(otherDevice) != nullptr, event == 0) << event;
        EXPECT_EQ(OpenDescriptorsOf(otherDevice), 0) << event;
        if (event == 2) break;
        EXPECT_EQ(QVUIController::IsScanRunning(), 1) << event;
        EXPECT_EQ(QVUIController::IsPause(), 1) << event;
        if (event == 1) QVUIController::PauseOrResumeScan();  // the removal comes while it runs
    }
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    const ProgressRecord end = SharedUIScan().GetProgressRecord();
    EXPECT_EQ(end.kind, uint32_t{kProgressEnd});
    EXPECT_GT(end.total, 0u);
    EXPECT_EQ(end.done, end.total);
    EXPECT_GE(SharedUIScan().GetFoundFileCount(), 3u);
    EXPECT_FALSE(keys.contains("aInitFinished") && QVUIController::IsDeviceRefreshRunning());

    // The deep scan asked for now finds the scanned device in the rebuilt lists.
    keys.clear();
    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::StopScan(0);
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    SharedUIScan().SetDeepScan(0);
}

// A deep scan asked for after a quick scan, as the page asks for it: the quick scan's result stays
// listed, and its count is the least the deep scan reports found, from the request on: paused at once
// (before the engine reads a sector), paused, and running. At its end the deep result alone is listed.
TEST(ControllerLoopTest, TheQuickResultStaysListedThroughADeepScan)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 512ull << 20, 32, "DEEPEN"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/DCIM/", "d", ".bin", 5, 150000, 7000, 60));
    kvtest::RunOrFail({"mdel", "-i", image, "::/DCIM/d4.bin"});  // deleted beside the live ones
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);

    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::vector<IFilesystemNode*> quick = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(quick.empty());
    uint64_t size = 0, quickCount = 0;
    QVUIController::GetScanFileSize(&size, &quickCount);
    ASSERT_EQ(quickCount, 5u);
    const auto listsQuick = [&] {
        const std::vector<IFilesystemNode*> roots = SharedUIScan().GetFileSystemNodes();
        return roots.size() >= quick.size() && std::equal(quick.begin(), quick.end(), roots.begin());
    };
    const auto foundNow = [] {
        double percent = 0;
        uint64_t count = 0;
        QVUIController::GetScanProgress(&percent, &count);
        return count;
    };
    // The page's tree by path, refreshed as the page refreshes it on each notification.
    QVUIController::SetViewType(0);
    const auto treeRoots = [] {
        OpEntryList roots;
        QVUIController::GetScanTreeNodeData(&roots, 0);
        return roots.size();
    };

    int notes = 0, listed = 0;
    uint64_t least = UINT64_MAX;
    QObject listener;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, &listener, [&](const QString& key) {
        if (key != "NormalScanValue" || !QVUIController::IsScanRunning()) return;
        ++notes;
        if (listsQuick()) ++listed;
        least = std::min(least, foundNow());
    });
    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::PauseOrResumeScan();
    ASSERT_EQ(QVUIController::IsPause(), 1);
    for (int look = 0; look < 2; ++look) {
        EXPECT_TRUE(listsQuick()) << look;
        EXPECT_EQ(treeRoots(), quick.size()) << look;
        EXPECT_EQ(foundNow(), quickCount) << look;
        Spin([] { return false; }, 500);  // the worker meanwhile reaches the pause
    }
    EXPECT_EQ(QVUIController::IsPause(), 1);
    QVUIController::PauseOrResumeScan();
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    EXPECT_GT(notes, 0);
    EXPECT_EQ(listed, notes);
    EXPECT_GE(least, quickCount);
    const std::vector<IFilesystemNode*> deep = SharedUIScan().GetFileSystemNodes();
    EXPECT_FALSE(deep.empty());
    for (IFilesystemNode* root : quick) EXPECT_EQ(std::count(deep.begin(), deep.end(), root), 0);
    QVUIController::GetScanFileSize(&size, &quickCount);
    EXPECT_GE(quickCount, 5u);
    SharedUIScan().SetDeepScan(0);
}

// The files an entry list holds below it: file entries, and those of the nodes below.
std::set<IFileNode*> FilesBelow(const OpEntryList& entries)
{
    std::set<IFileNode*> files;
    std::vector<const OpEntryList*> pending{&entries};
    while (!pending.empty()) {
        const OpEntryList* list = pending.back();
        pending.pop_back();
        for (const OpEntry& entry : *list) {
            if (IFileNode* const* file = std::get_if<IFileNode*>(&entry)) {
                files.insert(*file);
            } else if (const OpNodePtr* node = std::get_if<OpNodePtr>(&entry); node && *node) {
                if (auto children = (*node)->Children()) pending.push_back(children.get());
            }
        }
    }
    return files;
}

template <typename Map>
std::set<IFileNode*> FilesOf(const Map& map)
{
    std::set<IFileNode*> files;
    if constexpr (std::is_same_v<Map, TypeNodeMap>) {
        for (const auto& [bit, nodes] : map) files.insert(nodes.begin(), nodes.end());
    } else {
        for (const auto& [year, months] : map)
            for (const auto& [month, nodes] : months) files.insert(nodes.begin(), nodes.end());
    }
    return files;
}

// While a deep scan runs, paused or not, the views by type and by date list what the quick scan
// found, as the tree by path does; the quick result's pictures have their thumbnails and its checked
// files count. At the deep scan's end those views hold the deep result alone, also in trees the pages
// built while it ran.
TEST(ControllerLoopTest, TheQuickResultIsGroupedAndPreviewedThroughADeepScan)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel", "convert"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "GROUPS"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
    kvtest::RunOrFail({"convert", "-size", "96x64", "gradient:red-blue", dir.File("view.png")});
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("view.png"), "/DCIM/view.png"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/DCIM/", "k", ".bin", 4, 130000, 6000, 20));
    kvtest::RunOrFail({"mdel", "-i", image, "::/DCIM/k3.bin"});  // deleted beside the live ones
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);

    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    QVUIScan& scan = SharedUIScan();
    const std::set<IFileNode*> quick = FilesOf(scan.GetTypeNodeMap());
    const std::set<IFileNode*> created = FilesOf(scan.GetCreateDateMap());
    const std::set<IFileNode*> modified = FilesOf(scan.GetModifyDateMap());
    ASSERT_EQ(quick.size(), 5u);
    ASSERT_EQ(created.size(), 5u);
    ASSERT_EQ(modified.size(), 5u);
    IFileNode* picture = nullptr;
    for (IFileNode* file : quick) {
        if (std::string(file->GetName()) == "view.png") picture = file;
    }
    ASSERT_NE(picture, nullptr);
    // Asked for as the deep scan's worker starts, a thumbnail may meet the tree generation that start
    // moves on, and is refused; the page then asks again with the new one.
    const auto thumbnail = [picture] {
        for (;;) {
            const uint64_t generation = QVUIController::ResultTreeGeneration();
            QImage image = QVUIController::ThumbnailForFileRef(
                static_cast<qint64>(reinterpret_cast<intptr_t>(picture)), generation);
            if (!image.isNull() || QVUIController::ResultTreeGeneration() == generation) return image;
        }
    };
    ASSERT_EQ(thumbnail().size(), QSize(96, 64));
    // The pages' trees by type and by both dates, as the pages keep them over the deep scan.
    OpEntryList types, createdDates, modifiedDates;
    const auto refresh = [&] {
        const std::pair<int32_t, OpEntryList*> views[] = {
            {1, &types}, {2, &createdDates}, {3, &modifiedDates}};
        for (const auto& [view, roots] : views) {
            QVUIController::SetViewType(view);
            QVUIController::GetScanTreeNodeData(roots, 0);
        }
        QVUIController::SetViewType(0);
    };

    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::PauseOrResumeScan();
    ASSERT_EQ(QVUIController::IsPause(), 1);
    for (int look = 0; look < 2; ++look) {
        refresh();
        const std::set<IFileNode*> grouped = FilesOf(scan.GetTypeNodeMap());
        EXPECT_TRUE(std::includes(grouped.begin(), grouped.end(), quick.begin(), quick.end())) << look;
        EXPECT_EQ(FilesBelow(types), grouped) << look;
        const std::set<IFileNode*> inCreated = FilesBelow(createdDates);
        const std::set<IFileNode*> inModified = FilesBelow(modifiedDates);
        EXPECT_TRUE(std::includes(inCreated.begin(), inCreated.end(), created.begin(), created.end()))
            << look;
        EXPECT_TRUE(std::includes(inModified.begin(), inModified.end(), modified.begin(), modified.end()))
            << look;
        EXPECT_EQ(thumbnail().size(), QSize(96, 64)) << look;
        Spin([] { return false; }, 500);  // the worker meanwhile reaches the pause
    }
    // A check mark on a file of the quick result counts, and is cleared with the others.
    {
        QVResultTreeLock::WriteGuard trees;
        picture->SetCheckState(kCheckStateChecked);
    }
    scan.NoteCheckStateSet();
    int32_t count = 0;
    uint64_t size = 0;
    QVUIController::GetSelectedFilesAmount(&count, &size);
    EXPECT_EQ(count, 1);
    QVUIController::UnselectedAllNodes();
    count = 0;
    QVUIController::GetSelectedFilesAmount(&count, &size);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(QVUIController::IsPause(), 1);
    QVUIController::PauseOrResumeScan();
    // Its pictures are read while the deep scan reads the device.
    int pictures = 0, thumbnails = 0;
    ASSERT_TRUE(Spin(
        [&] {
            if (QVUIController::IsScanRunning()) {
                ++thumbnails;
                if (thumbnail().size() == QSize(96, 64)) ++pictures;
            }
            return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive();
        },
        120000));
    EXPECT_EQ(pictures, thumbnails);
    // The deep result alone, in the maps and in the trees built while the deep scan ran.
    refresh();
    const std::set<IFileNode*> deep = FilesOf(scan.GetTypeNodeMap());
    EXPECT_GE(deep.size(), 4u);
    for (IFileNode* file : quick) EXPECT_EQ(deep.count(file), 0u);
    EXPECT_EQ(FilesBelow(types), deep);
    EXPECT_EQ(FilesBelow(createdDates), FilesOf(scan.GetCreateDateMap()));
    EXPECT_EQ(FilesBelow(modifiedDates), FilesOf(scan.GetModifyDateMap()));
    for (IFileNode* file : FilesBelow(modifiedDates)) EXPECT_EQ(quick.count(file), 0u);
    SharedUIScan().SetDeepScan(0);
}

// A deep scan ended by the removal of its disk (stopped by the page, the lists rebuilt without it)
// has built no result: the quick result it deepened is the result again, with its figures, its maps
// and its readers, rather than an empty result while the quick one is still in memory.
TEST(ControllerLoopTest, ADeepScanEndedByTheDisksRemovalKeepsTheQuickResult)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel", "truncate"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "PULLED"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "g", ".bin", 4, 120000, 9000, 70));
    kvtest::RunOrFail({"mdel", "-i", image, "::/g3.bin"});  // deleted beside the live ones
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);

    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::vector<IFilesystemNode*> quick = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(quick.empty());
    uint64_t quickSize = 0, quickCount = 0;
    QVUIController::GetScanFileSize(&quickSize, &quickCount);
    ASSERT_EQ(quickCount, 4u);
    const auto mapped = [] {
        size_t files = 0;
        for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) files += nodes.size();
        return files;
    };
    ASSERT_EQ(mapped(), 4u);

    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::PauseOrResumeScan();
    ASSERT_EQ(QVUIController::IsPause(), 1);
    Spin([] { return false; }, 300);  // the worker meanwhile reaches the pause
    // The disk goes: its medium shrinks to nothing, the page stops the scan without waiting for
    // results, the disk list has the lists rebuilt.
    kvtest::RunOrFail({"truncate", "-s", "0", image});
    kvtest::RunOrFail({"losetup", "-c", loop.device()});
    QVUIController::StopScan(1);
    QVUIController::RefreshDeviceInfoAndWait();
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    EXPECT_EQ(SharedUIScan().GetFileSystemNodes(), quick);
    EXPECT_EQ(QVUIController::IsDeepScan(), 0);  // a save writes the result as the quick one it is
    uint64_t size = 0, count = 0;
    QVUIController::GetScanFileSize(&size, &count);
    EXPECT_EQ(count, quickCount);
    EXPECT_EQ(size, quickSize);
    EXPECT_EQ(mapped(), 4u);
    QVUIController::SetViewType(0);
    OpEntryList roots;
    QVUIController::GetScanTreeNodeData(&roots, 0);
    EXPECT_EQ(roots.size(), quick.size());
    for (IFilesystemNode* root : quick) EXPECT_NE(SharedUIScan().GetNodeDataRecovery(root), nullptr);
    SharedUIScan().SetDeepScan(0);
}

// Deep Scan pressed again right after Stop, while a deep scan stopped before it built a tree still
// winds down (its end record held here, as on a slow disk; the page asks once the bridge reports no
// scan running): the stopped scan's last step lists the quick result again, and the new request is
// still a deep scan over that result. It keeps the quick result alive and listed while it runs, so
// the trees the page refreshes on each notification, made of those roots, stay readable to its end.
TEST(ControllerLoopTest, ADeepScanAskedAsAnEmptyStoppedOneWindsDownIsDeep)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "AGAIN"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DCIM"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/DCIM/", "r", ".bin", 4, 130000, 6000, 40));
    kvtest::RunOrFail({"mdel", "-i", image, "::/DCIM/r3.bin"});  // deleted beside the live ones
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::vector<IFilesystemNode*> quick = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(quick.empty());

    // Stopped at its start record, before it reads a sector; its end comes slowly.
    std::atomic<int> ends{0};
    std::atomic<bool> stopped{false};
    SharedUIScan().SetProgressHook([&](const ProgressRecord& record) {
        if (!stopped.exchange(true)) QVUIController::StopScan(0);
        if (record.kind == kProgressEnd && ends.fetch_add(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    ASSERT_TRUE(Spin([&] { return ends.load() > 0; }, 60000));
    ASSERT_EQ(QVUIController::IsScanRunning(), 0);
    ASSERT_EQ(QVUIController::IsScanWorkerAlive(), 1);  // the stopped scan's last step is to come

    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    // The page's tree by path, refreshed on every notification: its entries are walked again at each.
    QVUIController::SetViewType(0);
    OpEntryList tree;
    int notes = 0, listedQuick = 0;
    QObject listener;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, &listener, [&](const QString& key) {
        if (key != "NormalScanValue") return;
        ++notes;
        QVUIController::GetScanTreeNodeData(&tree, 0);
        const std::vector<IFilesystemNode*> roots = SharedUIScan().GetFileSystemNodes();
        if (QVUIController::IsScanRunning() && roots.size() >= quick.size() &&
            std::equal(quick.begin(), quick.end(), roots.begin()))
            ++listedQuick;
    });
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    QVUIController::GetScanTreeNodeData(&tree, 0);
    EXPECT_GT(notes, 0);
    EXPECT_GT(listedQuick, 0);
    EXPECT_EQ(ends.load(), 2);
    EXPECT_EQ(QVUIController::IsDeepScan(), 1);
    IRecoveryController* controller = SharedUIScan().GetRecoveryController();
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(controller->GetType(), uint32_t{kRecoveryQuick});
    uint64_t size = 0, count = 0;
    QVUIController::GetScanFileSize(&size, &count);
    EXPECT_GE(count, 3u);
    SharedUIScan().SetProgressHook({});
    SharedUIScan().SetDeepScan(0);
}

// A deep scan asked for at once after a stop, while the stopped scan still winds down: the stopped
// scan's end (its end record, held here for a while, and its last step) is not the new scan's, so the
// bridge never looks ended and then runs on; the stopped scan does not run on under the new one's
// state either. The new scan reads its whole device and ends once.
TEST(ControllerLoopTest, TheStoppedScansEndIsNotTheNextScans)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "AGAIN"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "a", ".bin", 3, 110000, 4000, 90));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);

    std::atomic<int> ends{0};
    SharedUIScan().SetProgressHook([&](const ProgressRecord& record) {
        // The first end (the stopped scan's) comes slowly, as on a slow or failing disk.
        if (record.kind == kProgressEnd && ends.fetch_add(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);
    QVUIController::ResetShouldBuild();
    SharedUIScan().SetDeepScan(1);
    ASSERT_EQ(
        QVUIController::DoScanWithDiskIndex(volume->DiskIndex(), volume->VolumeIndex(), "NormalScanValue"),
        1);
    ASSERT_TRUE(Spin([] { return SharedUIScan().GetProgressRecord().done > 0; }, 60000));
    QVUIController::PauseOrResumeScan();  // paused for the Stop question
    ASSERT_EQ(QVUIController::IsPause(), 1);
    QVUIController::StopScan(0);
    ASSERT_TRUE(Spin([&] { return ends.load() > 0; }));  // the stopped scan's end is on its way
    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    bool looked = false, ranOn = false;
    ASSERT_TRUE(Spin(
        [&] {
            if (!QVUIController::IsScanRunning())
                looked = true;
            else if (looked)
                ranOn = true;
            return looked && !QVUIController::IsScanWorkerAlive();
        },
        120000));
    Spin(
        [&] {
            ranOn = ranOn || QVUIController::IsScanRunning();
            return false;
        },
        300);
    EXPECT_FALSE(ranOn);
    EXPECT_EQ(ends.load(), 2);
    const ProgressRecord end = SharedUIScan().GetProgressRecord();
    EXPECT_EQ(end.kind, uint32_t{kProgressEnd});
    EXPECT_GT(end.total, 0u);
    EXPECT_EQ(end.done, end.total);
    EXPECT_GE(SharedUIScan().GetFoundFileCount(), 3u);
    SharedUIScan().SetProgressHook({});
    SharedUIScan().SetDeepScan(0);
}

// A scan asked for while the stopped one still winds down waits for it before it begins: a pause or a
// stop asked for meanwhile (the page applies a pause wanted before the request at once; the scanned
// disk may go) holds when it begins. It reads no sector then: paused until resumed, or stopped.
TEST(ControllerLoopTest, APauseOrStopWhileTheNextScanWaitsHolds)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "WAITED"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "w", ".bin", 3, 120000, 5000, 30));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));

    for (const bool stop : {true, false}) {
        // The first deep scan is stopped at its start record; its end comes slowly. Records after the
        // second request are the second scan's (the first one's are no longer the operation's).
        std::atomic<bool> stopped{false}, asked{false};
        std::atomic<int> ends{0}, laterRecords{0};
        SharedUIScan().SetProgressHook([&](const ProgressRecord& record) {
            if (asked) ++laterRecords;
            if (!stopped.exchange(true)) QVUIController::StopScan(0);
            if (record.kind == kProgressEnd && ends.fetch_add(1) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
        });
        QVUIController::ResetShouldBuild();
        ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1) << stop;
        ASSERT_TRUE(Spin([&] { return ends.load() > 0; }, 60000)) << stop;
        ASSERT_EQ(QVUIController::IsScanRunning(), 0) << stop;

        asked = true;
        QVUIController::ResetShouldBuild();
        ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1) << stop;
        if (stop) {
            QVUIController::StopScan(1);  // the scanned disk went
        } else {
            QVUIController::PauseOrResumeScan();
            ASSERT_EQ(QVUIController::IsPause(), 1);
        }
        Spin([] { return false; }, 1500);  // the first scan's last step, and the second one's start
        EXPECT_EQ(laterRecords.load(), 0) << stop;
        if (stop) {
            EXPECT_EQ(QVUIController::IsScanRunning(), 0);
        } else {
            EXPECT_EQ(QVUIController::IsPause(), 1);
            QVUIController::StopScan(0);
        }
        ASSERT_TRUE(Spin(
            [] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }, 120000))
            << stop;
        SharedUIScan().SetProgressHook({});
    }
    SharedUIScan().SetDeepScan(0);
}

// A saved scan opened again reads the listed device it was saved from: the rebuilt result keeps that
// device alive, so a rebuild of the lists (any media event) frees none that the result and the scan
// still point at (the next rebuild reads the scan's device to find it again in the new lists).
TEST(ControllerLoopTest, AnOpenedSavedScanKeepsTheDeviceItReads)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "REOPEN"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "r", ".bin", 2, 80000, 3000, 80));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::string saved = dir.File("stick.rsf");
    Static_SaveScanResult(saved, nullptr);

    // Opened with lists rebuilt since the scan (as after a start): the device found is the lists' alone.
    QVUIController::RefreshDeviceInfoAndWait();
    QVUIController::beginSaveOrRestoreNode(0, QString::fromStdString(saved));
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    ASSERT_EQ(SharedUIScan().GetFoundFileCount(), 2u);
    std::weak_ptr<IStorageDevice> read = GetEnumDeviceEx()->Retain(SharedUIScan().GetDevice());
    ASSERT_FALSE(read.expired());
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        QVUIController::RefreshDeviceInfoAndWait();
        EXPECT_FALSE(read.expired()) << rebuild;
    }
    ASSERT_NE(SharedUIScan().GetDevice(), nullptr);
    // Opened again, and the lists rebuilt while the restore has not begun reading: the device the scan
    // names meanwhile (the one the lists gave it) stays alive for the rebuild after.
    const std::weak_ptr<IStorageDevice> named = GetEnumDeviceEx()->Retain(SharedUIScan().GetDevice());
    ASSERT_FALSE(named.expired());
    QVUIController::beginSaveOrRestoreNode(0, QString::fromStdString(saved));
    QVUIController::RefreshDeviceInfoAndWait();
    EXPECT_TRUE(QVUIController::IsScanRunning());
    EXPECT_FALSE(named.expired());
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    ASSERT_EQ(SharedUIScan().GetFoundFileCount(), 2u);
    QVUIController::RefreshDeviceInfoAndWait();
    // The next scan lets go of the result, and of the device after it.
    QVUIController::ResetShouldBuild();
    volume = OnlyVolumeOf(loop.device());
    ASSERT_TRUE(volume);
    QVUIController::DoScanWithData(volume.get(), "NormalScanValue");
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_TRUE(read.expired());
}

// A saved scan opened while a recovery stopped a moment ago still copies its current file (it holds
// off scans until it has ended, as here): the result shown and its readers stay until then, and the
// saved scan opens after.
TEST(ControllerLoopTest, ASavedScanOpensAfterAStoppedRecoveryHasEnded)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "COPYING"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "c", ".bin", 2, 70000, 5000, 60));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::string saved = dir.File("stick.rsf");
    Static_SaveScanResult(saved, nullptr);
    const std::vector<IFilesystemNode*> shown = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(shown.empty());
    IDataRecovery* reader = SharedUIScan().GetNodeDataRecovery(shown[0]);
    ASSERT_NE(reader, nullptr);

    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread copier([&] {
        const std::unique_lock<std::mutex> noScan = SharedUIScan().HoldOffScans();
        holding = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    ASSERT_TRUE(Spin([&] { return holding.load(); }));
    QVUIController::beginSaveOrRestoreNode(0, QString::fromStdString(saved));
    Spin([] { return false; }, 400);
    EXPECT_EQ(SharedUIScan().GetFileSystemNodes(), shown);
    EXPECT_EQ(SharedUIScan().GetNodeDataRecovery(shown[0]), reader);
    EXPECT_TRUE(QVUIController::IsScanRunning());
    release = true;
    copier.join();
    ASSERT_TRUE(
        Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); }));
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 2u);
}

// A whole-disk scan reads each partition through a window the lists make for it; a rebuild of the
// lists (any media event) makes new windows and lets the old ones go. The files that scan found are
// still copied whole afterwards: the scan keeps the windows it read through (a freed one would be
// read here, which the sanitizer build reports).
TEST(ControllerLoopTest, WholeDiskResultsAreCopiedAfterTheListsAreRebuilt)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "sfdisk", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("disk.img");
    constexpr uint64_t kStart = 2048;
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 48ull << 20));
    ASSERT_TRUE(kvtest::Sfdisk(image, "label: dos\nstart=2048, size=81920, type=c\n"));
    kvtest::RunOrFail(
        {"mkfs.vfat", "--offset=" + std::to_string(kStart), "-F", "32", "-n", "WHOLE", image, "40960"});
    std::map<std::string, std::vector<uint8_t>> written;
    for (const char* name : {"A.BIN", "B.BIN"}) {
        written[name] =
            kvtest::MakePatternFile(dir.File(name), 70000 + 5000 * written.size(), 11 + written.size());
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image + "@@" + std::to_string(kStart * 512), dir.File(name),
                                         std::string("/") + name));
    }
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    QVUIController::RefreshDeviceInfoAndWait();
    int32_t disk = -1;
    for (const DiskVolumeNodePtr& node : QVUIController::GetDeviceInfo()) {
        if (node->DiskPath() == loop.device()) disk = node->DiskIndex();
    }
    ASSERT_GE(disk, 0);

    QStringList keys;
    QObject listener;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, &listener,
                     [&](const QString& key) { keys << key; });
    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);
    QVUIController::ResetShouldBuild();
    SharedUIScan().SetDeepScan(0);
    ASSERT_EQ(QVUIController::DoScanWithDiskIndex(disk, -1, "NormalScanValue"), 1);
    ASSERT_TRUE(Spin([&] { return keys.contains("NormalScanValue") && !QVUIController::IsScanRunning(); }));
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanWorkerAlive(); }));
    // The results are named after the partition's volume, as the disk list names it.
    ASSERT_FALSE(SharedUIScan().GetFileSystemNodes().empty());
    for (IFilesystemNode* root : SharedUIScan().GetFileSystemNodes())
        EXPECT_STREQ(root->GetDeviceName(), "WHOLE");

    QVUIController::RefreshDeviceInfoAndWait();
    int checked = 0;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) {
        for (IFileNode* node : nodes) {
            if (node && node->GetName() && written.count(node->GetName())) {
                node->SetCheckState(2);
                ++checked;
            }
        }
    }
    ASSERT_EQ(checked, 2);
    const std::string out = dir.File("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    keys.clear();
    OpEntryList nodes;
    const QString path = QString::fromStdString(out);
    ASSERT_EQ(QVUIController::DoRecovery(&nodes, &path, "DoRecovery"), 0u);
    ASSERT_TRUE(Spin([&] { return keys.contains("DoRecovery") && !QVUIController::IsRecoveryRunning(); }));
    std::map<std::string, std::string> copies;
    for (const std::string& rel : kvtest::ListTree(out)) {
        const std::string base = rel.substr(rel.rfind('/') + 1);
        if (written.count(base)) copies[base] = kvtest::Sha256OfFile(out + "/" + rel);
    }
    ASSERT_EQ(copies.size(), 2u);
    for (const auto& [name, hash] : copies) EXPECT_EQ(hash, kvtest::Sha256OfBytes(written[name])) << name;
    QVUIController::UnselectedAllNodes();
}

}  // namespace

// After a scan has ended, each rebuild of the lists (any media event) hands the scan the listed device
// of its disk and lets go of the one it named before. Whoever took that one (a save on its thread, the
// check of a recovery's folder) holds it until done: it stays alive and readable across rebuilds, and
// goes once let go of.
TEST(ControllerLoopTest, TheDeviceAScanNamesStaysAliveWhileHeldAcrossRebuilds)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "HELDDEV"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "h", ".bin", 2, 60000, 3000, 90));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    QVUIController::RefreshDeviceInfoAndWait();
    std::shared_ptr<IStorageDevice> held = SharedUIScan().HoldDevice();
    ASSERT_TRUE(held);
    const std::weak_ptr<IStorageDevice> watched = held;
    const uint64_t sectors = held->GetSectorCount();
    for (int rebuild = 0; rebuild < 2; ++rebuild) {
        QVUIController::RefreshDeviceInfoAndWait();
        ASSERT_FALSE(watched.expired()) << rebuild;
        EXPECT_NE(SharedUIScan().GetDevice(), held.get()) << rebuild;
        EXPECT_EQ(held->GetSectorCount(), sectors) << rebuild;
    }
    held.reset();
    EXPECT_TRUE(watched.expired());
    // The scan's own device, before any rebuild, is held through its results.
    QVUIController::ResetShouldBuild();
    volume = OnlyVolumeOf(loop.device());
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    held = SharedUIScan().HoldDevice();
    ASSERT_TRUE(held);
    EXPECT_EQ(held.get(), SharedUIScan().GetDevice());
    EXPECT_GT(held.use_count(), 1);
}

// The lists are rebuilt after a quick scan (the scan is handed the listed device), then once more while
// the deep scan over its result is paused (the device it reads is no longer listed); the deep scan is
// stopped before it built a tree, so the quick result is listed again. The scan still names the deep
// scan's device, and holds it: Deep Scan pressed again starts from it, and whoever took it (a save)
// reads it alive after the new scan has named its own; a rebuild before then looks it up alive.
TEST(ControllerLoopTest, TheDeviceOfADeepScanStoppedEmptyStaysHeld)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 256ull << 20, 32, "REDEEP"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "d", ".bin", 3, 90000, 7000, 30));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    const std::vector<IFilesystemNode*> quick = SharedUIScan().GetFileSystemNodes();
    ASSERT_FALSE(quick.empty());
    QVUIController::RefreshDeviceInfoAndWait();
    IEnumDeviceEx* lists = GetEnumDeviceEx();
    ASSERT_NE(lists, nullptr);
    const std::weak_ptr<IStorageDevice> listed = lists->Retain(SharedUIScan().GetDevice());
    ASSERT_FALSE(listed.expired());

    QVUIController::ResetShouldBuild();
    ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
    QVUIController::PauseOrResumeScan();
    ASSERT_EQ(QVUIController::IsPause(), 1);
    Spin([] { return false; }, 300);  // the worker meanwhile reaches the pause
    QVUIController::RefreshDeviceInfoAndWait();
    QVUIController::StopScan(0);
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    ASSERT_EQ(SharedUIScan().GetFileSystemNodes(), quick);

    std::shared_ptr<IStorageDevice> held = SharedUIScan().HoldDevice();
    ASSERT_TRUE(held);
    ASSERT_EQ(held.get(), SharedUIScan().GetDevice());
    const uint64_t sectors = held->GetSectorCount();
    QVUIController::ResetShouldBuild();
    {
        // The new deep scan's worker waits at its start (as on a busy machine), and a medium comes
        // meanwhile: the rebuild looks up the device the scan still names.
        const std::unique_lock<std::mutex> noScan = SharedUIScan().HoldOffScans();
        ASSERT_EQ(QVUIController::DoDeepScan("NormalScanValue"), 1);
        EXPECT_FALSE(listed.expired());
        QVUIController::RefreshDeviceInfoAndWait();
    }
    QVUIController::StopScan(0);
    ASSERT_TRUE(Spin([] { return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive(); },
                     120000));
    EXPECT_FALSE(listed.expired());
    EXPECT_EQ(held->GetSectorCount(), sectors);
    held.reset();
    QVUIController::RefreshDeviceInfoAndWait();
    SharedUIScan().SetDeepScan(0);
}

// A scan is saved again and again on another thread, and a recovery's folder checked on a third, while
// the lists are rebuilt again and again (media coming and going): each save describes the device it
// held and writes a whole file; neither reads a device a rebuild let go of (which memcheck reports).
TEST(ControllerLoopTest, ASaveRunsOnWhileTheListsAreRebuilt)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "SAVEDEV"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "s", ".bin", 3, 50000, 3000, 95));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    QVUIController::RefreshDeviceInfoAndWait();
    constexpr int kSaves = 30;
    std::atomic<bool> saving{true};
    // A recovery's worker checks its folder against the scanned device the same way as it starts.
    std::thread checker([&] {
        while (saving.load()) EXPECT_FALSE(SharedUIRecovery().IsRecoveryToSameDevice(dir.path().c_str()));
    });
    std::thread saver([&] {
        for (int i = 0; i < kSaves; ++i)
            Static_SaveScanResult(dir.File("saved" + std::to_string(i) + ".rsf"), nullptr);
        saving = false;
    });
    int rebuilds = 0;
    while (saving.load() || rebuilds < 3) {
        QVUIController::RefreshDeviceInfoAndWait();
        ++rebuilds;
        // Media events come apart: rebuilt back to back, the build lock is taken again before a
        // woken save gets to it, and the save waits for as long as the rebuilds go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    saver.join();
    checker.join();
    for (int i = 0; i < kSaves; ++i) {
        std::error_code error;
        const auto size = std::filesystem::file_size(dir.File("saved" + std::to_string(i) + ".rsf"), error);
        EXPECT_FALSE(error) << i;
        EXPECT_GT(size, 132u) << i;
    }
}

namespace {

// A saved scan opened through the entry as the page opens it, waited for to the restore's end record;
// its outcome code (0: restored).
int64_t OpenSavedScanToTheEnd(const std::string& saved)
{
    QVUIController::beginSaveOrRestoreNode(0, QString::fromStdString(saved));
    EXPECT_TRUE(Spin([] {
        return !QVUIController::IsScanRunning() && !QVUIController::IsScanWorkerAlive() &&
               !IsRestoreRunning();
    }));
    uint64_t total = 0, current = 0;
    int64_t code = 0;
    QVUIController::GetSaveorRestoreProgress(&total, &current, &code, 0);
    return code;
}

}  // namespace

// A stick without a table begins with the boot sector of its one volume, so its whole disk reads as
// that volume. A saved volume found neither at its place nor by its name (other media took its place
// as loop devices came and went) is looked for by what its boot sector holds: the volume is restored,
// not the whole disk (whose volumes a freshly started application had never listed for a scan, so
// nothing was read and the empty result was told as a success). A restore that reads none of the saved
// trees says so. And restores while the lists are rebuilt over and over restore every file each time.
TEST(ControllerLoopTest, ASavedScanOpensWhileTheListsAreRebuilt)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    App();
    kvtest::TempDir dir;
    const std::string image = dir.File("stick.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "REOPENED"));
    ASSERT_TRUE(CopyPatternFiles(dir, image, "/", "o", ".bin", 3, 60000, 4000, 120));
    kvtest::LoopDevice loop(image);
    DiskVolumeNodePtr volume = ListedVolume(loop);
    ASSERT_TRUE(volume);
    ASSERT_TRUE(QuickScanToTheEnd(volume.get()));
    ASSERT_EQ(SharedUIScan().GetFoundFileCount(), 3u);
    const std::string saved = dir.File("stick.rsf");
    Static_SaveScanResult(saved, nullptr);
    SetRestoreStartDelay(std::chrono::milliseconds(0));

    // The stick as the lists show it now: its disk and its volume, of the same size.
    QVUIController::RefreshDeviceInfoAndWait();
    SavedDeviceCandidate disk, stick;
    std::vector<std::shared_ptr<IStorageDevice>> kept;
    for (const SavedDeviceCandidate& c : ListPresentDevices()) {
        if (c.description.name == "REOPENED" && c.description.volumeIndex >= 0) stick = c;
    }
    ASSERT_NE(stick.device, nullptr);
    for (const SavedDeviceCandidate& c : ListPresentDevices()) {
        if (c.description.diskIndex == stick.description.diskIndex && c.description.volumeIndex < 0) disk = c;
    }
    ASSERT_NE(disk.device, nullptr);
    ASSERT_EQ(disk.description.capacity, stick.description.capacity);
    kept.push_back(GetEnumDeviceEx()->Retain(disk.device));
    kept.push_back(GetEnumDeviceEx()->Retain(stick.device));
    // Listed elsewhere and under another name: only its boot sector tells it.
    SavedDeviceCandidate moved = stick;
    moved.description.diskIndex += 7;
    moved.description.name = "RENAMED";
    SetSavedDeviceCatalog([disk, moved] { return std::vector<SavedDeviceCandidate>{disk, moved}; });
    // As started afresh: no scan has listed any disk's volumes yet.
    SharedUIScan().SetVolumeLister(nullptr);
    EXPECT_EQ(OpenSavedScanToTheEnd(saved), 0);
    EXPECT_EQ(SharedUIScan().GetDevice(), stick.device);
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 3u);
    // Only the whole disk present: none of the saved trees is read, and the restore says so.
    SetSavedDeviceCatalog([disk] {
        SavedDeviceCandidate asVolume = disk;
        asVolume.description.volumeIndex = 0;
        asVolume.description.fileSystemType = static_cast<uint32_t>(kFileSystemFAT32);
        asVolume.description.name = "REOPENED";
        return std::vector<SavedDeviceCandidate>{asVolume};
    });
    SharedUIScan().SetVolumeLister(nullptr);
    EXPECT_EQ(OpenSavedScanToTheEnd(saved), static_cast<int64_t>(kScanResultOtherVolume));
    EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 0u);
    SetSavedDeviceCatalog(nullptr);
    kept.clear();

    // The engine's lists, rebuilt without pause on another thread while the saved scan is opened again
    // and again.
    std::atomic<bool> opening{true};
    std::atomic<int> rebuilds{0};
    std::thread rebuilder([&] {
        while (opening.load()) {
            QVUIController::RefreshDeviceInfoAndWait();
            ++rebuilds;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // At least a dozen opens, and on until the lists were rebuilt a dozen times meanwhile.
    for (int i = 0; i < 200 && (i < 12 || rebuilds.load() < 12); ++i) {
        SharedUIScan().SetVolumeLister(nullptr);
        EXPECT_EQ(OpenSavedScanToTheEnd(saved), 0) << i;
        EXPECT_EQ(SharedUIScan().GetFoundFileCount(), 3u) << i;
    }
    opening = false;
    rebuilder.join();
    EXPECT_GE(rebuilds.load(), 12);
    SetRestoreStartDelay(std::chrono::milliseconds(1000));
}
