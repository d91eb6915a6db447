// The save's destination loop against scripted panels and answers, and the proposed name made safe.
#include <QtTest>

#include "controls/Localization.h"
#include "results/QVResultDialogs.h"
#include "results/ScanResultSave.h"

namespace {

// Replays scripted replies to the save loop and counts how often it asks. An empty files list acts
// as a cancelled panel, but answers must hold an entry for each question the loop will put,
// because takeFirst needs a non-empty list.
struct ScriptedDialogs : QVResultDialogs {
    QStringList files;      // what each save panel answers, in turn
    QList<qint64> answers;  // what each question answers, in turn
    QStringList askedButtons;
    int panels = 0, questions = 0;
    QString ChooseRecoveryFolder(QWidget*) override { return {}; }
    QString ChooseSaveFile(QWidget*, const QString&, const QString& name) override
    {
        ++panels;
        // Calls qVerify directly because QVERIFY expands to a bare return, which cannot compile in
        // a function returning QString. A failure is recorded and the function carries on.
        QTest::qVerify(!name.contains(QLatin1Char('/')), "name", "", __FILE__, __LINE__);
        return files.isEmpty() ? QString() : files.takeFirst();
    }
    qint64 Ask(QWidget*, const QString&, const QString&, const QStringList& buttons) override
    {
        ++questions;
        askedButtons = buttons;
        return answers.takeFirst();
    }
    int RunModal(QDialog*, QWidget*) override { return 0; }
};

}  // namespace

class SaveLoadTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    void cancellingThePanelSavesNothing()
    {
        ScriptedDialogs d;
        QCOMPARE(ChooseScanResultFile(
                     d, nullptr, [](const QString&) { return false; }, "/d", "n"),
                 QString());
        QCOMPARE(d.panels, 1);
    }

    void anotherDeviceIsSavedToWithoutAQuestion()
    {
        ScriptedDialogs d;
        d.files = {QStringLiteral("/home/u/scan")};
        // The picked path has no extension, so the expected result also shows .rsf being appended.
        QCOMPARE(ChooseScanResultFile(
                     d, nullptr, [](const QString&) { return false; }, "/d", "n"),
                 QStringLiteral("/home/u/scan.rsf"));
        QCOMPARE(d.questions, 0);
    }

    void theScannedDeviceAsksEachTime()
    {
        QTemporaryDir tmp;
        const QString scanned = tmp.path() + QStringLiteral("/scanned");
        QVERIFY(QDir().mkdir(scanned));
        ScriptedDialogs d;
        d.files = {scanned + "/a.rsf", scanned + "/b.rsf", scanned + "/c.rsf"};
        // 1000 brings the panel back and 1002 accepts the current pick: a.rsf and b.rsf are turned
        // down, c.rsf is returned. An earlier yes or no would leave the counts below three.
        d.answers = {1000, 1000, 1002};
        QStringList checked;
        const QString path = ChooseScanResultFile(
            d, nullptr,
            [&](const QString& folder) {
                checked << folder;
                return folder.startsWith(scanned);
            },
            "/d", "n");
        QCOMPARE(path, scanned + "/c.rsf");
        QCOMPARE(d.panels, 3);
        QCOMPARE(d.questions, 3);
        // The folder of the file written is what gets checked.
        QCOMPARE(checked.first(), scanned);
        // Button order matters because the reply codes follow it: 1000 is the first title, 1001
        // the second, 1002 the third. Only the last question's titles are kept here.
        QCOMPARE(d.askedButtons, (QStringList{LocalizedStringOrKey("CHANG_DESTINATION"),
                                              LocalizedStringOrKey("PAGE_FOUR_SCAN_STOP_NO_BUTTON"),
                                              LocalizedStringOrKey("PAGE_FOUR_SCAN_STOP_YES_BUTTON")}));

        ScriptedDialogs giveUp;
        giveUp.files = {"/mnt/scanned/a.rsf"};
        // 1001 ends the loop with an empty path, without a second panel.
        giveUp.answers = {1001};
        QCOMPARE(ChooseScanResultFile(
                     giveUp, nullptr, [](const QString&) { return true; }, "/d", "n"),
                 QString());
        QCOMPARE(giveUp.panels, 1);
    }

    // A folder that does not exist yet is judged by the nearest folder that does: a destination that
    // cannot be examined counts as the scanned device, which warned of every new folder.
    void aMissingFolderIsJudgedByItsExistingParent()
    {
        QTemporaryDir tmp;
        ScriptedDialogs d;
        d.files = {tmp.path() + "/new/sub/scan"};
        QStringList checked;
        const QString path = ChooseScanResultFile(
            d, nullptr,
            [&](const QString& folder) {
                checked << folder;
                // True for a missing folder, so passing new/sub itself would raise a question. The
                // walk up from sub through new to the temporary folder must come first.
                return !QFileInfo(folder).isDir();
            },
            "/d", "n");
        QCOMPARE(path, tmp.path() + "/new/sub/scan.rsf");
        QCOMPARE(d.questions, 0);
        QCOMPARE(checked, QStringList{tmp.path()});

        // The page's own check: a folder the file cannot go to is said so, and the panel comes again.
        ScriptedDialogs again;
        // The first pick's folder is missing, so the last callback refuses it and one question
        // follows; the second pick's folder exists and is accepted. That callback must get the
        // chosen folder itself, since its existing parent would pass.
        again.files = {tmp.path() + "/new/scan", tmp.path() + "/scan"};
        again.answers = {kAlertFirstButtonReturn};
        const QString chosen = ChooseScanResultFile(
            again, nullptr, [](const QString&) { return false; }, "/d", "n",
            [](const QString& folder) { return QFileInfo(folder).isDir(); });
        QCOMPARE(chosen, tmp.path() + "/scan.rsf");
        QCOMPARE(again.panels, 2);
        QCOMPARE(again.questions, 1);
    }

    void proposedNamesFromADiskAreMadeSafe_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "My Disk_03-07-2025 at 09_05_01"
                               << "My Disk_03-07-2025 at 09_05_01";
        // Leading dots are dropped and each slash becomes an underscore, while dots further in
        // stay.
        QTest::newRow("slashes") << "../../etc/cron.d/x"
                                 << "_.._etc_cron.d_x";
        // Dropping the leading dots leaves nothing, so the fallback name is used, as for an empty
        // name.
        QTest::newRow("dots only") << ".."
                                   << "scan";
        QTest::newRow("control") << QStringLiteral("a\nb\x01") << "a_b_";
        QTest::newRow("empty") << ""
                               << "scan";
    }
    void proposedNamesFromADiskAreMadeSafe()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(SanitizedSaveName(name), safe);
        // The limit counts UTF-8 bytes, not characters: 300 of these two-byte letters take 600
        // bytes, so at most 100 can remain.
        QVERIFY(SanitizedSaveName(QString(300, QChar(0x00e9))).toUtf8().size() <= 200);
    }
};

QTEST_MAIN(SaveLoadTest)
#include "SaveLoadTest.moc"
