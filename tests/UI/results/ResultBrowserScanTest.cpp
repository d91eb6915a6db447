// The result browser over the real engine, as root: a FAT32 image made by mkfs.vfat and mtools, with
// files deleted by mtools, attached as a loop device; the page scans its volume until the finished
// state, and its path tree and file list show the live and the deleted files where sleuthkit's fls
// finds them. Checks made on the page add up to what a recovery would copy.
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "controls/CustomOutlineView.h"
#include "controls/CustomTableView.h"
#include "controls/NSCustomAlert.h"
#include "devices/DeviceIo.h"
#include "qt/QVUINotifier.h"
#include "results/QVDetailViewController.h"
#include "results/QVFileListModel.h"
#include "results/QVResultTreeModel.h"
#include "support/TestSupport.h"

namespace {

// The child of a tree node (or a root when parent is invalid) whose label is name.
QModelIndex Child(QVResultTreeModel* model, const QModelIndex& parent, const QString& name)
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (model->data(index).toString() == name) return index;
    }
    return {};
}

// The volume of the loop device with the label given, from lists built after it was attached: loop
// devices other tests attached and detached meanwhile may have left an entry of the same path, for
// another medium, in the lists built before.
DiskVolumeNodePtr ListedVolume(QObject* receiver, const std::string& device, const std::string& label)
{
    bool ready = false;
    auto connection =
        QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, receiver,
                         [&](const QString& key) { ready = ready || key == QLatin1String("aInitFinished"); });
    QVUIController::NotifyDeviceInfoAfterInit(QStringLiteral("aInitFinished"));
    static_cast<void>(QTest::qWaitFor([&] { return ready; }, 60000));
    QObject::disconnect(connection);
    QVUIController::RefreshDeviceInfoAndWait();
    for (const DiskVolumeNodePtr& disk : QVUIController::GetDeviceInfo()) {
        if (disk->DiskPath() != device) continue;
        for (const DiskVolumeNodePtr& volume : disk->Children())
            if (volume->Name() == label) return volume;
    }
    return nullptr;
}

// Every read of the device past a place waits until let go, as on a stick that stopped answering there.
// Where the stick of the hang cases stops answering.
constexpr uint64_t kHangFrom = uint64_t{24} << 20;

struct HungReads {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Reads of the stick's block device that reach past from hang until the holder goes; then they are
// let go, the scan's worker is waited for and the primitive put back. Only the stick's reads hang:
// the page's look at other disks (those other tests attach and detach meanwhile) reads through the
// same primitive.
class HungStickReads {
public:
    HungStickReads(dev_t stick, uint64_t from) : m_hang(std::make_shared<HungReads>())
    {
        SetDeviceReadPrimitive(
            [hang = m_hang, stick, from](int fd, void* buffer, size_t length, uint64_t offset) -> ssize_t {
                struct stat read {};
                const bool ofStick = fstat(fd, &read) == 0 && S_ISBLK(read.st_mode) && read.st_rdev == stick;
                if (ofStick && offset + length > from) {
                    std::unique_lock<std::mutex> lock(hang->mutex);
                    hang->reached = true;
                    hang->changed.wait(lock, [&] { return hang->released; });
                }
                return pread(fd, buffer, length, static_cast<off_t>(offset));
            });
    }
    ~HungStickReads()
    {
        m_hang->Release();
        static_cast<void>(QTest::qWaitFor([] { return !QVUIController::IsScanWorkerAlive(); }, 30000));
        SetDeviceReadPrimitive({});
    }
    HungStickReads(const HungStickReads&) = delete;
    HungStickReads& operator=(const HungStickReads&) = delete;
    HungReads& Hang() { return *m_hang; }

private:
    std::shared_ptr<HungReads> m_hang;
};

}  // namespace

