/*
 * Turns a start by the desktop user into a pkexec command and explains a start that failed. The
 * short RunTool supplies the chosen language, the real spawner and the real window to the long
 * one, which checks its inputs, runs the argument vector and passes the outcome to LaunchProblem.
 * The language comes from the locale variables, matched against the table in the settings file;
 * that file is the only place where the choice lasts between runs.
 */
#include "launcher/RunScript.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/AppPaths.h"
#include "launcher/LaunchProblemWindow.h"
#include "platform/SettingsFile.h"
#include "platform/StartRefusal.h"

extern char** environ;

namespace {

const char* const kPkexec = "/usr/bin/pkexec";
// Bounds the kept text, not the reading: SpawnAndWait goes on draining the pipe past this size.
// The size is tested before the append, so the text can end up to 4095 bytes above 1048576.
constexpr size_t kMaxOutput = 1 << 20;

// pkexec's status when it could not obtain the authorisation (no agent, not authorised, wrong password).
constexpr int kPkexecNotAuthorized = 127;

// Runs pkexec and waits for it; its error output goes on to ours and is kept for the explanation.
LaunchOutcome SpawnAndWait(const std::string& program, const std::vector<std::string>& argv)
{
    LaunchOutcome outcome;
    // These pointers borrow the strings of argv, and the null entry marks the end of the list for
    // posix_spawn.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    // Both ends close on exec. The child keeps only the copy that adddup2 makes at its error
    // output, which does not carry that flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.spawnError = errno;
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn answers the error number itself instead of setting errno. It takes program as a
    // path and does not search PATH.
    outcome.spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before the loop: while it is open, read never reports
    // the end of the output.
    close(pipeFds[1]);
    if (outcome.spawnError != 0) {
        close(pipeFds[0]);
        return outcome;
    }
    char buffer[4096];
    // The pipe is emptied before waitpid, because a child blocked on a full pipe would never end.
    // The loop stops when the last holder of the write end has closed it.
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (write(STDERR_FILENO, buffer, static_cast<size_t>(n)) < 0) {
            // Our own error output is gone; the explanation still gets the text.
        }
        if (outcome.errors.size() < kMaxOutput) outcome.errors.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes 128 plus its number, as shells report it: signal 9 gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// The last line pkexec wrote, for the details of the explanation.
std::string LastLine(const std::string& text)
{
    // Trailing line ends are skipped first, so a final newline does not give an empty line. For
    // "a\nError\n" end is 6 and start is 1, and the five characters from index 2 are "Error". Text
    // of line ends alone gives "".
    std::string line;
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return line;
    size_t start = text.find_last_of('\n', end);
    line = text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
    if (line.size() > 300) line.resize(300);
    return line;
}

// A missing node and a node of another type both give "", so callers need to test only for empty.
// The library hands out an allocated copy of the text, which is freed here.
std::string StringValue(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string value = text != nullptr ? text : "";
    free(text);
    return value;
}

}  // namespace

// The first element is only the name the program sees as its own; the file to execute is given to
// Exec separately. Without a saved scan the element is left out, not passed as an empty argument.
std::vector<std::string> RunScript::PkexecArguments(const std::string& path, const std::string& language,
                                                    const std::string& savedScan)
{
    std::vector<std::string> argv = {"pkexec", path, language};
    if (!savedScan.empty()) argv.push_back(savedScan);
    return argv;
}

// The checks run on the resolved path, so a symbolic link is judged by its target and a relative
// argument becomes independent of the working folder. An accepted path resolves to itself, so
// RunTool can put it through the same checks again.
std::string RunScript::SavedScanToOpen(const char* argument)
{
    if (argument == nullptr || *argument == '\0') return {};
    char* resolved = realpath(argument, nullptr);
    if (resolved == nullptr) return {};
    std::string path(resolved);
    free(resolved);
    struct stat st {};
    if (path.size() > 4095 || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        access(path.c_str(), R_OK) != 0)
        return {};
    // The unsigned type matters: where char is signed, the bytes of a UTF-8 name from 0x80 up
    // would be negative and count as below 0x20.
    for (const unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return {};
    return path;
}

int RunScript::RunTool(const std::string& path, const std::string& savedScan)
{
    return RunTool(path, GetCurrentLanguage(), &SpawnAndWait, &ShowLaunchProblem, savedScan);
}

// A path that is not absolute ends with EINVAL before anything is run or shown. A saved scan that
// fails its check is dropped and the application starts without it. show may be empty, but exec
// must be callable.
int RunScript::RunTool(const std::string& path, const std::string& language, const Exec& exec,
                       const ShowProblem& show, const std::string& savedScan)
{
    // The code reaches a root process: only a language tag goes, anything else becomes English.
    const std::string code = IsLanguageCode(language) ? language : "en";
    if (path.empty() || path[0] != '/') return EINVAL;
    // The file too: only a path the launcher checked, as one argument of its own.
    const std::string file = savedScan.empty() ? std::string() : SavedScanToOpen(savedScan.c_str());
    const LaunchOutcome outcome = exec(kPkexec, PkexecArguments(path, code, file));
    const std::string problem = LaunchProblem(outcome, path);
    if (!problem.empty() && show) show(StartRefusalTitle(), problem);
    // pkexec's status (126 dismissed, 127 not started as root) or the application's own.
    if (outcome.spawnError != 0) return kPkexecNotAuthorized;
    return outcome.status;
}

// The spawn error is tested first because status then still holds its initial 0. Status 1 counts
// as a running copy only together with the message, and after that only 127 is explained, so a
// dismissed dialog (126) gives "". The causes are told apart by phrases in the error output, so
// these must match the wording that is really printed.
std::string RunScript::LaunchProblem(const LaunchOutcome& outcome, const std::string& path)
{
    const std::string terminal =
        "From a terminal you can also start it as root yourself:\n    sudo " + path + " en";
    if (outcome.spawnError != 0) {
        return "Kestrova Data Recovery reads disks directly and needs the administrator's rights, which it "
               "asks "
               "for through pkexec. pkexec could not be started (" +
               std::string(strerror(outcome.spawnError)) +
               ").\n\nInstall the package \"pkexec\" (sudo apt install pkexec) and start Kestrova Data "
               "Recovery "
               "again.\n\n" +
               terminal;
    }
    // The application's own refusal: another copy holds its lock (one still ending included: it lets
    // go of the lock as it quits, within seconds).
    if (outcome.status == 1 &&
        outcome.errors.find("the application is already running") != std::string::npos) {
        return AlreadyRunningText();
    }
    if (outcome.status != kPkexecNotAuthorized) return {};
    const std::string detail = LastLine(outcome.errors);
    std::string text = "Kestrova Data Recovery reads disks directly and needs the administrator's rights. ";
    if (outcome.errors.find("authentication agent") != std::string::npos) {
        // pkexec needed a password, and no program of this session could ask for it.
        text +=
            "No password could be asked for: no polkit authentication agent runs in this desktop session, "
            "and the agent is what shows the password dialog. Nothing is wrong with your account or your "
            "password.\n\nLog in to a desktop session that starts an agent (GNOME, KDE Plasma, Xfce, "
            "Cinnamon and MATE do), or start one in this session (for example: sudo apt install lxpolkit, "
            "then run lxpolkit), and start Kestrova Data Recovery again.\n\n";
    } else if (outcome.errors.find("authority") != std::string::npos ||
               outcome.errors.find("Could not connect") != std::string::npos) {
        // pkexec could not reach the polkit service at all.
        text +=
            "No password could be asked for: the polkit service, which pkexec asks, does not run or cannot "
            "be reached on the system bus.\n\nStart it (sudo systemctl start polkit) or install it (sudo apt "
            "install polkitd), then start Kestrova Data Recovery again.\n\n";
    } else {
        // This is the answer for a 127 whose output holds none of the phrases above; the details
        // line added below then carries the actual message.
        text +=
            "The administrator's rights were refused for your account. Check that it may administer this "
            "computer (it is in the group \"sudo\"), then start Kestrova Data Recovery again.\n\n";
    }
    text += terminal;
    if (!detail.empty()) text += "\n\nDetails: " + detail;
    return text;
}

bool RunScript::IsLanguageCode(const std::string& code)
{
    // "zh-Hant-TW" passes as a language with two subtags, while "de_DE" fails on the underscore.
    // The longest match has 3 + 9 + 9 = 21 characters, so the limit of 24 refuses no valid tag and
    // keeps long input away from the expression.
    static const std::regex tag("^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$");
    return code.size() <= 24 && std::regex_match(code, tag);
}

std::string RunScript::PreferredLanguage()
{
    std::string value;
    // The first variable that is set and not empty decides alone; the later ones are not consulted
    // even if its value ends up as "en".
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = getenv(name);
        if (v != nullptr && *v != '\0') {
            value = v;
            break;
        }
    }
    // A cut whose mark is absent keeps the whole value, since find then gives npos.
    // "de_AT.UTF-8:en" becomes "de_AT.UTF-8", then "de_AT"; the last cut serves values such as
    // "de_DE@euro".
    value = value.substr(0, value.find(':'));
    value = value.substr(0, value.find('.'));
    value = value.substr(0, value.find('@'));
    if (value.empty() || value == "C" || value == "POSIX") return "en";
    for (char& c : value)
        if (c == '_') c = '-';
    return value;
}

std::string RunScript::GetCurrentLanguage()
{
    return GetCurrentLanguage(PreferredLanguage(), LauncherSettings());
}

// The order of precedence is the Pexor key, whatever its value, then a stored CurLanguage, then a
// search of the table for the system's tag, then English. CurLanguage holds a key of
// SupportLanguage, not a code: if the table maps "German" to "de-DE", "German" is stored and
// "de-DE" is answered.
std::string RunScript::GetCurrentLanguage(const std::string& preferred, const SettingsFile& settings)
{
    std::string system = preferred;
    std::string result = "en";
    // These tags set result as well as system, so they are answered even when the table lacks
    // them. Another tag, such as "fr-FR", needs a table entry or ends as "en".
    if (system == "zh-Hant" || system == "zh-HK" || system == "zh-MO" || system == "zh-TW")
        system = result = "zh-Hant-TW";
    if (system == "zh-Hans") system = result = "zh-Hans-CN";
    if (system == "pt") system = result = "pt-BR";

    PlistPtr root = settings.Load();
    plist_t support = root ? plist_dict_get_item(root.get(), "SupportLanguage") : nullptr;
    if (support != nullptr && plist_get_node_type(support) != PLIST_DICT) support = nullptr;
    if (root && plist_dict_get_item(root.get(), "Pexor") != nullptr) return "ja";

    const std::string current =
        root ? StringValue(plist_dict_get_item(root.get(), "CurLanguage")) : std::string();
    // A stored choice ends the search even when the table has no code for it; the answer is then
    // the default worked out above, and nothing is written.
    if (!current.empty()) {
        if (support != nullptr) {
            const std::string code = StringValue(plist_dict_get_item(support, current.c_str()));
            if (!code.empty()) return code;
        }
        return result;
    }

    if (support != nullptr) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(support, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // key is an allocated copy that has to be freed in every round, while value still
            // belongs to support. A null key marks the end of the table.
            plist_dict_next_item(support, it, &key, &value);
            if (key == nullptr) break;
            const bool match = StringValue(value) == system;
            if (match) {
                // WriteString loads and stores a tree of its own, so the iteration over support is
                // not disturbed. Its result is ignored: if the write fails, the choice is made
                // afresh at the next start.
                settings.WriteString("CurLanguage", key);
                result = system;
            }
            free(key);
            if (match) break;
        }
        free(it);
    }
    // Once stored, English also holds after a change of locale, because CurLanguage is read before
    // the table is searched.
    if (result == "en") settings.WriteString("CurLanguage", "English");
    return result;
}

namespace {
// Kept whole in the launcher's read-only data (an optimised build may otherwise build the string from
// pieces), so a look at the installed launcher shows the path it hands pkexec.
[[gnu::used]] const char kApplicationPath[] = KV_APP_INSTALL_PATH;
}  // namespace

std::string RunScript::ApplicationPath()
{
    return kApplicationPath;
}

// Either path may come out empty. Without an absolute HOME there is nowhere to write, so the
// language is chosen again at each start.
SettingsFile RunScript::LauncherSettings()
{
    const std::string resources = GetAppResourcesPath();
    const std::string shipped = resources.empty() ? std::string() : resources + "/LocalVersionMessage.plist";
    std::string own;
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/')
        own = std::string(home) + "/.config/kestrova/LocalVersionMessage.plist";
    return SettingsFile(shipped, own);
}
