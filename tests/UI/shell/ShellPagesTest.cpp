// The disk list, the main window's relay between its pages, the application delegate's start-up and
// quit question, the about window and the volume notice; all against a recording bridge.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <malloc.h>

#include <deque>

#include <QTemporaryDir>
#include "ShellFakes.h"
#include "controller/QVUIController.h"
#include "controls/ElidedLabel.h"
#include "controls/Localization.h"
#include "controls/NSHoverableButton.h"
#include "controls/PlatformAlert.h"
#include "controls/QVHandButton.h"
#include "devices/FileSystemType.h"
#include "platform/SettingsFile.h"
#include "qt/QVUINotifier.h"
#include "shell/APFSScanWindowController.h"
#include "shell/MyNSApplication.h"
#include "shell/QVAboutWindowController.h"
#include "shell/QVAppDelegate.h"
#include "shell/QVCheckUpdateWindowController.h"
#include "shell/QVRootWindowController.h"
#include "shell/QVSelectDiskDiskCellView.h"
#include "shell/QVSelectDiskViewController.h"
#include "shell/QVSelectDiskVolumeCellView.h"
#include "shell/USBMonitorNotifier.h"
#include "shell/UrlOpener.h"
#include "windows/QVLinkUrl.h"

namespace {

// Two disks: "Disk A" with volumes "Alpha" and "Beta" (Beta cannot be opened), and "Empty disk".
// Gives a record the identity of a volume of that disk, the way the bridge tells devices apart.
void Identify(DiskVolumeData& record, const std::string& disk, int32_t partition)
{
    // Callers use partition 1 and up for volumes (one test also uses 0) and -1 for the disk's own
    // record. The flag isVolume is set here whatever the partition, so a test that needs a true
    // disk record sets it back to false afterwards. A record is copied when it is pushed into a
    // parent's children, so it must be identified before that push, or in place afterwards.
    record.identity.diskName = disk;
    record.identity.isVolume = true;
    record.identity.partitionId = partition;
    record.hasIdentity = true;
}

// The page lists these records as four rows: Disk A at 0, Alpha at 1, Beta at 2 and Empty disk at
// 3. Among the volume rows alone Alpha is 0 and Beta is 1. No identity is set here, so tests that
// match marks by device add one with Identify before the page or window is built.
void SetTwoDisks(FakeShellBridge& bridge)
{
    bridge.records = {MakeRecord("Disk A", {MakeRecord("Alpha"), MakeRecord("Beta", {}, 0, 1)}),
                      MakeRecord("Empty disk")};
}

// Disk rows are skipped and the order of the list is kept, so an index here counts volumes across
// all disks. The result holds plain pointers to the page's widgets; call this again after a
// rebuild instead of keeping an old list.
QList<QVSelectDiskVolumeCellView*> VolumeRows(const QVSelectDiskViewController& page)
{
    QList<QVSelectDiskVolumeCellView*> rows;
    for (QWidget* w : page.rowViews())
        if (auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(w)) rows.append(cell);
    return rows;
}

// The right page the main window talks to, standing in for the result browser.
struct StandInPage {
    // Records handed over for scanning, in order. The pointers are borrowed: they belong to
    // whoever made the record, which for a click on Scan is the disk list.
    std::vector<DiskVolumeNodeData*> scans;
    QStringList openedScans;
    // A result found and not kept; what a save answers; how often one was asked for.
    bool unkept = false;
    // False plays the user cancelling the save panel.
    bool saveSucceeds = true;
    int saves = 0;
    // The callbacks capture this object's address, not a copy, so a StandInPage has to outlive the
    // window that uses it. That is why the tests declare it before the window or the delegate:
    // locals are destroyed in reverse order.
    QVRootWindowController::ResultPageFactory Factory()
    {
        return [this](QVRootWindowController*) {
            return QVRootWindowController::ResultPage{
                new QWidget, [this](DiskVolumeNodeData* v) { scans.push_back(v); },
                [this](const QString& path) { openedScans << path; }, [this] { return unkept; },
                [this] {
                    // Counted before the outcome is looked at, so a cancelled save still shows up
                    // as one request.
                    ++saves;
                    // A save that works makes the result kept, so a quit that follows has nothing
                    // left to ask about. A cancelled one leaves the flag set, and the next quit
                    // request must ask again.
                    if (saveSucceeds) unkept = false;
                    return saveSucceeds;
                }};
        };
    }
};

// Delivers the event straight to the widget and returns once it is handled, so the tests depend
// neither on the real pointer nor on an event loop turn. sendEvent does not take ownership, which
// is why the event can live on the stack.
void Enter(QWidget* w)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(w, &enter);
}
// The counterpart of Enter, for the moment the pointer goes away; it is likewise handled before
// the call returns.
void Leave(QWidget* w)
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
}

}  // namespace

