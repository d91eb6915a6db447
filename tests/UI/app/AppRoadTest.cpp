// The application's road in one test, as a user takes it, through the main window as the application
// builds it (the disk list on the left, the result browser on the right) with the real engine, as
// root: a FAT32 image with deleted files on a loop device → the disk list shows its volume → that
// row's Scan button → the quick scan ends → the deleted files sit in the folder tree under their paths
// → two files and one folder checked: the summary is what recovery copies → recovery to a folder →
// every recovered file equals what was written (sha256) → the scan saved and loaded into a fresh
// page → the same tree.
#include <gtest/gtest.h>

#include <chrono>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <map>
#include <set>
#include <string>

#include "UI/results/ScriptedResultDialogs.h"
#include "controller/QVUIController.h"
#include "controls/Localization.h"
#include "controls/NSCustomAlert.h"
#include "ops/QVCPPPublic.h"
#include "qt/QVUINotifier.h"
#include "results/QVDetailViewController.h"
#include "results/QVFileListModel.h"
#include "results/QVResultTreeModel.h"
#include "shell/QVRootWindowController.h"
#include "shell/QVSelectDiskViewController.h"
#include "shell/QVSelectDiskVolumeCellView.h"
#include "shell/QVShellBridge.h"
#include "shell/USBMonitorNotifier.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Spin;

QApplication& App()
{
    static int argc = 1;
    static char name[] = "ui_app_road_tests";
    static char* argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// The child of a tree row (a root when parent is invalid) labelled name.
QModelIndex Child(QVResultTreeModel* model, const QModelIndex& parent, const QString& name)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (model->data(index).toString() == name) return index;
    }
    return {};
}

// The tree row reached from the roots through the labels; invalid when there is none.
QModelIndex RowAt(QVResultTreeModel* tree, const QStringList& labels)
{
    QModelIndex index;
    for (const QString& label : labels) {
        index = Child(tree, index, label);
        if (!index.isValid()) break;
    }
    return index;
}

// The folders the path tree shows and, for each, the files the page lists when it is chosen: one line
// per folder ("root/DOCS/SUB/") and per file ("root/DOCS/SUB/name size deleted path"). Rows are found
// again by their labels after every choice, which may reload the model.
void ListTree(QVDetailViewController& page, const QStringList& folder, std::set<QString>& out)
{
    QVResultTreeModel* tree = page.treeModel();
    const QString here = folder.join(u'/') + QLatin1Char('/');
    out.insert(here);
    page.chooseNode(tree->nodeForIndex(RowAt(tree, folder)));
    QVFileListModel* files = page.fileListModel();
    for (int row = 0; row < files->rowCount(); ++row) {
        const auto cell = [&](int column, int role = Qt::DisplayRole) {
            return files->data(files->index(row, column), role).toString();
        };
        out.insert(here + cell(QVFileListModel::kName) + QLatin1Char(' ') + cell(QVFileListModel::kSize) +
                   QLatin1Char(' ') + cell(QVFileListModel::kName, QVFileListModel::kDeletedRole) +
                   QLatin1Char(' ') + cell(QVFileListModel::kPath));
    }
    QStringList children;
    const QModelIndex index = RowAt(tree, folder);
    for (int row = 0; row < tree->rowCount(index); ++row)
        children << tree->data(tree->index(row, 0, index)).toString();
    for (const QString& child : children) ListTree(page, folder + QStringList{child}, out);
}

std::set<QString> PathTree(QVDetailViewController& page)
{
    std::set<QString> out;
    page.pathButtonClick();
    QStringList roots;
    for (int row = 0; row < page.treeModel()->rowCount(); ++row)
        roots << page.treeModel()->data(page.treeModel()->index(row, 0)).toString();
    for (const QString& root : roots) ListTree(page, {root}, out);
    return out;
}

// The row of the file list whose name is name; -1 when none.
int FileRow(QVDetailViewController& page, const QString& name)
{
    QVFileListModel* files = page.fileListModel();
    for (int row = 0; row < files->rowCount(); ++row)
        if (files->data(files->index(row, QVFileListModel::kName)).toString() == name) return row;
    return -1;
}

}  // namespace

