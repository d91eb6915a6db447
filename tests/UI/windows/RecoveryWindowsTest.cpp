// The recovery progress window, the two recovery end windows and the scan-result progress window,
// driven by scripted progress numbers and the bridge's notifier.
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "controls/Localization.h"
#include "controls/NSHoverableButton.h"
#include "qt/QVUINotifier.h"
#include "windows/QVOpenAsUser.h"
#include "windows/QVProgressWindow.h"
#include "windows/QVScanEndSaveWindowController.h"
#include "windows/QVScanNotEndSaveWindowController.h"
#include "windows/QVShowScanProgressWindowController.h"
#include "windows/QVShowScanProgressWindowControllerDelegate.h"
#include "windows/RecoveryOutcome.h"

namespace {

// What the window's progress callback reports. The callbacks hold it by reference, so a test
// changes a field and posts a notification to play the next moment of a recovery. The field order
// matters, as the tests fill it by position.
struct ScriptedProgress {
    uint64_t total = 0, current = 0;
    int64_t code = 0;
    QString name;
    // Counts the calls of the callback, which shows whether a notification made the window ask at
    // all.
    int asked = 0;
};

// Keeps the codes in the order they came. In these tests 1 is sent both to pause and to resume,
// and 2 to end the recovery, so the sequence matters and not just the last code.
struct RecordingDelegate : QVShowScanProgressWindowControllerDelegate {
    std::vector<int32_t> codes;
    void fileRecoveryDidPauseOrStop(int32_t code) override { codes.push_back(code); }
};

// The notifier is one shared object, so every window alive that listens for the key reacts. The
// tests check the window right after this call, without running the event loop in between.
void Post(const QString& key)
{
    emit QVUINotifier::Instance().Notified(key);
}

}  // namespace

class RecoveryWindowsTest : public QObject {
    Q_OBJECT
private slots:
    // Set before the first window is built, since several tests compare the texts that windows
    // show.
    void initTestCase() { SetLocalizationFolderForTesting(QStringLiteral(KV_SOURCE_DIR "/resources")); }

    // The zero rows keep the division from running on an empty total; an unknown total gives 0
    // even when the current count is 5. In the last row, multiplying 2^59 by 100 before dividing
    // would overflow 64 bits.
    void percentOfTheTwoCounts_data()
    {
        QTest::addColumn<qulonglong>("total");
        QTest::addColumn<qulonglong>("current");
        QTest::addColumn<double>("percent");
        QTest::newRow("nothing yet") << 0ull << 0ull << 0.0;
        QTest::newRow("total 0") << 0ull << 5ull << 0.0;
        QTest::newRow("current 0") << 100ull << 0ull << 0.0;
        QTest::newRow("half") << 200ull << 100ull << 50.0;
        QTest::newRow("all") << 12345ull << 12345ull << 100.0;
        QTest::newRow("beyond 2^53") << (1ull << 60) << (1ull << 59) << 50.0;
    }
    void percentOfTheTwoCounts()
    {
        QFETCH(qulonglong, total);
        QFETCH(qulonglong, current);
        QFETCH(double, percent);
        QCOMPARE(QVShowScanProgressWindowController::Percent(total, current), percent);
    }

