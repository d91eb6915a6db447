// The process entry's decision, the routed editing shortcuts and the language's links.
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "controls/Localization.h"
#include "platform/SettingsFile.h"
#include "shell/AppEntry.h"
#include "shell/MyNSApplication.h"
#include "windows/QVLinkUrl.h"

namespace {

// Runs the startup entry, shortcut, refusal-window and link code inside one Qt Test process. The
// entry is driven through callbacks that only count or store, so a test reads afterwards which
// steps were taken and with what values. One application object, made in main, serves all the
// tests, and the widget tests depend on it. Environment variables and the interface language are
// process-wide, so tests that change them also put them back or set a known value before the next
// test runs.
struct Recorder {
    int launcherStarts = 0, keepAwakeStarts = 0, keepAwakeStops = 0, loops = 0;
    std::vector<std::string> languages;
    std::vector<std::string> startFiles;
    // The lambdas capture this, so the recorder must outlive the returned callbacks. They are
    // matched to the fields of EntryDeps by position: the two keep-awake callbacks have the same
    // shape, so swapping them would still compile.
    EntryDeps Deps()
    {
        // The comma operator counts first and then yields the value: true here, 7 for the loop. A
        // result of 7 thus shows that the exit code came from the loop.
        return {[this] { return ++launcherStarts, true; },
                [this](const std::string& l) { languages.push_back(l); },
                [this] { ++keepAwakeStarts; },
                [this] { ++keepAwakeStops; },
                [this] { return ++loops, 7; },
                [this](const std::string& f) { startFiles.push_back(f); }};
    }
};

}  // namespace

// Qt Test runs the private slots in declaration order; a slot whose name ends in _data only
// supplies rows for the slot it is named after.
class ShellTest : public QObject {
    Q_OBJECT
private slots:
    void entryWithoutArgumentStartsTheLauncher()
    {
        Recorder r;
        // Writable arrays, because argv holds char* and a string literal cannot convert to that.
        // The closing nullptr is not counted in argc.
        char program[] = "kestrova-app";
        char* argv[] = {program, nullptr};
        QCOMPARE(RunApplicationEntry(1, argv, r.Deps()), 1);
        QCOMPARE(r.launcherStarts, 1);
        QCOMPARE(r.loops, 0);
        QVERIFY(r.languages.empty());
        QCOMPARE(r.keepAwakeStarts, 0);
    }

    void entryWithArgumentsTakesTheFirstAsLanguage()
    {
        Recorder r;
        char program[] = "kestrova-app", de[] = "de", extra[] = "fr";
        char* argv[] = {program, de, extra, nullptr};
        QCOMPARE(RunApplicationEntry(3, argv, r.Deps()), 7);
        QCOMPARE(r.languages.size(), size_t(1));
        QCOMPARE(r.languages[0], std::string("de"));
        // One start and one stop: the keep-awake state taken for the loop is released by the time
        // the entry returns.
        QCOMPARE(r.keepAwakeStarts, 1);
        QCOMPARE(r.keepAwakeStops, 1);
        QCOMPARE(r.launcherStarts, 0);
        // "fr" is not an absolute path, so as second argument it opens nothing, and it is not
        // taken as another language either.
        QVERIFY(r.startFiles.empty());
    }

    // The second argument opens a saved scan when it names one as an absolute path of a regular file.
    void secondArgumentIsASavedScanToOpen()
    {
        QTemporaryDir dir;
        const std::string file = dir.path().toStdString() + "/card scan.rsf";
        // The temporary QFile creates the file and closes it at the end of the statement. It stays
        // empty, so the case rests on path and file type, not on content.
        QVERIFY(QFile(QString::fromStdString(file)).open(QIODevice::WriteOnly));
        // Pairs of argument and path expected to be opened; an empty second string means that
        // nothing is opened.
        const std::string cases[][2] = {
            {file, file},
            {"card scan.rsf", ""},
            {dir.path().toStdString(), ""},
            {dir.path().toStdString() + "/missing.rsf", ""},
            {dir.path().toStdString() + "/a\nb.rsf", ""},
        };
        for (const auto& [argument, opened] : cases) {
            Recorder r;
            // The entry needs a mutable char*, which the const pair cannot give; the copy lives
            // until the checks are done.
            std::string copy = argument;
            char program[] = "kestrova-app", en[] = "en";
            char* argv[] = {program, en, copy.data(), nullptr};
            QCOMPARE(RunApplicationEntry(3, argv, r.Deps()), 7);
            // A failed QCOMPARE returns from the test, so the index on the next line is not
            // reached with an empty list.
            QCOMPARE(r.startFiles.size(), opened.empty() ? size_t(0) : size_t(1));
            if (!opened.empty()) QCOMPARE(r.startFiles[0], opened);
            // A refused path costs only the opening: the language is still set and the loop still
            // runs.
            QCOMPARE(r.languages, std::vector<std::string>{"en"});
        }
    }

