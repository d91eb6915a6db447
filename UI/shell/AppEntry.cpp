/*
 * Decides from the arguments whether this process becomes the application or only starts the
 * launcher, and holds the helpers main connects to that decision. RunApplicationEntry acts through
 * the functions in EntryDeps and skips those left unset. With a language given, the order is
 * language, start file, keep-awake, event loop, end of keep-awake, and the loop's result becomes
 * the exit status.
 */
#include "shell/AppEntry.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

#include "controls/Localization.h"
#include "platform/StartRefusal.h"

extern char** environ;

int RunApplicationEntry(int argc, char** argv, const EntryDeps& deps)
{
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr) {
        if (deps.setLanguage) deps.setLanguage(argv[1]);
        if (argc >= 3 && argv[2] != nullptr && deps.setStartFile) {
            // The file is recorded before the loop runs, because main's runEventLoop reads it
            // there. A refused argument costs only the file, not the start.
            const std::string file = SavedScanArgument(argv[2]);
            if (file.empty())
                std::fprintf(stderr, "kestrova: the second argument is no saved scan file: ignored\n");
            else
                deps.setStartFile(file);
        }
        if (deps.startKeepAwake) deps.startKeepAwake();
        const int result = deps.runEventLoop ? deps.runEventLoop() : 0;
        if (deps.stopKeepAwake) deps.stopKeepAwake();
        return result;
    }
    if (deps.startLauncher && !deps.startLauncher())
        std::fprintf(stderr, "kestrova: the launcher could not be started\n");
    return 1;
}

void SetAppLanguage(const char* code)
{
    const QString language = QString::fromUtf8(code);
    SetInterfaceLanguage(language);
    // SetInterfaceLanguage's outcome is judged by reading the language back: a difference means
    // the code was not taken.
    if (InterfaceLanguage() != language) {
        qWarning("set language: \"%s\" is no language code; English is used", code);
        return;
    }
    qInfo("interface language: %s", code);
}

bool RefusalShownInWindow(const char* x11, const char* wayland, const char* pkexecUid)
{
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    return (set(x11) || set(wayland)) && !set(pkexecUid);
}

void SayAlreadyRunning()
{
    std::fprintf(stderr, "kestrova: the application is already running\n");
    std::fflush(stderr);
    // A message box needs an application object, so without one the text on standard error is all.
    // That text is flushed first because exec below blocks until the box is closed.
    if (!qApp || !RefusalShownInWindow(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                       std::getenv("PKEXEC_UID")))
        return;
    const QString title = QString::fromStdString(StartRefusalTitle());
    QMessageBox box(QMessageBox::Critical, title, title, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startRefusal"));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(AlreadyRunningText()));
    box.exec();
}

std::string SavedScanArgument(const char* argument)
{
    // An empty argument fails here too, its first character being the terminator.
    if (argument == nullptr || argument[0] != '/') return {};
    const std::string path(argument);
    if (path.size() > 4095) return {};
    // Bytes are compared unsigned: as a signed char, the UTF-8 byte 0xC3 would be -61, fall below
    // 0x20 and refuse every accented name.
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return {};
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted, and the path is returned as it
    // was given.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return path;
}

std::string InstalledLauncherPath()
{
    return KV_LAUNCHER_PATH;
}

bool StartLauncher(const std::string& path)
{
    char* const args[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn answers an error number directly, with 0 for success, and takes the path as it
    // stands without searching PATH.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ) != 0) return false;
    // Not waited for: the launcher outlives this process, which ends at once.
    return true;
}
