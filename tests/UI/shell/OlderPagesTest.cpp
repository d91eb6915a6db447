// The older welcome and disk pages: texts, the delegate's messages, the chosen row's rules, and a
// media notification refilling the list.
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QtTest>

#include "controls/Localization.h"
#include "controls/PZImageButton.h"
#include "controls/QVCustomOutlineView.h"
#include "devices/QVUIDeviceData.h"
#include "qt/QVUINotifier.h"
#include "shell/QVComeInViewController.h"
#include "shell/QVSelectDiskViewController1.h"

namespace {

// Leaves the record's identity unset, unlike the nodes in the rebuild test, which fill it in.
DiskVolumeNodePtr Node(const char* name, int64_t capacity, int32_t fileSystem)
{
    DiskVolumeData record;
    record.name = name;
    record.capacity = capacity;
    record.fileSystem = fileSystem;
    return std::make_shared<DiskVolumeNodeData>(record);
}

std::vector<DiskVolumeNodePtr> OneDiskThreeVolumes()
{
    DiskVolumeNodePtr disk = Node("USB Stick", 16000000000, -1);
    // Node() sets no parent name. The page test still expects "USB Stick" as the parent of BOOT,
    // so the link has to come from attaching the volumes here.
    disk->SetSubNode({Node("BOOT", 500000000, 2), Node("DATA", 15000000000, 7), Node("<b>x</b>", 1000, 3)});
    return {disk};
}

struct Info : QVComeInViewControllerDelegate {
    int clicks = 0;
    void InfoButtonClick(QObject*) override { ++clicks; }
};

}  // namespace

class OlderPagesTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other tests, so the pages they build find their texts in the source
    // tree. KV_SOURCE_DIR is a string literal supplied by the build and joined to "/resources" at
    // compile time.
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    void welcomePage()
    {
        QStringList opened;
        Info info;
        QVComeInViewController page(nullptr, [&](const QString& t) { opened << t; });
        page.setDelegate(&info);
        // The expected text is looked up by its key, so the check does not depend on the wording
        // in the resource files.
        QCOMPARE(page.blowTitleLabel->text(), LocalizedString(QStringLiteral("PAGE_ONE_BLOW_TITLE")));
        page.infoButton->click();
        QCOMPARE(info.clicks, 1);
        page.iconButton->click();
        QCOMPARE(opened, QStringList{LocalizedString(QStringLiteral("MAIN_ICON_LINK"))});
    }

    void diskPageChoosesTheFirstVolumeAndFollowsTheRules()
    {
        // The callbacks given to the page capture these locals by reference. They are declared
        // before the page so that they are destroyed after it.
        int refreshes = 0, scans = 0;
        std::vector<DiskVolumeNodePtr> reported;
        QVSelectDiskViewController1 page(
            nullptr, {[] { return OneDiskThreeVolumes(); }, [&] { ++refreshes; }, [](const QString&) {}});
        page.setInitDelayMs(0);
        page.setDelegate({[&] { ++scans; }, {}, [&](DiskVolumeNodePtr v) { reported.push_back(v); }});
        page.show();
        page.getDiskValue();
        // Rows are counted through the expanded tree: the disk is row 0 and BOOT, its first
        // volume, is row 1. The check polls because the list is filled from the event loop even
        // with a delay of 0.
        QTRY_COMPARE(page.selectedRow(), 1);
        auto* model = page.outlineView->model();
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->rowCount(model->index(0, 0)), 3);
        QVERIFY(page.outlineView->isExpanded(model->index(0, 0)));
        QCOMPARE(page.rootArr(), QStringList{QStringLiteral("0")});
        QCOMPARE(page.selectDiskVolume()->Name(), std::string("BOOT"));
        QCOMPARE(page.selectDiskVolume()->ParentName(), std::string("USB Stick"));
        QCOMPARE(model->index(0, 2, model->index(0, 0)).data().toString(), QStringLiteral("FAT32"));
        // Filling the list reports the automatic choice exactly once.
        QCOMPARE(reported.size(), 1u);
        // A selection change that accepts nothing new clears the choice and reports none.
        page.outlineView->selectionModel()->clearSelection();
        QCOMPARE(page.selectedRow(), -1);
        QVERIFY(!page.selectDiskVolume());
        // The cleared choice reaches the delegate as a null pointer, so a receiver has to test the
        // volume before using it.
        QVERIFY(!reported.back());
        // Double-click on a row scans; after a press in the header it does not.
        page.outlineView->selectionModel()->select(
            model->index(1, 0, model->index(0, 0)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // DATA is the second child of the disk in row 0, which makes it row 2.
        QCOMPARE(page.selectedRow(), 2);
        page.doubleToScan();
        QCOMPARE(scans, 1);
        // The signal is emitted directly in place of a mouse press. DATA is still selected, so it
        // is the header press that keeps the scan count at 1.
        emit page.outlineView->header()->sectionPressed(0);
        page.doubleToScan();
        QCOMPARE(scans, 1);
        // Collapsing clears the drawn row.
        page.outlineView->collapse(model->index(0, 0));
        QCOMPARE(page.selectedRow(), -1);
        // A media notification refreshes and refills; after getDiskData it refreshes twice.
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshAttachDevice"));
        // The count was still 0 here, so the first fill through getDiskValue() did not ask the
        // bridge for a refresh.
        QCOMPARE(refreshes, 1);
        page.getDiskData();
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshDetachDevice"));
        // One refresh from before plus two for this notification makes 3.
        QCOMPARE(refreshes, 3);
        QTRY_COMPARE(page.selectedRow(), 1);
        page.disableRefreshDevice();
        emit QVUINotifier::Instance().Notified(QStringLiteral("RefreshDetachDevice"));
        // The page still exists and the signal is still emitted, but after disableRefreshDevice()
        // the count has to stay at 3.
        QCOMPARE(refreshes, 3);
    }

    // Devices coming and going rebuild the list: the rows stay in the order shown (new ones after them,
    // gone ones left out) and the chosen row stays on the same device, so a double-click scans the
    // device aimed at.
    void aRebuildKeepsTheRowsAndTheChoice()
    {
        // Builds a node with an identity, which lets a device be recognised although every call
        // makes new node objects. A partition of -1 marks a whole disk; 0 or more marks a volume.
        const auto node = [](const char* name, const char* disk, int32_t partition) {
            DiskVolumeData record;
            record.name = name;
            record.identity.diskName = disk;
            record.identity.isVolume = partition >= 0;
            record.identity.partitionId = partition;
            record.hasIdentity = true;
            return std::make_shared<DiskVolumeNodeData>(record);
        };
        // The last entry is what is attached now. The disks lambda reads it at each call, so
        // pushing a new list changes what the next refill sees. The names are string literals, so
        // the stored pointers stay valid.
        std::vector<std::vector<const char*>> attached = {{"loop3", "sdb"}};
        const auto disks = [&] {
            std::vector<DiskVolumeNodePtr> out;
            for (const char* name : attached.back()) {
                DiskVolumeNodePtr disk = node(name, name, -1);
                disk->SetSubNode({node("A", name, 1), node("B", name, 2)});
                out.push_back(disk);
            }
            return out;
        };
        int scans = 0;
        QVSelectDiskViewController1 page(nullptr, {disks, [] {}, [](const QString&) {}});
        page.setInitDelayMs(0);
        page.setDelegate({[&] { ++scans; }, {}, {}});
        page.show();
        page.getDiskValue();
        QTRY_COMPARE(page.selectedRow(), 1);
        auto* model = page.outlineView->model();
        // sdb's second volume chosen.
        page.outlineView->selectionModel()->select(
            model->index(1, 0, model->index(1, 0)),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // With both disks expanded, loop3 and its volumes take rows 0 to 2, sdb is row 3, its A is
        // row 4 and its B is row 5.
        QCOMPARE(page.selectedRow(), 5);
        // loop1 attached (listed first by the bridge), loop3 gone, then loop0 attached.
        for (std::vector<const char*> now :
             {std::vector<const char*>{"loop1", "sdb"}, {"loop0", "loop1", "sdb"}}) {
            attached.push_back(now);
            page.RefreshDevice();
            QTest::qWait(50);  // the refill's InitFinished
            QVERIFY(page.selectDiskVolume());
            // Every disk here has volumes named A and B, so the volume name alone would not show
            // that the choice stayed on the same device.
            QCOMPARE(page.selectDiskVolume()->ParentName(), std::string("sdb"));
            QCOMPARE(page.selectDiskVolume()->Name(), std::string("B"));
            QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("sdb"));
            // With loop3 gone, sdb moves up to row 0 and its B from row 5 to row 2. It stays there
            // in the second round, because newly attached disks go below it.
            QCOMPARE(page.selectedRow(), 2);
        }
        QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral("loop1"));
        // The bridge lists loop0 first, but loop1 was already shown from the round before, so
        // loop0 goes last.
        QCOMPARE(model->index(2, 0).data().toString(), QStringLiteral("loop0"));
        page.doubleToScan();
        QCOMPARE(scans, 1);
    }

    void anEmptyListChoosesNothing()
    {
        QVSelectDiskViewController1 page(
            nullptr, {[] { return std::vector<DiskVolumeNodePtr>{}; }, [] {}, [](const QString&) {}});
        // Called directly, with no page shown and no event loop. An empty list has no first volume
        // to choose, so the row stays at -1.
        page.InitFinished();
        QCOMPARE(page.selectedRow(), -1);
    }
};

// The tests create widgets, so they need the application object that this macro's main() sets up
// before running them.
QTEST_MAIN(OlderPagesTest)
#include "OlderPagesTest.moc"
