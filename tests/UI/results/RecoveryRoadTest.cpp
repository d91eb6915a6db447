// The whole road through the result browser page as root, with the real engine: a FAT32 image with
// live and deleted files on a loop device → the device lists → a quick scan started on the page →
// a search → two files checked → the recovery button with a scripted destination panel → the files
// in the destination equal what was written (sha256). On the way: a destination on the scanned
// device (the image mounted) is refused, and a picture and a broken picture get their thumbnails.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QApplication>
#include <QDialog>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "ScriptedResultDialogs.h"
#include "controller/QVUIController.h"
#include "controls/Localization.h"
#include "controls/NSHoverableButton.h"
#include "devices/DeviceIo.h"
#include "qt/QVUINotifier.h"
#include "results/Photo.h"
#include "results/QVDetailViewController.h"
#include "results/QVLargePreview.h"
#include "results/QVResultDialogs.h"
#include "results/QVResultTreeModel.h"
#include "results/RecoveryStart.h"
#include "support/TestSupport.h"
#include "windows/QVShowScanProgressWindowController.h"

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "ui_results_road_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

using kvtest::ScriptedDialogs;
using kvtest::Spin;

std::set<std::string> RootNames(const OpEntryList& roots)
{
    std::set<std::string> names;
    for (const OpEntry& entry : roots)
        if (const auto* node = std::get_if<OpNodePtr>(&entry)) names.insert((*node)->Name());
    return names;
}

std::string Sha256(const QString& path)
{
    return kvtest::Sha256OfFile(path.toStdString());
}

}  // namespace