class ResultBrowserScanTest : public QObject {
    Q_OBJECT
private slots:
    void deletedFilesAppearByPath()
    {
        if (!kvtest::IsRoot()) QSKIP("needs root (loop devices)");
        for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mdel", "fls"}) {
            if (kvtest::HaveTool(tool)) continue;
            // As everywhere: a missing tool skips, or fails when every tool is required (CI).
            if (kvtest::ToolsRequired())
                QFAIL(qPrintable(QStringLiteral("needs the tool %1 (KV_REQUIRE_TOOLS=1)").arg(tool)));
            QSKIP(qPrintable(QStringLiteral("needs the tool %1").arg(tool)));
        }
        kvtest::TempDir dir;
        const std::string image = dir.File("card.img");
        QVERIFY(kvtest::MakeFatImage(image, 40ull << 20, 32, "KVPAGE"));
        QVERIFY(kvtest::MtoolsMkdir(image, "/DCIM"));
        QVERIFY(kvtest::MtoolsMkdir(image, "/DCIM/Holiday Trip"));
        const char* names[] = {"beach-photo-one.jpg", "beach-photo-two.jpg", "notes about the trip.txt",
                               "mountain-view.png"};
        for (int i = 0; i < 4; ++i) {
            kvtest::MakePatternFile(dir.File(names[i]), 20000 + 7000 * i, i + 1);
            QVERIFY(kvtest::MtoolsCopyIn(image, dir.File(names[i]), std::string("/DCIM/") + names[i]));
        }
        kvtest::MakePatternFile(dir.File("inner.txt"), 5000, 9);
        QVERIFY(kvtest::MtoolsCopyIn(image, dir.File("inner.txt"), "/DCIM/Holiday Trip/inner-file.txt"));
        QVERIFY(kvtest::MtoolsDelete(image, "/DCIM/beach-photo-two.jpg"));
        QVERIFY(kvtest::MtoolsDelete(image, "/DCIM/mountain-view.png"));

        // The oracle: what fls lists directly in DCIM, with its deleted marks.
        std::map<QString, bool> expected;
        for (const kvtest::FlsEntry& entry : kvtest::FlsListing(image)) {
            const std::string prefix = "DCIM/";
            if (entry.path.rfind(prefix, 0) != 0) continue;
            const std::string rest = entry.path.substr(prefix.size());
            if (rest.find('/') != std::string::npos || rest == "Holiday Trip") continue;
            expected[QString::fromStdString(rest)] = entry.deleted;
        }
        QCOMPARE(expected.size(), size_t(4));
        QCOMPARE(expected[QStringLiteral("mountain-view.png")], true);

        kvtest::LoopDevice loop(image);
        QVERIFY(loop.ok());
        const DiskVolumeNodePtr volume = ListedVolume(this, loop.device(), "KVPAGE");
        QVERIFY(volume);
        QVUIController::initFileType();
        QVUIController::SetRecoveryType(63);

        QVDetailViewController page;
        page.resize(1100, 760);
        page.show();
        page.beginScanDisk(volume.get());
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QTRY_COMPARE_WITH_TIMEOUT(page.scanState(), ScanState::kFinished, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QVUIController::IsScanWorkerAlive(), 10000);
        // Files were found: the not-found note is up once; it goes with its button.
        QTRY_VERIFY(page.notFoundAlertShown());
        page.notFoundAlertShown()->buttons().value(0)->click();
        QTRY_VERIFY(!page.notFoundAlertShown());

        // The tree by path: the file system, then DCIM and its sub-folder (folders only). The page may
        // see the scan's end before the post that lists its tree (a walk of the trees that began just
        // before the root was filed): that post follows, and the page shows the root then.
        QVResultTreeModel* tree = page.treeModel();
        QTRY_COMPARE_WITH_TIMEOUT(tree->rowCount(), 1, 10000);
        const QModelIndex root = tree->index(0, 0);
        // The end of the scan chose the file system's root.
        QCOMPARE(page.chosenNode().get(), tree->nodeForIndex(root));
        const QModelIndex dcim = Child(tree, root, QStringLiteral("DCIM"));
        QVERIFY(dcim.isValid());
        const QModelIndex trip = Child(tree, dcim, QStringLiteral("Holiday Trip"));
        QVERIFY(trip.isValid());
        QCOMPARE(tree->rowCount(trip), 0);

        // DCIM's own files, live and deleted, as fls has them.
        page.chooseNode(tree->nodeForIndex(dcim));
        QVFileListModel* files = page.fileListModel();
        std::map<QString, bool> shown;
        std::map<QString, int> rowOf;
        for (int row = 0; row < files->rowCount(); ++row) {
            const QString name = files->data(files->index(row, QVFileListModel::kName)).toString();
            shown[name] =
                files->data(files->index(row, QVFileListModel::kName), QVFileListModel::kDeletedRole)
                    .toInt() != 0;
            rowOf[name] = row;
            QVERIFY(files->data(files->index(row, QVFileListModel::kPath))
                        .toString()
                        .endsWith(QStringLiteral("/DCIM/") + name));
        }
        QCOMPARE(shown, expected);

