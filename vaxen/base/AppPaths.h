#pragma once
// Where the application's own files are, found from the running executable (/proc/self/exe), so
// the build tree runs without installing:
//   GetAppMacOSPath()      the program folder, where the running executable lies; settings such as
//                          "UIConfig.ini" and the optional outside library are looked for there;
//   GetAppResourcesPath()  installed: <prefix>/share/kestrova, found as ../share/kestrova next to the
//                          executable's folder; in the build tree (the executable lies below the build
//                          folder): the source tree's resources/ folder; "" when neither exists.
// Both are read-only places: nothing is ever written there (the log and saved state go to folders of
// their own, see EngineLog.h).

#include <string>

// Folder of the running executable, without a trailing '/'; "" when it cannot be found.
std::string GetAppMacOSPath();
// Folder of the read-only resources, without a trailing '/'; "" when none is found.
std::string GetAppResourcesPath();

// Tests: use these folders instead (an empty text restores the detection).
void SetAppPathsForTesting(const std::string& macosPath, const std::string& resourcesPath);
