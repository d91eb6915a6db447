#pragma once
// The launcher's work: choose the interface language (from the user's preferred language and the
// settings file's language table, remembered there once chosen) and start the application as root
// with that code as its only argument, through pkexec and the polkit action of the installed
// application. Commands are always started from an argument vector, never through a shell.

#include <functional>
#include <string>
#include <vector>

class SettingsFile;

// How a hand-over to pkexec ended: it could not be started (spawnError, an errno), or it ended with
// status (pkexec's own 126 and 127, or the application's status once it ran), having written errors.
struct LaunchOutcome {
    int spawnError = 0;
    int status = 0;
    std::string errors;
};

class RunScript {
public:
    // Runs a program with arguments and waits for it, passing its error output on to ours.
    using Exec =
        std::function<LaunchOutcome(const std::string& program, const std::vector<std::string>& argv)>;
    // Tells the person why the application could not start (a window where there is a display).
    using ShowProblem = std::function<void(const std::string& title, const std::string& text)>;

    // Asks for the administrator's password and starts the program at path as root with the language
    // code as its one argument, through pkexec, and waits for it: pkexec becomes the application, and
    // only its end tells whether the password could be asked for at all. When it could not (no polkit
    // agent, no polkit service, pkexec missing, not authorised) the person is told why and what to do;
    // a dismissed password dialog says nothing. Answers the application's status once it ran, 126 for
    // a dismissed dialog, 127 when it was not started as root, EINVAL for a path that is not absolute.
    // A saved scan the user opened (savedScan, a path SavedScanToOpen accepted, or empty) goes to the
    // application as its second argument.
    static int RunTool(const std::string& path, const std::string& savedScan = {});
    static int RunTool(const std::string& path, const std::string& language, const Exec& exec,
                       const ShowProblem& show, const std::string& savedScan = {});
    // The explanation for an outcome, empty when there is nothing to explain.
    static std::string LaunchProblem(const LaunchOutcome& outcome, const std::string& path);
    // The argument vector handed to pkexec: the application, the language code, and the saved scan to
    // open when there is one (each its own element: nothing is ever read by a shell).
    static std::vector<std::string> PkexecArguments(const std::string& path, const std::string& language,
                                                    const std::string& savedScan = {});
    // The launcher's argument (the desktop entry's file to open) as the saved scan to hand on: its
    // absolute real path, when it names a regular file this user may read and that path holds no
    // control character and at most 4095 bytes; "" otherwise.
    static std::string SavedScanToOpen(const char* argument);

    // The interface language for this user.
    static std::string GetCurrentLanguage();
    static std::string GetCurrentLanguage(const std::string& preferred, const SettingsFile& settings);
    // The user's first preferred language from the locale settings ("de_DE.UTF-8" gives "de-DE";
    // "C" and "POSIX" give "en").
    static std::string PreferredLanguage();
    // A language tag (two or three letters, up to two subtags of 2–8 letters or digits).
    static bool IsLanguageCode(const std::string& code);

    // The installed application started as root.
    static std::string ApplicationPath();
    // The settings file as the launcher sees it: the shipped one, with the user's own copy in
    // ~/.config/kestrova where the launcher writes.
    static SettingsFile LauncherSettings();
};
