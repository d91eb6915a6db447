#include "shell/AppEntry.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include <QDebug>

#include "controls/Localization.h"

extern char** environ;

int RunApplicationEntry(int argc, char** argv, const EntryDeps& deps)
{
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr) {
        if (deps.setLanguage) deps.setLanguage(argv[1]);
        if (argc >= 3 && argv[2] != nullptr && deps.setStartFile) {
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
    if (InterfaceLanguage() != language) {
        qWarning("set language: \"%s\" is no language code; English is used", code);
        return;
    }
    qInfo("interface language: %s", code);
}

std::string SavedScanArgument(const char* argument)
{
    if (argument == nullptr || argument[0] != '/') return {};
    const std::string path(argument);
    if (path.size() > 4095) return {};
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return {};
    struct stat st {};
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
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, args, environ) != 0) return false;
    // Not waited for: the launcher outlives this process, which ends at once.
    return true;
}