TEST(RecoveryRoadTest, ScanSearchCheckRecover)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("losetup");
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    App();
    SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources"));
    kvtest::TempDir dir;
    const std::string image = dir.File("road.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 48ull << 20, 32, "KVROAD"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS"));
    std::map<std::string, std::string> written;  // name → sha256
    const char* names[] = {"alpha_keep.bin", "alpha_gone.bin", "other.bin", "beta_gone.bin"};
    for (int i = 0; i < 4; ++i) {
        const std::string host = dir.File(names[i]);
        kvtest::MakePatternFile(host, 70000 + 3000 * i, 11 + i);
        written[names[i]] = kvtest::Sha256OfFile(host);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, std::string("/DOCS/") + names[i]));
    }
    // A picture and a broken one for the preview.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(QString::fromStdString(dir.File("pic.png"))));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("pic.png"), "/DOCS/pic.png"));
    std::vector<uint8_t> head = kvtest::ReadFileBytes(dir.File("pic.png"));
    head.resize(40);  // the header and a cut-off first chunk
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("broken.png"), head));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("broken.png"), "/DOCS/broken.png"));
    // A camera's picture: 640 x 480, with a small 160 x 120 picture embedded in its EXIF data.
    const bool camera = kvtest::HaveTool("exiftool");
    if (camera) {
        // Noise, so that the file is as large as a photo (the small picture is looked for in its first
        // 64 KiB) and the small picture as large as a camera's.
        QImage large(640, 480, QImage::Format_RGB32);
        QImage small(160, 120, QImage::Format_RGB32);
        uint32_t noise = 12345;
        for (QImage* picture : {&large, &small})
            for (int y = 0; y < picture->height(); ++y)
                for (int x = 0; x < picture->width(); ++x) {
                    noise = noise * 1103515245u + 12345u;
                    picture->setPixel(x, y, noise >> 8);
                }
        ASSERT_TRUE(large.save(QString::fromStdString(dir.File("camera.jpg")), "JPG", 80));
        ASSERT_TRUE(small.save(QString::fromStdString(dir.File("thumb.jpg")), "JPG", 80));
        ASSERT_EQ(kvtest::Run({"exiftool", "-q", "-overwrite_original",
                               "-ThumbnailImage<=" + dir.File("thumb.jpg"), dir.File("camera.jpg")})
                      .status,
                  0);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("camera.jpg"), "/DOCS/camera.jpg"));
    }
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/DOCS/alpha_gone.bin"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "/DOCS/beta_gone.bin"));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());

    // The device lists, as the disk list asks for them.
    bool ready = false;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, [&](const QString& key) {
        if (key == "aInitFinished") ready = true;
    });
    QVUIController::NotifyDeviceInfoAfterInit("aInitFinished");
    ASSERT_TRUE(Spin([&] { return ready; }));
    DiskVolumeNodePtr volume;
    for (const DiskVolumeNodePtr& disk : QVUIController::GetDeviceInfo())
        if (disk->DiskPath() == loop.device() && !disk->Children().empty()) volume = disk->Children()[0];
    ASSERT_NE(volume, nullptr);
    QVUIController::initFileType();

    // The page: a quick scan of the volume to its end.
    QVDetailViewController page;
    auto dialogs = std::make_shared<ScriptedDialogs>();
    page.setResultDialogsForTesting(dialogs);
    page.resize(1200, 800);
    page.show();
    page.wireSearchPreviewRecovery();
    page.beginScanDisk(volume);
    ASSERT_TRUE(
        Spin([&] { return page.scanState() == ScanState::kFinished && !QVUIController::IsScanWorkerAlive(); },
             60000));
    Spin([] { return false; }, 100);
    // Found and not kept yet: quitting now would lose it.
    EXPECT_TRUE(page.hasUnkeptResult());

    // Search "alpha": the live and the deleted file, and nothing else.
    ASSERT_TRUE(page.outlet<QVSearchField>("search")->isEnabled());
    QTest::keyClicks(page.outlet<QVSearchField>("search"), QStringLiteral("alpha"));
    ASSERT_TRUE(Spin([&] {
        return page.lastSearchText() == QStringLiteral("alpha") && page.fileRefs().size() == 2 &&
               QVUIController::GetSearchString() == QStringLiteral("alpha");
    }));
    Spin([] { return false; }, 100);
    std::set<QString> found;
    for (qint64 ref : page.fileRefs())
        found.insert(QString::fromStdString(OpNodeData::FileNodeName(reinterpret_cast<IFileNode*>(ref))));
    ASSERT_EQ(found.size(), 2u);
    for (const QString& name : found)
        EXPECT_TRUE(name.contains(QStringLiteral("lpha_"))) << name.toStdString();

    // Check both; the summary counts them.
    page.doSelectItem(0);
    page.doSelectItem(1);
    page.showSelectFilesCountAndSize();
    EXPECT_EQ(page.selectedFileCount(), 2);
    EXPECT_EQ(page.selectedSize(), 70000u + 73000u);
    EXPECT_TRUE(page.outlet<QPushButton>("recoveryButton")->isEnabled());

    // A folder on the scanned device is refused: nothing is written (the result is still not kept),
    // the first answer would only reopen the panel. The image mounted where the kernel can; else the bridge's
    // answer scripted.
    const std::string mountPoint = dir.File("mnt");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    const QString onDevice = QString::fromStdString(mountPoint);
    const bool mounted = mount(loop.device().c_str(), mountPoint.c_str(), "vfat", 0, nullptr) == 0;
    if (mounted) {
        EXPECT_EQ(CheckRecoveryDestination(SystemDestinationProbe(), onDevice, page.selectedSize()),
                  DestinationVerdict::kSameDevice);
    } else {
        DestinationProbe probe = SystemDestinationProbe();
        probe.sameDevice = [onDevice](const QString& folder) { return folder == onDevice; };
        page.setDestinationProbeForTesting(probe);
    }
    dialogs->folders = {onDevice};
    page.recoveryButtonClick();
    ASSERT_EQ(dialogs->asked.size(), 1);
    EXPECT_EQ(dialogs->asked[0], LocalizedString(QStringLiteral("PAGE_FOUR_SAVE_SAME_PATH_TITLE")));
    EXPECT_EQ(QVUIController::IsRecoveryRunning(), 0);
    Spin([] { return false; }, 700);  // the answer 1001 reopens nothing
    EXPECT_EQ(dialogs->asked.size(), 1);
    EXPECT_TRUE(page.hasUnkeptResult());
    if (mounted) kvtest::Unmount(mountPoint);
    page.setDestinationProbeForTesting(SystemDestinationProbe());

    // Recover to a folder elsewhere: the progress window, then the finished window.
    const QString out = QString::fromStdString(dir.File("out"));
    ASSERT_EQ(mkdir(out.toLocal8Bit().constData(), 0755), 0);
    dialogs->asked.clear();
    dialogs->folders = {out};
    page.recoveryButtonClick();
    EXPECT_TRUE(dialogs->asked.isEmpty());
    ASSERT_TRUE(Spin([&] { return page.recoveryFinished(); }, 60000));
    // Recovered from: quitting loses nothing the user asked for.
    EXPECT_FALSE(page.hasUnkeptResult());
    EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVScanEndSaveWindowController")));
    EXPECT_FALSE(dialogs->modal.contains(QStringLiteral("QVScanNotEndSaveWindowController")));
    EXPECT_EQ(page.recoveryWindow(), nullptr);

    std::set<std::string> recovered;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) recovered.insert(Sha256(it.next()));
    EXPECT_EQ(recovered.size(), 2u);
    EXPECT_TRUE(recovered.count(written["alpha_keep.bin"]));
    EXPECT_TRUE(recovered.count(written["alpha_gone.bin"]));

    // Onto a disk too small (a 64 KiB tmpfs): the free-space question, whose first answer only
    // chooses another folder (here the panel is cancelled): nothing starts. When the disk fills only
    // while the recovery writes (the probe says there is room), the write fails, the bridge pauses,
    // the progress window shows the full disk and the user stops there.
    const std::string small = dir.File("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") == 0) {
        dialogs->asked.clear();
        dialogs->modal.clear();
        dialogs->answers = {1000};
        dialogs->folders = {QString::fromStdString(small), QString()};
        page.recoveryButtonClick();
        EXPECT_EQ(dialogs->asked,
                  QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"))});
        Spin([] { return false; }, 700);
        EXPECT_EQ(QVUIController::IsRecoveryRunning(), 0);
        EXPECT_TRUE(dialogs->modal.isEmpty());
        EXPECT_TRUE(dialogs->folders.isEmpty());  // the panel came again
        EXPECT_TRUE(kvtest::ListTree(small).empty());

        DestinationProbe roomy = SystemDestinationProbe();
        roomy.freeBytes = [](const QString&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
        page.setDestinationProbeForTesting(roomy);
        dialogs->asked.clear();
        dialogs->folders = {QString::fromStdString(small)};
        page.recoveryButtonClick();
        EXPECT_TRUE(dialogs->asked.isEmpty());
        ASSERT_TRUE(
            Spin([&] { return page.recoveryFinished() && !QVUIController::IsRecoveryRunning(); }, 60000));
        EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVShowScanProgressWindowController")));
        EXPECT_TRUE(dialogs->sawDiskFull);
        EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVScanNotEndSaveWindowController")));
        EXPECT_FALSE(dialogs->modal.contains(QStringLiteral("QVScanEndSaveWindowController")));
        EXPECT_EQ(page.recoveryWindow(), nullptr);
        Spin([] { return false; }, 100);
        page.setDestinationProbeForTesting(SystemDestinationProbe());
        kvtest::Unmount(small);
    } else {
        std::printf("road: no tmpfs mount here; the full-disk recovery is not exercised\n");
    }

    // The preview of the pictures: thumbnails made on the loader threads; the broken picture gets
    // no picture of its own (its type's icon, or none).
    page.searchClearButtonClick();
    ASSERT_TRUE(Spin([&] { return QVUIController::GetSearchString().isEmpty(); }));
    Spin([] { return false; }, 100);
    QTest::keyClicks(page.outlet<QVSearchField>("search"), QStringLiteral(".png"));
    ASSERT_TRUE(
        Spin([&] { return page.lastSearchText() == QStringLiteral(".png") && page.fileRefs().size() == 2; }));
    Spin([] { return false; }, 100);
    page.segmentSelect(1);
    ASSERT_EQ(page.previewPhotos().size(), 2);
    auto thumbnailOf = [&](const char* name) -> QImage {
        for (qsizetype i = 0; i < page.fileRefs().size(); ++i)
            if (OpNodeData::FileNodeName(reinterpret_cast<IFileNode*>(page.fileRefs()[i])) == name)
                return page.previewPhotos()[i]->imageRepresentation();
        return {};
    };
    ASSERT_TRUE(Spin([&] { return thumbnailOf("pic.png").size() == QSize(64, 48); }));
    Spin([] { return false; }, 100);
    EXPECT_NE(thumbnailOf("broken.png").size(), QSize(64, 48));
    for (const auto& photo : page.previewPhotos()) EXPECT_FALSE(photo->isPlaceholder());
    page.stopThumbnailLoaders();

    // The camera's picture: the strip shows its small embedded picture, the large preview the whole
    // picture, however small the embedded one is.
    if (camera) {
        page.searchClearButtonClick();
        ASSERT_TRUE(Spin([&] { return QVUIController::GetSearchString().isEmpty(); }));
        Spin([] { return false; }, 100);
        QTest::keyClicks(page.outlet<QVSearchField>("search"), QStringLiteral("camera"));
        ASSERT_TRUE(Spin([&] {
            return page.lastSearchText() == QStringLiteral("camera") && page.fileRefs().size() == 1;
        }));
        Spin([] { return false; }, 100);
        page.segmentSelect(1);
        ASSERT_TRUE(Spin([&] { return thumbnailOf("camera.jpg").size() == QSize(160, 120); }))
            << thumbnailOf("camera.jpg").width() << "x" << thumbnailOf("camera.jpg").height();
        auto* large = page.outlet<QVLargePreview>("coverFlowLargeView");
        ASSERT_NE(large, nullptr);
        EXPECT_TRUE(Spin([&] { return large->shownImage().size() == QSize(640, 480); }))
            << large->shownImage().width() << "x" << large->shownImage().height();
        page.stopThumbnailLoaders();
    }

    // Save the scan, then read it into a fresh page: the same roots, files and bytes.
    page.searchClearButtonClick();
    ASSERT_TRUE(Spin([&] {
        return QVUIController::GetSearchString().isEmpty() && !page.rootsForMode(TreeMode::kPath)->empty();
    }));
    Spin([] { return false; }, 100);
    uint64_t size = 0, count = 0;
    QVUIController::GetScanFileSize(&size, &count);
    const std::set<std::string> roots = RootNames(*page.rootsForMode(TreeMode::kPath));
    ASSERT_FALSE(roots.empty());
    bool saved = false;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, [&](const QString& key) {
        if (key == "QueryProgressFinish") saved = true;
    });
    dialogs->saveTo = QString::fromStdString(dir.File("road"));
    page.exportButtonAction();
    ASSERT_TRUE(Spin([&] { return saved; }));
    uint64_t total = 0, done = 0;
    int64_t code = -1;
    QVUIController::GetSaveorRestoreProgress(&total, &done, &code, 1);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(dir.File("road.rsf"))));
    EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVProgressWindow")));

    page.clearData();  // the load replaces the trees this page holds
    QVDetailViewController fresh;
    fresh.setResultDialogsForTesting(dialogs);
    fresh.show();
    fresh.getImportData(QString::fromStdString(dir.File("road.rsf")));
    ASSERT_TRUE(
        Spin([&] { return fresh.scanState() == ScanState::kFinished && !QVUIController::IsScanRunning(); },
             60000));
    Spin([] { return false; }, 100);
    EXPECT_TRUE(fresh.isImportedResult());
    EXPECT_FALSE(fresh.hasUnkeptResult());
    uint64_t loadedSize = 0, loadedCount = 0;
    QVUIController::GetScanFileSize(&loadedSize, &loadedCount);
    EXPECT_EQ(loadedCount, count);
    EXPECT_EQ(loadedSize, size);
    EXPECT_EQ(RootNames(*fresh.rootsForMode(TreeMode::kPath)), roots);
}

