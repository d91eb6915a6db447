// The result browser page over a scripted bridge: its scan states from start to end, the automatic
// deep scan, pause and stop, media attached and removed; the result trees over a hand-made engine
// tree (folder rows, check propagation, the file list, select-all, sorting, the summary); the
// tree-mode switches; the file-type picker.
#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTextBrowser>
#include <QtTest>

#include <functional>
#include <map>
#include <vector>

#include "controller/QVUIController.h"
#include "controls/CustomOutlineView.h"
#include "controls/CustomSplitView.h"
#include "controls/CustomTableView.h"
#include "controls/ElidedLabel.h"
#include "controls/Localization.h"
#include "controls/NSCustomAlert.h"
#include "controls/NamedImage.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVPublicUtilities.h"
#include "qt/QVUINotifier.h"
#include "results/Photo.h"
#include "results/QVDeepScanViewController.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerDelegate.h"
#include "results/QVFileListModel.h"
#include "results/QVFolderCellDelegate.h"
#include "results/QVLargePreview.h"
#include "results/QVResultBridge.h"
#include "results/QVResultImages.h"
#include "results/QVResultTreeModel.h"
#include "results/QVSegmentedControl.h"
#include "results/QVSelectTypeViewItem.h"
#include "results/QVSelectTypeWindowController.h"
#include "support/TestFileNode.h"

namespace {

// The scan's answers as the test sets them; the page's requests counted.
struct FakeBridge : QVResultBridge {
    int32_t running = 0, paused = 0, deep = 0;
    int32_t deepScanStarts = 1;  // what DoDeepScan answers: 0 when the bridge has no device to scan
    int32_t listsBuilding = 0;   // the device lists are being rebuilt (a medium came or went)
    uint64_t size = 0, count = 0;
    double percent = 0;
    QString remaining = QStringLiteral("-:-:-");
    int scans = 0, deepScans = 0, pauses = 0, resets = 0, unselectAll = 0, typeRefreshes = 0,
        timeRefreshes = 0;
    int treeRequests = 0;
    std::vector<int32_t> stops, viewTypes;
    std::vector<OpEntryList*> filled;
    int32_t recoveryMask = -1;
    std::vector<IFileNode*> files;  // the files the summary counts
    QString unreadable;             // the engine's note about areas it could not read
    // The scan paused itself, its device no longer answering: since when, and how much.
    bool silent = false;
    int64_t silentSince = 0;
    uint64_t silentBytes = 0;
    // How the disk fared: 1 it failed during the scan (since when), 2 nothing of it could be read.
    int32_t failure = 0;
    int64_t failingSince = 0;

    void DoScanWithData(const DiskVolumeNodeData*, const QString&) override { ++scans, running = 1; }
    int32_t DoDeepScan(const QString&) override
    {
        ++deepScans;
        // As the bridge: no scan starts while one runs or winds down, or while the lists are rebuilt.
        if (running || listsBuilding) return 0;
        running = deepScanStarts;
        return deepScanStarts;
    }
    int32_t IsDeviceListBuilding() override { return listsBuilding; }
    void StopScan(int32_t gone) override { stops.push_back(gone); }
    void PauseOrResumeScan() override
    {
        ++pauses;
        if (running) paused = !paused;
        if (!paused) silent = false;  // a resume tries the device again
    }
    bool GetScanDeviceSilence(int64_t* since, uint64_t* bytes) override
    {
        if (!silent || !paused) return false;
        if (since) *since = silentSince;
        if (bytes) *bytes = silentBytes;
        return true;
    }
    int32_t GetScanDeviceFailure(int64_t* since) override
    {
        if (since) *since = failingSince;
        return failure;
    }
    void ResetShouldBuild() override { ++resets; }
    int32_t IsScanRunning() override { return running; }
    int32_t IsPause() override { return paused; }
    int32_t IsDeepScan() override { return deep; }
    QString GetScanProgress(double* p, uint64_t* c) override
    {
        *p = percent;
        *c = count;
        return remaining;
    }
    void GetScanFileSize(uint64_t* s, uint64_t* c) override { *s = size, *c = count; }
    void GetScanFoundSoFar(uint64_t* s, uint64_t* c) override { *s = size, *c = count; }
    QString GetScanUnreadableNote() override { return unreadable; }
    void SetRecoveryType(int32_t mask) override { recoveryMask = mask; }
    void SetViewType(int32_t type) override { viewTypes.push_back(type); }
    int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t) override
    {
        ++treeRequests;
        filled.push_back(roots);
        return 0;
    }
    void RefreshTypeTreeState(OpNodeData*) override { ++typeRefreshes; }
    void RefreshTimeTreeState(OpEntryList*) override { ++timeRefreshes; }
    void UnselectedAllNodes() override
    {
        ++unselectAll;
        for (IFileNode* f : files) f->SetCheckState(0);
    }
    void GetSelectedFilesAmount(int32_t* c, uint64_t* s) override
    {
        *c = 0;
        for (IFileNode* f : files) {
            if (f->IsShow() && f->GetCheckState() == 2 && !f->IsDirectory()) ++*c, *s += f->GetSize();
        }
    }
};

// The roots the bridge lists now, in its order: a refresh adds those the page does not show yet, as
// the real bridge lists the result a deep scan deepens beside the deep scan's own while that runs.
struct ListingBridge : FakeBridge {
    std::vector<OpNodePtr> listed;
    int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t clear) override
    {
        FakeBridge::GetScanTreeNodeData(roots, clear);
        for (const OpNodePtr& root : listed) {
            bool there = false;
            for (const OpEntry& entry : *roots)
                if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node == root) there = true;
            if (!there) roots->push_back(root);
        }
        return 0;
    }
};

// A listing bridge that lists groupings too: the roots it lists now for the view type last set.
struct GroupingBridge : ListingBridge {
    std::map<int32_t, std::vector<OpNodePtr>> groups;  // view type -> its roots
    int32_t view = 0;
    void SetViewType(int32_t type) override
    {
        ListingBridge::SetViewType(type);
        view = type;
    }
    int32_t GetScanTreeNodeData(OpEntryList* roots, int32_t clear) override
    {
        if (view == 0) return ListingBridge::GetScanTreeNodeData(roots, clear);
        FakeBridge::GetScanTreeNodeData(roots, clear);
        for (const OpNodePtr& root : groups[view]) {
            bool there = false;
            for (const OpEntry& entry : *roots)
                if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node == root) there = true;
            if (!there) roots->push_back(root);
        }
        return 0;
    }
};

// Found files made up by their references alone: the file list asks the bridge for every cell.
struct CellBridge : FakeBridge {
    struct File {
        QString name;
        uint64_t size;
        QString path;
        int64_t created;
        int32_t deleted;
    };
    std::map<qint64, File> cells;

    QString FileName(qint64 ref) override { return cells.at(ref).name; }
    uint64_t FileSize(qint64 ref) override { return cells.at(ref).size; }
    QString FilePath(qint64 ref) override { return cells.at(ref).path; }
    QString FileCreatedText(qint64 ref) override { return QString::number(cells.at(ref).created); }
    int64_t FileCreatedValue(qint64 ref) override { return cells.at(ref).created; }
    int32_t FileState(qint64) override { return 0; }
    int32_t IsFileDeleted(qint64 ref) override { return cells.at(ref).deleted; }
    int32_t IsFileGuessed(qint64) override { return 0; }
};

struct StateRecorder : QVDetailViewControllerDelegate {
    std::vector<ScanState> states;
    void detailViewControllerScanStateDidUpdate(QVDetailViewController*, ScanState state) override
    {
        states.push_back(state);
    }
};

// A volume of the disk with that kernel name, whose shown name is a model many disks share.
DiskVolumeNodePtr Volume(const std::string& disk)
{
    DiskVolumeData record{};
    auto volume = std::make_shared<DiskVolumeNodeData>(record);
    volume->SetParentName("SanDisk Cruzer");
    volume->SetParentKernelName(disk);
    return volume;
}

// The open question sheet of the page's window, or null.
QMessageBox* OpenSheet(QWidget* page)
{
    for (QMessageBox* box : page->window()->findChildren<QMessageBox*>()) {
        if (box->isVisible()) return box;
    }
    return nullptr;
}

// Answers the open sheet with its first button; false if none was open.
bool CloseSheet(QWidget* page)
{
    QMessageBox* sheet = OpenSheet(page);
    if (!sheet) return false;
    sheet->buttons().value(0)->click();
    QCoreApplication::processEvents();
    return true;
}

// Answers the alert a quick scan that found files shows at its end; false if none was shown or it
// stayed open.
bool AnswerNotFoundAlert(QVDetailViewController& page)
{
    if (!page.notFoundAlertShown()) return false;
    page.notFoundAlertShown()->buttons().value(0)->click();
    return QTest::qWaitFor([&] { return !page.notFoundAlertShown(); });
}

bool Shown(QWidget* w)
{
    return w->isVisibleTo(w->window());
}

// A hand-made scan result: disk1/{A/{a1, a2 (deleted), sub/{s1}}, B/{b1}} as the path tree holds it.
struct HandTree {
    kvtest::NodeStore store;
    CFilesystemNode* disk = nullptr;
    kvtest::TestNode *a = nullptr, *b = nullptr, *sub = nullptr;
    kvtest::TestNode *a1 = nullptr, *a2 = nullptr, *s1 = nullptr, *b1 = nullptr;
    OpNodePtr root, nodeA, nodeB, nodeSub;

    HandTree()
    {
        disk = store.Root("disk1", 0);
        a = store.Add(disk, "A", true);
        b = store.Add(disk, "B", true);
        a1 = store.Add(a, "a1.txt", false, 3000);
        a2 = store.Add(a, "a2.jpg", false, 1000);
        a2->SetDeleted();
        sub = store.Add(a, "sub", true);
        s1 = store.Add(sub, "s1.txt", false, 500);
        b1 = store.Add(b, "b1.txt", false, 2000);
        a1->createTime = 2;
        a2->createTime = 1;
        root = Wrap(disk, nullptr, 1);
        nodeA = Wrap(a, root.get());
        nodeB = Wrap(b, root.get());
        nodeSub = Wrap(sub, nodeA.get());
    }
    OpNodePtr Wrap(IFileNode* file, OpNodeData* parent, int32_t fileSystem = 0)
    {
        OpNodePtr node = OpNodeData::Make(TreeNodeData{1, 0, fileSystem, file});
        node->SetExpandAble(1);
        if (parent) {
            node->SetParent(parent);
            parent->AddChildObject(node);
        }
        return node;
    }
    std::vector<IFileNode*> Files() const { return {a1, a2, s1, b1}; }
};

// Shows the page with a quick scan's result (quick's tree, three files), answers the alert at its end
// and asks for the deep scan; true once the bridge was asked.
bool QuickResultThenDeepScan(QVDetailViewController& page, ListingBridge& bridge, HandTree& quick)
{
    page.resize(1024, 700);
    page.show();
    page.beginScanDisk(Volume("loop7"));
    bridge.listed = {quick.root};
    bridge.running = 0;
    bridge.size = 100;
    bridge.count = 3;
    page.DataInitFinished();
    if (!AnswerNotFoundAlert(page)) return false;
    page.deepSrcanButtonAction();
    return QTest::qWaitFor([&] { return bridge.deepScans == 1; });
}

QStringList Names(const QVDetailViewController& page)
{
    QStringList names;
    for (qint64 ref : page.fileRefs()) {
        names << QString::fromStdString(OpNodeData::FileNodeName(reinterpret_cast<IFileNode*>(ref)));
    }
    return names;
}

QStringList SortedNames(const QVDetailViewController& page)
{
    QStringList names = Names(page);
    names.sort();
    return names;
}

