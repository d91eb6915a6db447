/*
 * Opens a file path or an https address with xdg-open, under the invoking user's account when the
 * process is root. The target is first turned into an argument list, and an empty list means
 * refusal. A root process then looks up the account to use, and a doubly forked child switches to
 * it, resets its session variables and executes the opener.
 */
#include "shell/QVOpenAsUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QStringList>
#include <QUrl>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool HasControl(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

// The account to drop to: the first of PKEXEC_UID, SUDO_UID that names a known, non-root account.
bool InvokingAccount(uid_t* uid, gid_t* gid, std::string* name, std::string* home)
{
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = getenv(variable);
        if (!value || !*value) continue;
        char* end = nullptr;
        const unsigned long number = strtoul(value, &end, 10);
        // The whole value must be a number: "1000" passes, "1000x" leaves end on the x, and "-1"
        // wraps to a huge value above the limit. A rejected variable moves the search on to the
        // next one.
        if (*end != '\0' || number == 0 || number > 0x7fffffffUL) continue;
        const passwd* account = getpwuid(static_cast<uid_t>(number));
        if (!account) continue;
        *uid = account->pw_uid;
        *gid = account->pw_gid;
        *name = account->pw_name;
        *home = account->pw_dir ? account->pw_dir : "/";
        return true;
    }
    return false;
}

}  // namespace

QStringList OpenAsUserArguments(const QString& target)
{
    if (target.isEmpty() || HasControl(target)) return {};
    // An absolute path begins with a slash, so xdg-open cannot take it for an option.
    if (target.startsWith(QLatin1Char('/'))) return {QStringLiteral("xdg-open"), target};
    const QUrl url(target, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return {QStringLiteral("xdg-open"), QString::fromLatin1(url.toEncoded())};
    return {};
}

bool OpenAsInvokingUser(const QString& target)
{
    const QStringList arguments = OpenAsUserArguments(target);
    if (arguments.isEmpty()) return false;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::string name, home;
    const bool asRoot = geteuid() == 0;
    // As root without a known invoking user nothing is started: better no window than a root browser.
    if (asRoot && !InvokingAccount(&uid, &gid, &name, &home)) return false;
    std::vector<std::string> argv;
    for (const QString& a : arguments) argv.push_back(a.toStdString());
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // A second fork so the opener is not left as this process's zombie.
        if (fork() != 0) _exit(0);
        if (asRoot) {
            // Groups and gid go first, because after setuid the process no longer has the right to
            // change them. A failure ends the child before the opener runs.
            if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
            setenv("HOME", home.c_str(), 1);
            setenv("USER", name.c_str(), 1);
            setenv("LOGNAME", name.c_str(), 1);
            const std::string runtime = "/run/user/" + std::to_string(uid);
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            const std::string bus = "unix:path=" + runtime + "/bus";
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        }
        // The pointers refer into argv's strings, and execvp needs the closing null.
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execvp(raw[0], raw.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The wait covers only the first child, which exits right after the second fork, so true does
    // not mean that the opener started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