TEST(AppRoadTest, DiskListScanCheckRecoverSaveLoad)
{
    KV_REQUIRE_ROOT();
    for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel"}) KV_REQUIRE_TOOL(tool);
    App();
    SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources"));
    kvtest::TempDir dir;
    // The one-copy lock of this process, away from a running application's.
    SharedCPPPublic().SetInstanceLockPathForTesting(dir.File("instance.lock"));

    // The card: DOCS with three files and SUB with two; two of DOCS and one of SUB deleted.
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ull << 20, 32, "KVAPP"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "/DOCS/SUB"));
    struct Written {
        const char* path;
        size_t size;
        bool deleted;
    };
    const Written files[] = {{"/DOCS/quarterly-report.bin", 61000, true},
                             {"/DOCS/letter-to-anna.bin", 23000, true},
                             {"/DOCS/keep-this-one.bin", 17000, false},
                             {"/DOCS/SUB/inner-gone.bin", 9000, true},
                             {"/DOCS/SUB/inner-live.bin", 4000, false}};
    std::map<std::string, std::string> sha;  // name → sha256
    uint32_t seed = 40;
    for (const Written& file : files) {
        const std::string name = std::string(file.path).substr(std::string(file.path).rfind('/') + 1);
        const std::string host = dir.File(name);
        kvtest::MakePatternFile(host, file.size, ++seed);
        sha[name] = kvtest::Sha256OfFile(host);
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, file.path));
    }
    for (const Written& file : files) {
        if (file.deleted) {
            ASSERT_TRUE(kvtest::MtoolsDelete(image, file.path));
        }
    }
    kvtest::LoopDevice loop(image);  // detached when the test ends, however it ends
    ASSERT_TRUE(loop.ok());

    // The main window as the application makes it; a modal window other than the scripted ones fails.
    QVShellBridge bridge;
    ShellServices services = ShellServices::Default(&bridge);
    QStringList shellModal;
    services.runModal = [&](QDialog* dialog) {
        shellModal << dialog->objectName();
        return 0;
    };
    int beeps = 0;
    services.beep = [&] { ++beeps; };
    QVRootWindowController window(services, QVRootWindowController::ResultBrowserFactory());
    window.resize(1280, 800);
    window.show();
    auto* page = qobject_cast<QVDetailViewController*>(window.rightVC());
    ASSERT_NE(page, nullptr);
    auto dialogs = std::make_shared<kvtest::ScriptedDialogs>();
    page->setResultDialogsForTesting(dialogs);
    QVSelectDiskViewController* list = window.leftVC();

    // The disk list shows the card's volume.
    DiskVolumeNodeData* listed = nullptr;
    const auto findListed = [&] {
        for (const DiskVolumeNodePtr& disk : list->allDiskArr())
            if (disk && disk->DiskPath() == loop.device() && !disk->Children().empty())
                return disk->Children()[0].get();
        return static_cast<DiskVolumeNodeData*>(nullptr);
    };
    ASSERT_TRUE(Spin([&] { return (listed = findListed()) != nullptr; }));
    QVSelectDiskVolumeCellView* row = nullptr;
    ASSERT_TRUE(Spin([&] {
        row = nullptr;
        for (QWidget* view : list->rowViews())
            if (auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(view);
                cell && cell->diskVolume() == findListed())
                row = cell;
        return row != nullptr && row->isVisible();
    }));
    listed = row->diskVolume();
    const int32_t diskIndex = listed->DiskIndex(), volumeIndex = listed->VolumeIndex();
    std::string diskName;
    for (const DiskVolumeNodePtr& disk : list->allDiskArr())
        if (disk && disk->DiskPath() == loop.device()) diskName = disk->Name();
    EXPECT_FALSE(diskName.empty());
    EXPECT_FALSE(row->nameTextField()->text().isEmpty());

    // A click on the row offers its Scan button; the button starts the quick scan on the right.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    ASSERT_TRUE(row->scanButton()->isVisible());
    QTest::mouseClick(row->scanButton(), Qt::LeftButton);
    ASSERT_TRUE(Spin([&] { return page->scanState() != ScanState::kIdle; }, 5000));
    ASSERT_TRUE(page->selectDiskVolumeData() != nullptr);
    EXPECT_EQ(page->selectDiskVolumeData()->DiskIndex(), diskIndex);
    EXPECT_EQ(page->selectDiskVolumeData()->VolumeIndex(), volumeIndex);
    // The name of the volume's disk goes with it: the key a removal of that disk is matched by.
    EXPECT_EQ(page->selectDiskVolumeData()->ParentName(), diskName);
    EXPECT_EQ(page->selectDiskVolumeData()->ParentKernelName(), loop.kernelName());
    // While it runs (when the scan is not over already) the list marks the volume, offers no Scan
    // button and a click on a row beeps.
    if (page->scanState() == ScanState::kScanning) {
        EXPECT_EQ(list->scanningDisk(), list->RecordFor(page->selectDiskVolumeData()));
        for (QWidget* view : list->rowViews()) {
            auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(view);
            if (cell == nullptr || cell->diskVolume() != list->scanningDisk()) continue;
            QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(20, cell->height() / 2));
            EXPECT_FALSE(cell->scanButton()->isVisible());
            EXPECT_GE(beeps, 1);
        }
    }
    ASSERT_TRUE(Spin(
        [&] { return page->scanState() == ScanState::kFinished && !QVUIController::IsScanWorkerAlive(); },
        60000));
    Spin([] { return false; }, 100);
    EXPECT_TRUE(shellModal.isEmpty()) << shellModal.join(u',').toStdString();
    if (page->notFoundAlertShown()) page->notFoundAlertShown()->buttons().value(0)->click();
    // The list marks the scanned volume (its own record) and scans nothing now.
    EXPECT_EQ(list->scanningDisk(), nullptr);
    ASSERT_NE(list->lastScanDisk(), nullptr);
    EXPECT_EQ(list->lastScanDisk(), list->RecordFor(page->selectDiskVolumeData()));
    EXPECT_EQ(list->lastScanDisk()->DiskIndex(), diskIndex);
    EXPECT_EQ(list->lastScanDisk()->VolumeIndex(), volumeIndex);

    // The folder tree: the file system, DOCS, SUB; each folder lists its files, deleted ones marked,
    // with their paths.
    QVResultTreeModel* tree = page->treeModel();
    ASSERT_EQ(tree->rowCount(), 1);
    const QString rootLabel = tree->data(tree->index(0, 0)).toString();
    const auto docsIndex = [&] { return Child(tree, tree->index(0, 0), QStringLiteral("DOCS")); };
    const auto subIndex = [&] { return Child(tree, docsIndex(), QStringLiteral("SUB")); };
    ASSERT_TRUE(docsIndex().isValid());
    ASSERT_TRUE(subIndex().isValid());
    for (const Written& file : files) {
        const QString path = QString::fromLatin1(file.path);
        const QString name = path.section(u'/', -1);
        page->chooseNode(tree->nodeForIndex(path.count(u'/') == 3 ? subIndex() : docsIndex()));
        const int at = FileRow(*page, name);
        ASSERT_GE(at, 0) << file.path;
        QVFileListModel* rows = page->fileListModel();
        EXPECT_TRUE(rows->data(rows->index(at, QVFileListModel::kPath)).toString().endsWith(path))
            << file.path;
        EXPECT_EQ(
            rows->data(rows->index(at, QVFileListModel::kName), QVFileListModel::kDeletedRole).toInt() != 0,
            file.deleted)
            << file.path;
    }

    // Two deleted files of DOCS and the folder SUB checked, as the boxes are clicked.
    page->chooseNode(tree->nodeForIndex(docsIndex()));
    page->nsbuttonCellClick(FileRow(*page, QStringLiteral("quarterly-report.bin")));
    page->nsbuttonCellClick(FileRow(*page, QStringLiteral("letter-to-anna.bin")));
    page->clickButtonAction(tree->nodeForIndex(subIndex()));
    uint64_t copiedSize = 0;
    const std::vector<IFileNode*> copied = QVUIController::GetSelectedFilesAndSize(&copiedSize);
    std::set<std::string> copiedNames;
    for (IFileNode* file : copied) copiedNames.insert(OpNodeData::FileNodeName(file));
    const std::set<std::string> checked = {"quarterly-report.bin", "letter-to-anna.bin", "inner-gone.bin",
                                           "inner-live.bin"};
    EXPECT_EQ(copiedNames, checked);
    EXPECT_EQ(page->selectedFileCount(), static_cast<int32_t>(copied.size()));
    EXPECT_EQ(page->selectedSize(), copiedSize);
    EXPECT_EQ(copiedSize, uint64_t(61000 + 23000 + 9000 + 4000));
    EXPECT_EQ(tree->data(subIndex(), QVResultTreeModel::kCheckStateRole).toInt(), 2);
    EXPECT_EQ(tree->data(docsIndex(), QVResultTreeModel::kCheckStateRole).toInt(), 1);
    ASSERT_TRUE(page->outlet<QPushButton>("recoveryButton")->isEnabled());

    // Recovery to a folder through the page's button and the scripted destination panel.
    const QString out = QString::fromStdString(dir.File("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    dialogs->folders = {out};
    QTest::mouseClick(page->outlet<QPushButton>("recoveryButton"), Qt::LeftButton);
    EXPECT_TRUE(dialogs->asked.isEmpty()) << dialogs->asked.join(u',').toStdString();
    ASSERT_TRUE(
        Spin([&] { return page->recoveryFinished() && !QVUIController::IsRecoveryRunning(); }, 60000));
    EXPECT_TRUE(dialogs->modal.contains(QStringLiteral("QVScanEndSaveWindowController")));
    std::map<std::string, std::string> recovered;  // name → sha256
    for (QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        recovered[QFileInfo(path).fileName().toStdString()] = kvtest::Sha256OfFile(path.toStdString());
    }
    std::map<std::string, std::string> expected;
    for (const std::string& name : checked) expected[name] = sha[name];
    EXPECT_EQ(recovered, expected);

    // Save the scan through the page's button; load it into a fresh page: the same tree.
    const std::set<QString> before = PathTree(*page);
    EXPECT_TRUE(before.count(rootLabel + QStringLiteral("/DOCS/SUB/")));
    bool saved = false;
    const auto connection =
        QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified,
                         [&](const QString& key) { saved = saved || key == "QueryProgressFinish"; });
    dialogs->saveTo = QString::fromStdString(dir.File("card-scan"));
    ASSERT_TRUE(page->outlet<QPushButton>("exportButton")->isEnabled());
    QTest::mouseClick(page->outlet<QPushButton>("exportButton"), Qt::LeftButton);
    ASSERT_TRUE(Spin([&] { return saved; }));
    QObject::disconnect(connection);
    ASSERT_TRUE(QFile::exists(QString::fromStdString(dir.File("card-scan.rsf"))));

    page->clearData();  // the load replaces the trees the window's page holds
    QVDetailViewController fresh;
    fresh.setResultDialogsForTesting(dialogs);
    fresh.resize(1100, 700);
    fresh.show();
    // The lists are rebuilt now and then while the saved scan loads, as a medium coming or going
    // (another loop device) has the application do: the load still finds the card and its volume.
    const qsizetype askedBeforeLoad = dialogs->asked.size();
    fresh.getImportData(QString::fromStdString(dir.File("card-scan.rsf")));
    auto lastRefresh = std::chrono::steady_clock::now();
    ASSERT_TRUE(Spin(
        [&] {
            if (!QVUIController::IsDeviceRefreshRunning() &&
                std::chrono::steady_clock::now() - lastRefresh > std::chrono::milliseconds(50)) {
                lastRefresh = std::chrono::steady_clock::now();
                QVUIController::RefreshDeviceInfo();
            }
            return fresh.scanState() == ScanState::kFinished && !QVUIController::IsScanRunning();
        },
        60000));
    // A load that could not show the saved scan says why; this one says nothing.
    EXPECT_EQ(dialogs->asked.mid(askedBeforeLoad), QStringList());
    ASSERT_TRUE(Spin([&] { return fresh.treeModel()->rowCount() > 0; }, 10000));
    EXPECT_EQ(PathTree(fresh), before);

    // The media monitor reports a removed disk to the window's page: another disk, even of the same
    // model (the same name), and a partition of the scanned disk are no concern of it; the scanned
    // disk is said once, in a note on the main window.
    const auto notes = [&] {
        int shown = 0;
        for (QMessageBox* box : window.findChildren<QMessageBox*>()) shown += box->isVisible() ? 1 : 0;
        return shown;
    };
    const auto removed = [](const std::string& name, const std::string& kernelName) {
        emit USBMonitorNotifier::Instance().RefreshDetachDevice(
            QVariantMap{{QStringLiteral("USBPath"), QString::fromStdString(name)},
                        {QStringLiteral("KernelName"), QString::fromStdString(kernelName)}});
    };
    removed(diskName + " (another)", "sdzz");
    removed(diskName, "sdzz");
    removed(diskName, loop.kernelName() + "p1");
    removed(diskName, "");
    Spin([] { return false; }, 100);
    EXPECT_EQ(notes(), 0);
    removed(diskName, loop.kernelName());
    ASSERT_TRUE(Spin([&] { return notes() == 1; }, 5000));
    for (QMessageBox* box : window.findChildren<QMessageBox*>())
        if (box->isVisible() && !box->buttons().isEmpty()) box->buttons().first()->click();
    ASSERT_TRUE(Spin([&] { return notes() == 0; }, 5000));
    removed(diskName, loop.kernelName());
    Spin([] { return false; }, 100);
    EXPECT_EQ(notes(), 0);
}
