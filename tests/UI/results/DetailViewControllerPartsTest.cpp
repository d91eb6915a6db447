// The page's recovery start, preview switch and save as they answer a scripted user, without a scan:
// the destination checks' questions in their order, the scanned device refused with the panel
// reopened, the stop relay's end window and the notification table's end handled once.
#include <QDialog>
#include <QListView>
#include <QPushButton>
#include <QtTest>

#include "controller/QVUIController.h"
#include "controls/Localization.h"
#include "results/Photo.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultDialogs.h"
#include "results/RecoveryStart.h"

namespace {

struct ScriptedDialogs : QVResultDialogs {
    QStringList folders;
    QList<qint64> answers;
    QStringList asked, modal;
    int panels = 0, savePanels = 0;
    QString ChooseRecoveryFolder(QWidget*) override
    {
        ++panels;
        return folders.isEmpty() ? QString() : folders.takeFirst();
    }
    QString ChooseSaveFile(QWidget*, const QString&, const QString&) override
    {
        ++savePanels;
        return {};
    }
    qint64 Ask(QWidget*, const QString& message, const QString&, const QStringList&) override
    {
        asked << message;
        return answers.isEmpty() ? 1001 : answers.takeFirst();
    }
    int RunModal(QDialog* dialog, QWidget*) override
    {
        modal << dialog->objectName();
        return 0;
    }
};

// same: 0 another device, 1 the scanned device, 2 a device that cannot be told.
DestinationProbe Probe(bool writable, int same, uint64_t free)
{
    return {[writable](const QString&) { return writable; }, [same](const QString&) { return same; },
            [free](const QString&) { return std::optional<uint64_t>(free); }};
}

}  // namespace

class DetailViewControllerPartsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    void recoveryStartAsksInOrderAndNeverStartsOnARefusal()
    {
        QVDetailViewController page;
        auto d = std::make_shared<ScriptedDialogs>();
        page.setResultDialogsForTesting(d);
        page.wireSearchPreviewRecovery();
        QVERIFY(page.outlet<QPushButton>("exportButton"));

        // Cancelled panel: the button comes back, nothing is asked.
        page.outlet<QPushButton>("recoveryButton")->setEnabled(true);  // as after a file was checked
        page.outlet<QPushButton>("recoveryButton")->click();
        QCOMPARE(d->panels, 1);
        QVERIFY(page.outlet<QPushButton>("recoveryButton")->isEnabled());
        QVERIFY(d->asked.isEmpty());

        // A read-only folder on the scanned device: only the not-writable question.
        page.setDestinationProbeForTesting(Probe(false, true, 1));
        d->folders = {QStringLiteral("/ro")};
        page.recoveryButtonClick();
        QCOMPARE(d->asked,
                 QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_NODE"))});
        QCOMPARE(page.recoveryFolder(), QStringLiteral("/ro"));

        // The scanned device: refused; the first answer reopens the panel half a second later.
        d->asked.clear();
        page.setDestinationProbeForTesting(Probe(true, true, uint64_t{1} << 40));
        d->folders = {QStringLiteral("/scanned")};
        d->answers = {1000};
        page.recoveryButtonClick();
        QCOMPARE(d->asked, QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_SAVE_SAME_PATH_TITLE"))});
        QCOMPARE(d->panels, 3);
        QTRY_COMPARE(d->panels, 4);
        QCOMPARE(QVUIController::IsRecoveryRunning(), 0);

        // A device that cannot be told: refused with its own question, the same answers.
        d->asked.clear();
        page.setDestinationProbeForTesting(Probe(true, 2, uint64_t{1} << 40));
        d->folders = {QStringLiteral("/fuse")};
        d->answers = {1001};
        page.recoveryButtonClick();
        QCOMPARE(d->asked,
                 QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_SAVE_UNKNOWN_DEVICE_TITLE"))});
        QCOMPARE(QVUIController::IsRecoveryRunning(), 0);

        // Too little space: refused whatever the answer; the first one chooses another folder.
        for (int answer : {1000, 1001}) {
            d->asked.clear();
            const int panels = d->panels;
            page.setSelectedSizeForTesting(1000);
            page.setDestinationProbeForTesting(Probe(true, 0, 1050));
            d->folders = {QStringLiteral("/small"), QString()};
            d->answers = {answer};
            page.recoveryButtonClick();
            QCOMPARE(d->asked,
                     QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"))});
            QCOMPARE(QVUIController::IsRecoveryRunning(), 0);
            QVERIFY(!page.recoveryFinished());
            if (answer == 1000) QTRY_COMPARE(d->panels, panels + 2);
        }
    }

    void stopShowsTheStoppedWindowOnceAndAnEndWithoutWindowTheFinishedOne()
    {
        QVDetailViewController page;
        auto d = std::make_shared<ScriptedDialogs>();
        page.setResultDialogsForTesting(d);
        page.setRecoveryFolderForTesting(QStringLiteral("/out"));
        page.fileRecoveryDidPauseOrStop(2);
        QVERIFY(page.recoveryFinished());
        QCOMPARE(d->modal, QStringList{QStringLiteral("QVScanNotEndSaveWindowController")});
        // The recovery's last notification after the stop: nothing more.
        page.recoveryNotification();
        QCOMPARE(d->modal.size(), 1);
        // A recovery that ended before its first notification: straight to the finished window.
        page.setRecoveryFinishedForTesting(false);
        page.recoveryNotification();
        QCOMPARE(d->modal.last(), QStringLiteral("QVScanEndSaveWindowController"));
        QVERIFY(page.recoveryFinished());
        QCOMPARE(page.recoveryWindow(), nullptr);
    }

    void previewOfAnEmptyListAndTheSameSegment()
    {
        QVDetailViewController page;
        page.wireSearchPreviewRecovery();
        page.segmentSelect(0);  // already the list: nothing changes
        QCOMPARE(page.fileSegment(), 0);
        page.segmentSelect(1);
        QCOMPARE(page.fileSegment(), 1);
        QCOMPARE(page.numberOfItemsInImageFlow(), 0);
        QVERIFY(!page.imageFlowItemAtIndex(0));
        QCOMPARE(page.outlet<QListView>("flowView")->model()->rowCount(), 0);
        QVERIFY(page.shownPhoto() && page.shownPhoto()->isPlaceholder());
    }

    void cancellingTheSavePanelSavesNothing()
    {
        QVDetailViewController page;
        auto d = std::make_shared<ScriptedDialogs>();
        page.setResultDialogsForTesting(d);
        page.exportButtonAction();
        QCOMPARE(d->savePanels, 1);
        QVERIFY(d->modal.isEmpty());
    }
};

QTEST_MAIN(DetailViewControllerPartsTest)
#include "DetailViewControllerPartsTest.moc"