// Whether the shipped FileType list files the extension under the category bit.
bool CategoryListHolds(int bit, const char* extension)
{
    QFile file(QStringLiteral(KV_SOURCE_DIR "/resources/FileType.plist"));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype from = text.indexOf(QStringLiteral("<key>%1</key>").arg(bit));
    if (from < 0) return false;
    const qsizetype to = text.indexOf(QStringLiteral("</array>"), from);
    return text.mid(from, to - from)
        .contains(QStringLiteral("<string>%1</string>").arg(QLatin1String(extension)));
}

}  // namespace

class ResultBrowserTest : public QObject {
    Q_OBJECT
private slots:
    void init() { m_bridge = FakeBridge(); }

    // The columns come from the model's table: titles, widths, cell texts and sort keys, each cell
    // read through the bridge, so made-up files fill the list.
    void fileColumnsComeFromOneTable()
    {
        CellBridge bridge;
        bridge.cells = {{7, {"b.txt", 300, "/v/b.txt", 20, 0}},
                        {8, {"a.jpg", 5000000000, "/v/x/a.jpg", 10, 1}},
                        {9, {"C.doc", 300, "/v/c.doc", 30, 0}}};
        const FileRefList rows{7, 8, 9};
        QVFileListModel model(&rows, &bridge);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.columnCount(), static_cast<int>(QVFileListModel::Columns().size()));
        QStringList identifiers;
        for (int c = 0; c < model.columnCount(); ++c)
            identifiers << model.headerData(c, Qt::Horizontal, QVFileListModel::kIdentifierRole).toString();
        QCOMPARE(identifiers, (QStringList{"CheckBox", "Name", "Size", "Path", "Created"}));
        QCOMPARE(model.data(model.index(1, QVFileListModel::kName)).toString(), QStringLiteral("a.jpg"));
        QCOMPARE(model.data(model.index(1, QVFileListModel::kPath)).toString(), QStringLiteral("/v/x/a.jpg"));
        QCOMPARE(model.data(model.index(2, QVFileListModel::kCreated)).toString(), QStringLiteral("30"));
        QCOMPARE(model.data(model.index(1, QVFileListModel::kName), QVFileListModel::kDeletedRole).toInt(),
                 1);
        QVERIFY(!model.data(model.index(0, QVFileListModel::kCheckBox)).isValid());

        // Names and paths compare case-sensitively ("C" before "a"), sizes and times as numbers;
        // equal keys keep their order.
        const struct {
            int column;
            bool ascending;
            FileRefList order;
        } sorts[] = {
            {QVFileListModel::kName, true, {9, 8, 7}},     {QVFileListModel::kName, false, {7, 8, 9}},
            {QVFileListModel::kSize, true, {7, 9, 8}},     {QVFileListModel::kSize, false, {8, 7, 9}},
            {QVFileListModel::kPath, true, {7, 9, 8}},     {QVFileListModel::kCreated, false, {9, 7, 8}},
            {QVFileListModel::kCheckBox, true, {7, 8, 9}}, {99, true, {7, 8, 9}},
        };
        for (const auto& sort : sorts)
            QCOMPARE(model.SortedRows(rows, sort.column, sort.ascending), sort.order);
        QVERIFY(!QVFileListModel::IsSortable(QVFileListModel::kCheckBox));

