// The launcher: remembers that it started, chooses the language and hands over to pkexec, which asks
// for the administrator's password and starts the application as root. It ends with the application's
// status, or with pkexec's when the application did not start (126 the password dialog was dismissed,
// 127 it could not be shown or the rights were refused: the person was told why).
// Its one optional argument is a saved scan to open (the desktop entry passes the file the user
// opened): checked here, as the user, and handed on as the application's second argument.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/RunScript.h"
#include "platform/SettingsFile.h"

namespace {

SettingsFile LauncherDefaults()
{
    std::string path;
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/')
        path = std::string(home) + "/.config/kestrova/launcher.plist";
    return SettingsFile(path, path, true);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string savedScan;
    if (argc >= 2) {
        savedScan = RunScript::SavedScanToOpen(argv[1]);
        if (savedScan.empty())
            std::fprintf(stderr, "kestrova: %s is no saved scan that can be read\n", argv[1]);
    }
    const SettingsFile defaults = LauncherDefaults();
    PlistPtr firstStart = defaults.Read("firstStart");
    uint8_t started = 0;
    if (firstStart && plist_get_node_type(firstStart.get()) == PLIST_BOOLEAN)
        plist_get_bool_val(firstStart.get(), &started);
    if (!started) defaults.Write("firstStart", PlistPtr(plist_new_bool(0)));
    // The marker goes before the hand-over: pkexec takes this process's place when it starts.
    defaults.Remove("firstStart");
    return RunScript::RunTool(RunScript::ApplicationPath(), savedScan);
}
