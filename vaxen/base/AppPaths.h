#pragma once
// Where the application's own files are, found from the running executable (/proc/self/exe), so
// the build tree runs without installing:
//   GetAppMacOSPath()      the program folder, where the running executable lies; settings such as
//                          "UIConfig.ini" and the optional outside library are looked for there;
//   GetAppResourcesPath()  installed: <prefix>/share/kestrova, found from the application's folder
//                          <prefix>/libexec/kestrova, or as ../share/kestrova next to the executable's
//                          folder (the launcher's <prefix>/bin); in the build tree (the executable lies
//                          below the build folder): the source tree's resources/ folder; "" when
//                          neither exists.
// Both are read-only places: nothing is ever written there (the log and saved state go to folders of
// their own, see EngineLog.h).

#include <string>

// Folder of the running executable, without a trailing '/'; "" when it cannot be found. Named after
// the folder a macOS application bundle keeps its program in; on Linux it is just the program's folder.
std::string GetAppMacOSPath();
// Folder of the read-only resources, without a trailing '/'; "" when none is found.
std::string GetAppResourcesPath();

// Folder where scans are saved unless the user picks a place, without a trailing '/': as root
// /var/lib/kestrova/SaveScan (made 0700 and owned by root, so no user can plant a file or link in it);
// otherwise $XDG_DATA_HOME/kestrova/SaveScan, else ~/.local/share/kestrova/SaveScan. Missing folders are
// made; "" when the folder cannot be made or is not safe (not a real folder of ours, or writable by
// others while running as root).
std::string GetSavedScanFolder();
// Tests: use this folder instead (an empty text restores the rule above).
void SetSavedScanFolderForTesting(const std::string& folder);

// Tests: use these folders instead (an empty text restores the detection).
void SetAppPathsForTesting(const std::string& macosPath, const std::string& resourcesPath);

// The running user's home folder: $HOME when it is an absolute path, else the password database's
// entry for the effective user; "" when neither gives one.
std::string GetCurrentUserHome();
