// The page's one seam: a recovery and the check clicks reach the engine only through the page's bridge,
// and a bridge that makes up its own file references but misses a method that reads one stops with that
// method's name instead of reading the number as memory.
#include <QDialog>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <map>

#include "controls/Localization.h"
#include "results/QVDetailViewController.h"
#include "results/QVFileListModel.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"
#include "results/RecoveryStart.h"

namespace {

// An idle scan with two made-up files (references 7 and 8; 9 is a folder) and a recovery the test
// runs by hand; every request the page makes is recorded.
struct ScriptedBridge : QVResultBridge {
    std::map<qint64, int32_t> states{{7, 0}, {8, 0}, {9, 0}};
    QStringList requests;
    int32_t recoveryRunning = 0;
    QString recoveryFolder;
    RecoveryOutcome outcome;
    int32_t place = 0;  // where every destination lies: 0 another device, 1 the scanned one

    int32_t IsScanRunning() override { return 0; }
    int32_t IsPause() override { return 0; }
    int32_t IsDeepScan() override { return 0; }
    QString GetScanProgress(double* percent, uint64_t* count) override
    {
        *percent = 100;
        *count = 2;
        return QStringLiteral("-:-:-");
    }
    void GetScanFileSize(uint64_t* size, uint64_t* count) override { *size = 0, *count = 2; }
    void GetScanFoundSoFar(uint64_t* size, uint64_t* count) override { *size = 0, *count = 2; }
    QString GetScanUnreadableNote() override { return {}; }
    void SetViewType(int32_t) override {}
    int32_t GetScanTreeNodeData(OpEntryList*, int32_t) override { return 0; }
    void RefreshData() override {}
    void GetSelectedFilesAmount(int32_t* count, uint64_t* size) override
    {
        *count = 0;
        for (const auto& [ref, state] : states) *count += ref != 9 && state == 2;
        *size = 1000 * static_cast<uint64_t>(*count);
    }
    int32_t GetFileNodeToArray(FileRefList* out, OpNodeData*) override
    {
        *out = {7, 8, 9};
        return 0;
    }
    QString FileName(qint64 ref) override { return QString::number(ref); }
    uint64_t FileSize(qint64) override { return 1000; }
    QString FilePath(qint64 ref) override { return QStringLiteral("/v/%1").arg(ref); }
    QString FileCreatedText(qint64) override { return {}; }
    int64_t FileCreatedValue(qint64) override { return 0; }
    int32_t FileState(qint64 ref) override { return states.at(ref); }
    int32_t IsFileDeleted(qint64) override { return 1; }
    int32_t IsFileGuessed(qint64) override { return 0; }
    QImage FileIcon(qint64) override { return {}; }
    int32_t IsFileFolder(qint64 ref) override { return ref == 9; }
    void SetFileState(qint64 ref, int32_t state) override
    {
        requests << QStringLiteral("check %1 %2").arg(ref).arg(state);
        states.at(ref) = state;
    }

    int32_t RecoveryDestinationPlace(const QString& folder) override
    {
        requests << QStringLiteral("place of %1").arg(folder);
        return place;
    }
    int32_t IsRecoveryRunning() override { return recoveryRunning; }
    void DoRecovery(const OpEntryList*, const QString& folder, const QString& key) override
    {
        requests << QStringLiteral("recover to %1 (%2)").arg(folder, key);
        recoveryFolder = folder;
    }
    void PauseOrResumeRecovery() override { requests << QStringLiteral("pause"); }
    void StopRecovery() override { requests << QStringLiteral("stop"); }
    RecoveryOutcome GetRecoveryOutcome() override
    {
        requests << QStringLiteral("outcome");
        return outcome;
    }
};

// Lists references of its own but reads their size through the forwarder's node pointer.
struct ForgetfulBridge : ScriptedBridge {
    uint64_t FileSize(qint64 ref) override { return QVResultBridge::FileSize(ref); }
};

struct ScriptedDialogs : QVResultDialogs {
    QStringList modal, asked;
    QString folder = QStringLiteral("/media/other/out");
    QString ChooseRecoveryFolder(QWidget*) override { return folder; }
    QString ChooseSaveFile(QWidget*, const QString&, const QString&) override { return {}; }
    qint64 Ask(QWidget*, const QString& message, const QString&, const QStringList&) override
    {
        asked << message;
        return kAlertSecondButtonReturn;
    }
    int RunModal(QDialog* dialog, QWidget*) override
    {
        modal << QString::fromLatin1(dialog->metaObject()->className());
        return 0;
    }
};

DestinationProbe AnotherDevice()
{
    DestinationProbe probe;
    probe.writable = [](const QString&) { return true; };
    probe.sameDevice = [](const QString&) { return 0; };
    probe.freeBytes = [](const QString&) { return std::optional<uint64_t>(uint64_t{1} << 40); };
    return probe;
}

constexpr char kChildVariable[] = "KV_RESULT_BRIDGE_CHILD";

}  // namespace

class ResultBridgeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    void checkClicksGoThroughTheBridge()
    {
        ScriptedBridge bridge;
        QVDetailViewController page(&bridge);
        page.refashDetailPageData();
        QCOMPARE(page.fileRefs(), (FileRefList{7, 8, 9}));
        page.nsbuttonCellClick(1);
        QCOMPARE(bridge.requests, QStringList{QStringLiteral("check 8 2")});
        // Select all: every file but the folder, through the bridge.
        bridge.requests.clear();
        page.setAllSelectOrNoSelect();
        QCOMPARE(bridge.requests, (QStringList{QStringLiteral("check 7 2"), QStringLiteral("check 8 2")}));
        bridge.requests.clear();
        page.setAllSelectOrNoSelect();
        QCOMPARE(bridge.requests, (QStringList{QStringLiteral("check 7 0"), QStringLiteral("check 8 0")}));
    }

    void aRecoveryGoesThroughTheBridge()
    {
        ScriptedBridge bridge;
        auto dialogs = std::make_shared<ScriptedDialogs>();
        QVDetailViewController page(&bridge);
        page.setResultDialogsForTesting(dialogs);
        page.setDestinationProbeForTesting(AnotherDevice());
        page.refashDetailPageData();
        page.nsbuttonCellClick(0);
        bridge.requests.clear();

        page.beginRecovery();
        QCOMPARE(bridge.requests,
                 QStringList{
                     QStringLiteral("recover to /media/other/out (%1)").arg(NotificationKeys::kDoRecovery)});
        // One recovery at a time.
        bridge.recoveryRunning = 1;
        page.beginRecovery();
        QCOMPARE(bridge.requests.size(), 1);

        // Pause and stop from the progress window reach the bridge; a stop shows the stopped window
        // with the bridge's account of what was written.
        page.fileRecoveryDidPauseOrStop(1);
        QCOMPARE(bridge.requests.last(), QStringLiteral("pause"));
        bridge.outcome.files = 1;
        bridge.outcome.folder = QStringLiteral("/media/other/out");
        page.fileRecoveryDidPauseOrStop(0);
        QCOMPARE(bridge.requests.mid(2), (QStringList{QStringLiteral("stop"), QStringLiteral("outcome")}));
        QCOMPARE(dialogs->modal, QStringList{QStringLiteral("QVScanNotEndSaveWindowController")});

        // A recovery that ends by itself: the end window, with the bridge's account again.
        bridge.requests.clear();
        dialogs->modal.clear();
        page.setRecoveryFinishedForTesting(false);
        bridge.recoveryRunning = 0;
        page.recoveryNotification();
        QCOMPARE(bridge.requests, QStringList{QStringLiteral("outcome")});
        QCOMPARE(dialogs->modal, QStringList{QStringLiteral("QVScanEndSaveWindowController")});
    }

    // Without a scripted probe, where the folder lies is still the bridge's answer: a folder it puts
    // on the scanned device is refused and nothing is recovered.
    void theDestinationIsJudgedByTheBridge()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ScriptedBridge bridge;
        bridge.place = 1;
        auto dialogs = std::make_shared<ScriptedDialogs>();
        dialogs->folder = folder.path();
        QVDetailViewController page(&bridge);
        page.setResultDialogsForTesting(dialogs);
        page.refashDetailPageData();
        page.nsbuttonCellClick(0);
        bridge.requests.clear();
        page.beginRecovery();
        QCOMPARE(bridge.requests, QStringList{QStringLiteral("place of %1").arg(folder.path())});
        QCOMPARE(dialogs->asked,
                 QStringList{LocalizedString(QStringLiteral("PAGE_FOUR_SAVE_SAME_PATH_TITLE"))});
    }

    // Run as a child of itself: the forgetful bridge's file list is painted, and the program stops
    // with the name of the method the bridge should have overridden.
    void aMissingOverrideStopsWithItsName()
    {
        if (qEnvironmentVariableIsSet(kChildVariable)) {
            ForgetfulBridge bridge;
            FileRefList rows;
            bridge.GetFileNodeToArray(&rows, nullptr);
            QVFileListModel model(&rows, &bridge);
            model.data(model.index(0, QVFileListModel::kSize));
            QFAIL("the size of a made-up reference was read as a node");
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("aMissingOverrideStopsWithItsName")});
        QVERIFY(child.waitForFinished(60000));
        const QString errors =
            QString::fromLocal8Bit(child.readAllStandardError() + child.readAllStandardOutput());
        QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("QVResultBridge::FileSize")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("must override FileSize")), qPrintable(errors));
        QVERIFY2(!errors.contains(QStringLiteral("made-up reference was read")), qPrintable(errors));
    }
};

QTEST_MAIN(ResultBridgeTest)
#include "ResultBridgeTest.moc"