        // Two files (one deleted) and the sub-folder checked: the summary is what recovery copies.
        page.nsbuttonCellClick(rowOf[QStringLiteral("beach-photo-one.jpg")]);
        page.nsbuttonCellClick(rowOf[QStringLiteral("mountain-view.png")]);
        page.clickButtonAction(page.treeModel()->nodeForIndex(Child(
            tree, Child(tree, tree->index(0, 0), QStringLiteral("DCIM")), QStringLiteral("Holiday Trip"))));
        uint64_t size = 0;
        const std::vector<IFileNode*> copied = QVUIController::GetSelectedFilesAndSize(&size);
        QCOMPARE(copied.size(), size_t(3));
        QCOMPARE(page.selectedFileCount(), 3);
        QCOMPARE(page.selectedSize(), size);
        QCOMPARE(size, uint64_t(20000 + 41000 + 5000));
        QVERIFY(page.outlet<QPushButton>("recoveryButton")->isEnabled());
        std::set<std::string> copiedNames;
        for (IFileNode* file : copied) copiedNames.insert(OpNodeData::FileNodeName(file));
        QCOMPARE(copiedNames,
                 (std::set<std::string>{"beach-photo-one.jpg", "mountain-view.png", "inner-file.txt"}));

        // By type: six categories; the pictures hold jpg (one of two checked) and png (checked).
        page.typeButtonClick();
        QCOMPARE(page.rootsForMode(TreeMode::kType)->size(), size_t(6));
        QCOMPARE(tree->rowCount(), 6);
        const QModelIndex pictures = tree->index(0, 0);
        QVERIFY(page.outlet<CustomOutlineView>("outlineView")->isExpanded(pictures));
        QVERIFY(!page.outlet<CustomOutlineView>("outlineView")->isExpanded(tree->index(1, 0)));
        QVERIFY(tree->data(pictures).toString().endsWith(QStringLiteral("(3)")));
        const QModelIndex jpg = Child(tree, pictures, QStringLiteral("jpg(2)"));
        const QModelIndex png = Child(tree, pictures, QStringLiteral("png(1)"));
        QVERIFY(jpg.isValid() && png.isValid());
        QCOMPARE(tree->rowCount(jpg), 0);
        QCOMPARE(tree->data(jpg, QVResultTreeModel::kCheckStateRole).toInt(), 1);
        QCOMPARE(tree->data(png, QVResultTreeModel::kCheckStateRole).toInt(), 2);
        QCOMPARE(tree->data(pictures, QVResultTreeModel::kCheckStateRole).toInt(), 1);
        // A category lists the files of all its extensions; its box shows their state and checks them.
        page.chooseNode(tree->nodeForIndex(pictures));
        QCOMPARE(page.fileRefs().size(), 3);
        QVERIFY(!page.outlet<CustomTableView>("tableView")->noValueView() ||
                !page.outlet<CustomTableView>("tableView")->noValueView()->isVisible());
        QCOMPARE(page.outlet<QPushButton>("listViewSelectAllButton")->property("imageName").toString(),
                 QStringLiteral("checkbox_election"));
        page.setAllSelectOrNoSelect();
        QCOMPARE(page.selectedFileCount(), 4);
        QCOMPARE(tree->data(Child(tree, tree->index(0, 0), QStringLiteral("jpg(2)")),
                            QVResultTreeModel::kCheckStateRole)
                     .toInt(),
                 2);
        page.chooseNode(tree->nodeForIndex(Child(tree, tree->index(0, 0), QStringLiteral("jpg(2)"))));
        QCOMPARE(page.fileRefs().size(), 2);
        // Unchecking the other jpg through its row: the type tree is brought up to date.
        for (int row = 0; row < page.fileRefs().size(); ++row) {
            if (files->data(files->index(row, QVFileListModel::kName)).toString() ==
                QLatin1String("beach-photo-two.jpg"))
                page.nsbuttonCellClick(row);
        }
        QCOMPARE(tree->data(Child(tree, tree->index(0, 0), QStringLiteral("jpg(2)")),
                            QVResultTreeModel::kCheckStateRole)
                     .toInt(),
                 1);
        QCOMPARE(page.selectedFileCount(), 3);