    // Only the recovery's own key may make the window ask for figures. A scan's notification
    // leaves the callback uncalled, which p.asked proves.
    void progressFollowsEveryRecoveryNotificationOnly()
    {
        ScriptedProgress p{1000, 250, 0, QStringLiteral("<b>IMG_0001.JPG</b>")};
        // The counts and the code come back through the pointers, the name of the current file as
        // the return value.
        QVShowScanProgressWindowController window(nullptr, [&p](uint64_t* t, uint64_t* c, int64_t* code) {
            ++p.asked;
            *t = p.total, *c = p.current, *code = p.code;
            return p.name;
        });
        Post(QStringLiteral("NormalScanValue"));
        QCOMPARE(p.asked, 0);
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(p.asked, 1);
        // 250 of 1000 gives 25.
        QCOMPARE(window.progressBar->value(), 25);
        // A name from the disk shows as it is, never as markup.
        QCOMPARE(window.scanningFileName->text(), p.name);
        QCOMPARE(window.scanningFileName->textFormat(), Qt::PlainText);
        p.name.clear();  // between two files
        p.current = 1000;
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.progressBar->value(), 100);
        // An empty name clears the label, so the previous file does not stay on display.
        QCOMPARE(window.scanningFileName->text(), QString());
    }

    // The report that carries the error code also brings new figures, 90 of 100 and "b.doc". The
    // window must switch views without taking them over, so 40 and "a.doc" from the report before
    // stay.
    void aFailedWriteShowsTheOutOfSpaceViewAndKeepsTheFigures()
    {
        ScriptedProgress p{100, 40, 0, QStringLiteral("a.doc")};
        RecordingDelegate delegate;
        QVShowScanProgressWindowController window(nullptr, [&p](uint64_t* t, uint64_t* c, int64_t* code) {
            *t = p.total, *c = p.current, *code = p.code;
            return p.name;
        });
        window.setDelegate(&delegate);
        Post(QStringLiteral("DoRecovery"));
        p.code = 0x102000000000d03;
        p.current = 90;
        p.name = QStringLiteral("b.doc");
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kOutOfSpace);
        QCOMPARE(window.progressBar->value(), 40);
        QCOMPARE(window.scanningFileName->text(), QStringLiteral("a.doc"));
        QVERIFY(delegate.codes.empty());  // the bridge has paused it already
        // Continuing returns to the progress view and sends 1, the code that lets the paused
        // recovery run again.
        window.noMemoryContinueButton->click();
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kProgress);
        QCOMPARE(delegate.codes, std::vector<int32_t>{1});
        // After the disk was full the stop confirmation shows no message any more.
        window.stopButton->click();
        // isVisible() is false for children of a window that is not shown, so the window has to be
        // shown before these checks, including the negative one.
        window.show();
        QVERIFY(window.warningTitle->isVisible());
        QVERIFY(!window.warningNode->isVisible());
    }

    // Paused because its disk stopped answering, the recovery's window says so in one sentence (since
    // when, how much the waiting read asks) with the figures kept; Go on resumes and the progress comes
    // back, the silence again brings the sentence back, and Stop ends the recovery.
    void aSilentDiskIsSaidAndGoOnOrStopTellTheDelegate()
    {
        ScriptedProgress p{1000, 300, 0, QStringLiteral("IMG_0001.JPG")};
        bool silent = false;
        // Built from local time and compared as local time below, so the expected hour and minute
        // hold in whatever time zone the test runs.
        const int64_t since = QDateTime(QDate(2026, 3, 2), QTime(14, 5)).toSecsSinceEpoch();
        RecordingDelegate delegate;
        QVShowScanProgressWindowController window(nullptr, [&p](uint64_t* t, uint64_t* c, int64_t* code) {
            *t = p.total, *c = p.current, *code = p.code;
            return p.name;
        });
        // The source returns true while the disk is silent and fills in the start of the silence
        // and the size of the waiting read. The title shows 64000 bytes as 64.00 KB, so a KB is
        // 1000 bytes here.
        window.setSilenceSource([&](int64_t* s, uint64_t* bytes) {
            if (!silent) return false;
            *s = since;
            *bytes = 64000;
            return true;
        });
        window.setDelegate(&delegate);
        window.show();
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kProgress);

        // From here on each change of this flag becomes known to the window only when it asks
        // again, on a notification or on a click of Stop.
        silent = true;
        p.current = 400;
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kDeviceSilent);
        QVERIFY(window.silentView->isVisible() && !window.recoveryProgressView->isVisible());
        QCOMPARE(
            window.silentTitle->text(),
            QStringLiteral("The disk stopped answering: nothing could be read since %1 (64.00 KB)")
                .arg(QDateTime::fromSecsSinceEpoch(since).toLocalTime().toString(QStringLiteral("h:mm"))));
        // Unlike after a failed write, the figures that arrive with the silence are taken over:
        // 400 of 1000 gives 40.
        QCOMPARE(window.progressBar->value(), 40);
        QVERIFY(delegate.codes.empty());  // the bridge paused it already

        // Go on switches to the progress view at once, although the source still reports silence;
        // the next notification decides which view follows.
        window.silentGoOnButton->click();
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kProgress);
        QCOMPARE(delegate.codes, std::vector<int32_t>{1});
        silent = false;
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kProgress);

        // Silent again; then answering again without Go on here (the pause ended otherwise): the
        // progress comes back by itself.
        silent = true;
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kDeviceSilent);
        // No button is clicked this time, so the view changes back on the notification alone and
        // no further code goes to the delegate.
        silent = false;
        Post(QStringLiteral("DoRecovery"));
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kProgress);

        // Stop clicked as the silence paused it, before the window heard of it: no toggle lets the
        // recovery go on; the silence is said, with its own Stop.
        silent = true;
        // Stop normally sends 1 to pause. The recovery is already paused by the silence, so
        // another 1 would set it running again; the codes must therefore still hold a single 1.
        window.stopButton->click();
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kDeviceSilent);
        QCOMPARE(delegate.codes, std::vector<int32_t>{1});
        // exec() blocks in an event loop of its own, so the click is queued beforehand and happens
        // inside it. The other tests that call exec() queue their clicks in the same way.
        QTimer::singleShot(0, window.silentStopButton, &QPushButton::click);
        QCOMPARE(window.exec(), 1);
        QCOMPARE(delegate.codes, (std::vector<int32_t>{1, 2}));
    }

    // Follows the codes through a full round: Stop sends 1, No sends 1 again, Escape sends a third
    // 1 and Yes ends with 2.
    void buttonsSwitchOneViewAndTellTheDelegate()
    {
        RecordingDelegate delegate;
        QVShowScanProgressWindowController window(nullptr,
                                                  [](uint64_t*, uint64_t*, int64_t*) { return QString(); });
        window.setDelegate(&delegate);
        window.show();
        window.stopButton->click();  // pauses at once, before the answer
        QVERIFY(window.warningView->isVisible() && !window.recoveryProgressView->isVisible());
        QVERIFY(window.warningNode->isVisible());
        window.noButton->click();  // resumes
        QVERIFY(window.recoveryProgressView->isVisible() && !window.warningView->isVisible());
        QCOMPARE(delegate.codes, (std::vector<int32_t>{1, 1}));
        // Escape or the close button ask as the stop button does instead of leaving unnoticed.
        QTest::keyClick(&window, Qt::Key_Escape);
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kStopConfirmation);
        QVERIFY(window.isVisible());
        QTimer::singleShot(0, window.yesButton, &QPushButton::click);
        QCOMPARE(window.exec(), 1);
        QCOMPARE(delegate.codes, (std::vector<int32_t>{1, 1, 1, 2}));

        RecordingDelegate second;
        QVShowScanProgressWindowController other(nullptr,
                                                 [](uint64_t*, uint64_t*, int64_t*) { return QString(); });
        other.setDelegate(&second);
        other.setNoMemoryViewHidden();
        QTimer::singleShot(0, other.noMemoryCancelButton, &QPushButton::click);
        // Cancelling from the out-of-space view returns 0, while a confirmed stop returns 1. Both
        // send 2, so the delegate cannot tell them apart by the code.
        QCOMPARE(other.exec(), 0);
        QCOMPARE(second.codes, std::vector<int32_t>{2});
    }

    // The delegate is optional: with none set, the buttons must still switch views and end the
    // window without calling through a null pointer.
    void withoutDelegateTheButtonsOnlySwitchViews()
    {
        QVShowScanProgressWindowController window(nullptr,
                                                  [](uint64_t*, uint64_t*, int64_t*) { return QString(); });
        window.stopButton->click();
        QCOMPARE(window.view(), QVShowScanProgressWindowController::View::kStopConfirmation);
        QTimer::singleShot(0, window.yesButton, &QPushButton::click);
        QCOMPARE(window.exec(), 1);
    }

    // The path contains markup on purpose. Label and tooltip must hold it unchanged, and the plain
    // text format keeps a folder name from turning into a link.
    void finishedWindowShowsAndOpensTheFolder()
    {
        QStringList opened;
        const QString path = QStringLiteral("/home/user/Recovered <a href=x>");
        // The opener is passed in, so a click only records its target and starts no program.
        QVScanEndSaveWindowController window(path, nullptr, [&](const QString& t) { opened << t; });
        QCOMPARE(window.savePathLabel->text(), path);
        QCOMPARE(window.savePathLabel->toolTip(), path);
        QCOMPARE(window.savePathLabel->textFormat(), Qt::PlainText);
        QVERIFY(window.savePathLabel->font().underline());
        QCOMPARE(window.savePathLabel->palette().color(QPalette::WindowText), QColor(24, 90, 166));
        window.show();
        // A real mouse event is sent to the label, so this covers the label's click handling as
        // well as the opening itself.
        QTest::mouseClick(window.savePathLabel, Qt::LeftButton);
        QCOMPARE(opened, QStringList{path});
        // The address is encoded before use: the blank in "a b" becomes %20.
        QCOMPARE(QVScanEndSaveWindowController::ShareAddress(
                     QStringLiteral("Twitter"), QStringLiteral("https://t.example/share?text=a b")),
                 QStringLiteral("https://t.example/share?text=a%20b"));
        QTimer::singleShot(0, window.okButton, &QPushButton::click);
        QCOMPARE(window.exec(), 1);

        // Without a path there is nothing to open. Both windows write to the same list, so a size
        // still at 1 shows that this call added nothing.
        QVScanEndSaveWindowController empty(QString(), nullptr, [&](const QString& t) { opened << t; });
        empty.jumpToSavePath();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(empty.savePathLabel->toolTip(), QString());
    }

    // The count and the folder arrive after construction through changeRecoveryFilesPoint(), and
    // the note must print the count in full digits.
    void stoppedWindowShowsTheExactCount()
    {
        QStringList opened;
        QVScanNotEndSaveWindowController window(nullptr, [&](const QString& t) { opened << t; });
        // Above 2^24 a single-precision count would be off by one.
        window.changeRecoveryFilesPoint(16777217, QStringLiteral("/srv/out"));
        QVERIFY(window.showRecoveryNoteLabel->text().contains(QStringLiteral("16777217")));
        QCOMPARE(window.savePathLabel->text(), QStringLiteral("/srv/out"));
        window.jumpToSavePath();
        QCOMPARE(opened, QStringList{QStringLiteral("/srv/out")});
        QTimer::singleShot(0, window.okButton, &QPushButton::click);
        QCOMPARE(window.exec(), 1);

        QVScanNotEndSaveWindowController blank(nullptr, [&](const QString& t) { opened << t; });
        // An empty folder leaves the note empty although the count is 3, and the jump opens
        // nothing.
        blank.changeRecoveryFilesPoint(3, QString());
        QCOMPARE(blank.showRecoveryNoteLabel->text(), QString());
        blank.jumpToSavePath();
        QCOMPARE(opened.size(), 1);
    }

    // Both end windows say what the recovery did, open the folder that holds the copies and list the
    // incomplete ones only when asked.
    void endWindowsTellWhatTheRecoveryDid()
    {
        // A finished recovery with each kind of remark: incomplete copies, files found twice, and
        // a name with markup in it.
        RecoveryOutcome outcome;
        outcome.files = 69;
        outcome.incomplete = 2;
        outcome.foundTwice = 32;
        outcome.incompleteFiles = {QStringLiteral("/srv/out/Fat_0001/Disk/DCIM/a.jpg"),
                                   QStringLiteral("/srv/out/Fat_0001/Disk/b <i>.txt")};
        outcome.folder = QStringLiteral("/srv/out/Fat_0001/Disk");
        // The remarks share one pair of brackets after the total. They do not change the total,
        // which stays 69.
        QCOMPARE(RecoveryOutcomeSentence(outcome),
                 QStringLiteral(
                     "69 files recovered (2 incomplete or guessed, 32 were the same file found twice)"));
        // Copies cut short by a disk whose reads failed: said in a sentence of its own.
        RecoveryOutcome failing = outcome;
        failing.unreadableSectors = 1204224;
        QCOMPARE(RecoveryOutcomeSentence(failing),
                 QStringLiteral("69 files recovered (2 incomplete or guessed, 32 were the same file found "
                                "twice). The disk failed: 1204224 of its sectors could not be read"));

        QStringList opened;
        QVScanEndSaveWindowController finished(QStringLiteral("/srv/out"), nullptr,
                                               [&](const QString& t) { opened << t; });
        // The outcome's folder replaces the path given to the constructor, both in the label and
        // as the target of the jump.
        finished.setOutcome(outcome);
        // Only the start is compared, so the window may add text after the sentence.
        QVERIFY(finished.recoveryEndNode->text().startsWith(RecoveryOutcomeSentence(outcome)));
        QCOMPARE(finished.savePathLabel->text(), outcome.folder);
        finished.jumpToSavePath();
        QCOMPARE(opened, QStringList{outcome.folder});
        // Shown first, because the hidden list could not be told from one whose window is hidden.
        finished.show();
        auto* list = finished.findChild<QPlainTextEdit*>(QStringLiteral("incompleteList"));
        auto* button = finished.findChild<QPushButton*>(QStringLiteral("incompleteButton"));
        QVERIFY(list && button);
        QVERIFY(!list->isVisible());
        // Taken before the click, so that the comparison proves the window grows to make room for
        // the list.
        const int closedHeight = finished.height();
        button->click();
        QVERIFY(list->isVisible());
        QVERIFY(finished.height() > closedHeight);
        // One path on each line, with the markup in the second name left as plain characters.
        QCOMPARE(list->toPlainText(), outcome.incompleteFiles.join(QLatin1Char('\n')));

        QVScanNotEndSaveWindowController stopped(nullptr, [&](const QString& t) { opened << t; });
        // One complete file: the singular form is used, no brackets follow, and the button for the
        // incomplete list is not created at all.
        RecoveryOutcome whole;
        whole.files = 1;
        whole.folder = QStringLiteral("/srv/out/Ntfs_0001");
        // The second argument is the folder the user chose. It serves only as a fallback when the
        // outcome names no folder, as the last window here shows.
        stopped.setOutcome(whole, QStringLiteral("/srv/out"));
        QVERIFY(stopped.showRecoveryNoteLabel->text().contains(QLatin1String("1 file recovered")));
        QVERIFY(!stopped.showRecoveryNoteLabel->text().contains(QLatin1Char('(')));
        QVERIFY(!stopped.findChild<QPushButton*>(QStringLiteral("incompleteButton")));
        stopped.jumpToSavePath();
        // The list already holds the target of the finished window, so only the newest entry is
        // compared.
        QCOMPARE(opened.last(), whole.folder);
        // Nothing written: the chosen folder.
        QVScanNotEndSaveWindowController none(nullptr, [&](const QString& t) { opened << t; });
        none.setOutcome(RecoveryOutcome{}, QStringLiteral("/srv/out"));
        QCOMPARE(none.savePathLabel->text(), QStringLiteral("/srv/out"));
    }

    // Absolute paths and https addresses pass. The "option" row matters because xdg-open would
    // read a leading dash as a switch and not as something to open.
    void openerTakesOnlyFoldersAndSecureAddresses_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("folder") << QStringLiteral("/home/u/Recovered") << true;
        QTest::newRow("https") << QStringLiteral("https://example.org/help") << true;
        QTest::newRow("relative") << QStringLiteral("Recovered") << false;
        QTest::newRow("file scheme") << QStringLiteral("file:///etc/shadow") << false;
        QTest::newRow("http") << QStringLiteral("http://example.org") << false;
        QTest::newRow("option") << QStringLiteral("--help") << false;
        QTest::newRow("newline") << QStringLiteral("/tmp/a\nb") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void openerTakesOnlyFoldersAndSecureAddresses()
    {
        QFETCH(QString, target);
        QFETCH(bool, accepted);
        // An empty argument list is the refusal; an accepted target gives the full command, with
        // the program first.
        const QStringList argv = OpenAsUserArguments(target);
        QCOMPARE(!argv.isEmpty(), accepted);
        if (accepted) QCOMPARE(argv.first(), QStringLiteral("xdg-open"));
    }

    // Changing to another user needs root, so the test is skipped for ordinary users instead of
    // failing.
    void openerRunsAsTheInvokingUserNeverAsRoot()
    {
        if (geteuid() != 0) QSKIP("needs root");
        QTemporaryDir dir;
        // QTemporaryDir creates its folder for the owner alone. Without wider rights the program
        // running as nobody could not create its file there.
        QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
        const QString made = dir.path() + QStringLiteral("/made");
        // As root for nobody: the program runs as nobody.
        qputenv("PKEXEC_UID", "65534");
        QVERIFY(SpawnAsInvokingUser(QStringLiteral("/usr/bin/touch"), {made}));
        // The call returns before the program has finished, so the file is waited for.
        QTRY_VERIFY(QFileInfo::exists(made));
        QCOMPARE(QFileInfo(made).ownerId(), 65534u);
        // As root with no known user: nothing runs.
        qputenv("PKEXEC_UID", "0");
        // User 0 and a missing variable are both refused, which the false result reports.
        // Different file names keep the two cases apart from each other and from the first run.
        QVERIFY(!SpawnAsInvokingUser(QStringLiteral("/usr/bin/touch"), {made + QStringLiteral("2")}));
        qunsetenv("PKEXEC_UID");
        QVERIFY(!SpawnAsInvokingUser(QStringLiteral("/usr/bin/touch"), {made + QStringLiteral("3")}));
        // Gives a program that was started after all the time to leave its file; without the pause
        // the check below could pass too early.
        QTest::qWait(100);
        QVERIFY(!QFileInfo::exists(made + QStringLiteral("2")) &&
                !QFileInfo::exists(made + QStringLiteral("3")));
    }

    // 100 of 200 gives 50. The next report, 80 of 200, would be 40, so the bar stays at 50 instead
    // of jumping back.
    void saveProgressOnlyMovesForward()
    {
        ScriptedProgress p{200, 100, 0, {}};
        QVProgressWindow window(QStringLiteral("QueryProgressInfo"), true, nullptr,
                                [&p](uint64_t* t, uint64_t* c, int64_t* code, bool save) {
                                    // The window passes its own save flag on to the callback,
                                    // which must match the true given at construction.
                                    QVERIFY(save);
                                    *t = p.total, *c = p.current, *code = p.code;
                                });
        QCOMPARE(window.title->text(), LocalizedString(QStringLiteral("SAVE_SCAN_RESULT")));
        Post(QStringLiteral("QueryProgressInfo"));
        QCOMPARE(window.progress->value(), 50);
        p.current = 80;
        Post(QStringLiteral("QueryProgressInfo"));
        QCOMPARE(window.progress->value(), 50);
        QCOMPARE(QVProgressWindow::Percent(0, 0), 0.0);
        // A total of 0 with some progress counts as complete here, whereas the recovery window's
        // Percent() gives 0 for the same case.
        QCOMPARE(QVProgressWindow::Percent(0, 1), 100.0);
    }

    // Code 0 is success; the failure rows use 1 and 2. Saving and loading are both covered because
    // only a successful load asks for the detail window.
    void theEndClosesAfterTheDelayWithTheAlertOnFailure_data()
    {
        QTest::addColumn<qlonglong>("code");
        QTest::addColumn<bool>("save");
        QTest::newRow("saved") << 0ll << true;
        QTest::newRow("save failed") << 2ll << true;
        QTest::newRow("loaded") << 0ll << false;
        QTest::newRow("load failed") << 1ll << false;
    }
    void theEndClosesAfterTheDelayWithTheAlertOnFailure()
    {
        QFETCH(qlonglong, code);
        QFETCH(bool, save);
        int alerts = 0;
        // Each mode listens to its own progress key, while the end arrives under
        // QueryProgressFinish for both. The last argument stands in for the failure alert, so no
        // modal message holds up the test.
        QVProgressWindow window(
            save ? QStringLiteral("QueryProgressInfo") : QStringLiteral("NormalScanValue"), save, nullptr,
            [code](uint64_t* t, uint64_t* c, int64_t* rc, bool) { *t = 100, *c = 100, *rc = code; },
            [&alerts](QWidget*) { ++alerts; });
        window.setFinishDelayMs(50);
        QSignalSpy detail(&window, &QVProgressWindow::showDetailWindow);
        QElapsedTimer clock;
        // Both announcements are queued before exec() and delivered inside its loop, the second
        // while the 50 ms delay of the first is still running.
        QTimer::singleShot(0, [] { Post(QStringLiteral("QueryProgressFinish")); });
        // A second announcement before the first tick replaces the timer; the window ends once.
        QTimer::singleShot(10, [] { Post(QStringLiteral("QueryProgressFinish")); });
        clock.start();
        // exec() returns 1 even when the work failed. Success or failure is told by getResult(),
        // which callers have to ask separately.
        QCOMPARE(window.exec(), 1);
        QVERIFY(clock.elapsed() >= 50);
        QCOMPARE(alerts, code == 0 ? 0 : 1);
        QCOMPARE(window.getResult(), code == 0 ? 1 : 0);
        // The signal is expected once for "loaded" and not at all for the other three rows.
        QCOMPARE(detail.count(), (!save && code == 0) ? 1 : 0);
    }

    // Closing before the end gives 0 both from exec() and as the result, the same result that a
    // failure gives.
    void closingEarlyEndsAtOnceUnlessBlocked()
    {
        QVProgressWindow window(
            QStringLiteral("QueryProgressInfo"), true, nullptr,
            [](uint64_t* t, uint64_t* c, int64_t* rc, bool) { *t = 10, *c = 1, *rc = 0; });
        QTimer::singleShot(0, &window, [&window] { window.closeWindow(); });
        QCOMPARE(window.exec(), 0);
        QCOMPARE(window.getResult(), 0);

        QVProgressWindow blocked(
            QStringLiteral("QueryProgressInfo"), true, nullptr,
            [](uint64_t* t, uint64_t* c, int64_t* rc, bool) { *t = 10, *c = 10, *rc = 0; }, [](QWidget*) {});
        // While blocked, Escape must leave the window open. Once the finish is announced, the
        // window ends by itself with 1 after the short delay.
        blocked.setCloseBlockedUntilFinished(true);
        blocked.setFinishDelayMs(10);
        QTimer::singleShot(0, &blocked, [&blocked] {
            QTest::keyClick(&blocked, Qt::Key_Escape);
            QVERIFY(blocked.isVisible());
            Post(QStringLiteral("QueryProgressFinish"));
        });
        QCOMPARE(blocked.exec(), 1);
        QCOMPARE(blocked.getResult(), 1);
    }
};

// Supplies a main with a QApplication, which the widgets need before the first window is built.
QTEST_MAIN(RecoveryWindowsTest)
#include "RecoveryWindowsTest.moc"