    void languageCodesAreChecked()
    {
        SetAppLanguage("pt-BR");
        QCOMPARE(InterfaceLanguage(), QStringLiteral("pt-BR"));
        // A refused code, whether path-like or empty, leaves the previous language in force, hence
        // pt-BR twice more.
        SetAppLanguage("../../etc");
        QCOMPARE(InterfaceLanguage(), QStringLiteral("pt-BR"));
        SetAppLanguage("");
        QCOMPARE(InterfaceLanguage(), QStringLiteral("pt-BR"));
        // Back to English, since a later test compares English window text.
        SetAppLanguage("en");
    }

    void routedShortcuts_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("key");
        // An empty action means the key is not routed.
        QTest::addColumn<QString>("action");
        QTest::newRow("ctrl-x") << int(Qt::ControlModifier) << int(Qt::Key_X) << "cut";
        QTest::newRow("ctrl-c") << int(Qt::ControlModifier) << int(Qt::Key_C) << "copy";
        QTest::newRow("ctrl-v") << int(Qt::ControlModifier) << int(Qt::Key_V) << "paste";
        QTest::newRow("ctrl-z") << int(Qt::ControlModifier) << int(Qt::Key_Z) << "undo";
        QTest::newRow("ctrl-a") << int(Qt::ControlModifier) << int(Qt::Key_A) << "selectAll";
        QTest::newRow("ctrl-shift-z")
            << int(Qt::ControlModifier | Qt::ShiftModifier) << int(Qt::Key_Z) << "redo";
        // The modifiers must match as a whole: Ctrl+C is copy, yet adding Shift or Alt gives no
        // action, while Ctrl+Shift+Z has an action of its own.
        QTest::newRow("shift-z") << int(Qt::ShiftModifier) << int(Qt::Key_Z) << "";
        QTest::newRow("ctrl-alt-c") << int(Qt::ControlModifier | Qt::AltModifier) << int(Qt::Key_C) << "";
        QTest::newRow("ctrl-shift-c") << int(Qt::ControlModifier | Qt::ShiftModifier) << int(Qt::Key_C) << "";
        QTest::newRow("ctrl-q") << int(Qt::ControlModifier) << int(Qt::Key_Q) << "";
    }
    void routedShortcuts()
    {
        QFETCH(int, modifiers);
        QFETCH(int, key);
        QFETCH(QString, action);
        QCOMPARE(MyNSApplication::RoutedAction(Qt::KeyboardModifiers(modifiers), key), action);
    }

    // Root started through pkexec has no XDG_RUNTIME_DIR: it gets a folder of root's own, mode 0700
    // (Qt warned on every start without one); a link in its place or a folder set already is kept out.
    void runtimeFolderIsPrivate()
    {
        if (geteuid() != 0) QSKIP("not root: the folder of root's own is made only as root");
        struct stat st {};
        if (lstat("/run/user/0", &st) == 0 && S_ISDIR(st.st_mode))
            QSKIP("/run/user/0 exists here and is taken before the folder made by the application");
        // A null array records that the variable was unset, as opposed to set but empty; the
        // restore at the end depends on that difference.
        const QByteArray kept = qgetenv("XDG_RUNTIME_DIR");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray folder = QFile::encodeName(dir.filePath(QStringLiteral("runtime")));
        // With a value already set, the call must neither replace it nor create the folder.
        qputenv("XDG_RUNTIME_DIR", "/somewhere/set");
        MyNSApplication::UsePrivateRuntimeFolder(folder.constData());
        QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), QByteArray("/somewhere/set"));
        QVERIFY(!QFileInfo::exists(QString::fromLocal8Bit(folder)));

        qunsetenv("XDG_RUNTIME_DIR");
        MyNSApplication::UsePrivateRuntimeFolder(folder.constData());
        QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), folder);
        QCOMPARE(lstat(folder.constData(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits: a directory mode
        // of 040700 becomes 0700.
        QCOMPARE(st.st_mode & 07777, 0700u);

        QCOMPARE(chmod(folder.constData(), 0755), 0);  // one left open: closed again
        qunsetenv("XDG_RUNTIME_DIR");
        MyNSApplication::UsePrivateRuntimeFolder(folder.constData());
        QCOMPARE(qgetenv("XDG_RUNTIME_DIR"), folder);
        QCOMPARE(lstat(folder.constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0700u);

        // The link leads to the folder that was just accepted, so being a link is the only ground
        // for refusing it.
        const QByteArray link = QFile::encodeName(dir.filePath(QStringLiteral("link")));
        QCOMPARE(symlink(folder.constData(), link.constData()), 0);
        qunsetenv("XDG_RUNTIME_DIR");
        MyNSApplication::UsePrivateRuntimeFolder(link.constData());
        QVERIFY(qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"));

        if (kept.isNull())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", kept);
    }

    void routedShortcutReachesTheFocusedField()
    {
        QLineEdit field;
        field.setText(QStringLiteral("recovered"));
        field.show();
        field.setFocus();
        QApplication::setActiveWindow(&field);
        // The three keys build on each other: select all gives the cut its text, and undo then
        // brings back what the cut removed.
        QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(field.selectedText(), QStringLiteral("recovered"));
        QTest::keyClick(&field, Qt::Key_X, Qt::ControlModifier);
        QVERIFY(field.text().isEmpty());
        QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(field.text(), QStringLiteral("recovered"));
    }

    // Started directly with a display, a refusal is said in a window too; started through pkexec (the
    // launcher's way, which says it in its own window) or without a display, on standard error only.
    void refusalWindowWhereNobodyElseSaysIt_data()
    {
        QTest::addColumn<QByteArray>("x11");
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QByteArray>("pkexecUid");
        QTest::addColumn<bool>("window");
        QTest::newRow("sudo under X") << QByteArray(":0") << QByteArray() << QByteArray() << true;
        QTest::newRow("root shell under Wayland")
            << QByteArray() << QByteArray("wayland-0") << QByteArray() << true;
        // Same display as the first row, so the pkexec user id alone turns the result to false.
        QTest::newRow("the launcher's pkexec")
            << QByteArray(":0") << QByteArray() << QByteArray("1000") << false;
        QTest::newRow("no display") << QByteArray() << QByteArray() << QByteArray() << false;
    }
    void refusalWindowWhereNobodyElseSaysIt()
    {
        QFETCH(QByteArray, x11);
        QFETCH(QByteArray, wayland);
        QFETCH(QByteArray, pkexecUid);
        QFETCH(bool, window);
        // constData() of a null array points to an empty string, not to null. The lambda restores
        // the difference, so an unset variable arrives as nullptr, the way getenv reports it.
        const auto arg = [](const QByteArray& value) { return value.isNull() ? nullptr : value.constData(); };
        QCOMPARE(RefusalShownInWindow(arg(x11), arg(wayland), arg(pkexecUid)), window);
    }

    void alreadyRunningIsSaidInAWindowWhenStartedDirectly()
    {
        const QByteArray display = qgetenv("DISPLAY"), uid = qgetenv("PKEXEC_UID");
        // Same situation as the "sudo under X" row: a display and no pkexec user id.
        qputenv("DISPLAY", ":0");
        qunsetenv("PKEXEC_UID");
        QString title, text;
        QTimer closer;
        closer.setInterval(20);
        // The message window blocks the test, so the timer fires from the window's own event loop.
        // It returns while no message box is active yet and tries again 20 ms later; the texts are
        // read before accept() closes the box.
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            title = box->text();
            text = box->informativeText();
            box->accept();
        });
        closer.start();
        SayAlreadyRunning();  // returns once the window is closed
        // The environment is restored before the comparisons, because a failing one would leave
        // the function early.
        if (display.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        if (!uid.isNull()) qputenv("PKEXEC_UID", uid);
        QCOMPARE(title, QStringLiteral("Kestrova Data Recovery cannot start"));
        QVERIFY(text.startsWith(QStringLiteral("Kestrova Data Recovery is already running")));
    }

    void linksFallBackToEnglish()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/settings.plist");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Covers each fallback: en has both addresses, de has one filled and one empty, ja has an
        // empty dictionary, and fr is absent.
        file.write(R"(<plist version="1.0"><dict>
<key>en</key><dict><key>AboutURL</key><string>https://example.org/en</string>
<key>IniURL</key><string>https://example.org/ini</string></dict>
<key>de</key><dict><key>AboutURL</key><string>https://example.org/de</string>
<key>IniURL</key><string></string></dict>
<key>ja</key><dict/>
</dict></plist>)");
        // Closing flushes the buffered text to disk, so the settings read next see the whole file.
        file.close();
        const SettingsFile settings(path.toStdString(), std::string());
        QCOMPARE(QVLinkUrl::GetUrl(QStringLiteral("AboutURL"), QStringLiteral("de"), settings),
                 QStringLiteral("https://example.org/de"));
        QCOMPARE(QVLinkUrl::GetUrl(QStringLiteral("IniURL"), QStringLiteral("de"), settings),
                 QStringLiteral("https://example.org/ini"));  // empty own address: English
        QCOMPARE(QVLinkUrl::GetUrl(QStringLiteral("AboutURL"), QStringLiteral("fr"), settings),
                 QStringLiteral("https://example.org/en"));  // no dictionary: English
        // Neither ja nor en has this key, so the fallback finds nothing either and the result is
        // null.
        QVERIFY(QVLinkUrl::GetUrl(QStringLiteral("Twitter"), QStringLiteral("ja"), settings).isNull());
        // No file exists at this path: lookups then give null, even for English.
        const SettingsFile missing((dir.path() + QStringLiteral("/none")).toStdString(), std::string());
        QVERIFY(QVLinkUrl::GetUrl(QStringLiteral("AboutURL"), QStringLiteral("en"), missing).isNull());
    }
};

// The application object must exist before any widget is created and outlive the tests. The exit
// code is the one from qExec, zero when no test failed.
int main(int argc, char** argv)
{
    MyNSApplication app(argc, argv);
    ShellTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "ShellTest.moc"