// A stick that stops answering while the checked files are copied (its reads past a place hang until
// let go): the recovery pauses within the silence window and its window says so in one sentence; the
// stick answering again, Go on copies every file whole and the recovery finishes.
TEST(RecoveryRoadTest, ADiskThatStopsAnsweringPausesTheRecoveryAndGoOnCopiesEveryFile)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("losetup");
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    App();
    SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources"));
    kvtest::TempDir dir;
    const std::string image = dir.File("silent.img");
    // The files written first lie before the place, the filler reaches past it, the last file lies in it.
    ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "KVQUIET"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS"));
    std::map<std::string, std::string> written;  // name → sha256
    const auto put = [&](const std::string& name, size_t size, uint32_t seed) {
        written[name] = kvtest::Sha256OfBytes(kvtest::MakePatternFile(dir.File(name), size, seed));
        return kvtest::MtoolsCopyIn(image, dir.File(name), "/DOCS/" + name);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(put("early" + std::to_string(i) + ".bin", 30000 + 5000 * i, i + 21));
    ASSERT_TRUE(put("filler.bin", 26u << 20, 3));
    ASSERT_TRUE(put("late.bin", 40000, 9));
    kvtest::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    bool ready = false;
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, [&](const QString& key) {
        if (key == "aInitFinished") ready = true;
    });
    QVUIController::NotifyDeviceInfoAfterInit("aInitFinished");
    ASSERT_TRUE(Spin([&] { return ready; }));
    QVUIController::RefreshDeviceInfoAndWait();
    DiskVolumeNodePtr volume;
    for (const DiskVolumeNodePtr& disk : QVUIController::GetDeviceInfo())
        for (const DiskVolumeNodePtr& child : disk->Children())
            if (disk->DiskPath() == loop.device() && child->Name() == "KVQUIET") volume = child;
    ASSERT_NE(volume, nullptr);
    QVUIController::initFileType();
    QVUIController::SetRecoveryType(63);

    QVDetailViewController page;
    auto dialogs = std::make_shared<ScriptedDialogs>();
    page.setResultDialogsForTesting(dialogs);
    page.resize(1200, 800);
    page.show();
    page.wireSearchPreviewRecovery();
    page.beginScanDisk(volume);
    ASSERT_TRUE(
        Spin([&] { return page.scanState() == ScanState::kFinished && !QVUIController::IsScanWorkerAlive(); },
             60000));
    Spin([] { return false; }, 100);
    ASSERT_GT(page.treeModel()->rowCount(), 0);
    page.clickButtonAction(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0)));
    page.showSelectFilesCountAndSize();
    ASSERT_EQ(page.selectedFileCount(), 5);

    // From here the stick's reads past the place wait until let go; the engine's waits are short.
    struct Hang {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void Release()
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto hang = std::make_shared<Hang>();
    struct stat stick {};
    ASSERT_TRUE(stat(loop.device().c_str(), &stick) == 0 && S_ISBLK(stick.st_mode));
    const dev_t stickDevice = stick.st_rdev;
    constexpr uint64_t kHangFrom = uint64_t{24} << 20;
    SetDeviceReadPrimitive(
        [hang, stickDevice](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
            struct stat read {};
            if (fstat(fd, &read) == 0 && S_ISBLK(read.st_mode) && read.st_rdev == stickDevice &&
                offset + length > kHangFrom) {
                std::unique_lock<std::mutex> lock(hang->mutex);
                hang->changed.wait(lock, [&] { return hang->released; });
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    QVUIController::SetDeviceSilenceWindowForTesting(2500);
    QVUIController::SetReadTimeoutForTesting(1000);
    struct Restore {
        std::shared_ptr<Hang> hang;
        ~Restore()
        {
            hang->Release();
            Spin([] { return QVUIController::IsRecoveryRunning() == 0; }, 30000);
            SetDeviceReadPrimitive({});
            QVUIController::SetDeviceSilenceWindowForTesting(0);
            QVUIController::SetReadTimeoutForTesting(0);
        }
    } restore{hang};

    dialogs->onDiskSilent = [hang](QVShowScanProgressWindowController* window) {
        hang->Release();  // the stick answers again
        window->silentGoOnButton->click();
    };
    const QString out = QString::fromStdString(dir.File("out"));
    ASSERT_EQ(mkdir(out.toLocal8Bit().constData(), 0755), 0);
    dialogs->folders = {out};
    page.recoveryButtonClick();
    ASSERT_TRUE(Spin([&] { return page.recoveryFinished(); }, 60000));
    EXPECT_TRUE(dialogs->silentSentence.startsWith(
        QStringLiteral("The disk stopped answering: nothing could be read since ")))
        << dialogs->silentSentence.toStdString();
    EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVScanEndSaveWindowController")));
    EXPECT_FALSE(dialogs->modal.contains(QStringLiteral("QVScanNotEndSaveWindowController")));
    EXPECT_EQ(QVUIController::GetRecoveryFailedFiles(), 0u);
    std::multiset<std::string> recovered;
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) recovered.insert(Sha256(it.next()));
    EXPECT_EQ(recovered.size(), written.size());
    for (const auto& [name, hash] : written) EXPECT_EQ(recovered.count(hash), 1u) << name;
}
