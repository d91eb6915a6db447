#pragma once
// The application's entry. Started with an argument (the launcher starts it as root with the
// interface language, and a saved scan to open as the second when the user opened one), it takes
// that language, keeps the machine awake and runs the event loop.
// Started without one, it starts the launcher, which asks for administrator rights and starts the
// application again, and ends at once with status 1.

#include <functional>
#include <string>

struct EntryDeps {
    // Starts the launcher without waiting for it; false when it could not be started.
    std::function<bool()> startLauncher;
    // Records the interface language for the process.
    std::function<void(const std::string&)> setLanguage;
    std::function<void()> startKeepAwake;
    std::function<void()> stopKeepAwake;
    // Runs the event loop and answers its result.
    std::function<int()> runEventLoop;
    // Records the saved scan to open once the window is up (a path SavedScanArgument accepted).
    std::function<void(const std::string&)> setStartFile;
};

// The decision of main, with its effects passed in.
int RunApplicationEntry(int argc, char** argv, const EntryDeps& deps);

// Prints "argv = CODE", logs the language and makes it the interface language. A code that is not a
// language tag (letters, digits and '-' or '_', at most 16) is logged and ignored: English stays.
void SetAppLanguage(const char* code);

// The second argument as a saved scan to open: an absolute path of at most 4095 bytes without control
// characters that names a regular file; "" otherwise (the argument is then ignored and logged).
std::string SavedScanArgument(const char* argument);

// Whether a refusal to start is said in a window as well as on standard error: when there is a display
// (x11 or wayland, either may be null) and the process was not started through pkexec (pkexecUid null
// or empty): the launcher starts it so, reads the refusal on its error output and says it in a window
// of its own. Started directly (sudo, a root shell) nobody else would.
bool RefusalShownInWindow(const char* x11, const char* wayland, const char* pkexecUid);
// Another copy runs: said on standard error (the launcher reads it there) and, where
// RefusalShownInWindow holds for this process's environment, in a window, which is waited for.
void SayAlreadyRunning();

// Starts the launcher at its installed path with no arguments and without waiting.
bool StartLauncher(const std::string& path);
std::string InstalledLauncherPath();