        // By creation date: one root holding every file with a time, by year and month.
        page.timeButtonClick();
        QCOMPARE(page.rootsForMode(TreeMode::kCreationDate)->size(), size_t(1));
        const QModelIndex dates = tree->index(0, 0);
        QVERIFY(tree->data(dates).toString().endsWith(QStringLiteral("(5)")));
        QCOMPARE(tree->rowCount(dates), 1);
        const QModelIndex year = tree->index(0, 0, dates);
        QCOMPARE(tree->rowCount(year), 1);
        page.chooseNode(tree->nodeForIndex(tree->index(0, 0, year)));
        QCOMPARE(page.fileRefs().size(), 5);
        page.pathButtonClick();
        QCOMPARE(tree->rowCount(), 1);
    }

    // A deep scan after a quick scan: while it runs (held here by reads that do not come back past a
    // place), the summary line under the views counts what the running scan found, as the header
    // does, not the quick result it deepens nor the checks cleared at its start; once it has ended,
    // what the page lists.
    void theSummaryLineFollowsTheRunningDeepScan()
    {
        if (!kvtest::IsRoot()) QSKIP("needs root (loop devices)");
        for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mmd"}) {
            if (kvtest::HaveTool(tool)) continue;
            if (kvtest::ToolsRequired())
                QFAIL(qPrintable(QStringLiteral("needs the tool %1 (KV_REQUIRE_TOOLS=1)").arg(tool)));
            QSKIP(qPrintable(QStringLiteral("needs the tool %1").arg(tool)));
        }
        kvtest::TempDir dir;
        const std::string image = dir.File("card.img");
        QVERIFY(kvtest::MakeFatImage(image, 40ull << 20, 32, "KVFOOT"));
        QVERIFY(kvtest::MtoolsMkdir(image, "/DCIM"));
        for (int i = 0; i < 4; ++i) {
            kvtest::MakePatternFile(dir.File("f"), 20000 + 7000 * i, i + 1);
            QVERIFY(kvtest::MtoolsCopyIn(image, dir.File("f"), "/DCIM/f" + std::to_string(i) + ".txt"));
        }
        kvtest::LoopDevice loop(image);
        QVERIFY(loop.ok());
        const DiskVolumeNodePtr volume = ListedVolume(this, loop.device(), "KVFOOT");
        QVERIFY(volume);
        QVUIController::initFileType();
        QVUIController::SetRecoveryType(63);

        QVDetailViewController page;
        page.resize(1100, 760);
        page.show();
        auto* line = page.outlet<QLabel>("selectFilesLabel");
        auto* found = page.outlet<QLabel>("findFilesLabel");
        auto* header = page.outlet<QLabel>("remainTimeLabel");
        page.beginScanDisk(volume.get());
        QTRY_COMPARE_WITH_TIMEOUT(page.scanState(), ScanState::kFinished, 30000);
        QTRY_VERIFY(page.notFoundAlertShown());
        page.notFoundAlertShown()->buttons().value(0)->click();
        QTRY_COMPARE(line->text(), QStringLiteral("Files found: 4 (122.00 KB)"));

        struct stat stick {};
        QVERIFY(stat(loop.device().c_str(), &stick) == 0 && S_ISBLK(stick.st_mode));
        HungStickReads hung(stick.st_rdev, kHangFrom);
        HungReads* hang = &hung.Hang();

        page.deepSrcanButtonAction();
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     std::lock_guard<std::mutex> lock(hang->mutex);
                                     return hang->reached;
                                 }()),
                                 60000);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        // The header's count, with the size of the files it counts: at least the quick result's.
        QTRY_VERIFY2(line->text().startsWith(found->text() + QStringLiteral(" (")) &&
                         !line->text().endsWith(QStringLiteral("(0 bytes)")),
                     qPrintable(line->text() + QStringLiteral(" / ") + found->text()));

        hang->Release();
        QTRY_COMPARE_WITH_TIMEOUT(page.scanState(), ScanState::kFinished, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!QVUIController::IsScanWorkerAlive(), 30000);
        const QRegularExpression finished(QStringLiteral("^Scan finished: (\\d+) files? found"));
        QTRY_VERIFY(finished.match(header->text()).hasMatch());
        const QString listed = finished.match(header->text()).captured(1);
        QTRY_VERIFY2(line->text().startsWith(QStringLiteral("Files found: %1 (").arg(listed)),
                     qPrintable(line->text() + QStringLiteral(" / ") + header->text()));
    }

    // A stick that stops answering during its quick scan, past the folders and files written first:
    // Stop lists at once what was read before, while the read waits on, and the header counts it.
    void stopListsWhatWasReadBeforeTheDiskStoppedAnswering()
    {
        if (!kvtest::IsRoot()) QSKIP("needs root (loop devices)");
        for (const char* tool : {"losetup", "mkfs.vfat", "mcopy", "mmd"}) {
            if (kvtest::HaveTool(tool)) continue;
            if (kvtest::ToolsRequired())
                QFAIL(qPrintable(QStringLiteral("needs the tool %1 (KV_REQUIRE_TOOLS=1)").arg(tool)));
            QSKIP(qPrintable(QStringLiteral("needs the tool %1").arg(tool)));
        }
        kvtest::TempDir dir;
        const std::string image = dir.File("stick.img");
        QVERIFY(kvtest::MakeFatImage(image, 64ull << 20, 32, "KVHUNG"));
        for (const char* folder : {"/DCIM", "/DOCS", "/DCIM/TRIP"})
            QVERIFY(kvtest::MtoolsMkdir(image, folder));
        const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt"};
        for (int i = 0; i < 4; ++i) {
            kvtest::MakePatternFile(dir.File("early"), 20000 + 5000 * i, i + 11);
            QVERIFY(kvtest::MtoolsCopyIn(image, dir.File("early"), early[i]));
        }
        // Written after the filler, the deepest folder and its file lie past the place reads stop at.
        kvtest::MakePatternFile(dir.File("filler"), 26u << 20, 3);
        QVERIFY(kvtest::MtoolsCopyIn(image, dir.File("filler"), "/filler.bin"));
        QVERIFY(kvtest::MtoolsMkdir(image, "/DOCS/LATE"));
        QVERIFY(kvtest::MtoolsCopyIn(image, dir.File("early"), "/DOCS/LATE/e.txt"));

        kvtest::LoopDevice loop(image);
        QVERIFY(loop.ok());
        const DiskVolumeNodePtr volume = ListedVolume(this, loop.device(), "KVHUNG");
        QVERIFY(volume);
        QVUIController::initFileType();
        QVUIController::SetRecoveryType(63);
        struct stat stick {};
        QVERIFY(stat(loop.device().c_str(), &stick) == 0 && S_ISBLK(stick.st_mode));
        HungStickReads hung(stick.st_rdev, kHangFrom);
        HungReads* hang = &hung.Hang();

        QVDetailViewController page;
        page.resize(1100, 760);
        page.show();
        page.beginScanDisk(volume.get());
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     std::lock_guard<std::mutex> lock(hang->mutex);
                                     return hang->reached;
                                 }()),
                                 60000);
        page.stopButtonClick();
        QMessageBox* question = nullptr;
        QTRY_VERIFY((question = page.findChild<QMessageBox*>()) != nullptr && question->isVisible());
        question->buttons().value(0)->click();
        QCOMPARE(page.scanState(), ScanState::kFinished);

        // Within seconds, the read still waiting: the folders and files read before are listed.
        QVResultTreeModel* tree = page.treeModel();
        QTRY_COMPARE_WITH_TIMEOUT(tree->rowCount(), 1, 10000);
        const QModelIndex root = tree->index(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            Child(tree, Child(tree, root, QStringLiteral("DCIM")), QStringLiteral("TRIP")).isValid(), 10000);
        QVERIFY(Child(tree, root, QStringLiteral("DOCS")).isValid());
        QVERIFY(QVUIController::IsScanWorkerAlive());
        // The header counts the files listed: the four written first and the filler.
        QTRY_COMPARE_WITH_TIMEOUT(page.outlet<QLabel>("remainTimeLabel")->text(),
                                  QStringLiteral("Scan stopped: 5 files found"), 10000);
        page.typeButtonClick();
        int listed = 0;
        for (int row = 0; row < tree->rowCount(); ++row) {
            const QString label = tree->data(tree->index(row, 0)).toString();
            const qsizetype open = label.lastIndexOf(QLatin1Char('('));
            listed += label.mid(open + 1, label.size() - open - 2).toInt();
        }
        QCOMPARE(listed, 5);
    }
};

QTEST_MAIN(ResultBrowserScanTest)
#include "ResultBrowserScanTest.moc"