// QTest runs the private slots as tests, initTestCase first; a slot ending in _data fills the
// table for the slot of the same name, which then runs once for each row. The tests make their own
// fakes, but the notifier, the settings store, the interface language and the environment are
// shared by the whole process, so a test that changes one of these for its own purpose has to put
// it back or set it at its start.
class ShellPagesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Sends the standard writable locations to test folders, so a run does not touch the
        // user's own files. It has to come before the first page or delegate asks for a path.
        QStandardPaths::setTestModeEnabled(true);
        // KV_SOURCE_DIR comes from the build as a string literal and is joined to the folder name
        // by the compiler. Tests that compare fixed English titles depend on these tables being
        // found.
        SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources"));
    }

    // The constructor alone must do all of this: no notification is sent and no event loop runs
    // between making the page and the checks.
    void diskListStartsTheApplicationsDuties()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        QVSelectDiskViewController page(fake.Services());
        QCOMPARE(fake.bridge.initFileTypes, 1);
        QCOMPARE(fake.bridge.releases, 1);
        QCOMPARE(fake.bridge.recoveryMask, 0x3F);
        // The same key the other tests send through QVUINotifier to make the page read the
        // bridge's records again.
        QCOMPARE(fake.bridge.initKeys, QStringList{QStringLiteral("aInitFinished")});
        // What the bridge already has is shown at once.
        QCOMPARE(page.allDiskArr().size(), size_t(2));
    }

    void diskListShowsDisksAndVolumes()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        // Changed before the page is made, because the page reads the records in its constructor.
        fake.bridge.records[0].children[0].name = "<b>Alpha</b>";
        QVSelectDiskViewController page(fake.Services());
        const QList<QWidget*> rows = page.rowViews();
        QCOMPARE(rows.size(), 4);
        auto* disk = qobject_cast<QVSelectDiskDiskCellView*>(rows[0]);
        QVERIFY(disk);
        QCOMPARE(disk->nameTextField()->text(), QStringLiteral("Disk A"));
        // A disk row is 35 high when volumes follow it and 42 when none do, as the Empty disk row
        // below shows.
        QCOMPARE(disk->height(), 35);
        auto* alpha = qobject_cast<QVSelectDiskVolumeCellView*>(rows[1]);
        QVERIFY(alpha);
        QCOMPARE(alpha->height(), 42);
        // Names from a disk are never read as markup.
        QCOMPARE(alpha->nameTextField()->textFormat(), Qt::PlainText);
        // The page has not been shown, so isVisible would be false for any child. isHidden tells
        // whether the button itself was hidden, which is what matters here.
        QVERIFY(alpha->scanButton()->isHidden());
        QCOMPARE(alpha->backgroundColor(), QColor(0xf0, 0xf3, 0xfb));
        // A disk without volumes: a disk row of 42, nothing below it.
        auto* empty = qobject_cast<QVSelectDiskDiskCellView*>(rows[3]);
        QVERIFY(empty);
        QCOMPARE(empty->height(), 42);
    }

    // Disks people can tell apart: each disk row shows its size beside its name, each volume row its
    // size and file system under its name; the hover texts hold the same, never read as markup.
    void rowsShowSizesAndFileSystems()
    {
        FakeServices fake;
        fake.bridge.records = {MakeRecord("SanDisk Cruzer", {MakeRecord("PHOTOS"), MakeRecord("<i>x</i>")}),
                               MakeRecord("vda", {MakeRecord("vda")})};
        // Sizes are in powers of ten with two decimals: 32,015,679,488 / 1,000,000,000 = 32.0157,
        // shown as "32.02 GB". The 1,073,741,824 bytes of PHOTOS, exactly 1 GiB, therefore read
        // "1.07 GB", and 4,000,000 bytes read "4.00 MB".
        fake.bridge.records[0].capacity = 32'015'679'488;
        fake.bridge.records[0].children[0].capacity = 1'073'741'824;
        fake.bridge.records[0].children[0].fileSystem = kFileSystemFAT32;
        fake.bridge.records[0].children[1].capacity = 4'000'000;
        fake.bridge.records[0].children[1].fileSystem = kFileSystemEXFAT;
        fake.bridge.records[1].capacity = 274'877'906'944;
        fake.bridge.records[1].children[0].capacity = 274'877'906'944;
        fake.bridge.records[1].children[0].fileSystem = kFileSystemUnknown;
        QVSelectDiskViewController page(fake.Services());
        page.resize(400, 400);
        page.show();
        const QList<QWidget*> rows = page.rowViews();
        QCOMPARE(rows.size(), 5);
        const auto* stick = qobject_cast<QVSelectDiskDiskCellView*>(rows[0]);
        QVERIFY(stick);
        QCOMPARE(stick->nameTextField()->text(), QStringLiteral("SanDisk Cruzer"));
        QCOMPARE(stick->sizeTextField()->text(), QStringLiteral("32.02 GB"));
        // Row indexes count disk rows too: 0 is the stick and 3 is vda, so the volumes sit at 1, 2
        // and 4.
        const struct {
            int row;
            const char* name;
            const char* detail;
        } volumes[] = {{1, "PHOTOS", "1.07 GB \u00b7 FAT32"},
                       {2, "<i>x</i>", "4.00 MB \u00b7 exFAT"},
                       {4, "vda", "274.88 GB \u00b7 Unknown"}};
        for (const auto& v : volumes) {
            const auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(rows[v.row]);
            QVERIFY(cell);
            QCOMPARE(cell->nameTextField()->text(), QString::fromUtf8(v.name));
            QCOMPARE(cell->detailTextField()->text(), QString::fromUtf8(v.detail));
            QCOMPARE(cell->detailTextField()->textFormat(), Qt::PlainText);
            // Holds only because the page was shown above; a child of a hidden page is never
            // visible.
            QVERIFY(cell->detailTextField()->isVisible());
            // The tooltip is rich text, so it must hold the escaped name: "<i>x</i>" has to appear
            // there as "&lt;i&gt;x&lt;/i&gt;". For PHOTOS the escaped and the plain name are the
            // same.
            QVERIFY(cell->toolTip().contains(QString::fromUtf8(v.name).toHtmlEscaped()));
        }
        QVERIFY(!rows[2]->toolTip().contains(QStringLiteral("<i>")));
        QCOMPARE(qobject_cast<QVSelectDiskDiskCellView*>(rows[3])->sizeTextField()->text(),
                 QStringLiteral("274.88 GB"));
    }

    // A volume no recogniser here claims (ext4 and the like) shows the label and type the system's
    // probe read (udev's database, as blkid reads them); one recognised here keeps its own.
    void anUnrecognisedVolumeShowsTheProbedLabel()
    {
        // Collects the kernel names the page asks about. The lookup set next captures this list by
        // reference, so it must be taken out again before the test returns.
        QStringList asked;
        QVSelectDiskViewController::SetFileSystemLookupForTesting([&](const QString& kernelName) {
            asked << kernelName;
            return kernelName == QLatin1String("loop5")
                       ? UdevFileSystem{QStringLiteral("home disk"), QStringLiteral("ext4")}
                       : UdevFileSystem{};
        });
        FakeServices fake;
        fake.bridge.records = {MakeRecord("loop5", {MakeRecord("loop5"), MakeRecord("CARD")}),
                               MakeRecord("loop6", {MakeRecord("loop6")})};
        // Three cases: loop5 is not recognised but the probe knows it, loop5p1 is recognised as
        // FAT32, and loop6 is known to neither. loop5p1 gets no capacity here, and the line
        // expected for it is the file system alone, with no size and no dot.
        fake.bridge.records[0].children[0].bsdName = "loop5";
        fake.bridge.records[0].children[0].capacity = 67'108'864;
        fake.bridge.records[0].children[0].fileSystem = kFileSystemUnknown;
        fake.bridge.records[0].children[1].bsdName = "loop5p1";
        fake.bridge.records[0].children[1].fileSystem = kFileSystemFAT32;
        fake.bridge.records[1].children[0].bsdName = "loop6";
        fake.bridge.records[1].children[0].fileSystem = kFileSystemUnknown;
        QVSelectDiskViewController page(fake.Services());
        page.resize(400, 400);
        page.show();
        const QList<QWidget*> rows = page.rowViews();
        // Removed before the first check on purpose: a failing QCOMPARE returns from the test at
        // once, and the lookup would then stay installed with a reference to a list that is gone.
        QVSelectDiskViewController::SetFileSystemLookupForTesting({});
        QCOMPARE(rows.size(), 5);
        // Gives an empty string for a row that is not a volume row, so a wrong row order fails the
        // comparison instead of reading through a null pointer.
        const auto text = [&](int row) {
            const auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(rows[row]);
            return cell ? cell->nameTextField()->text() + QLatin1Char('|') + cell->detailTextField()->text()
                        : QString();
        };
        // The probe's label replaces the kernel name and its type replaces "Unknown", while the
        // size still comes from the bridge's record: 67,108,864 bytes are 67.11 MB.
        QCOMPARE(text(1), QStringLiteral("home disk|67.11 MB \u00b7 ext4"));
        QCOMPARE(text(2), QStringLiteral("CARD|FAT32"));
        QCOMPARE(text(4), QStringLiteral("loop6|Unknown"));  // the probe knows nothing of it either
        // A recognised volume must not even be looked up; checking the shown text alone would not
        // notice a needless probe whose answer was thrown away.
        QVERIFY(!asked.contains(QStringLiteral("loop5p1")));
    }

    // A device coming or going above the rows shown does not move them: the row at the top of the
    // view (or under the pointer) stays where it was across the rebuild.
    void rowsStayPutWhenADeviceComesOrGoes()
    {
        // Freed memory filled with a pattern: a row read through a record already freed shows.
        mallopt(M_PERTURB, 0xa5);
        // The setting holds for the whole process, so the guard switches it off on every way out,
        // a failed check included.
        const auto unperturb = qScopeGuard([] { mallopt(M_PERTURB, 0); });
        FakeServices fake;
        // A deque, because push_back on it leaves the existing strings where they are. A vector
        // would move them when it grows, and a short name stored inside the string object would
        // move with it, leaving the records pointing at freed memory.
        std::deque<std::string> names;  // the records point at their names
        const auto disk = [&](int n) {
            // The full stop ends the number, so a search for "Disk 1." does not also find "Disk
            // 10." or "Disk 11.".
            names.push_back("Disk " + std::to_string(n) + ".");
            DiskVolumeData record = MakeRecord(names.back().c_str());
            DiskVolumeData volume = MakeRecord("V");
            // The disk and its volume share the device name and differ in the partition, -1
            // against 1. The device name is what lets a disk be known again after a rebuild, when
            // its place in the bridge's list has changed.
            Identify(record, "disk" + std::to_string(n), -1);
            Identify(volume, "disk" + std::to_string(n), 1);
            record.children.push_back(volume);
            return record;
        };
        // Twelve disks with one volume each, at 35 and 42 pixels a pair, need some 924 pixels. The
        // page is 200 high, so there is room to scroll, and Disk 6 can be brought to the top with
        // more rows below it.
        for (int n = 0; n < 12; ++n) fake.bridge.records.push_back(disk(n));
        QVSelectDiskViewController page(fake.Services());
        page.resize(300, 200);
        page.show();
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        // Gives the event loop time for the layout and the scroll range to settle; the positions
        // read below mean nothing before that.
        QTest::qWait(50);
        auto* area = page.findChild<QScrollArea*>(QStringLiteral("outlineView"));
        QVERIFY(area);
        // The volumes are all called "V", so a row is found by the disk's name in its tooltip. The
        // search goes through the page's present rows each time, so it is right after a rebuild
        // too.
        const auto rowOf = [&](const char* diskName) -> QWidget* {
            for (QWidget* row : page.rowViews())
                if (qobject_cast<QVSelectDiskVolumeCellView*>(row) &&
                    row->toolTip().contains(QLatin1String(diskName)))
                    return row;
            return nullptr;
        };
        QWidget* before = rowOf("Disk 6.");
        QVERIFY(before);
        const int beforeY = before->y();
        area->verticalScrollBar()->setValue(beforeY);
        // Measured instead of taken as 0, because setValue clamps to the scroll range. What has to
        // survive the rebuilds is this distance between the row and the top of the view.
        const int shown = beforeY - area->verticalScrollBar()->value();
        // Two disks attached at the front, one removed behind.
        fake.bridge.records.insert(fake.bridge.records.begin(), disk(20));
        // The bridge now begins 21, 20, 0, 1 and so on, and Disk 11 at the end is dropped. A page
        // that followed the bridge's order would push Disk 6 down by two disks.
        fake.bridge.records.insert(fake.bridge.records.begin(), disk(21));
        fake.bridge.records.pop_back();
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        QTest::qWait(50);
        QWidget* after = rowOf("Disk 6.");
        QVERIFY(after);
        QCOMPARE(after->y(), beforeY);  // the new disks come after the rows shown
        QCOMPARE(after->y() - area->verticalScrollBar()->value(), shown);
        // A disk above it gone: the rows below move up a place, and the view with them.
        fake.bridge.records.erase(fake.bridge.records.begin() + 3);
        // The record erased at index 3 of 21, 20, 0, 1, ... is Disk 1. It stands above Disk 6 on
        // the page, so this time the row's own position has to change.
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        QTest::qWait(50);
        after = rowOf("Disk 6.");
        QVERIFY(after);
        QVERIFY(after->y() < beforeY);
        // The row moved up, yet its distance from the top of the view is the same, so the scroll
        // bar must have gone back by exactly as much as the row did.
        QCOMPARE(after->y() - area->verticalScrollBar()->value(), shown);
    }

    // The bridge lists the disks by kernel name, so a device attached anywhere would land among the
    // rows: the page keeps the rows in the order shown (a row someone is about to click stays that
    // row), adds new disks and volumes after them and drops the gone ones. A disk that did not answer
    // is listed by its name and size, said not to answer, with no volume to scan.
    void rowsKeepTheirOrderAsDevicesComeAndGo()
    {
        FakeServices fake;
        // A deque again, so that the pointers the records keep stay good while more names are
        // added, here two kinds of them: disks and partitions.
        std::deque<std::string> names;  // the records point at their names
        const auto disk = [&](const std::string& kernel, std::vector<int> volumes) {
            names.push_back(kernel);
            DiskVolumeData record = MakeRecord(names.back().c_str());
            Identify(record, kernel, -1);
            // Identify marks what it is given as a volume; this record is the disk itself.
            record.identity.isVolume = false;
            for (int v : volumes) {
                // The name is built the same way for each kernel name, so partition 1 of sdb is
                // "sdbp1" here. The page takes the name as given.
                names.push_back(kernel + "p" + std::to_string(v));
                DiskVolumeData volume = MakeRecord(names.back().c_str());
                Identify(volume, kernel, v);
                record.children.push_back(volume);
            }
            return record;
        };
        fake.bridge.records = {disk("loop1", {1, 2}), disk("loop3", {1}), disk("sdb", {1})};
        QVSelectDiskViewController page(fake.Services());
        page.resize(300, 600);
        page.show();
        // Turns the page into a list of texts: a volume is its name, a disk is its name, a space
        // and its size text. A disk without a capacity therefore ends in a space, which is why the
        // expected lists hold "loop1 " and not "loop1".
        const auto rows = [&] {
            QStringList shown;
            for (QWidget* row : page.rowViews()) {
                if (auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(row))
                    shown << cell->nameTextField()->text();
                else if (auto* diskRow = qobject_cast<QVSelectDiskDiskCellView*>(row))
                    shown << diskRow->nameTextField()->text() + QLatin1Char(' ') +
                                 diskRow->sizeTextField()->text();
            }
            return shown;
        };
        QCOMPARE(rows(), QString("loop1 |loop1p1|loop1p2|loop3 |loop3p1|sdb |sdbp1").split('|'));
        // loop0 and loop2 attached, loop3 detached, a partition added on loop1 before the others, and
        // sdb no longer answering: the bridge's order is the kernel names'.
        DiskVolumeData silent = disk("sdb", {});
        // With this size the row reads "1.00 GB", followed by the words for a disk that does not
        // answer. The record has no volumes, so sdbp1 has to go from the list while the disk row
        // stays.
        silent.capacity = 1'000'000'000;
        silent.notAnswering = true;
        fake.bridge.records = {disk("loop0", {1}), disk("loop1", {0, 1, 2}), disk("loop2", {1}), silent};
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        // loop1 stays first and keeps p1 and p2 in place, with the new p0 after them although the
        // bridge lists it first. loop3 is gone, sdb keeps its place among the old disks, and loop0
        // and loop2 follow in the bridge's order. No event loop turn lies between the notification
        // and this check, so the rebuild has to happen within the emit.
        QCOMPARE(rows(),
                 QString("loop1 |loop1p1|loop1p2|loop1p0|sdb 1.00 GB \u00b7 not answering|loop0 |loop0p1|"
                         "loop2 |loop2p1")
                     .split('|'));
        // Said again by the next rebuild, in the same places.
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        // The bridge still says loop0, loop1, loop2, sdb. The order must therefore be taken from
        // the rows last shown, and rows that were new a moment ago now count as old ones.
        QCOMPARE(rows(),
                 QString("loop1 |loop1p1|loop1p2|loop1p0|sdb 1.00 GB \u00b7 not answering|loop0 |loop0p1|"
                         "loop2 |loop2p1")
                     .split('|'));
    }

    // A disk that does not answer, with a name longer than its row: the name ends with "…" before the
    // size and the words, which come from the language's table as the page's other texts do.
    void aLongNameOfADiskNotAnsweringEndsWithAnEllipsis()
    {
        // A language folder of its own with a single text in it, so the German words can only have
        // come from this table.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("de.lproj")));
        QFile strings(dir.filePath(QStringLiteral("de.lproj/Localizable.strings")));
        QVERIFY(strings.open(QIODevice::WriteOnly));
        strings.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>PAGE_THREE_DISK_NOT_ANSWERING</key><string>antwortet nicht</string></dict></plist>\n");
        // Closed before the folder is put to use, so that the text is on disk and not still in the
        // file's buffer when the table is read.
        strings.close();
        SetLocalizationFolderForTesting(dir.path());
        SetInterfaceLanguage(QStringLiteral("de"));
        // Language and folder are global. The guard puts both back even when a check fails, since
        // later tests compare English titles.
        const auto restore = qScopeGuard([] {
            SetInterfaceLanguage(QStringLiteral("en"));
            SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources"));
        });

        FakeServices fake;
        const char* name = "Generic Flash Disk USB Device of a very long model name 0123456789";
        DiskVolumeData silent = MakeRecord(name);
        Identify(silent, "sdb", -1);
        silent.identity.isVolume = false;
        silent.capacity = 1'000'000'000;
        silent.notAnswering = true;
        fake.bridge.records = {silent};
        QVSelectDiskViewController page(fake.Services());
        page.resize(300, 600);
        page.show();
        // Geometry is compared below, so the page has to be really on screen with its layout done.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVSelectDiskDiskCellView* row = nullptr;
        // One record was given, so there is one disk row to find; if none turns up, the check
        // after the loop stops the test before the pointer is used.
        for (QWidget* w : page.rowViews())
            if (auto* disk = qobject_cast<QVSelectDiskDiskCellView*>(w)) row = disk;
        QVERIFY(row);
        QCOMPARE(row->sizeTextField()->text(), QString("1.00 GB \u00b7 antwortet nicht"));
        // The label still holds the full name: the shortening is a matter of how it is shown,
        // which isElided reports. Code that reads the text gets the whole name.
        QCOMPARE(row->nameTextField()->text(), QString::fromUtf8(name));
        auto* shown = qobject_cast<ElidedLabel*>(row->nameTextField());
        QVERIFY(shown);
        QVERIFY(shown->isElided());
        // QRect::right() is the last pixel inside the rectangle, so a strict "less than" means the
        // name and the size do not share a single column of pixels.
        QVERIFY(shown->geometry().right() < row->sizeTextField()->geometry().left());
        QVERIFY(row->sizeTextField()->geometry().right() < row->width());
    }

    void diskListFollowsTheBridgesNotifications()
    {
        FakeServices fake;
        QVSelectDiskViewController page(fake.Services());
        QCOMPARE(page.rowViews().size(), 0);  // an empty list: an empty outline
        SetTwoDisks(fake.bridge);
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        QCOMPARE(page.rowViews().size(), 4);
        // The finished notice makes the page read the records the bridge has; it must not ask for
        // a refresh, which would only lead to another finished notice.
        QCOMPARE(fake.bridge.refreshes, 0);
        for (const char* key : {"RefreshAttachDevice", "RefreshDetachDevice"})
            emit QVUINotifier::Instance().Notified(QString::fromLatin1(key));
        // One refresh for the attached device and one for the detached one. An unknown key leaves
        // the count at 2, and so does a further attach notice once refreshing has been disabled.
        QCOMPARE(fake.bridge.refreshes, 2);
        emit QVUINotifier::Instance().Notified(QStringLiteral("SomethingElse"));
        QCOMPARE(fake.bridge.refreshes, 2);
        page.disableRefreshDevice();
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshAttachDevice"));
        QCOMPARE(fake.bridge.refreshes, 2);
    }

    void volumeRowHoverAndClick_data()
    {
        // The mark is set on the first volume, or on the second for "other-scanning", before the
        // page is shown. The other columns follow the steps of the test in order: the pointer
        // enters, leaves, and then the row is clicked.
        QTest::addColumn<QString>("mark");  // "", "scanning", "last"
        QTest::addColumn<bool>("buttonAfterEnter");
        QTest::addColumn<bool>("highlightAfterLeave");
        QTest::addColumn<bool>("buttonAfterClick");
        // With no mark the row offers Scan under the pointer, loses its highlight when the pointer
        // goes, and offers Scan again on a click. While a scan runs, whether on this volume or
        // another, the button does not appear at all. The volume scanned last offers it under the
        // pointer but not on the click that follows.
        QTest::newRow("plain") << "" << true << false << true;
        QTest::newRow("scan runs on another volume") << "other-scanning" << false << false << false;
        QTest::newRow("this volume scanning") << "scanning" << false << true << false;
        QTest::newRow("this volume scanned last") << "last" << true << true << false;
    }
    void volumeRowHoverAndClick()
    {
        QFETCH(QString, mark);
        QFETCH(bool, buttonAfterEnter);
        QFETCH(bool, highlightAfterLeave);
        QFETCH(bool, buttonAfterClick);
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        QVSelectDiskViewController page(fake.Services());
        DiskVolumeNodeData* alpha = page.allDiskArr()[0]->Children()[0].get();
        DiskVolumeNodeData* beta = page.allDiskArr()[0]->Children()[1].get();
        if (mark == QLatin1String("scanning")) page.setScanningDisk(alpha);
        if (mark == QLatin1String("other-scanning")) page.setScanningDisk(beta);
        if (mark == QLatin1String("last")) page.setLastScanDisk(alpha);
        page.resize(400, 300);
        page.show();
        QVSelectDiskVolumeCellView* row = VolumeRows(page)[0];
        // isHovering covers the lasting highlight of a marked row as well as the pointer, so a
        // marked volume reports true before the pointer has come near it.
        QCOMPARE(row->isHovering(), mark == QLatin1String("scanning") || mark == QLatin1String("last"));
        Enter(row);
        QCOMPARE(row->scanButton()->isVisible(), buttonAfterEnter);
        Leave(row);
        QVERIFY(!row->scanButton()->isVisible());
        QCOMPARE(row->isHovering(), highlightAfterLeave);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 10));
        QCOMPARE(row->scanButton()->isVisible(), buttonAfterClick);
        // The click reaches the list, which never selects and beeps while a scan runs.
        QCOMPARE(fake.beeps, mark.endsWith(QLatin1String("scanning")) ? 1 : 0);
    }

    void clicksNeverSelectAndBeepWhileScanning()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        QVSelectDiskViewController page(fake.Services());
        // Selection is refused with or without a scan; the scan only adds the beep. A change that
        // allowed selecting while idle would break the first half of this test.
        QVERIFY(!page.shouldSelectItem());
        QCOMPARE(fake.beeps, 0);
        page.setScanningDisk(page.allDiskArr()[0]->Children()[0].get());
        QVERIFY(!page.shouldSelectItem());
        QCOMPARE(fake.beeps, 1);
    }

    // A mark on a record the rebuilt list has no device for goes with the rebuild (records that name
    // no device match nothing).
    void marksOfDevicesNoLongerListedGo()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        QVSelectDiskViewController page(fake.Services());
        // These records were given no identity, so after the rebuild there is nothing to find the
        // marked volume by, even though a volume named Alpha is listed again.
        page.setLastScanDisk(page.allDiskArr()[0]->Children()[0].get());
        QVERIFY(VolumeRows(page)[0]->isHovering());
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshDetachDevice"));
        QVERIFY(VolumeRows(page)[0]->isHovering());  // the rows stay until the lists are rebuilt
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        for (QVSelectDiskVolumeCellView* row : VolumeRows(page)) QVERIFY(!row->isHovering());
        // The mark itself must be cleared, not just its highlight: it pointed at a record of the
        // list that has just been replaced.
        QCOMPARE(page.lastScanDisk(), nullptr);
    }

    void mainWindowRelaysScanStates_data()
    {
        // The numbers are cast to ScanState and sent one after the other for the first volume; -1
        // is no state but a switch to the second volume. They are not the numbers of the bridge's
        // scanState in the quit tests, where 2 is a running scan and 3 a paused one.
        QTest::addColumn<QList<int>>("states");
        QTest::addColumn<int>("scanningRow");  // -1 none, else the volume row index
        QTest::addColumn<int>("lastRow");
        QTest::newRow("idle") << QList<int>{1, 0} << -1 << -1;
        QTest::newRow("scanning") << QList<int>{1} << 0 << -1;
        QTest::newRow("paused marks like scanning") << QList<int>{1, 2} << 0 << -1;
        QTest::newRow("finished") << QList<int>{1, 4} << -1 << 0;
        // The first volume is scanned to the end and becomes the last one scanned. The scan
        // starting on the second volume then takes that mark away, so volume 1 is marked as
        // scanning and none as last.
        QTest::newRow("next scan on another volume") << QList<int>{1, 4, -1} << 1 << -1;
    }
    void mainWindowRelaysScanStates()
    {
        QFETCH(QList<int>, states);
        QFETCH(int, scanningRow);
        QFETCH(int, lastRow);
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        StandInPage right;
        QVRootWindowController window(fake.Services(), right.Factory());
        QVSelectDiskViewController* left = window.leftVC();
        std::vector<DiskVolumeNodeData*> volumes;
        // These are the list's own records, so the marks can be compared by address. No rebuild
        // happens in this test, so the pointers stay good to its end.
        for (const auto& v : left->allDiskArr()[0]->Children()) volumes.push_back(v.get());
        // -1 stands for "scan 1 starts on the second volume".
        for (int state : states) {
            if (state < 0)
                window.scanStateDidUpdate(volumes[1], ScanState::kScanning);
            else
                window.scanStateDidUpdate(volumes[0], static_cast<ScanState>(state));
        }
        QCOMPARE(left->scanningDisk(), scanningRow < 0 ? nullptr : volumes[size_t(scanningRow)]);
        QCOMPARE(left->lastScanDisk(), lastRow < 0 ? nullptr : volumes[size_t(lastRow)]);
        // Empty disk has no volumes, so these rows match the collected volumes index for index.
        const QList<QVSelectDiskVolumeCellView*> rows = VolumeRows(*left);
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i]->isHovering(), i == scanningRow || i == lastRow);
    }

    void theBrowsersCopyMarksTheListsRecord()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        // Both ways of naming a volume are filled in, the index numbers and the device identity,
        // so that the second half of the test can make the two disagree.
        for (int v = 0; v < 2; ++v) {
            fake.bridge.records[0].children[size_t(v)].diskIndex = 0;
            fake.bridge.records[0].children[size_t(v)].volumeIndex = v;
            Identify(fake.bridge.records[0].children[size_t(v)], "loop3", v + 1);
        }
        StandInPage right;
        QVRootWindowController window(fake.Services(), right.Factory());
        QVSelectDiskViewController* left = window.leftVC();
        // The browser scans its own copy of the second volume's record.
        DiskVolumeNodeData copy(fake.bridge.records[0].children[1]);
        window.scanStateDidUpdate(&copy, ScanState::kScanning);
        // The window was given the address of the copy, but the mark has to land on the list's own
        // record for that device; otherwise no row would be highlighted.
        QCOMPARE(left->scanningDisk(), left->allDiskArr()[0]->Children()[1].get());
        QVERIFY(VolumeRows(*left)[1]->isHovering());
        // A volume no longer listed: the scan is marked, but on no row, and no row offers Scan.
        DiskVolumeData goneRecord = fake.bridge.records[0].children[1];
        // The numbers still say disk 0, volume 1, which is Beta's place. Only the device name
        // differs, so matching by numbers would wrongly highlight Beta.
        goneRecord.identity.diskName = "loop9";
        DiskVolumeNodeData gone(goneRecord);
        window.scanStateDidUpdate(&gone, ScanState::kPaused);
        // With no record of its own to point to, the list holds the very pointer it was given.
        // That keeps the scan known, which is why the rows below offer no Scan button even under
        // the pointer.
        QCOMPARE(left->scanningDisk(), &gone);
        for (QVSelectDiskVolumeCellView* row : VolumeRows(*left)) {
            QVERIFY(!row->isHovering());
            Enter(row);
            QVERIFY(!row->scanButton()->isVisible());
        }
    }

    // A disk attached above the marked volumes while a scan runs: the list keeps its rows until the
    // rebuilt lists come, then each mark stays on its device, whatever row that moved to; numbers
    // that now name another device mark nothing.
    void marksFollowTheirDevicesThroughARebuild()
    {
        FakeServices fake;
        fake.bridge.records = {MakeRecord("Stick", {MakeRecord("WORK"), MakeRecord("CAMERA")})};
        // WORK becomes partition 1 and CAMERA partition 2 of sdb, with the numbers (0, 0) and (0,
        // 1). The numbers will change in the rebuild below and the identities will not.
        for (int v = 0; v < 2; ++v) {
            fake.bridge.records[0].children[size_t(v)].diskIndex = 0;
            fake.bridge.records[0].children[size_t(v)].volumeIndex = v;
            Identify(fake.bridge.records[0].children[size_t(v)], "sdb", v + 1);
        }
        StandInPage right;
        QVRootWindowController window(fake.Services(), right.Factory());
        QVSelectDiskViewController* left = window.leftVC();
        DiskVolumeNodeData camera(fake.bridge.records[0].children[1]);  // the browser's copy
        window.scanStateDidUpdate(&camera, ScanState::kScanning);
        QCOMPARE(QString::fromStdString(left->scanningDisk()->Name()), QStringLiteral("CAMERA"));

        // The rebuild under way: the bridge's lists read empty, the rows stay.
        const std::vector<DiskVolumeData> before = fake.bridge.records;
        fake.bridge.records.clear();
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshAttachDevice"));
        QCOMPARE(fake.bridge.refreshes, 1);
        // The bridge has nothing to list at this moment. Redrawing from it now would empty the
        // page and lose the mark, so the attach notice may ask for a refresh but must leave the
        // rows alone.
        QCOMPARE(VolumeRows(*left).size(), 2);
        QVERIFY(VolumeRows(*left)[1]->isHovering());

        // Rebuilt with a new disk first: its volume takes the numbers CAMERA had.
        std::vector<DiskVolumeData> after{MakeRecord("Phone", {MakeRecord("PHONE"), MakeRecord("SD")})};
        for (int v = 0; v < 2; ++v) {
            after[0].children[size_t(v)].diskIndex = 0;
            after[0].children[size_t(v)].volumeIndex = v;
            Identify(after[0].children[size_t(v)], "sdc", v + 1);
        }
        // The stick returns with the same identity in second place, so its volumes now carry disk
        // number 1. CAMERA goes from (0, 1) to (1, 1), and (0, 1) now means SD on the new disk.
        after.push_back(before[0]);
        for (DiskVolumeData& volume : after[1].children) volume.diskIndex = 1;
        fake.bridge.records = after;
        emit QVUINotifier::Instance().Notified(QStringLiteral("aInitFinished"));
        QCOMPARE(QString::fromStdString(left->scanningDisk()->Name()), QStringLiteral("CAMERA"));
        QCOMPARE(left->scanningDisk(), left->allDiskArr()[1]->Children()[1].get());
        const QList<QVSelectDiskVolumeCellView*> rows = VolumeRows(*left);
        QCOMPARE(rows.size(), 4);
        // The volume rows are now PHONE, SD, WORK and CAMERA, so the highlight belongs on index 3.
        // Index 1, where it was before the rebuild, must be clear.
        for (int i = 0; i < rows.size(); ++i) QCOMPARE(rows[i]->isHovering(), i == 3);
        // The browser's copy still carries the old numbers (0, 1): it is found by its device.
        window.scanStateDidUpdate(&camera, ScanState::kFinished);
        // By its numbers the copy would name SD; by its identity, sdb partition 2, it is CAMERA.
        // The end of the scan moves that record's mark from scanning to last scanned.
        QCOMPARE(left->lastScanDisk(), left->allDiskArr()[1]->Children()[1].get());
        QCOMPARE(left->scanningDisk(), nullptr);
    }

    void scanButtonStartsAScanOrShowsTheNotice()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        StandInPage right;
        QVRootWindowController window(fake.Services(), right.Factory());
        QList<QVSelectDiskVolumeCellView*> rows = VolumeRows(*window.leftVC());
        rows[0]->scanButton()->click();
        // The QTRY form keeps the event loop running until the value fits or the time is up, so
        // the scan may start after click() has returned.
        QTRY_COMPARE(right.scans.size(), size_t(1));
        QCOMPARE(right.scans[0]->Name(), std::string("Alpha"));
        QCOMPARE(right.scans[0]->ParentName(), std::string("Disk A"));
        QVERIFY(fake.modals.empty());
        // Beta cannot be opened: the notice runs modally and nothing is scanned.
        window.scanStateDidUpdate(right.scans[0], ScanState::kFinished);
        // Fetched again after the state change instead of trusting the earlier row pointers.
        rows = VolumeRows(*window.leftVC());
        rows[1]->scanButton()->click();
        QTRY_COMPARE(fake.modalNames.size(), size_t(1));
        // The count stays at 1 although Scan was clicked twice: the refused volume must not reach
        // the result page.
        QCOMPARE(right.scans.size(), size_t(1));
        QCOMPARE(fake.modalNames, std::vector<QString>{QStringLiteral("APFSScanWindowController")});
        QCOMPARE(window.leftVC()->lastScanDisk(), right.scans[0]);  // marks untouched
    }

    void listRebuiltWhileTheNoticeRunsLeavesNoDanglingRow()
    {
        FakeServices fake;
        SetTwoDisks(fake.bridge);
        StandInPage right;
        ShellServices services = fake.Services();
        // Filled in only after the window exists. The lambda below captures the variable itself
        // and runs first on the click, by which time it points to the window.
        QVRootWindowController* window = nullptr;
        // The notice's modal run rebuilds the list (a media event arriving meanwhile), twice.
        services.runModal = [&](QDialog* dialog) {
            fake.modalNames.push_back(dialog->objectName());
            // Replaces the rows while the click on one of them is still being dealt with. The code
            // that opened the notice must not use that row or its record once the modal run
            // returns.
            window->leftVC()->getDiskValue();
            // Carries out the deletions put off with deleteLater here and now, inside the modal
            // run. Without this the old rows could outlive the click, and a use of a deleted row
            // would go unnoticed.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            window->leftVC()->getDiskValue();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return 0;
        };
        QVRootWindowController root(services, right.Factory());
        window = &root;
        VolumeRows(*root.leftVC())[1]->scanButton()->click();
        QTRY_COMPARE(fake.modalNames.size(), size_t(1));
        QCOMPARE(VolumeRows(*root.leftVC()).size(), 2);
        QVERIFY(right.scans.empty());
    }

    void closingTheWindowIsAQuitRequest()
    {
        FakeServices fake;
        StandInPage right;
        QVRootWindowController window(fake.Services(), right.Factory());
        int requests = 0;
        window.setTerminateHandler([&] { ++requests; });
        window.show();
        // close() returns false because the window refuses to close by itself: it passes the wish
        // to the handler and stays on screen until that decides.
        QVERIFY(!window.close());
        QCOMPARE(requests, 1);
        QVERIFY(window.isVisible());
    }

    void startUpSequence_data()
    {
        // A "-" leaves the fake bridge's own value alone. The expected columns are how often the
        // first-launch mark was written and whether Participate was stored as true.
        QTest::addColumn<QString>("firstTime");  // "-" for missing
        QTest::addColumn<QString>("upDataTimeStr");
        QTest::addColumn<int>("writes");
        QTest::addColumn<bool>("participate");
        // Of these rows only "YES" with a blank time leads to a write. A missing file, or "yes"
        // with an empty time, still stores Participate as true but writes nothing; "NO" with a
        // time stores nothing.
        QTest::newRow("first launch") << "YES"
                                      << " " << 1 << true;
        QTest::newRow("later launch") << "NO"
                                      << "2026-12-01 10:00:00" << 0 << false;
        QTest::newRow("no settings file") << "-"
                                          << "-" << 0 << true;
        QTest::newRow("empty time") << "yes"
                                    << "" << 0 << true;
    }
    void startUpSequence()
    {
        QFETCH(QString, firstTime);
        QFETCH(QString, upDataTimeStr);
        QFETCH(int, writes);
        QFETCH(bool, participate);
        // The settings outlive a test row and even the whole run. Without this a true left by the
        // first row would make "later launch" fail, since it expects none to be stored.
        QSettings().remove(QStringLiteral("Participate"));
        FakeServices fake;
        if (firstTime != QLatin1String("-")) fake.bridge.firstTime = firstTime.toStdString();
        if (upDataTimeStr != QLatin1String("-")) fake.bridge.upDataTimeStr = upDataTimeStr.toStdString();
        int monitorStarts = 0;
        StandInPage right;
        QVAppDelegate delegate(
            fake.Services(), [&] { ++monitorStarts; }, right.Factory());
        delegate.applicationDidFinishLaunching();
        QCOMPARE(monitorStarts, 1);
        QCOMPARE(fake.bridge.writesFirstTime, writes);
        QCOMPARE(QSettings().value(QStringLiteral("Participate"), false).toBool(), participate);
        QVERIFY(delegate.rootWindowCon() != nullptr);
        QVERIFY(delegate.rootWindowCon()->isVisible());
        QVRootWindowController* first = delegate.rootWindowCon();
        // A second call must find the window already made and keep it, not open another one.
        delegate.runRootWindow();
        QCOMPARE(delegate.rootWindowCon(), first);
    }

    void menusHaveLocalizedTitles()
    {
        FakeServices fake;
        StandInPage right;
        // The monitor starter is left empty, as this test does not go through
        // applicationDidFinishLaunching, where the start-up test sees it called.
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        QCOMPARE(delegate.menuItem(QStringLiteral("exit"))->text(),
                 LocalizedString(QStringLiteral("MENU_EXIT")));
        QVERIFY(!delegate.menuItem(QStringLiteral("exit"))->text().isEmpty());
        // The text for About holds a place for the application's name, which arg() fills in from
        // the window title's text.
        QCOMPARE(delegate.menuItem(QStringLiteral("about"))->text(),
                 LocalizedString(QStringLiteral("MENU_ABOUT_NAME"))
                     .arg(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE"))));
        for (const char* outlet : {"help", "hideSelf", "hideOther", "showAll", "maximize", "minimize",
                                   "onlineHelp", "supportCenter", "aWindow"}) {
            QAction* item = delegate.menuItem(QString::fromLatin1(outlet));
            // The outlet's name is the failure message; in a loop over names the line number alone
            // would not tell which item was wrong.
            QVERIFY2(item != nullptr && !item->text().isEmpty(), outlet);
            QVERIFY(delegate.validateMenuItem(item));
        }
        delegate.runRootWindow();
        QCOMPARE(delegate.menuItem(QStringLiteral("help"))->menu()->title(),
                 delegate.menuItem(QStringLiteral("help"))->text());
    }

    // Open Scan in the application menu: the panel starts in the default save folder, and the chosen
    // file goes to the main window's page; a cancelled panel opens nothing.
    void openScanFromTheMenu()
    {
        FakeServices fake;
        StandInPage right;
        ShellServices services = fake.Services();
        QStringList panels;
        QList<QString> choices = {QStringLiteral("/home/u/Documents/card.rsf"), QString()};
        services.chooseSavedScan = [&](QWidget*, const QString& folder) {
            panels << folder;
            return choices.takeFirst();
        };
        QVAppDelegate delegate(services, {}, right.Factory());
        delegate.runRootWindow();
        QAction* item = delegate.menuItem(QStringLiteral("openScan"));
        QVERIFY(item != nullptr);
        QCOMPARE(item->text(), LocalizedString(QStringLiteral("MENU_OPEN_SCAN")));
        auto* appMenu = delegate.rootWindowCon()->menuBar()->findChild<QMenu*>(QStringLiteral("appMenu"));
        QVERIFY(appMenu != nullptr && appMenu->actions().contains(item));
        item->trigger();
        item->trigger();
        QCOMPARE(panels.size(), 2);
        QCOMPARE(panels.first(), QVUIController::GetDefaultSavePath());
        // Two panels were opened but one path arrived, so the empty answer was dropped before it
        // reached the page.
        QCOMPARE(right.openedScans, QStringList{QStringLiteral("/home/u/Documents/card.rsf")});
    }

    // The page shown at start, the result browser's empty page, has the Open Scan button too.
    void openScanFromTheStartPage()
    {
        FakeServices fake;
        ShellServices services = fake.Services();
        int panels = 0;
        // The comma counts the call and then returns an empty path, so the panel is taken as
        // cancelled and the page stays as it is.
        services.chooseSavedScan = [&](QWidget*, const QString&) { return ++panels, QString(); };
        QVRootWindowController window(services, QVRootWindowController::ResultBrowserFactory());
        window.show();
        auto* button = window.findChild<QPushButton*>(QStringLiteral("openScanButton"));
        QVERIFY(button != nullptr);
        QVERIFY(button->isVisible());
        QCOMPARE(button->text(), LocalizedString(QStringLiteral("OPEN_SCAN_BUTTON")));
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(panels, 1);
    }

    // The Window menu speaks this desktop's words: Minimize, and Maximize or Restore as the window
    // stands; no Mac-only Zoom or Hide is shown anywhere in the menu bar.
    void windowMenuSpeaksThisDesktopsWords()
    {
        FakeServices fake;
        StandInPage right;
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        delegate.runRootWindow();
        QMenu* window = delegate.menuItem(QStringLiteral("aWindow"))->menu();
        QVERIFY(window);
        QStringList shown;
        for (QAction* item : window->actions())
            if (item->isVisible()) shown << item->text();
        // The whole list is compared, so the order counts too, and an additional visible item
        // would fail the test.
        QCOMPARE(shown, (QStringList{QStringLiteral("Minimize"), QStringLiteral("Maximize")}));
        // findChildren goes down through submenus as well, so an item deeper in the menu bar is
        // checked like one at the top.
        for (QMenu* menu : delegate.rootWindowCon()->menuBar()->findChildren<QMenu*>()) {
            for (QAction* item : menu->actions()) {
                if (!item->isVisible()) continue;
                QVERIFY2(!item->text().contains(QLatin1String("Zoom")), qPrintable(item->text()));
                QVERIFY2(!item->text().startsWith(QLatin1String("Hide")), qPrintable(item->text()));
            }
        }
        delegate.rootWindowCon()->showMaximized();
        // The window system may take a moment to carry the change out, so the state is waited for
        // before the menu is looked at.
        QTRY_VERIFY(delegate.rootWindowCon()->isMaximized());
        // Sent by hand in place of opening the menu, because the title is brought up to date at
        // that point. Reading it without this could still give the word for the former state.
        emit window->aboutToShow();
        QCOMPARE(delegate.menuItem(QStringLiteral("maximize"))->text(), QStringLiteral("Restore"));
        delegate.menuItem(QStringLiteral("maximize"))->trigger();
        QTRY_VERIFY(!delegate.rootWindowCon()->isMaximized());
        emit window->aboutToShow();
        QCOMPARE(delegate.menuItem(QStringLiteral("maximize"))->text(), QStringLiteral("Maximize"));
    }

    void quitQuestion_data()
    {
        // These are the bridge's state numbers: 1 winding down, 2 running, 3 paused, 4 finished.
        // For the answer, 0 is the first button, which quits, and 1 the second, which stays.
        QTest::addColumn<int>("scanState");
        QTest::addColumn<int>("answer");  // button index, -1 for no question
        QTest::addColumn<int>("closeApps");
        QTest::addColumn<int>("stateAfter");
        QTest::newRow("no scan: ends at once") << 0 << -1 << 1 << 0;
        QTest::newRow("finished scan: ends at once") << 4 << -1 << 1 << 4;
        QTest::newRow("running, yes: ends, scan left paused") << 2 << 0 << 1 << 3;
        QTest::newRow("running, no: the scan runs on") << 2 << 1 << 0 << 2;
        QTest::newRow("paused by the user, no: stays paused") << 3 << 1 << 0 << 3;
        // A scan the user stopped winds down (its last read may wait on a disk that no longer
        // answers): quitting asks nothing about a running scan and ends at once.
        QTest::newRow("stopping: ends at once") << 1 << -1 << 1 << 1;
    }
    void quitQuestion()
    {
        QFETCH(int, scanState);
        QFETCH(int, answer);
        QFETCH(int, closeApps);
        QFETCH(int, stateAfter);
        FakeServices fake;
        fake.bridge.scanState = scanState;
        StandInPage right;
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        delegate.runRootWindow();
        delegate.menuItem(QStringLiteral("exit"))->trigger();
        if (answer >= 0) {
            QCOMPARE(fake.bridge.closeApps, 0);
            QVERIFY(delegate.quitAlert() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(delegate.quitAlert()->window());
            QVERIFY(box->isVisible());
            // It asks about quitting, not about stopping, and says what is lost.
            QCOMPARE(box->text(), QStringLiteral("Quit while the scan runs?"));
            QVERIFY(box->informativeText().contains(QLatin1String("not kept")));
            // The scan is held as soon as the question appears. Answering yes leaves it at 3;
            // answering no must set it running again.
            if (scanState == 2) QCOMPARE(fake.bridge.scanState, 3);  // paused while asking
            // A second request while asking asks nothing more.
            delegate.rootWindowCon()->close();
            QCOMPARE(fake.bridge.closeApps, 0);
            delegate.quitAlert()->buttons()[answer]->click();
        } else {
            QVERIFY(delegate.quitAlert() == nullptr);
        }
        QCOMPARE(fake.bridge.closeApps, closeApps);
        // The two "no" rows differ here: a scan that was running goes back to 2, but one the user
        // had paused stays at 3. The delegate has to know whether the pause was its own before it
        // resumes anything.
        QCOMPARE(fake.bridge.scanState, stateAfter);
        QCOMPARE(delegate.rootWindowCon()->isVisible(), closeApps == 0);
    }

    // Quitting with a result found and neither saved nor recovered from asks once: Save Scan… saves
    // and then quits (a cancelled save keeps the application), Quit Without Saving quits, Cancel and
    // Escape keep it. The menu, the window's close button and SIGTERM (requestQuit) ask alike.
    void quitWithAResultNotKept_data()
    {
        QTest::addColumn<bool>("unkept");
        QTest::addColumn<QString>("how");     // menu, close, request
        QTest::addColumn<int>("answer");      // button index, 3 Escape, -1 no question
        QTest::addColumn<bool>("saveWorks");  // the save panel was not cancelled
        QTest::addColumn<int>("saves");
        QTest::addColumn<int>("closeApps");
        QTest::newRow("kept result: ends at once") << false << "menu" << -1 << true << 0 << 1;
        QTest::newRow("save, then quit") << true << "menu" << 0 << true << 1 << 1;
        QTest::newRow("save cancelled: stays") << true << "menu" << 0 << false << 1 << 0;
        QTest::newRow("quit without saving") << true << "close" << 1 << true << 0 << 1;
        QTest::newRow("cancel") << true << "request" << 2 << true << 0 << 0;
        QTest::newRow("escape") << true << "menu" << 3 << true << 0 << 0;
    }
    void quitWithAResultNotKept()
    {
        QFETCH(bool, unkept);
        QFETCH(QString, how);
        QFETCH(int, answer);
        QFETCH(bool, saveWorks);
        QFETCH(int, saves);
        QFETCH(int, closeApps);
        FakeServices fake;
        // A finished scan, so the question about a running one does not come up and the unsaved
        // result alone decides.
        fake.bridge.scanState = 4;
        StandInPage right;
        right.unkept = unkept;
        right.saveSucceeds = saveWorks;
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        delegate.runRootWindow();
        // Used twice below, so the repeated request comes the same way as the first. The exit item
        // is then triggered as well, which mixes two ways in for the close and request rows.
        const auto quit = [&] {
            if (how == QLatin1String("menu")) delegate.menuItem(QStringLiteral("exit"))->trigger();
            if (how == QLatin1String("close")) delegate.rootWindowCon()->close();
            if (how == QLatin1String("request")) delegate.requestQuit();
        };
        quit();
        if (answer >= 0) {
            QCOMPARE(fake.bridge.closeApps, 0);
            QVERIFY(delegate.quitAlert() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(delegate.quitAlert()->window());
            QVERIFY(box->isVisible());
            QCOMPARE(box->text(), QStringLiteral("Save the scan result before quitting?"));
            QStringList titles;
            for (QAbstractButton* button : delegate.quitAlert()->buttons()) titles << button->text();
            // The order matters beyond looks: the answer column is an index into these buttons, 0
            // to save, 1 to quit without saving and 2 to cancel.
            QCOMPARE(titles, (QStringList{QStringLiteral("Save Scan…"), QStringLiteral("Quit Without Saving"),
                                          QStringLiteral("Cancel")}));
            // Asked once: another request meanwhile adds nothing.
            quit();
            delegate.menuItem(QStringLiteral("exit"))->trigger();
            QCOMPARE(fake.bridge.closeApps, 0);
            if (answer == 3)
                QTest::keyClick(box, Qt::Key_Escape);
            else
                delegate.quitAlert()->buttons()[answer]->click();
        } else {
            QVERIFY(delegate.quitAlert() == nullptr);
        }
        // Waited for, since the save and the quit after it may run once the question has closed.
        // In "save, then quit" the save clears the unkept flag and the application ends; with a
        // cancelled save the count is also 1, but the application stays.
        QTRY_COMPARE(right.saves, saves);
        QTRY_COMPARE(fake.bridge.closeApps, closeApps);
        QCOMPARE(delegate.rootWindowCon()->isVisible(), closeApps == 0);
        if (closeApps == 0) {
            // Kept: the next request asks again (the result is still not kept).
            QVERIFY(!delegate.quitAlert()->window()->isVisible());
            // The alert object is still there after an answer, just hidden, so the check is on its
            // visibility and not on its existence.
            delegate.menuItem(QStringLiteral("exit"))->trigger();
            QVERIFY(delegate.quitAlert()->window()->isVisible());
            QCOMPARE(fake.bridge.closeApps, 0);
        }
    }

    // The main window comes back maximised when it was at the last quit, and normal when it was not.
    void theWindowReopensMaximisedWhenItWas()
    {
        // The order matters: the pass for false starts from the maximised state the first pass
        // left stored. It passes only if a normal window is stored too, not merely the maximised
        // one.
        for (const bool maximized : {true, false}) {
            {
                // This block is the earlier session. Its delegate and window are destroyed at the
                // closing brace, so the second delegate can learn the state only from what was
                // stored at the quit.
                FakeServices fake;
                StandInPage right;
                QVAppDelegate delegate(fake.Services(), {}, right.Factory());
                delegate.runRootWindow();
                if (maximized) {
                    delegate.rootWindowCon()->showMaximized();
                    QTRY_VERIFY(delegate.rootWindowCon()->isMaximized());
                } else {
                    // Asked for outright because the window comes up maximised here, after the
                    // first pass.
                    delegate.rootWindowCon()->showNormal();
                    QTRY_VERIFY(!delegate.rootWindowCon()->isMaximized());
                }
                delegate.requestQuit();
                QCOMPARE(fake.bridge.closeApps, 1);
            }
            FakeServices fake;
            StandInPage right;
            QVAppDelegate delegate(fake.Services(), {}, right.Factory());
            delegate.runRootWindow();
            QTRY_COMPARE(delegate.rootWindowCon()->isMaximized(), maximized);
        }
    }

    // While a scan runs the question about the running scan is asked, never the one about saving.
    void aRunningScanIsAskedAboutAsBefore()
    {
        FakeServices fake;
        fake.bridge.scanState = 2;
        StandInPage right;
        // Both reasons to ask hold at once. The running scan comes first, and after a yes there is
        // no second question, so the application ends with no save asked for.
        right.unkept = true;
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        delegate.runRootWindow();
        delegate.menuItem(QStringLiteral("exit"))->trigger();
        auto* box = qobject_cast<QMessageBox*>(delegate.quitAlert()->window());
        QCOMPARE(box->text(), QStringLiteral("Quit while the scan runs?"));
        delegate.quitAlert()->buttons()[0]->click();
        QCOMPARE(fake.bridge.closeApps, 1);
        QCOMPARE(right.saves, 0);
    }

    void aboutIsNewEachTimeUpdateCheckIsKept()
    {
        FakeServices fake;
        StandInPage right;
        QVAppDelegate delegate(fake.Services(), {}, right.Factory());
        delegate.runRootWindow();
        delegate.aboutAction();
        delegate.aboutAction();
        QCOMPARE(fake.modalNames.size(), size_t(2));
        QCOMPARE(fake.modalNames[0], QStringLiteral("QVAboutWindowController"));
        delegate.CheckUpAction();
        // Made by the first check and kept: the second one must show the same object again, with
        // whatever state it holds.
        QVCheckUpdateWindowController* first = delegate.checkUpdateWindow();
        delegate.CheckUpAction();
        QCOMPARE(delegate.checkUpdateWindow(), first);
        // Entries 0 and 1 are the two about windows, 2 and 3 the two update checks. Only the
        // addresses are compared, so it does not matter whether a recorded dialog still exists.
        QCOMPARE(static_cast<void*>(fake.modals[2]), static_cast<void*>(fake.modals[3]));
        delegate.onlineHelp();
        delegate.supportCenterAction();
        QCOMPARE(fake.opened.size(), 2);
        QCOMPARE(fake.opened[0], fake.opened[1]);
        QVERIFY(fake.opened[0].startsWith(QLatin1String("https://")));
    }

    void aboutWindow()
    {
        FakeServices fake;
        QVAboutWindowController about(fake.Services());
        QCOMPARE(about.windowTitle(), QStringLiteral("About"));
        // The version of this build, in words.
        auto* version = about.findChild<QLabel*>(QStringLiteral("versionLabel"));
        QVERIFY(version);
        // The expected number comes from the build as a literal, so the test follows a version
        // change without being edited.
        QCOMPARE(version->text(), QStringLiteral("Version " KV_EXPECTED_VERSION));
        // open() returns at once, unlike exec(), so the test can go on to press the link and close
        // the window itself.
        about.open();
        about.aboutlink()->click();
        QVERIFY(about.isVisible());  // the link leaves the window open
        QCOMPARE(fake.opened.size(), 1);
        QVERIFY(fake.opened[0].startsWith(QLatin1String("https://")));
        QSignalSpy finished(&about, &QDialog::finished);
        about.reject();
        QCOMPARE(finished.size(), 1);
        // 0 is QDialog::Rejected, the result reject() gives.
        QCOMPARE(finished[0][0].toInt(), 0);
    }

    void volumeNotice_data()
    {
        // The codes are QDialog's own: 1 is Accepted and 0 is Rejected. The caller of the modal
        // run can tell OK from the close button by them.
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::newRow("OK") << true << 1;
        QTest::newRow("close button") << false << 0;
    }
    void volumeNotice()
    {
        QFETCH(bool, ok);
        QFETCH(int, code);
        FakeServices fake;
        APFSScanWindowController notice(fake.Services());
        QSignalSpy finished(&notice, &QDialog::finished);
        notice.open();
        // This button opens a page and leaves the notice up; the other one, pressed below, is what
        // ends it.
        notice.actualizarButton()->click();
        QVERIFY(notice.isVisible());
        QCOMPARE(fake.opened.size(), 1);
        if (ok)
            notice.actuButton()->click();
        else
            notice.reject();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toInt(), code);
    }

    void linksOpenOnlyForTheWeb_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("https") << "https://www.kestrova.example/help/" << true;
        QTest::newRow("http") << "http://www.kestrova.example/" << true;
        QTest::newRow("file") << "file:///etc/shadow" << false;
        QTest::newRow("custom scheme") << "x-handler://run" << false;
        // Passed on as it is, this would reach xdg-open as an option and not as an address.
        QTest::newRow("option") << "--help" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("space") << "https://a.example/a b" << false;
        QTest::newRow("newline") << "https://a.example/\n" << false;
        QTest::newRow("empty") << "" << false;
    }
    void linksOpenOnlyForTheWeb()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        url.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        QCOMPARE(UrlOpener::IsAllowedLink(url), allowed);
        // OpenLink has to refuse on its own, without relying on the caller having asked
        // IsAllowedLink. It is called for refused links only: an allowed one would start a browser
        // during the test.
        if (!allowed) QVERIFY(!UrlOpener::OpenLink(url));
        // The link is an argument of its own next to the program's name, not part of a command
        // line for a shell, so its characters need no quoting.
        QCOMPARE(UrlOpener::Arguments(QStringLiteral("https://a.example/")),
                 (std::vector<std::string>{"xdg-open", "https://a.example/"}));
    }

    void linksOpenAsTheInvokingUser_data()
    {
        QTest::addColumn<QString>("pkexecUid");
        QTest::addColumn<int>("expected");  // -1: nobody (root without an invoking user)
        QTest::newRow("nobody's id") << "65534" << 65534;
        QTest::newRow("root") << "0" << -1;
        // Reading just the leading digits would give 1000, so the whole text must be a number for
        // the id to count.
        QTest::newRow("not a number") << "1000; rm" << -1;
        QTest::newRow("no such account") << "4000000" << -1;
        QTest::newRow("missing") << "" << -1;
    }
    void linksOpenAsTheInvokingUser()
    {
        if (geteuid() != 0) QSKIP("the invoking user matters only to root");
        QFETCH(QString, pkexecUid);
        QFETCH(int, expected);
        // Cleared so that PKEXEC_UID alone decides; a test run started through sudo would
        // otherwise bring in an id of its own.
        unsetenv("SUDO_UID");
        if (pkexecUid.isEmpty())
            unsetenv("PKEXEC_UID");
        else
            setenv("PKEXEC_UID", pkexecUid.toUtf8().constData(), 1);
        uid_t uid = 0;
        const bool found = UrlOpener::InvokingUser(&uid);
        // Taken away before the checks, because a failing one returns at once and would leave the
        // variable set for the tests that follow.
        unsetenv("PKEXEC_UID");
        QCOMPARE(found, expected >= 0);
        if (found) QCOMPARE(int(uid), expected);
    }

    void hostileSettingsOpenNothing_data()
    {
        QTest::addColumn<QByteArray>("file");
        // Opens the list, its dictionary and the table for "en". The rows that use it must close
        // those same three elements to stay well formed.
        const QByteArray head = "<plist version=\"1.0\"><dict><key>en</key><dict>";
        QTest::newRow("links that are no web pages")
            << head +
                   "<key>AboutURL</key><string>file:///etc/shadow</string><key>IniURL</key>"
                   "<string>http://plain.example/v.plist</string><key>HelpURL</key><string>x-run:calc</"
                   "string>"
                   "</dict></dict></plist>";
        QTest::newRow("wrong types") << head +
                                            "<key>AboutURL</key><dict/><key>IniURL</key><integer>1</integer>"
                                            "<key>HelpURL</key><array/></dict></dict></plist>";
        QTest::newRow("language table is a string") << QByteArray(
            "<plist version=\"1.0\"><dict><key>en</key>"
            "<string>https://a.example/</string></dict></plist>");
        // The value is 2 x 1024 x 1024 = 2,097,152 letters behind an ordinary https start, so
        // nothing but its length speaks against it.
        QTest::newRow("over the size limit") << head + "<key>AboutURL</key><string>https://a.example/" +
                                                    QByteArray(2 * 1024 * 1024, 'a') +
                                                    "</string></dict></dict></plist>";
        QTest::newRow("not a property list") << QByteArray("\xff\xfe garbage");
    }
    void hostileSettingsOpenNothing()
    {
        QFETCH(QByteArray, file);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/LocalVersionMessage.plist");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
        // Closed so that everything is on disk before SettingsFile reads the path.
        out.close();
        const SettingsFile settings(path.toStdString(), std::string());
        for (const char* key : {"AboutURL", "HelpURL", "APFS_HELP_URL", "UpdateURL"}) {
            const QString link = QVLinkUrl::GetUrl(QString::fromLatin1(key), QStringLiteral("en"), settings);
            // Either the link is refused, or it is an https one. The second half is needed because
            // IsAllowedLink also accepts plain http. The test leaves open which of the two
            // outcomes a broken entry leads to.
            QVERIFY2(!UrlOpener::IsAllowedLink(link) || link.startsWith(QLatin1String("https://")), key);
            // Catches the oversized value: it begins with https, so the check above alone would
            // let it through.
            QVERIFY(!UrlOpener::IsAllowedLink(link) || link.size() < 2048);
        }
        // The update check fetches only over https: anything else is "no network" at once.
        FakeServices fake;
        QVCheckUpdateWindowController::Config config;
        config.url = QUrl(QVLinkUrl::GetUrl(QStringLiteral("IniURL"), QStringLiteral("en"), settings),
                          QUrl::StrictMode);
        QVCheckUpdateWindowController window(fake.Services(), config);
        // Checked right after the constructor, with no event loop in between, so an address that
        // does not qualify must be turned down before any request is sent.
        QCOMPARE(window.currentView(), QVCheckUpdateWindowController::View::NoNetwork);
    }

    void noticeTitleLabelIsMadeOnce()
    {
        FakeServices fake;
        APFSScanWindowController notice(fake.Services());
        QLabel* made = notice.aTitleLabel();
        QVERIFY(made);
        QCOMPARE(made->text(), LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")));
        QCOMPARE(made->geometry(), QRect(80, 2, 300, 18));
        // Loading a second time must reuse the label. Another one would lie exactly on top of the
        // first and could be seen only by counting the children.
        notice.windowDidLoad();
        QCOMPARE(notice.titleBarView()->findChildren<QLabel*>().size(), 1);
    }
};

int main(int argc, char** argv)
{
    // Made before the test object, since widgets and fonts need the application to exist.
    MyNSApplication app(argc, argv);
    // Part of where QSettings keeps its values, so the tests read and write under a name of their
    // own. It must be set before the first QSettings is made.
    QCoreApplication::setOrganizationName(QStringLiteral("kestrova-tests"));
    // A fixed font and size keep text widths from following the desktop's settings; the test of
    // the long disk name depends on how wide the text is.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    ShellPagesTest test;
    // The result is 0 when the tests passed and not 0 when some failed, which is what the test
    // runner goes by.
    return QTest::qExec(&test, argc, argv);
}
#include "ShellPagesTest.moc"
