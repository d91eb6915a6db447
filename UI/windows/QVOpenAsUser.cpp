#include "windows/QVOpenAsUser.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <QStringList>
#include <QUrl>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/InvokingUser.h"

namespace {

bool HasControl(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return true;
    return false;
}

// The account to drop to: the user the application runs for (GetInvokingUser).
bool InvokingAccount(uid_t* uid, gid_t* gid, std::string* name, std::string* home)
{
    InvokingUser user;
    if (!GetInvokingUser(&user)) return false;
    *uid = user.uid;
    *gid = user.gid;
    *name = user.name;
    *home = user.home;
    return true;
}

}  // namespace

QStringList OpenAsUserArguments(const QString& target)
{
    if (target.isEmpty() || HasControl(target)) return {};
    if (target.startsWith(QLatin1Char('/'))) return {QStringLiteral("xdg-open"), target};
    const QUrl url(target, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
        return {QStringLiteral("xdg-open"), QString::fromLatin1(url.toEncoded())};
    return {};
}

bool OpenAsInvokingUser(const QString& target)
{
    QStringList arguments = OpenAsUserArguments(target);
    if (arguments.isEmpty()) return false;
    // A fixed program, not one found through PATH: this may run as root.
    arguments.removeFirst();
    return SpawnAsInvokingUser(QStringLiteral("/usr/bin/xdg-open"), arguments);
}

bool SpawnAsInvokingUser(const QString& program, const QStringList& arguments)
{
    const std::string opener = program.toStdString();
    if (access(opener.c_str(), X_OK) != 0) return false;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::string name, home;
    const bool asRoot = geteuid() == 0;
    // As root without a known invoking user nothing is started: better no window than a root browser.
    if (asRoot && !InvokingAccount(&uid, &gid, &name, &home)) return false;

    // Everything the child needs is made before fork: between fork and exec only calls that are safe
    // in a copy of a threaded process.
    std::vector<std::string> argv{opener};
    for (const QString& a : arguments) argv.push_back(a.toStdString());
    std::vector<std::string> env;
    if (asRoot) {
        const std::string runtime = "/run/user/" + std::to_string(uid);
        env = {"HOME=" + home,
               "USER=" + name,
               "LOGNAME=" + name,
               "PATH=/usr/local/bin:/usr/bin:/bin",
               "XDG_RUNTIME_DIR=" + runtime,
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"};
        for (const char* keep : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANG", "LC_ALL"})
            if (const char* value = getenv(keep)) env.push_back(std::string(keep) + "=" + value);
    } else {
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
    }
    std::vector<gid_t> groups(64);
    int groupCount = static_cast<int>(groups.size());
    if (asRoot && getgrouplist(name.c_str(), gid, groups.data(), &groupCount) < 0) {
        groups.resize(static_cast<size_t>(groupCount));
        if (getgrouplist(name.c_str(), gid, groups.data(), &groupCount) < 0) groupCount = 0;
    }
    std::vector<char*> rawArgv, rawEnv;
    for (std::string& a : argv) rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    for (std::string& e : env) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // A second fork so the opener is not left as this process's zombie.
        if (fork() != 0) _exit(0);
        if (asRoot && (setgroups(static_cast<size_t>(groupCount), groups.data()) != 0 || setgid(gid) != 0 ||
                       setuid(uid) != 0))
            _exit(127);
        execve(rawArgv[0], rawArgv.data(), rawEnv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
