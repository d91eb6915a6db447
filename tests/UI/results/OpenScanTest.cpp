// Opening a saved scan on the result page: when it may start, what the page says at its end for each
// way a restore can end, and that an opened scan never starts a deep scan by itself.
#include <QtTest>

#include "controls/Localization.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"

namespace {

// Plays the engine without a thread: OpenSavedScan only records the path and raises running. A
// test ends the load itself by setting running back to 0 and calling getScanProgress, so nothing
// here depends on timing.
struct OpenBridge : QVResultBridge {
    int32_t running = 0;
    int deepScans = 0;
    QStringList opened;
    int64_t restoreOutcome = 0;
    QString savedDevice = QStringLiteral("CARD");
    void OpenSavedScan(const QString& path, const QString&) override
    {
        opened << path;
        running = 1;
    }
    // Counted so that a test can prove the page did not ask for one; the comma expression counts
    // the call and returns 0.
    int32_t DoDeepScan(const QString&) override { return ++deepScans, 0; }
    int32_t IsScanRunning() override { return running; }
    int32_t IsPause() override { return 0; }
    int32_t IsDeepScan() override { return 0; }
    void DoScanWithData(const DiskVolumeNodeData*, const QString&) override {}
    void ResetShouldBuild() override {}
    // Reports 100 percent and no files even while running is 1, so a load under way and an ended
    // one differ only in IsScanRunning.
    QString GetScanProgress(double* percent, uint64_t* count) override
    {
        *percent = 100;
        *count = 0;
        return QStringLiteral("-:-:-");
    }
    void GetScanFileSize(uint64_t* size, uint64_t* count) override { *size = 0, *count = 0; }
    void GetScanFoundSoFar(uint64_t* size, uint64_t* count) override { *size = 0, *count = 0; }
    QString GetScanUnreadableNote() override { return {}; }
    void SetViewType(int32_t) override {}
    int32_t GetScanTreeNodeData(OpEntryList*, int32_t) override { return 0; }
    void RefreshData() override {}
    // A query about a save gets 0; only save == 0 hands out the scripted code. The device name is
    // filled in for each outcome, success too, and is skipped when the caller passes null.
    int64_t GetSaveOrRestoreOutcome(int32_t save, QString* device) override
    {
        if (device) *device = savedDevice;
        return save ? 0 : restoreOutcome;
    }
};

// Answers are taken from the front of the queue. With none left, Ask presses the first button, so
// a test that only reads messages needs no script. messages and buttons grow together: entry i of
// both belongs to the same question.
struct ScriptedDialogs : QVResultDialogs {
    QStringList messages;
    QList<QStringList> buttons;
    QList<qint64> answers;
    QString ChooseRecoveryFolder(QWidget*) override { return {}; }
    QString ChooseSaveFile(QWidget*, const QString&, const QString&) override { return {}; }
    qint64 Ask(QWidget*, const QString& message, const QString&, const QStringList& titles) override
    {
        messages << message;
        buttons << titles;
        return answers.isEmpty() ? kAlertFirstButtonReturn : answers.takeFirst();
    }
    int RunModal(QDialog*, QWidget*) override { return 0; }
};

}  // namespace

class OpenScanTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    void theEndOfAnOpenedScanSaysWhatKeptItFromBeingShownWhole_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");  // empty: nothing is said
        // Texts with a %1 get the device name. "CARD" has to equal OpenBridge::savedDevice, or the
        // row for the absent device fails. LocalizedString works here because Qt Test runs
        // initTestCase before the data functions.
        const auto text = [](const char* key) {
            QString t = LocalizedString(QString::fromLatin1(key));
            return t.contains(QLatin1String("%1")) ? t.arg(QStringLiteral("CARD")) : t;
        };
        QTest::newRow("restored") << 0 << QString();
        QTest::newRow("device not attached") << 6 << text("OPEN_SCAN_DEVICE_ABSENT");
        QTest::newRow("damaged") << 8 << text("OPEN_SCAN_DAMAGED");
        QTest::newRow("another volume") << 9 << text("OPEN_SCAN_OTHER_VOLUME");
        QTest::newRow("no saved scan") << 3 << text("OPEN_SCAN_UNREADABLE");
    }
    void theEndOfAnOpenedScanSaysWhatKeptItFromBeingShownWhole()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        OpenBridge bridge;
        auto dialogs = std::make_shared<ScriptedDialogs>();
        QVDetailViewController page(&bridge);
        page.setResultDialogsForTesting(dialogs);
        page.openSavedScan(QStringLiteral("/home/u/Documents/card.rsf"));
        QCOMPARE(bridge.opened, QStringList{QStringLiteral("/home/u/Documents/card.rsf")});
        // The page counts as scanning as soon as the load is asked for, before any progress call.
        QCOMPARE(page.scanState(), ScanState::kScanning);
        QVERIFY(dialogs->messages.isEmpty());
        // The outcome is in place before the page is asked to look: the getScanProgress call below
        // is the one that finds running at 0 and reports the end.
        bridge.restoreOutcome = code;
        bridge.running = 0;
        page.getScanProgress();
        // Holds for each row: a restore that failed, such as code 8, also leaves the page finished
        // and marked as imported, not stuck in scanning.
        QCOMPARE(page.scanState(), ScanState::kFinished);
        QVERIFY(page.isImportedResult());
        // Compares the whole list, so a row fails on a second message as well as on a wrong one.
        // Code 0 expects an empty list.
        QCOMPARE(dialogs->messages, message.isEmpty() ? QStringList() : QStringList{message});
        // A later announcement of the same end says nothing again.
        page.getScanProgress();
        QCOMPARE(dialogs->messages.size(), message.isEmpty() ? 0 : 1);
        // Nothing found in a saved quick scan is no reason to read the whole disk.
        QCOMPARE(bridge.deepScans, 0);
    }

    void aShownResultIsReplacedOnlyWhenTheUserSaysSo()
    {
        OpenBridge bridge;
        auto dialogs = std::make_shared<ScriptedDialogs>();
        QVDetailViewController page(&bridge);
        page.setResultDialogsForTesting(dialogs);
        page.openSavedScan(QStringLiteral("/a.rsf"));
        // restoreOutcome is still 0, so this load ends without a message and the list compared
        // below holds nothing but the replace question.
        bridge.running = 0;
        page.getScanProgress();
        QCOMPARE(page.scanState(), ScanState::kFinished);

        // The second of the titles {"Open", "Cancel"}: the user keeps the result that is shown.
        dialogs->answers = {kAlertSecondButtonReturn};
        page.openSavedScan(QStringLiteral("/b.rsf"));
        QCOMPARE(dialogs->messages, QStringList{LocalizedString(QStringLiteral("OPEN_SCAN_REPLACE_TITLE"))});
        // The question opens a saved scan: its button says so.
        QCOMPARE(dialogs->buttons.first(), (QStringList{QStringLiteral("Open"), QStringLiteral("Cancel")}));
        // After the refusal the bridge has not heard of /b.rsf, and the finished state of the
        // first scan stands.
        QCOMPARE(bridge.opened, QStringList{QStringLiteral("/a.rsf")});
        QCOMPARE(page.scanState(), ScanState::kFinished);

        dialogs->answers = {kAlertFirstButtonReturn};
        page.openSavedScan(QStringLiteral("/b.rsf"));
        // This accepted load raised running again in the bridge, which is the state the next step
        // needs.
        QCOMPARE(bridge.opened, (QStringList{QStringLiteral("/a.rsf"), QStringLiteral("/b.rsf")}));
        // While it is read, nothing else is opened.
        page.openSavedScan(QStringLiteral("/c.rsf"));
        // No answer is queued, so a question would have been agreed to with the first button and
        // /c.rsf opened. A size of 2 therefore shows that the load in progress blocks it, not a
        // dialog answer.
        QCOMPARE(bridge.opened.size(), 2);
    }
};

// Creates the QApplication that the page's widgets need before running the slots. The moc include
// after it is required because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(OpenScanTest)
#include "OpenScanTest.moc"