        // Both tables of the page lay their columns out as the table says.
        QVDetailViewController page(&m_bridge);
        for (const char* name : {"tableView", "coverFlowTableView"}) {
            QHeaderView* header = page.outlet<CustomTableView>(name)->horizontalHeader();
            int section = 0;
            for (const QVFileListColumn& column : QVFileListModel::Columns()) {
                if (column.width > 0) QCOMPARE(header->sectionSize(section), column.width);
                QCOMPARE(header->sectionResizeMode(section) == QHeaderView::Fixed, column.fixedWidth);
                ++section;
            }
        }
    }

    void setUpShowsTheEmptyPage()
    {
        QVUIController::SetLocalizer({});
        QVDetailViewController page(&m_bridge);
        // The bridge names the trees it builds for the page (the date roots) in the page's words.
        QCOMPARE(QVUIController::Localized("CREATE_TIME_ROOT_NAME"), QStringLiteral("Created"));
        QCOMPARE(QVUIController::Localized("MODIFY_TIME_ROOT_NAME"), QStringLiteral("Modified"));
        page.resize(1024, 700);
        page.show();
        QCOMPARE(page.scanState(), ScanState::kIdle);
        QVERIFY(Shown(page.outlet<QWidget>("emptyContentView")));
        QVERIFY(!Shown(page.outlet<QWidget>("bottomStateSelectedView")));
        // Nothing runs: no bar, no figures, no Pause or Stop.
        for (QWidget* part : std::initializer_list<QWidget*>{
                 page.outlet<QProgressBar>("progressView"), page.outlet<QLabel>("remainTimeLabel"),
                 page.outlet<QLabel>("findFilesLabel"), page.outlet<QPushButton>("pauseButton"),
                 page.outlet<QPushButton>("stopButton")})
            QVERIFY2(!Shown(part), qPrintable(part->objectName()));
        QVERIFY(!page.outlet<QVSearchField>("search")->isEnabled());
        QCOMPARE(page.selectedTypeList(), (QList<qint64>{1, 2, 4, 8, 16, 32}));
        // Every outlet carries its own name.
        for (const char* name :
             {"outlineView", "timeOutlineView", "tableView", "coverFlowTableView", "segment", "search",
              "progressView", "pauseButton", "stopButton", "recoveryButton", "deepScanButton", "emptyLabel",
              "splitView", "flowView", "tipsLabel"}) {
            QVERIFY2(page.findChild<QWidget*>(QString::fromLatin1(name)), name);
        }
    }

    void scanFromStartToEnd()
    {
        QVDetailViewController page(&m_bridge);
        StateRecorder recorder;
        page.setDelegate(&recorder);
        qint64 clock = 100;
        page.setClockForTesting([&] { return clock; });
        page.show();

        // The first scan starts without a question.
        page.beginScanDisk(Volume("loop7"));
        QCOMPARE(m_bridge.scans, 1);
        QCOMPARE(m_bridge.resets, 1);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QCOMPARE(recorder.states, (std::vector<ScanState>{ScanState::kIdle, ScanState::kScanning}));
        QVERIFY(page.dateTreeNeedsRebuild(TreeMode::kCreationDate));
        QVERIFY(!page.outlet<QVSearchField>("search")->isEnabled());
        QVERIFY(page.outlet<QPushButton>("pauseButton")->isEnabled());
        // A second press while it runs changes nothing.
        page.beginScanDisk(Volume("loop7"));
        QCOMPARE(m_bridge.scans, 1);
        QVERIFY(!OpenSheet(&page));

        // Progress: the bar shows 0 below 1 %; the time label changes at most once a clock second.
        struct Step {
            double percent;
            qint64 clock;
            const char* remaining;
            int bar;
            const char* label;
        } steps[] = {{0.5, 100, "00:10:00", 0, "00:10:00"},
                     {1.0, 100, "00:09:00", 1, "00:10:00"},
                     {37.2, 101, "00:05:00", 37, "00:05:00"}};
        for (const Step& s : steps) {
            m_bridge.percent = s.percent;
            m_bridge.remaining = QString::fromLatin1(s.remaining);
            m_bridge.count = 12;
            clock = s.clock;
            page.DataInitFinished();
            QCOMPARE(page.outlet<QProgressBar>("progressView")->value(), s.bar);
            QVERIFY2(page.outlet<QLabel>("remainTimeLabel")->text().contains(QLatin1String(s.label)),
                     qPrintable(page.outlet<QLabel>("remainTimeLabel")->text()));
            QVERIFY(page.outlet<QLabel>("findFilesLabel")->text().contains(QLatin1String("12")));
        }
        QCOMPARE(m_bridge.treeRequests, 3);
        QCOMPARE(m_bridge.filled.back(), page.rootsForMode(TreeMode::kPath));

        // The end: finished look, deep-scan offer, one not-found alert however many ends arrive, and
        // none again once it was answered.
        m_bridge.running = 0;
        m_bridge.size = 5000;
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QCOMPARE(recorder.states.back(), ScanState::kFinished);
        QVERIFY(Shown(page.outlet<QWidget>("bottomStateSelectedView")));
        QVERIFY(Shown(page.outlet<QPushButton>("deepScanButton")));
        QVERIFY(Shown(page.outlet<QLabel>("tipsLabel")));
        QVERIFY(!Shown(page.outlet<QProgressBar>("progressView")));
        QVERIFY(page.outlet<QVSearchField>("search")->isEnabled());
        QVERIFY(page.outlet<QVSegmentedControl>("segment")->isEnabled());
        QVERIFY(!page.outlet<QPushButton>("pauseButton")->isEnabled());
        QVERIFY(page.notFoundAlertShown());
        NSCustomAlert* first = page.notFoundAlertShown();
        page.DataInitFinished();
        QCOMPARE(page.notFoundAlertShown(), first);
        first->buttons().value(0)->click();
        QTRY_VERIFY(!page.notFoundAlertShown());
        page.DataInitFinished();
        QVERIFY(!page.notFoundAlertShown());
        QCOMPARE(page.deepScanOffers(), 1);
        QCOMPARE(m_bridge.deepScans, 0);

        // A later scan asks first: the second answer keeps the result, the first starts a new scan.
        page.beginScanDisk(Volume("loop7"));
        QVERIFY(OpenSheet(&page));
        ClickAnswer(&page, 1001);
        QCOMPARE(m_bridge.scans, 1);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        page.beginScanDisk(Volume("loop8"));
        ClickAnswer(&page, 1000);
        QCOMPARE(m_bridge.scans, 2);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QCOMPARE(page.selectDiskVolumeData()->ParentKernelName(), std::string("loop8"));
    }

    // The bridge announces a scan's end more than once (its relay's last post, the look a Stop takes):
    // what the end asks of the user comes once per scan. A scan paused by its disk and resumed is the
    // same scan; the next scan, the deep scan and a saved scan opened each have their own end.
    void theEndOfAScanIsHandledOncePerScan()
    {
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        // Counts the not-found alerts shown over some announcements of the end, answering each.
        const auto alertsOver = [&](int announcements) {
            int alerts = 0;
            for (int i = 0; i < announcements; ++i) {
                page.DataInitFinished();
                if (AnswerNotFoundAlert(page)) ++alerts;
            }
            return alerts;
        };
        struct Case {
            const char* name;
            bool pausedBySilence;  // the disk stopped answering and the scan was resumed
            bool stopped;          // the user stopped it: the page looks at the end itself too
        } cases[] = {
            {"finished", false, false}, {"paused and resumed", true, false}, {"stopped", false, true}};
        for (const Case& c : cases) {
            m_bridge = FakeBridge();
            page.beginScanDisk(Volume("loop7"));
            CloseSheet(&page);  // a second scan asks whether to give up the result shown
            QVERIFY2(page.scanState() == ScanState::kScanning, c.name);
            const int offers = page.deepScanOffers();
            m_bridge.count = 3;
            page.DataInitFinished();
            if (c.pausedBySilence) {
                m_bridge.paused = 1;
                m_bridge.silent = true;
                page.DataInitFinished();
                QVERIFY2(page.scanState() == ScanState::kPaused, c.name);
                page.pauseButtonClick();
                QVERIFY2(page.scanState() == ScanState::kScanning, c.name);
                page.DataInitFinished();
            }
            if (c.stopped) {
                page.stopButtonClick();
                ClickAnswer(&page, 1000);
                // The scan has wound down by the time the page stops it: the page's own look sees
                // the end first, the relay's posts follow.
                m_bridge.running = 0;
                m_bridge.paused = 0;
                m_bridge.size = 4000;
                QTRY_VERIFY2(!m_bridge.stops.empty(), c.name);
                QVERIFY2(AnswerNotFoundAlert(page), c.name);
                QVERIFY2(alertsOver(4) == 0, c.name);
            } else {
                m_bridge.running = 0;
                m_bridge.size = 4000;
                const int alerts = alertsOver(5);
                QVERIFY2(alerts == 1,
                         qPrintable(QStringLiteral("%1: %2 alerts").arg(QLatin1String(c.name)).arg(alerts)));
            }
            QVERIFY2(page.scanState() == ScanState::kFinished, c.name);
            QVERIFY2(page.deepScanOffers() == offers + 1, c.name);
            QVERIFY2(m_bridge.deepScans == 0, c.name);
            // Later announcements still bring the final count to the page.
            m_bridge.count = 5;
            page.DataInitFinished();
            QVERIFY2(page.outlet<QLabel>("remainTimeLabel")->text().contains(QLatin1String("5 files")),
                     c.name);
        }

        // Nothing found: one deep scan starts by itself, however often the quick scan's end comes.
        m_bridge = FakeBridge();
        page.beginScanDisk(Volume("loop7"));
        CloseSheet(&page);
        m_bridge.running = 0;
        for (int i = 0; i < 3; ++i) page.DataInitFinished();
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QTest::qWait(300);
        QCOMPARE(m_bridge.deepScans, 1);
        QVERIFY(!page.notFoundAlertShown());
        // The deep scan's end, announced again and again: finished, no offer, nothing more started.
        const int offers = page.deepScanOffers();
        m_bridge.running = 0;
        m_bridge.deep = 1;
        m_bridge.size = 9000;
        QCOMPARE(alertsOver(4), 0);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QCOMPARE(page.deepScanOffers(), offers);
        QTest::qWait(300);
        QCOMPARE(m_bridge.deepScans, 1);
    }

    void endWithNothingFoundStartsADeepScanOnce()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        m_bridge.running = 0;
        m_bridge.size = 0;
        page.DataInitFinished();
        // The deep scan starts by itself, 0.2 s later, with no alert.
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QVERIFY(page.isDeepScanResult());
        QVERIFY(!page.notFoundAlertShown());
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QCOMPARE(m_bridge.unselectAll, 1);
        // Its end shows no alert, hides the offer and starts nothing more.
        m_bridge.running = 0;
        m_bridge.deep = 1;
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(!Shown(page.outlet<QPushButton>("deepScanButton")));
        QVERIFY(!Shown(page.outlet<QLabel>("tipsLabel")));
        QVERIFY(!page.notFoundAlertShown());
        QTest::qWait(300);
        QCOMPARE(m_bridge.deepScans, 1);
    }

    // The bridge starts no deep scan when the scanned device is gone: the page ends the scan state,
    // shows what the bridge still holds and says why, rather than spinning for ever.
    void deepScanWithoutTheDeviceSaysSo()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        m_bridge.running = 0;
        m_bridge.size = 0;
        m_bridge.deepScanStarts = 0;
        const int requests = m_bridge.treeRequests;
        page.DataInitFinished();
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(!page.outlet<QPushButton>("pauseButton")->isEnabled());
        QVERIFY(!page.outlet<QPushButton>("stopButton")->isEnabled());
        QVERIFY(m_bridge.treeRequests > requests);
        // The media monitor's word of the same removal, while the window is up and after it closed,
        // opens no second window.
        const auto openSheets = [&page] {
            int open = 0;
            for (QMessageBox* box : page.window()->findChildren<QMessageBox*>())
                open += box->isVisible() ? 1 : 0;
            return open;
        };
        page.refreshDeviceNotification(QStringLiteral("SanDisk Cruzer"), QStringLiteral("loop7"));
        QCoreApplication::processEvents();
        QCOMPARE(openSheets(), 1);
        QMessageBox* sheet = OpenSheet(&page);
        QVERIFY(sheet);
        QCOMPARE(sheet->informativeText(),
                 QStringLiteral("The scan stopped because the disk being scanned was removed."));
        sheet->buttons().value(0)->click();
        QCoreApplication::processEvents();
        page.refreshDeviceNotification(QStringLiteral("SanDisk Cruzer"), QStringLiteral("loop7"));
        QCoreApplication::processEvents();
        QCOMPARE(openSheets(), 0);
        QTest::qWait(300);
        QCOMPARE(m_bridge.deepScans, 1);
    }

    // A medium coming or going elsewhere has the bridge rebuild its device lists just as the deep scan
    // is to be asked for: the scanned disk is still there, so the page waits for the lists and then
    // asks, rather than taking the bridge's refusal meanwhile for the disk's removal.
    void deepScanWaitsWhileTheDeviceListsAreRebuilt()
    {
        {
            QVDetailViewController page(&m_bridge);
            page.show();
            page.beginScanDisk(Volume("loop7"));
            m_bridge.running = 0;
            m_bridge.size = 0;
            m_bridge.listsBuilding = 1;
            page.DataInitFinished();
            QTest::qWait(600);
            QVERIFY(!OpenSheet(&page));
            QCOMPARE(page.scanState(), ScanState::kScanning);
            QVERIFY(page.outlet<QPushButton>("stopButton")->isEnabled());
            m_bridge.listsBuilding = 0;
            QTRY_COMPARE(m_bridge.running, 1);
            QVERIFY(!OpenSheet(&page));
            QCOMPARE(page.scanState(), ScanState::kScanning);
            QVERIFY(m_bridge.stops.empty());
        }
        // A Stop while it waits calls the deep scan off: it is not asked for once the lists are back.
        m_bridge = FakeBridge();
        QVDetailViewController stopped(&m_bridge);
        stopped.show();
        stopped.beginScanDisk(Volume("loop7"));
        m_bridge.running = 0;
        m_bridge.size = 0;
        m_bridge.listsBuilding = 1;
        stopped.DataInitFinished();
        QTest::qWait(300);
        stopped.stopButtonClick();
        ClickAnswer(&stopped, 1000);
        m_bridge.listsBuilding = 0;
        QTest::qWait(600);
        QCOMPARE(m_bridge.running, 0);
        QCOMPARE(stopped.scanState(), ScanState::kFinished);
    }

    void attachLeavesTheScanAndTheIdlePageAlone()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        // Idle: an attach shows no scan's figures or controls.
        page.RefreshDevice();
        QCOMPARE(page.scanState(), ScanState::kIdle);
        QVERIFY(page.outlet<QPushButton>("stopButton")->isHidden());
        // Scanning (and paused): the scan goes on, its controls stay usable.
        page.beginScanDisk(Volume("loop7"));
        for (int round = 0; round < 2; ++round) {
            const ScanState before = page.scanState();
            page.RefreshDevice();
            QCOMPARE(page.scanState(), before);
            QVERIFY(!page.mediaChangedDuringScan());
            QVERIFY(page.outlet<QPushButton>("pauseButton")->isEnabled());
            QVERIFY(page.outlet<QPushButton>("stopButton")->isEnabled());
            page.pauseButtonClick();
        }
        QTest::qWait(700);
        QVERIFY(m_bridge.stops.empty());
        // Its end offers the deep scan as after any scan.
        m_bridge.running = 0;
        m_bridge.size = 0;
        page.DataInitFinished();
        QTRY_COMPARE(m_bridge.deepScans, 1);
        if (OpenSheet(&page)) ClickAnswer(&page, 1001);
    }

    void removalOfTheScannedDiskOnly()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        const QString model = QStringLiteral("SanDisk Cruzer");
        // Nothing scanned yet: nothing matches.
        page.refreshDeviceNotification(model, QStringLiteral("loop7"));
        QVERIFY(m_bridge.stops.empty());
        page.beginScanDisk(Volume("loop7"));
        // Another disk of the same model, a partition of the scanned disk (same model too), no name.
        for (const char* other : {"", "loop8", "loop7p1", "LOOP7"}) {
            page.refreshDeviceNotification(model, QString::fromLatin1(other));
            QVERIFY2(m_bridge.stops.empty(), other);
            QVERIFY(!OpenSheet(&page));
        }
        page.refreshDeviceNotification(QStringLiteral("loop7"), QString());
        QVERIFY(m_bridge.stops.empty());
        page.refreshDeviceNotification(model, QStringLiteral("loop7"));
        QCOMPARE(m_bridge.stops, (std::vector<int32_t>{1}));
        QMessageBox* sheet = OpenSheet(&page);
        QVERIFY(sheet);
        QCOMPARE(sheet->informativeText(),
                 QStringLiteral("The scan stopped because the disk being scanned was removed."));
        // Said at once, as a Stop is, while the scan winds down behind the page; the header counts what
        // was found so far, and the note says why the scan ended.
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(!page.outlet<QPushButton>("stopButton")->isEnabled());
        QVERIFY(!page.outlet<QPushButton>("pauseButton")->isEnabled());
        QVERIFY(page.outlet<QLabel>("remainTimeLabel")->text().startsWith(QLatin1String("Scan stopped: ")));
        QCOMPARE(page.outlet<QLabel>("unreadableLabel")->text(),
                 QStringLiteral("The disk was disconnected: what was found before is listed"));
        sheet->buttons().value(0)->click();
        QCoreApplication::processEvents();
        // Later removals are no longer reported.
        page.refreshDeviceNotification(model, QStringLiteral("loop7"));
        QCOMPARE(m_bridge.stops.size(), size_t(1));
    }

    // Scan on the disk list while the scan the page shows as stopped (its disk pulled, or Stop answered
    // Yes) still winds down in the bridge: the page asks at once whether to replace the result, and
    // asks the bridge for the scan once the stopped one has ended. Stop stays off until then.
    void aScanAskedForWhileTheStoppedOneWindsDownStartsAtItsEnd()
    {
        for (const bool pulled : {true, false}) {
            m_bridge = FakeBridge();
            QVDetailViewController page(&m_bridge);
            page.show();
            page.beginScanDisk(Volume("loop7"));
            if (pulled) {
                page.refreshDeviceNotification(QStringLiteral("SanDisk Cruzer"), QStringLiteral("loop7"));
                QVERIFY(CloseSheet(&page));
            } else {
                page.stopButtonClick();
                ClickAnswer(&page, 1000);
            }
            QCOMPARE(page.scanState(), ScanState::kFinished);
            page.beginScanDisk(Volume("loop8"));
            QMessageBox* question = OpenSheet(&page);
            QVERIFY(question);
            QVERIFY2(question->text().contains(QLatin1String("replace")), qPrintable(question->text()));
            question->buttons().value(0)->click();
            QCoreApplication::processEvents();
            QTRY_COMPARE(m_bridge.stops.size(), size_t(1));
            QTest::qWait(300);
            QCOMPARE(m_bridge.scans, 1);
            QCOMPARE(page.scanState(), ScanState::kFinished);
            QVERIFY(!page.outlet<QPushButton>("stopButton")->isEnabled());
            m_bridge.running = 0;  // the stopped scan has ended
            m_bridge.paused = 0;
            QTRY_COMPARE(m_bridge.scans, 2);
            QCOMPARE(page.scanState(), ScanState::kScanning);
            QVERIFY(page.outlet<QPushButton>("stopButton")->isEnabled());
        }
    }

    // A disk pulled during its quick scan is offered no deep scan at the end (not even the one that
    // starts by itself when nothing was found); one pulled after its scan ended takes the offer away.
    // The next scan on the page watches for its own disk's removal again.
    void aRemovedDiskIsOfferedNoDeepScan()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        const QString model = QStringLiteral("SanDisk Cruzer");
        for (const bool pulledWhileScanning : {true, false}) {
            const size_t stopsBefore = m_bridge.stops.size();
            const int deepScansBefore = m_bridge.deepScans;
            page.beginScanDisk(Volume("loop7"));
            CloseSheet(&page);  // the second scan asks whether to give up the first one's result
            QCOMPARE(page.scanState(), ScanState::kScanning);
            m_bridge.running = 0;
            m_bridge.size = pulledWhileScanning ? 0 : 5000;
            if (pulledWhileScanning) {
                page.refreshDeviceNotification(model, QStringLiteral("loop7"));
                QVERIFY(CloseSheet(&page));
            }
            page.DataInitFinished();
            QCOMPARE(page.scanState(), ScanState::kFinished);
            if (!pulledWhileScanning) {
                QVERIFY(Shown(page.outlet<QPushButton>("deepScanButton")));
                if (page.notFoundAlertShown()) page.notFoundAlertShown()->buttons().value(0)->click();
                QTRY_VERIFY(!page.notFoundAlertShown());
                page.refreshDeviceNotification(model, QStringLiteral("loop7"));
                QVERIFY(CloseSheet(&page));
            }
            QCOMPARE(m_bridge.stops.size(), stopsBefore + 1);
            QVERIFY(!Shown(page.outlet<QPushButton>("deepScanButton")));
            QVERIFY(!Shown(page.outlet<QLabel>("tipsLabel")));
            QVERIFY(!page.notFoundAlertShown());
            page.deepSrcanButtonAction();
            QTest::qWait(300);
            QCOMPARE(m_bridge.deepScans, deepScansBefore);
            QCOMPARE(page.scanState(), ScanState::kFinished);
        }
    }

    void pauseAndStop()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        // Pause with no scan running leaves the page alone.
        page.pauseButtonClick();
        QCOMPARE(page.scanState(), ScanState::kIdle);
        QCOMPARE(m_bridge.pauses, 0);

        page.beginScanDisk(Volume("loop7"));
        page.pauseButtonClick();
        QCOMPARE(page.scanState(), ScanState::kPaused);
        QCOMPARE(m_bridge.paused, 1);
        QVERIFY(page.outlet<QVSearchField>("search")->isEnabled());
        QCOMPARE(page.outlet<QPushButton>("pauseButton")->property("imageName").toString(),
                 QStringLiteral("play_normal"));
        // Stop after a user pause, answered No: the scan stays paused, as the page shows.
        page.stopButtonClick();
        ClickAnswer(&page, 1001);
        QCOMPARE(m_bridge.pauses, 1);  // neither paused again nor resumed
        QCOMPARE(m_bridge.paused, 1);
        QCOMPARE(page.scanState(), ScanState::kPaused);
        page.pauseButtonClick();  // Resume resumes it
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QCOMPARE(m_bridge.paused, 0);
        QCOMPARE(page.outlet<QPushButton>("pauseButton")->property("imageName").toString(),
                 QStringLiteral("pause_normal"));
        // Stop while running, answered No: paused while asked, running again after, as the page shows.
        page.stopButtonClick();
        QCOMPARE(m_bridge.paused, 1);
        ClickAnswer(&page, 1001);
        QCOMPARE(m_bridge.paused, 0);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        // Stop answered Yes: paused while asked, then finished and stopped with results 0.5 s later.
        page.stopButtonClick();
        QCOMPARE(m_bridge.paused, 1);
        ClickAnswer(&page, 1000);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(!page.outlet<QPushButton>("pauseButton")->isEnabled());
        QVERIFY(!page.outlet<QPushButton>("stopButton")->isEnabled());
        QTRY_COMPARE(m_bridge.stops, (std::vector<int32_t>{0}));
    }

    // The header says in words whether the scan runs, is paused, has finished or was stopped, with
    // the number found; once it has ended there is nothing to pause or stop.
    void theHeaderSaysHowTheScanStands()
    {
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        auto* header = page.outlet<QLabel>("remainTimeLabel");
        auto* pause = page.outlet<QPushButton>("pauseButton");
        auto* stop = page.outlet<QPushButton>("stopButton");
        page.beginScanDisk(Volume("loop7"));
        m_bridge.remaining = QStringLiteral("00:03:00");
        m_bridge.count = 7;
        page.DataInitFinished();
        QVERIFY2(header->text().contains(QLatin1String("00:03:00")), qPrintable(header->text()));
        QVERIFY(Shown(pause) && Shown(stop));

        page.pauseButtonClick();
        QCOMPARE(header->text(), QStringLiteral("Paused"));
        page.DataInitFinished();  // progress while paused keeps the word
        QCOMPARE(header->text(), QStringLiteral("Paused"));
        QVERIFY(Shown(pause) && Shown(stop));
        page.pauseButtonClick();
        QVERIFY(header->text().contains(QLatin1String("00:03:00")));

        // A quick scan that ends: finished, with the count and the deep-scan offer; no Pause, no Stop.
        m_bridge.running = 0;
        m_bridge.size = 4000;
        m_bridge.count = 12;
        page.DataInitFinished();
        QCOMPARE(header->text(), QStringLiteral("Scan finished: 12 files found"));
        QVERIFY(Shown(header));
        QVERIFY(!Shown(pause) && !Shown(stop));
        QVERIFY(!Shown(page.outlet<QLabel>("findFilesLabel")));
        QVERIFY(Shown(page.outlet<QPushButton>("deepScanButton")));
        QVERIFY(AnswerNotFoundAlert(page));

        // Stopped: the words say so from the answer on, and still after the end arrives.
        page.beginScanDisk(Volume("loop7"));
        ClickAnswer(&page, 1000);
        m_bridge.count = 1;
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        QCOMPARE(header->text(), QStringLiteral("Scan stopped: 1 file found"));
        QVERIFY(!Shown(pause) && !Shown(stop));
        QTRY_COMPARE(m_bridge.stops.size(), size_t(1));
        m_bridge.running = 0;
        m_bridge.size = 10;
        page.DataInitFinished();
        QCOMPARE(header->text(), QStringLiteral("Scan stopped: 1 file found"));
        if (page.notFoundAlertShown()) page.notFoundAlertShown()->buttons().value(0)->click();

        // A deep scan that ends: finished, no offer.
        page.deepSrcanButtonAction();
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QVERIFY(header->text().contains(QLatin1String("-:-:-")));
        m_bridge.running = 0;
        m_bridge.deep = 1;
        m_bridge.count = 30;
        page.DataInitFinished();
        QCOMPARE(header->text(), QStringLiteral("Scan finished: 30 files found"));
        QVERIFY(!Shown(page.outlet<QPushButton>("deepScanButton")));
    }

    // A scan that paused itself because its disk stopped answering is shown paused, with one sentence
    // of since when (the local clock) and how much could not be read; Resume takes the sentence away
    // and the scan runs on; stopped while so paused, it ends with the usual words.
    void aDiskThatStoppedAnsweringPausesTheScanWithOneSentence()
    {
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        auto* header = page.outlet<QLabel>("remainTimeLabel");
        auto* note = page.outlet<QLabel>("unreadableLabel");
        auto* pause = page.outlet<QPushButton>("pauseButton");
        auto* stop = page.outlet<QPushButton>("stopButton");
        page.beginScanDisk(Volume("loop7"));
        m_bridge.remaining = QStringLiteral("00:03:00");
        m_bridge.count = 4;
        page.DataInitFinished();
        QVERIFY(!Shown(note));

        const QDateTime since = QDateTime::currentDateTime().addSecs(-310);
        m_bridge.paused = 1;
        m_bridge.silent = true;
        m_bridge.silentSince = since.toSecsSinceEpoch();
        m_bridge.silentBytes = 1288490189;  // 1.2 GiB
        page.DataInitFinished();
        QCOMPARE(header->text(), QStringLiteral("Paused"));
        QVERIFY(Shown(note));
        const QString size = QString::fromStdString(QVPublicUtilities::longlongConvertVolSpace(1288490189));
        QCOMPARE(note->text(),
                 QStringLiteral("The disk stopped answering: nothing could be read since %1 (%2)")
                     .arg(since.toString(QStringLiteral("h:mm")), size));
        QVERIFY(Shown(pause) && Shown(stop) && pause->isEnabled());
        // The bar stands still while paused: the sentence takes the room and is read whole (the time
        // and the amount at its end are what tell the user how long the disk has been silent).
        QTRY_VERIFY(!static_cast<ElidedLabel*>(note)->isElided());
        page.DataInitFinished();  // progress while so paused keeps the sentence
        QVERIFY(Shown(note));

        // Resume: the bridge is asked to go on, the sentence goes, the remaining time comes back.
        const int pausesBefore = m_bridge.pauses;
        page.pauseButtonClick();
        QCOMPARE(m_bridge.pauses, pausesBefore + 1);
        QCOMPARE(m_bridge.paused, 0);
        QVERIFY(!Shown(note));
        QVERIFY(header->text().contains(QLatin1String("00:03:00")));
        page.DataInitFinished();
        QVERIFY(!Shown(note));

        // Paused so again, then stopped: the usual words, and why the scan ended; what could not be
        // read follows in the same line once the scan has wound down.
        m_bridge.paused = 1;
        m_bridge.silent = true;
        page.DataInitFinished();
        QVERIFY(Shown(note));
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        QCOMPARE(header->text(), QStringLiteral("Scan stopped: 4 files found"));
        const QString why = QStringLiteral("The disk stopped answering at %1: what was read before is listed")
                                .arg(since.toString(QStringLiteral("h:mm")));
        QVERIFY(Shown(note));
        QCOMPARE(note->text(), why);
        QTRY_COMPARE(m_bridge.stops.size(), size_t(1));
        m_bridge.running = 0;
        m_bridge.paused = 0;
        m_bridge.silent = false;
        m_bridge.count = 6;  // the builders' trees handed over at the end: the views and the header agree
        m_bridge.size = 6000;
        m_bridge.unreadable =
            QStringLiteral("unreadable: 8 of 8386560 sectors; 8 did not answer in 30 s; first: 8-15");
        page.DataInitFinished();
        QCOMPARE(header->text(), QStringLiteral("Scan stopped: 6 files found"));
        QCOMPARE(note->text(),
                 why + QStringLiteral(" · Less than 1 % of the disk could not be read (8 sectors did "
                                      "not answer in 30 s)"));
        m_bridge.unreadable.clear();
        AnswerNotFoundAlert(page);
        // The next scan starts without the reason.
        page.beginScanDisk(Volume("loop7"));
        CloseSheet(&page);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        m_bridge.running = 0;
        page.DataInitFinished();
        AnswerNotFoundAlert(page);
        QCOMPARE(header->text(), QStringLiteral("Scan finished: 6 files found"));
        QVERIFY(!Shown(note));
    }

    // A disk that fails while its deep scan runs on past it is said at once, and again at the end beside
    // how much could not be read; a disk nothing could be read of ends its quick scan saying so, with no
    // deep scan offered nor started by itself.
    void aDiskThatFailedIsSaidWhileTheScanRunsAndAtItsEnd()
    {
        const QDateTime since = QDateTime::currentDateTime().addSecs(-40);
        const QString clock = since.toString(QStringLiteral("h:mm"));
        {
            QVDetailViewController page(&m_bridge);
            page.resize(1024, 700);
            page.show();
            auto* header = page.outlet<QLabel>("remainTimeLabel");
            auto* note = page.outlet<QLabel>("unreadableLabel");
            page.beginScanDisk(Volume("loop7"));
            m_bridge.deep = 1;
            m_bridge.remaining = QStringLiteral("00:03:00");
            m_bridge.count = 70;
            page.DataInitFinished();
            QVERIFY(!Shown(note));
            m_bridge.failure = 1;
            m_bridge.failingSince = since.toSecsSinceEpoch();
            page.DataInitFinished();
            QVERIFY(Shown(note));
            QCOMPARE(
                note->text(),
                QStringLiteral("The disk failed: nothing could be read since %1, the scan goes on past it")
                    .arg(clock));
            QVERIFY(header->text().contains(QLatin1String("00:03:00")));
            m_bridge.running = 0;
            m_bridge.unreadable = QStringLiteral("unreadable: 1300 of 2000 sectors; first: 700-1999");
            page.DataInitFinished();
            QCOMPARE(header->text(), QStringLiteral("Scan finished: 70 files found"));
            QCOMPARE(note->text(),
                     QStringLiteral("The disk failed at %1: what was read before is listed · 65 % "
                                    "of the disk could not be read")
                         .arg(clock));
        }
        m_bridge = FakeBridge();
        QVDetailViewController page(&m_bridge);
        page.show();
        auto* note = page.outlet<QLabel>("unreadableLabel");
        page.beginScanDisk(Volume("loop7"));
        m_bridge.failure = 2;
        m_bridge.running = 0;
        page.DataInitFinished();
        QCOMPARE(page.outlet<QLabel>("remainTimeLabel")->text(),
                 QStringLiteral("Scan finished: 0 files found"));
        QVERIFY(Shown(note));
        QCOMPARE(note->text(), QStringLiteral("The disk could not be read"));
        QVERIFY(!Shown(page.outlet<QPushButton>("deepScanButton")));
        QTest::qWait(1500);
        QCOMPARE(m_bridge.deepScans, 0);
        QVERIFY(!OpenSheet(&page));
    }

    // What a scan could not read is one sentence of how much; the sectors are there on demand; no
    // text of the page, however long, makes it wider.
    void unreadableAreasAreOneSentenceThatNeverWidensThePage()
    {
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        const int least = page.minimumSizeHint().width();
        m_bridge.unreadable = QStringLiteral(
            "unreadable: 1941504 of 8386560 sectors; first: 1900544-1916927, 1917952-1934335, "
            "1935360-1951743, 1952768-1969151, 1970176-1986559, 1987584-2003967, 2004992-2021375");
        m_bridge.running = 0;
        m_bridge.deep = 1;
        m_bridge.count = 123456789012;
        page.DataInitFinished();
        auto* note = page.outlet<QLabel>("unreadableLabel");
        QVERIFY(Shown(note));
        QCOMPARE(note->text(), QStringLiteral("23 % of the disk could not be read"));
        QVERIFY(note->toolTip().contains(QLatin1String("1900544-1916927")));
        QVERIFY(note->toolTip().contains(QLatin1String("2004992-2021375")));
        QVERIFY(!page.outlet<QLabel>("remainTimeLabel")->text().contains(QLatin1String("sectors")));
        // Long texts everywhere: the page asks for no more width than before.
        page.outlet<QLabel>("selectFilesLabel")->setText(QString(400, QLatin1Char('x')));
        page.outlet<QLabel>("tipsLabel")->setText(QString(400, QLatin1Char('y')));
        QCOMPARE(page.minimumSizeHint().width(), least);

        // Less than a percent, and a note in another form, still make one short sentence.
        struct Case {
            const char* note;
            const char* sentence;
        } cases[] = {
            {"unreadable: 8 of 8386560 sectors; first: 8-15", "Less than 1 % of the disk could not be read"},
            // Sectors that gave no answer within the read timeout are said apart, in the same sentence.
            {"unreadable: 1941504 of 8386560 sectors; 48 did not answer in 30 s; first: 1900544-1916927",
             "23 % of the disk could not be read (48 sectors did not answer in 30 s)"},
            {"unreadable: 8 of 8386560 sectors; 3 did not answer in 1.5 s; first: 8-15",
             "Less than 1 % of the disk could not be read (3 sectors did not answer in 1.5 s)"},
            {"unreadable blocks: 3, stalled: 1", "Part of the disk could not be read"}};
        for (const Case& c : cases) {
            m_bridge.unreadable = QString::fromLatin1(c.note);
            page.DataInitFinished();
            QCOMPARE(note->text(), QString::fromLatin1(c.sentence));
        }
        // The next scan starts without the note.
        page.beginScanDisk(Volume("loop7"));
        ClickAnswer(&page, 1000);
        QVERIFY(!Shown(note));
    }

    // Each category of the type tree wears its own icon: the tree's icon kinds 2 to 6 are the
    // categories of bits 1, 2, 4, 8 and 16 (pictures, music, movies, archives, documents), and the
    // picker shows the same icon for the same category.
    void typeTreeCategoriesWearTheirOwnIcons()
    {
        struct Case {
            int kind;
            const char* picker;
            const char* theme;
        } cases[] = {{2, "photos", "image-x-generic"},
                     {3, "music", "audio-x-generic"},
                     {4, "video", "video-x-generic"},
                     {5, "archives", "package-x-generic"},
                     {6, "documents", "x-office-document"}};
        for (const Case& c : cases) {
            const QImage tree = ResultImage(QStringLiteral("%1IconImage").arg(c.kind)).toImage();
            QVERIFY2(!tree.isNull(), c.theme);
            QCOMPARE(tree, ThemedPixmap(QString::fromLatin1(c.theme), 16).toImage());
            QCOMPARE(ResultImage(QString::fromLatin1(c.picker)).toImage(),
                     ThemedPixmap(QString::fromLatin1(c.theme), 32).toImage());
        }
    }

    // What the quick scan found stays in the tree while the deep scan runs (the bridge lists it beside
    // the deep scan's roots); at the deep scan's end the tree holds the deep scan's result alone.
    void theQuickResultStaysWhileTheDeepScanRuns()
    {
        HandTree quick, deep;
        ListingBridge bridge;
        QVDetailViewController page(&bridge);
        page.resize(1024, 700);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        bridge.listed = {quick.root};
        bridge.running = 0;
        bridge.size = 100;
        page.DataInitFinished();
        QVERIFY(AnswerNotFoundAlert(page));
        QCOMPARE(page.treeModel()->rowCount(), 1);

        page.deepSrcanButtonAction();
        QTRY_COMPARE(bridge.deepScans, 1);
        bridge.listed = {quick.root, deep.root};
        page.DataInitFinished();
        QCOMPARE(page.treeModel()->rowCount(), 2);
        QCOMPARE(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0)), quick.root.get());
        page.chooseNode(quick.nodeA.get());
        QCOMPARE(page.fileRefs().size(), 2);  // its files can be looked at meanwhile

        bridge.listed = {deep.root};
        bridge.running = 0;
        bridge.deep = 1;
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QCOMPARE(page.treeModel()->rowCount(), 1);
        QCOMPARE(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0)), deep.root.get());
        QVERIFY(page.chosenNode() != quick.nodeA);
        // Later notifications of the same end keep the tree as it is.
        const OpNodeData* shown = page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0));
        page.DataInitFinished();
        QCOMPARE(page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0)), shown);
    }

    // The views by type and by date show the quick scan's groupings while the deep scan runs, as the
    // tree by path shows its roots: from the click on, also while the scan is paused at once (a paused
    // scan posts nothing); at the deep scan's end they hold the deep scan's alone.
    void theQuickGroupingsStayWhileTheDeepScanRuns()
    {
        const std::pair<TreeMode, std::function<void(QVDetailViewController&)>> modes[] = {
            {TreeMode::kType, [](QVDetailViewController& page) { page.typeButtonClick(); }},
            {TreeMode::kCreationDate, [](QVDetailViewController& page) { page.timeButtonClick(); }},
            {TreeMode::kModificationDate, [](QVDetailViewController& page) { page.modifyTimeButtonClick(); }},
        };
        for (const auto& [mode, click] : modes) {
            const int32_t view = static_cast<int32_t>(mode);
            HandTree quick, deep;
            const auto group = [] {
                OpNodePtr node = OpNodeData::Make(TreeNodeData{1, 1, 0, nullptr});
                node->SetSubNode(std::make_shared<OpEntryList>());
                node->SetExpandAble(1);
                return node;
            };
            const OpNodePtr quickGroup = group(), deepGroup = group();
            GroupingBridge bridge;
            QVDetailViewController page(&bridge);
            page.resize(1024, 700);
            page.show();
            const auto shown = [&] {
                std::vector<const OpNodeData*> roots;
                for (int row = 0; row < page.treeModel()->rowCount(); ++row)
                    roots.push_back(page.treeModel()->nodeForIndex(page.treeModel()->index(row, 0)));
                return roots;
            };
            const std::vector<const OpNodeData*> quickShown{quickGroup.get()};
            page.beginScanDisk(Volume("loop7"));
            bridge.listed = {quick.root};
            bridge.groups[view] = {quickGroup};
            bridge.running = 0;
            bridge.size = 100;
            page.DataInitFinished();
            QVERIFY(AnswerNotFoundAlert(page));
            click(page);
            QCOMPARE(page.treeMode(), mode);
            QCOMPARE(shown(), quickShown);

            page.deepSrcanButtonAction();
            QCOMPARE(shown(), quickShown);
            page.pauseButtonClick();
            QTRY_COMPARE(bridge.deepScans, 1);
            QCOMPARE(bridge.paused, 1);
            QCOMPARE(page.treeMode(), mode);
            QCOMPARE(shown(), quickShown);
            page.pauseButtonClick();
            bridge.listed = {quick.root, deep.root};
            page.DataInitFinished();
            QCOMPARE(shown(), quickShown);

            bridge.listed = {deep.root};
            bridge.groups[view] = {deepGroup};
            bridge.running = 0;
            bridge.deep = 1;
            page.DataInitFinished();
            QCOMPARE(page.scanState(), ScanState::kFinished);
            QCOMPARE(shown(), std::vector<const OpNodeData*>{deepGroup.get()});
            // The tree by path holds the deep result alone too.
            page.pathButtonClick();
            QCOMPARE(shown(), std::vector<const OpNodeData*>{deep.root.get()});
        }
    }

    // The first moments of a deep scan: from the click on, before the page asks the bridge for the
    // scan and while the scan is paused (a paused scan posts nothing), the tree shows the quick result
    // and the count its files. A Pause click before the page asked the bridge pauses the scan as it
    // starts; two clicks leave it running.
    void aDeepScanStartsWithTheQuickResultAndTakesAnEarlyPause()
    {
        HandTree quick;
        ListingBridge bridge;
        QVDetailViewController page(&bridge);
        page.resize(1024, 700);
        page.show();
        auto* header = page.outlet<QLabel>("remainTimeLabel");
        auto* found = page.outlet<QLabel>("findFilesLabel");
        const auto showsQuick = [&] {
            return page.treeModel()->rowCount() == 1 &&
                   page.treeModel()->nodeForIndex(page.treeModel()->index(0, 0)) == quick.root.get();
        };
        page.beginScanDisk(Volume("loop7"));
        bridge.listed = {quick.root};
        bridge.running = 0;
        bridge.size = 6500;
        bridge.count = 4;
        page.DataInitFinished();
        QVERIFY(AnswerNotFoundAlert(page));
        QVERIFY(showsQuick());

        page.deepSrcanButtonAction();
        QVERIFY(showsQuick());
        QCOMPARE(found->text(), QStringLiteral("Files found: 4"));
        page.pauseButtonClick();
        for (int look = 0; look < 2; ++look) {
            QCOMPARE(page.scanState(), ScanState::kPaused);
            QCOMPARE(header->text(), QStringLiteral("Paused"));
            QVERIFY(Shown(found));
            QCOMPARE(found->text(), QStringLiteral("Files found: 4"));
            QVERIFY(showsQuick());
            if (look == 0) QTRY_COMPARE(bridge.deepScans, 1);
        }
        QCOMPARE(bridge.paused, 1);  // paused as it started
        QCOMPARE(bridge.pauses, 1);
        page.pauseButtonClick();
        QCOMPARE(bridge.paused, 0);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        bridge.count = 9;
        page.DataInitFinished();
        QCOMPARE(found->text(), QStringLiteral("Files found: 9"));
        QVERIFY(showsQuick());
        bridge.running = 0;
        bridge.deep = 1;
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);

        // Pause and Resume both clicked before the request: the scan runs.
        page.deepSrcanButtonAction();
        page.pauseButtonClick();
        page.pauseButtonClick();
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QTRY_COMPARE(bridge.deepScans, 2);
        QCOMPARE(bridge.paused, 0);
        QCOMPARE(bridge.pauses, 2);
        QCOMPARE(page.scanState(), ScanState::kScanning);
    }

    // A deep scan started while the deep scan the user stopped still winds down: the page asks the
    // bridge for it only once that scan has ended (the bridge refuses a scan before, and a refusal
    // then is no removed disk), keeping the roots shown meanwhile; then it keeps only the roots the
    // bridge still lists (those of the result the stopped scan deepened are freed by the next scan).
    void aDeepScanAfterAStoppedOneWaitsForItsEnd()
    {
        HandTree quick, deep;
        ListingBridge bridge;
        QVDetailViewController page(&bridge);
        page.resize(1024, 700);
        page.show();
        const auto shown = [&] {
            std::vector<const OpNodeData*> roots;
            for (int row = 0; row < page.treeModel()->rowCount(); ++row)
                roots.push_back(page.treeModel()->nodeForIndex(page.treeModel()->index(row, 0)));
            return roots;
        };
        page.beginScanDisk(Volume("loop7"));
        bridge.listed = {quick.root};
        bridge.running = 0;
        bridge.size = 100;
        bridge.count = 3;
        page.DataInitFinished();
        QVERIFY(AnswerNotFoundAlert(page));
        page.deepSrcanButtonAction();
        QTRY_COMPARE(bridge.deepScans, 1);
        bridge.listed = {quick.root, deep.root};
        page.DataInitFinished();
        QCOMPARE(page.treeModel()->rowCount(), 2);
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        QCOMPARE(page.scanState(), ScanState::kFinished);

        // Deep Scan at once, before the stop reached the bridge: nothing is asked for while the
        // stopped scan runs or winds down, and the end notifications of that scan end nothing.
        page.deepSrcanButtonAction();
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QCOMPARE(shown(), (std::vector<const OpNodeData*>{quick.root.get(), deep.root.get()}));
        QTRY_COMPARE(bridge.stops, (std::vector<int32_t>{0}));
        QTest::qWait(400);
        page.DataInitFinished();
        QCOMPARE(bridge.deepScans, 1);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QVERIFY(!OpenSheet(&page));
        bridge.running = 0;  // the stopped scan has ended
        bridge.paused = 0;
        bridge.deep = 1;
        bridge.listed = {deep.root};
        page.DataInitFinished();  // its end, posted before the page asked for the deep scan
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QTRY_COMPARE(bridge.deepScans, 2);
        QCOMPARE(bridge.running, 1);
        QVERIFY(!OpenSheet(&page));
        QCOMPARE(shown(), (std::vector<const OpNodeData*>{deep.root.get()}));
        QCOMPARE(page.outlet<QLabel>("findFilesLabel")->text(), QStringLiteral("Files found: 3"));
        QCOMPARE(page.scanState(), ScanState::kScanning);
    }

    // Stop answered Yes, then Deep Scan: a pause asked for while the deep scan waits is the deep
    // scan's, and Stop answered Yes while it waits calls it off.
    void aDeepScanWaitingForTheStoppedScanTakesPauseAndStop()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        page.deepSrcanButtonAction();
        page.pauseButtonClick();
        QCOMPARE(page.scanState(), ScanState::kPaused);
        QCOMPARE(m_bridge.pauses, 1);  // only the Stop question's
        QTRY_COMPARE(m_bridge.stops, (std::vector<int32_t>{0}));
        QCOMPARE(page.scanState(), ScanState::kPaused);
        m_bridge.running = 0;
        m_bridge.paused = 0;
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QTRY_COMPARE(m_bridge.paused, 1);
        QVERIFY(!OpenSheet(&page));

        m_bridge.running = 1;
        m_bridge.paused = 0;
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        page.deepSrcanButtonAction();
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QTRY_COMPARE(m_bridge.stops.size(), size_t(3));
        m_bridge.running = 0;
        m_bridge.deep = 1;
        QTest::qWait(400);
        QCOMPARE(m_bridge.deepScans, 1);
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(page.scanWasStopped());
        QVERIFY(!OpenSheet(&page));
    }

    // Stop answered Yes while a deep scan had not been asked for yet (nothing runs), then Deep Scan
    // at once: the deep scan asked for within the half second is not the one the answer stopped.
    void aDeepScanAskedForAfterAStopAnswerIsNotStopped()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        m_bridge.running = 0;
        m_bridge.size = 10;
        page.DataInitFinished();
        if (page.notFoundAlertShown()) page.notFoundAlertShown()->buttons().value(0)->click();
        page.deepSrcanButtonAction();
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        QCOMPARE(page.scanState(), ScanState::kFinished);
        page.deepSrcanButtonAction();
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QTest::qWait(600);
        QVERIFY(m_bridge.stops.empty());
        QCOMPARE(m_bridge.running, 1);
        QCOMPARE(page.scanState(), ScanState::kScanning);
    }

    // A deep scan ended by the removal of its disk before it built a result: the bridge lists the
    // quick result again and answers with its mode. The page keeps listing it, says the disk went,
    // and neither shows the tip after a quick scan nor starts another deep scan.
    void aDeepScanEndedWithTheQuickResultKeepsItWithoutTheTip()
    {
        HandTree quick;
        ListingBridge bridge;
        QVDetailViewController page(&bridge);
        QVERIFY(QuickResultThenDeepScan(page, bridge, quick));
        page.refreshDeviceNotification(QStringLiteral("SanDisk Cruzer"), QStringLiteral("loop7"));
        QMessageBox* sheet = OpenSheet(&page);
        QVERIFY(sheet);
        sheet->buttons().value(0)->click();
        QCoreApplication::processEvents();
        bridge.running = 0;  // ended; the deep flag stays 0: the result is the quick one again
        for (int notification = 0; notification < 2; ++notification) page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QCOMPARE(page.treeModel()->rowCount(), 1);
        QVERIFY(page.scanWasStopped());
        QVERIFY(!page.notFoundAlertShown());
        QTest::qWait(300);
        QCOMPARE(bridge.deepScans, 1);
    }

    // A deep scan stopped by the user before it built a result: the bridge lists the quick result
    // again and answers with its mode, and the page may see that end (half a second after the answer)
    // before the end's notification. Neither the tip after a quick scan nor another deep scan follows.
    void aStoppedDeepScanEndedWithTheQuickResultShowsNoTip()
    {
        HandTree quick;
        ListingBridge bridge;
        QVDetailViewController page(&bridge);
        QVERIFY(QuickResultThenDeepScan(page, bridge, quick));
        page.stopButtonClick();
        ClickAnswer(&page, 1000);
        bridge.running = 0;  // ended at once; the deep flag stays 0: the result is the quick one again
        QTRY_COMPARE(bridge.stops.size(), size_t(1));
        QCoreApplication::processEvents();
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(!page.notFoundAlertShown());
        for (int notification = 0; notification < 2; ++notification) page.DataInitFinished();
        QCOMPARE(page.treeModel()->rowCount(), 1);
        QVERIFY(page.scanWasStopped());
        QVERIFY(!page.notFoundAlertShown());
        QTest::qWait(300);
        QCOMPARE(bridge.deepScans, 1);
    }

    // A quick scan that found nothing starts the deep scan by itself; the end's notification posted
    // once more before the page asked the bridge for the deep scan starts no second one.
    void theEndPostedTwiceStartsOneDeepScan()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        page.beginScanDisk(Volume("loop7"));
        m_bridge.running = 0;
        m_bridge.size = 0;
        page.DataInitFinished();
        page.DataInitFinished();
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QTRY_COMPARE(m_bridge.deepScans, 1);
        QTest::qWait(400);
        QCOMPARE(m_bridge.deepScans, 1);
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QVERIFY(!OpenSheet(&page));
    }

    // The tree model on its own, with no page behind it: it shows the roots it is handed, labels them
    // for the mode it is handed, and asks the bridge for counts only in the grouping modes.
    void treeModelShowsWhatItIsHanded()
    {
        HandTree tree;
        struct CountingBridge : QVResultBridge {
            int asked = 0;
            uint64_t GetNodeChildrenCnt(OpNodeData*) override { return ++asked, 7; }
        } bridge;
        QVResultTreeModel model(bridge, nullptr);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 0);
        OpEntryList roots;
        roots.push_back(tree.root);
        model.setMode(TreeMode::kPath, &roots);
        model.reload();
        const QModelIndex root = model.index(0, 0);
        QCOMPARE(model.data(root).toString(), QStringLiteral("disk1"));
        QVERIFY(!model.data(root, QVResultTreeModel::kCountColorRole).isValid());
        QCOMPARE(model.rowCount(root), 2);
        QCOMPARE(bridge.asked, 0);
        model.setMode(TreeMode::kCreationDate, &roots);
        model.reload();
        QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("disk1(7)"));
        // The count is paler; the name keeps the text colour, so no row looks disabled.
        QCOMPARE(model.data(model.index(0, 0), QVResultTreeModel::kCountColorRole).value<QColor>(),
                 QVResultTreeModel::kCountColor);
        QVERIFY(!model.data(model.index(0, 0), Qt::ForegroundRole).isValid());
        QCOMPARE(bridge.asked, 1);
        model.setMode(TreeMode::kPath, nullptr);
        model.reload();
        QCOMPARE(model.rowCount(), 0);
    }

    // The preview shows the image flow's chosen item large, above the strip, and follows the choice.
    void previewShowsTheChosenItemLarge()
    {
        HandTree tree;
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        page.wireSearchPreviewRecovery();
        page.setScanState(ScanState::kFinished);
        page.rootsForMode(TreeMode::kPath)->push_back(tree.root);
        page.reloadOutlines();
        page.chooseNode(tree.nodeA.get());
        QCOMPARE(page.fileRefs().size(), 2);
        page.segmentSelect(1);
        auto* large = page.findChild<QVLargePreview*>(QStringLiteral("coverFlowLargeView"));
        QVERIFY(large);
        QVERIFY(Shown(large));
        QTRY_COMPARE(page.thumbnailState(), 2);
        QCOMPARE(large->shownTitle(), page.previewPhotos()[0]->imageTitle());
        QCOMPARE(large->shownImage(), page.previewPhotos()[0]->imageRepresentation());
        // Taller than the strip's items: it is the large picture.
        QVERIFY(large->height() > 130);
        page.imageFlowDidSelectItemAtIndex(1);
        QCOMPARE(large->shownTitle(), page.previewPhotos()[1]->imageTitle());
        QCOMPARE(large->shownTitle(), Names(page).value(1));
    }

    void treeRowsChecksAndSummary()
    {
        HandTree tree;
        m_bridge.files = tree.Files();
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        page.setScanState(ScanState::kFinished);
        page.rootsForMode(TreeMode::kPath)->push_back(tree.root);
        QAbstractItemModelTester tester(page.treeModel(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester fileTester(page.fileListModel(),
                                            QAbstractItemModelTester::FailureReportingMode::QtTest);
        page.reloadOutlines();
        QVResultTreeModel* model = page.treeModel();
        QCOMPARE(model->rowCount(), 1);
        const QModelIndex root = model->index(0, 0);
        QCOMPARE(model->data(root).toString(), QStringLiteral("disk1"));
        QCOMPARE(model->rowCount(root), 2);
        const QModelIndex a = model->index(0, 0, root);
        QCOMPARE(model->data(a).toString(), QStringLiteral("A"));
        QCOMPARE(model->rowCount(a), 1);
        QCOMPARE(model->rowCount(model->index(1, 0, root)), 0);  // B holds files only
        QCOMPARE(model->parent(model->index(0, 0, a)), a);
        // A root without a name.
        kvtest::TestFileNode nameless(1, 0, nullptr, true);
        page.rootsForMode(TreeMode::kPath)->push_back(OpNodeData::Make(TreeNodeData{1, 0, 1, &nameless}));
        page.reloadOutlines();
        QCOMPARE(model->data(model->index(1, 0)).toString(), QStringLiteral("Unknown"));
        page.rootsForMode(TreeMode::kPath)->pop_back();
        page.reloadOutlines();

        // Choosing A lists its own files (not those of A/sub), deleted marker on a2.
        page.chooseNode(tree.nodeA.get());
        QCOMPARE(SortedNames(page), (QStringList{"a1.txt", "a2.jpg"}));
        page.didClickTableColumn(QVFileListModel::kName);  // descending: a2, a1
        page.didClickTableColumn(QVFileListModel::kName);  // ascending: a1, a2
        QCOMPARE(Names(page), (QStringList{"a1.txt", "a2.jpg"}));
        QVFileListModel* files = page.fileListModel();
        QCOMPARE(files->rowCount(), 2);
        QCOMPARE(files->data(files->index(1, QVFileListModel::kPath)).toString(),
                 QStringLiteral("/disk1/A/a2.jpg"));
        QCOMPARE(files->data(files->index(1, QVFileListModel::kName), QVFileListModel::kDeletedRole).toInt(),
                 1);
        QCOMPARE(files->data(files->index(0, QVFileListModel::kName), QVFileListModel::kDeletedRole).toInt(),
                 0);
        // A file whose content is a guess (a carved end not found, a FAT chain placed by guess) is
        // marked: its own colour, a tip that says so; a whole one is not.
        tree.a2->SetContentGuessed(true);
        QCOMPARE(files->data(files->index(1, QVFileListModel::kName), QVFileListModel::kGuessedRole).toInt(),
                 1);
        QCOMPARE(files->data(files->index(0, QVFileListModel::kName), QVFileListModel::kGuessedRole).toInt(),
                 0);
        QVERIFY(files->data(files->index(1, QVFileListModel::kSize), Qt::ForegroundRole).isValid());
        QVERIFY(!files->data(files->index(0, QVFileListModel::kSize), Qt::ForegroundRole).isValid());
        QVERIFY(files->data(files->index(1, QVFileListModel::kName), Qt::ToolTipRole)
                    .toString()
                    .contains(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_CONTENT_GUESSED"))));
        QCOMPARE(files->data(files->index(0, QVFileListModel::kName), Qt::ToolTipRole).toString(),
                 QStringLiteral("a1.txt"));
        tree.a2->SetContentGuessed(false);
        QVERIFY(!page.outlet<QPushButton>("recoveryButton")->isEnabled());
        QCOMPARE(page.selectedFileCount(), 0);

        // A row box checks one file: A is partly checked, the summary counts it.
        page.nsbuttonCellClick(0);
        QCOMPARE(tree.a1->GetCheckState(), 2);
        QCOMPARE(tree.nodeA->State(), 1);
        QCOMPARE(page.outlet<QPushButton>("listViewSelectAllButton")->property("imageName").toString(),
                 QStringLiteral("checkbox_election"));
        QCOMPARE(page.selectedFileCount(), 1);
        QCOMPARE(page.selectedSize(), uint64_t(3000));
        QVERIFY(page.outlet<QPushButton>("recoveryButton")->isEnabled());
        // Select-all on a partly checked list checks every row; again unchecks them.
        page.setAllSelectOrNoSelect();
        QCOMPARE(tree.a2->GetCheckState(), 2);
        QCOMPARE(page.outlet<QPushButton>("listViewSelectAllButton")->property("imageName").toString(),
                 QStringLiteral("checkbox_yes"));
        QCOMPARE(page.selectedFileCount(), 2);
        page.setAllSelectOrNoSelect();
        QCOMPARE(tree.a1->GetCheckState(), 0);
        QCOMPARE(page.selectedFileCount(), 0);
        QVERIFY(!page.outlet<QPushButton>("recoveryButton")->isEnabled());

        // Space ticks the list's chosen row as a click on its box does; again unticks it.
        auto* table = page.outlet<CustomTableView>("tableView");
        QApplication::setActiveWindow(table->window());
        table->setFocus();
        table->setCurrentIndex(files->index(1, 0));
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(tree.a2->GetCheckState(), 2);
        QCOMPARE(tree.a1->GetCheckState(), 0);
        QCOMPARE(page.selectedFileCount(), 1);
        QTest::keyClick(table, Qt::Key_Space);
        QCOMPARE(tree.a2->GetCheckState(), 0);
        QCOMPARE(page.selectedFileCount(), 0);

        // The folder box: partly checked → all, then none; the root follows as partly checked.
        page.nsbuttonCellClick(1);
        QCOMPARE(tree.nodeA->State(), 1);
        page.clickButtonAction(tree.nodeA.get());
        for (IFileNode* f : {static_cast<IFileNode*>(tree.a1), static_cast<IFileNode*>(tree.a2),
                             static_cast<IFileNode*>(tree.s1)}) {
            QCOMPARE(f->GetCheckState(), 2);
        }
        QCOMPARE(tree.b1->GetCheckState(), 0);
        QCOMPARE(tree.root->State(), 1);
        QCOMPARE(page.selectedFileCount(), 3);
        QCOMPARE(page.selectedSize(), uint64_t(4500));
        QCOMPARE(
            model->data(model->index(0, 0, model->index(0, 0)), QVResultTreeModel::kCheckStateRole).toInt(),
            2);
        page.clickButtonAction(tree.root.get());  // partly → all
        QCOMPARE(tree.b1->GetCheckState(), 2);
        QCOMPARE(page.selectedFileCount(), 4);
        page.clickButtonAction(tree.root.get());
        QCOMPARE(page.selectedFileCount(), 0);
        // Space on the tree's chosen row ticks its box too; again unticks it.
        auto* outline = page.outlet<QTreeView>("outlineView");
        QApplication::setActiveWindow(outline->window());
        outline->setFocus();
        outline->setCurrentIndex(model->index(0, 0));
        QTest::keyClick(outline, Qt::Key_Space);
        QCOMPARE(page.selectedFileCount(), 4);
        QTest::keyClick(outline, Qt::Key_Space);
        QCOMPARE(page.selectedFileCount(), 0);

        // While a scan runs unpaused, boxes and header clicks do nothing.
        m_bridge.running = 1;
        page.clickButtonAction(tree.nodeA.get());
        page.nsbuttonCellClick(0);
        page.setAllSelectOrNoSelect();
        QCOMPARE(tree.a1->GetCheckState(), 0);
        QCOMPARE(tree.nodeA->State(), 0);
        m_bridge.running = 0;
    }

    void selectAllStateTable()
    {
        HandTree tree;
        m_bridge.files = tree.Files();
        QVDetailViewController page(&m_bridge);
        page.rootsForMode(TreeMode::kPath)->push_back(tree.root);
        page.reloadOutlines();
        // A grouping root counts its groups' states and its own files; any other node its file list.
        OpNodePtr category = OpNodeData::Make(TreeNodeData{1, 0, 1, nullptr});
        category->SetType(kOpNodeTypeTree);
        OpNodePtr ext = OpNodeData::Make(TreeNodeData{1, 0, 0, nullptr});
        ext->SetType(kOpNodeTypeTree);
        ext->SetParent(category.get());
        category->AddChildObject(ext);
        struct Case {
            std::function<void()> set;
            OpNodeData* node;
            int expected;
        } cases[] = {
            {[] {}, nullptr, 0},
            {[&] { tree.a1->SetCheckState(2); }, tree.nodeA.get(), 1},
            {[&] { tree.a2->SetCheckState(2); }, tree.nodeA.get(), 2},
            {[&] {
                 tree.a1->SetCheckState(0);
                 tree.a2->SetCheckState(0);
             },
             tree.nodeA.get(), 0},
            {[&] { ext->SetNodeState(2); }, category.get(), 2},
            {[&] { category->AddChildObject(static_cast<IFileNode*>(tree.b1)); }, category.get(), 1},
        };
        for (const Case& c : cases) {
            c.set();
            QCOMPARE(page.GetCellNodeState(c.node), c.expected);
        }
    }

    void headerSortOrder()
    {
        HandTree tree;
        QVDetailViewController page(&m_bridge);
        page.show();
        page.setScanState(ScanState::kFinished);
        page.rootsForMode(TreeMode::kPath)->push_back(tree.root);
        page.reloadOutlines();
        page.chooseNode(tree.nodeA.get());
        QHeaderView* header = page.outlet<CustomTableView>("tableView")->horizontalHeader();
        struct Click {
            int column;
            Qt::SortOrder order;
            QStringList rows;
        } clicks[] = {
            // The first click after a refill sorts descending; every click flips, also the box column's.
            {QVFileListModel::kName, Qt::DescendingOrder, {"a2.jpg", "a1.txt"}},
            {QVFileListModel::kSize, Qt::AscendingOrder, {"a2.jpg", "a1.txt"}},
            {QVFileListModel::kCreated, Qt::DescendingOrder, {"a1.txt", "a2.jpg"}},
            {QVFileListModel::kCheckBox, Qt::AscendingOrder, {"a1.txt", "a2.jpg"}},
            {QVFileListModel::kPath, Qt::DescendingOrder, {"a2.jpg", "a1.txt"}},
        };
        for (const Click& c : clicks) {
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, {},
                QPoint(header->sectionViewportPosition(c.column) + header->sectionSize(c.column) - 4,
                       header->height() / 2));
            QCOMPARE(Names(page), c.rows);
            QCOMPARE(header->sortIndicatorSection(), c.column);
            QCOMPARE(header->sortIndicatorOrder(), c.order);
            QCOMPARE(page.sortColumn(), c.column);
        }
        // Choosing a node again drops the order and the indicator.
        page.chooseNode(tree.nodeA.get());
        QVERIFY(!page.nextSortAscending());
        QVERIFY(!header->isSortIndicatorShown());
        // The header's box checks all.
        QTest::mouseClick(page.outlet<QPushButton>("listViewSelectAllButton"), Qt::LeftButton);
        QCOMPARE(tree.a1->GetCheckState(), 2);
        QCOMPARE(tree.a2->GetCheckState(), 2);
    }

    void keysAndSplitter()
    {
        HandTree tree;
        QVDetailViewController page(&m_bridge);
        page.resize(1024, 700);
        page.show();
        page.setScanState(ScanState::kFinished);
        page.rootsForMode(TreeMode::kPath)->push_back(tree.root);
        page.reloadOutlines();
        page.ExpandRootItem();
        page.SelectRootItem();
        QCOMPARE(page.chosenNode(), tree.root);
        page.outlet<CustomOutlineView>("outlineView")->setFocus();
        QTest::keyClick(page.outlet<CustomOutlineView>("outlineView"), Qt::Key_A);
        QCOMPARE(page.chosenNode(), tree.root);
        QTest::keyClick(page.outlet<CustomOutlineView>("outlineView"), Qt::Key_Down);
        QCOMPARE(page.chosenNode(), tree.nodeA);
        QCOMPARE(SortedNames(page), (QStringList{"a1.txt", "a2.jpg"}));
        // A click on a row chooses it; a click on a row's box checks it without choosing it.
        const QModelIndex rootRow = page.treeModel()->index(0, 0);
        const QModelIndex rowB = page.treeModel()->index(1, 0, rootRow);
        QTest::mouseClick(page.outlet<CustomOutlineView>("outlineView")->viewport(), Qt::LeftButton, {},
                          page.outlet<CustomOutlineView>("outlineView")->visualRect(rowB).center());
        QCOMPARE(page.chosenNode(), tree.nodeB);
        QCOMPARE(Names(page), (QStringList{"b1.txt"}));
        const QModelIndex rowA = page.treeModel()->index(0, 0, page.treeModel()->index(0, 0));
        const QPoint box = QVFolderCellDelegate::CheckBoxRect(
                               page.outlet<CustomOutlineView>("outlineView")->visualRect(rowA))
                               .center();
        QTest::mouseClick(page.outlet<CustomOutlineView>("outlineView")->viewport(), Qt::LeftButton, {}, box);
        QCOMPARE(tree.nodeA->State(), 2);
        QCOMPARE(tree.s1->GetCheckState(), 2);
        QCOMPARE(page.chosenNode(), tree.nodeB);
        // A row's box in the file table.
        const QModelIndex cell = page.fileListModel()->index(0, QVFileListModel::kCheckBox);
        QTest::mouseClick(page.outlet<CustomTableView>("tableView")->viewport(), Qt::LeftButton, {},
                          page.outlet<CustomTableView>("tableView")->visualRect(cell).center());
        QCOMPARE(tree.b1->GetCheckState(), 2);
        QCOMPARE(tree.root->State(), 2);
        QTest::keyClick(page.outlet<CustomOutlineView>("outlineView"), Qt::Key_Up);
        QCOMPARE(page.chosenNode(), tree.nodeSub);

        // Dragging the divider stops at 224 and at 400 points; no pane collapses.
        QSplitterHandle* handle = page.splitView()->handle(1);
        for (int dx : {-500, +600}) {
            const QPoint start = handle->rect().center();
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(dx, 0)),
                             handle->mapToGlobal(QPointF(start + QPoint(dx, 0))), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(handle, &move);
            QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(dx, 0));
            const int left = page.splitView()->sizes()[0];
            QVERIFY2(left >= 224 && left <= 400, qPrintable(QString::number(left)));
            QCOMPARE(left, dx < 0 ? 224 : 400);
        }
        // Expanded rows survive the reloads the progress makes.
        const QModelIndex a = page.treeModel()->index(0, 0, page.treeModel()->index(0, 0));
        page.outlet<CustomOutlineView>("outlineView")->expand(a);
        for (int i = 0; i < 5; ++i) page.reloadOutlines();
        QVERIFY(page.outlet<CustomOutlineView>("outlineView")
                    ->isExpanded(page.treeModel()->index(0, 0, page.treeModel()->index(0, 0))));
        QCOMPARE(
            page.treeModel()->nodeForIndex(page.outlet<CustomOutlineView>("outlineView")->currentIndex()),
            page.chosenNode().get());
    }

    void modeSwitches()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        // The mode already shown: nothing at all, not even the button looks.
        const QVariant look = page.outlet<QPushButton>("pathButton")->property("imageName");
        page.pathButtonClick();
        QVERIFY(m_bridge.viewTypes.empty());
        QCOMPARE(page.outlet<QPushButton>("pathButton")->property("imageName"), look);
        QCOMPARE(look.toString(), QStringLiteral("bg_tab"));

        page.typeButtonClick();
        QCOMPARE(page.treeMode(), TreeMode::kType);
        QCOMPARE(m_bridge.viewTypes, (std::vector<int32_t>{1}));
        QCOMPARE(m_bridge.filled.back(), page.rootsForMode(TreeMode::kType));
        QCOMPARE(page.outlet<QPushButton>("typeButton")->property("imageName").toString(),
                 QStringLiteral("bg_tab"));
        QVERIFY(Shown(page.outlet<QWidget>("PTOutlineViewBlowView")) || page.scanState() == ScanState::kIdle);

        // The date tree is rebuilt while a scan runs and its flag stays; when idle the flag clears.
        m_bridge.running = 1;
        page.setDateTreeNeedsRebuildForTesting(TreeMode::kCreationDate);
        page.timeButtonClick();
        QCOMPARE(m_bridge.filled.back(), page.rootsForMode(TreeMode::kCreationDate));
        QVERIFY(page.dateTreeNeedsRebuild(TreeMode::kCreationDate));
        QCOMPARE(page.outlet<QPushButton>("creatButton")->property("imageName").toString(), QString());
        QCOMPARE(page.outlet<QPushButton>("modifyButton")->property("imageName").toString(),
                 QStringLiteral("text_bg"));
        m_bridge.running = 0;
        page.setDateTreeNeedsRebuildForTesting(TreeMode::kModificationDate);
        page.modifyTimeButtonClick();
        QCOMPARE(m_bridge.filled.back(), page.rootsForMode(TreeMode::kModificationDate));
        QVERIFY(!page.dateTreeNeedsRebuild(TreeMode::kModificationDate));
        QCOMPARE(page.outlet<QPushButton>("creatButton")->property("imageName").toString(),
                 QStringLiteral("text_bg"));
        page.pathButtonClick();
        // The path tree is refilled because it is empty.
        QCOMPARE(m_bridge.filled.back(), page.rootsForMode(TreeMode::kPath));
        QCOMPARE(m_bridge.viewTypes, (std::vector<int32_t>{1, 2, 3, 0}));

        // A scan in mode 1 fills mode 1 while running and the path tree too at its end.
        page.typeButtonClick();
        page.beginScanDisk(Volume("loop7"));
        m_bridge.filled.clear();
        page.DataInitFinished();
        QCOMPARE(m_bridge.filled, (std::vector<OpEntryList*>{page.rootsForMode(TreeMode::kType)}));
        m_bridge.running = 0;
        m_bridge.size = 1;
        m_bridge.viewTypes.clear();
        page.DataInitFinished();
        QCOMPARE(m_bridge.filled[1], page.rootsForMode(TreeMode::kType));
        QCOMPARE(m_bridge.filled[2], page.rootsForMode(TreeMode::kPath));
        QCOMPARE(m_bridge.viewTypes, (std::vector<int32_t>{0, 1}));
        if (page.notFoundAlertShown()) page.notFoundAlertShown()->buttons().value(0)->click();
    }

    // A person who checks "Document" gets documents: each label of the picker stands on the bit
    // whose extension list and type-tree title are that category.
    void pickerLabelsNameTheEngineCategories()
    {
        const std::map<QString, std::string> sameCategory = {
            {QStringLiteral("Pictures"), "Pictures"}, {QStringLiteral("Document"), "Documents"},
            {QStringLiteral("Audio"), "Music"},       {QStringLiteral("Video"), "Movies"},
            {QStringLiteral("Archives"), "Archives"}, {QStringLiteral("Other Files"), "Other"},
        };
        QVSelectTypeWindowController picker;
        QCOMPARE(picker.numberOfItems(), 6);
        for (const QVSelectTypeData& type : picker.types()) {
            QVERIFY2(sameCategory.count(type.title()), qPrintable(type.title()));
            QCOMPARE(SharedCPPPublic().GetTypeTitle(static_cast<uint32_t>(type.type())),
                     sameCategory.at(type.title()));
        }
        QVERIFY(CategoryListHolds(2, "mp3") && CategoryListHolds(4, "mp4") && CategoryListHolds(8, "zip") &&
                CategoryListHolds(16, "docx"));
    }

    void fileTypePicker()
    {
        struct Case {
            QList<qint64> given;
            std::vector<qint64> toggles;
            bool confirm;
            QList<qint64> handed;  // what the handler got; empty and !confirm: not called
        } cases[] = {
            {{}, {}, true, {}},
            {{1, 2, 4, 8, 16, 32, 64}, {}, true, {1, 2, 4, 8, 16, 32, 64}},
            {{1, 2, 4}, {1, 1}, true, {2, 4, 1}},
            {{2, 2}, {2}, true, {}},
            {{1, 2}, {4, 1}, false, {}},
        };
        for (const Case& c : cases) {
            QVSelectTypeWindowController picker;
            picker.setSelectedTypes(c.given);
            int calls = 0;
            QList<qint64> handed;
            picker.setSelectTypeBlock([&](const QList<qint64>& t) { ++calls, handed = t; });
            QCOMPARE(picker.numberOfItems(), 6);
            for (int i = 0; i < 6; ++i) {
                QCOMPARE(picker.itemAt(i)->markSelected(), c.given.contains(picker.types()[i].type()));
            }
            for (qint64 bit : c.toggles) {
                int index = 0;
                while (picker.types()[index].type() != bit) ++index;
                picker.itemAt(index)->checkbox()->click();
            }
            if (c.confirm) {
                picker.actionConfirm();
                QCOMPARE(calls, 1);
                QCOMPARE(handed, c.handed);
            } else {
                picker.close();  // the close button is Cancel
                QCOMPARE(calls, 0);
            }
        }
        QCOMPARE(QVSelectTypeWindowController().types()[5].title(), QStringLiteral("Other Files"));
    }

    void emptyPageLinkOpensThePicker()
    {
        QVDetailViewController page(&m_bridge);
        page.show();
        QVERIFY(page.textViewClickedOnLink(QUrl(QStringLiteral("kestrova:select-types"))));
        QVSelectTypeWindowController* picker = page.selectTypeWindow();
        QVERIFY(picker);
        QTRY_VERIFY(picker->isVisible());
        picker->itemAt(0)->checkbox()->click();  // Pictures off
        picker->actionConfirm();
        QCOMPARE(page.selectedTypeList(), (QList<qint64>{2, 4, 8, 16, 32}));
        QCOMPARE(page.recoveryTypeMask(), 62);
        QCOMPARE(m_bridge.recoveryMask, 62);
    }

    void deepScanOfferAndBackHome()
    {
        struct Hidden : QVDeepScanViewControllerDelegate {
            int calls = 0;
            void popupViewHidden() override { ++calls; }
        } hidden;
        QVDeepScanViewController offer;
        offer.setDelegate(&hidden);
        offer.findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
        QCOMPARE(hidden.calls, 1);
        QCOMPARE(QVDetailViewController::getAttString(QStringLiteral("<b>")),
                 QStringLiteral("<span style=\"background-color: rgb(174, 184, 222);\">&lt;b&gt;</span>"));

        // Back home: mode 0, labels reset, and the page no longer hears the scan's notifications.
        QVDetailViewController page(&m_bridge);
        page.typeButtonClick();
        page.doBackHomeAction(1);
        QCOMPARE(page.treeMode(), TreeMode::kPath);
        QCOMPARE(m_bridge.viewTypes.back(), 0);
        const int before = m_bridge.treeRequests;
        emit QVUINotifier::Instance().Notified(NotificationKeys::kNormalScanValue);
        QCOMPARE(m_bridge.treeRequests, before);
        // A page that still listens answers the same notification.
        QVDetailViewController other(&m_bridge);
        emit QVUINotifier::Instance().Notified(NotificationKeys::kNormalScanValue);
        QCOMPARE(m_bridge.treeRequests, before + 1);
    }

private:
    // Presses the button of the open sheet that answers code (1000 the first added, 1001 the second).
    static void ClickAnswer(QWidget* page, int code)
    {
        QMessageBox* box = OpenSheet(page);
        QVERIFY(box);
        // The alert's buttons share one role, so the box lists them in the order they were added.
        QAbstractButton* chosen = box->buttons().value(code - 1000);
        QVERIFY(chosen);
        chosen->click();
        QCoreApplication::processEvents();
    }

    FakeBridge m_bridge;
};

QTEST_MAIN(ResultBrowserTest)
#include "ResultBrowserTest.moc"
