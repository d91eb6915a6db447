/*
 * Checks a web link and starts xdg-open on it in a process of its own. OpenLink tests the link
 * first, then settles the account, and for root gathers that account's groups and environment
 * before forking. The child forks again and ends at once; the grandchild gives up root's rights
 * and becomes the opener.
 */
#include "shell/UrlOpener.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QUrl>

#include <cerrno>
#include <cstdlib>

#include "base/InvokingUser.h"

bool UrlOpener::IsAllowedLink(const QString& url)
{
    if (url.isEmpty() || url.size() > 2048) return false;
    for (const QChar c : url)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f) return false;
    // StrictMode turns down a malformed address instead of repairing it, and the host test stops
    // forms such as "https:page", which name no server.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

std::vector<std::string> UrlOpener::Arguments(const QString& url)
{
    return {"xdg-open", url.toStdString()};
}

bool UrlOpener::InvokingUser(uid_t* uid)
{
    if (geteuid() != 0) {
        *uid = geteuid();
        return true;
    }
    ::InvokingUser user;
    if (!GetInvokingUser(&user)) return false;
    *uid = user.uid;
    return true;
}

bool UrlOpener::OpenLink(const QString& url)
{
    if (!IsAllowedLink(url)) return false;
    uid_t uid = 0;
    if (!InvokingUser(&uid)) return false;
    const bool dropRights = geteuid() == 0;

    // Everything the child needs is prepared here: between fork and exec only system calls are made.
    const std::vector<std::string> args = Arguments(url);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    gid_t gid = getegid();
    std::vector<gid_t> groups;
    if (dropRights) {
        const passwd* pw = getpwuid(uid);
        if (pw == nullptr) return false;
        gid = pw->pw_gid;
        int count = 64;
        groups.resize(size_t(count));
        // When 64 entries are too few, getgrouplist returns -1 and puts the needed number in
        // count: with 80 groups the list grows to 80 and the second call fills it.
        if (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(size_t(count));
            if (getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) return false;
        }
        // count now holds the number found; the unused entries are zeros and would reach setgroups
        // as group 0.
        groups.resize(size_t(count));
        envText = {std::string("HOME=") + pw->pw_dir,
                   std::string("USER=") + pw->pw_name,
                   std::string("LOGNAME=") + pw->pw_name,
                   "PATH=/usr/local/bin:/usr/bin:/bin",
                   "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid),
                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(uid) + "/bus"};
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL"}) {
            if (const char* value = std::getenv(name)) envText.push_back(std::string(name) + "=" + value);
        }
    }
    // These pointers lead into envText, so they are taken only after its last push_back, which
    // could move the strings.
    std::vector<char*> envp;
    for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    extern char** environ;
    char** const env = dropRights ? envp.data() : environ;

    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // A second fork, so the opener is never left as a zombie of this long-running process.
        const pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        if (dropRights) {
            // Groups and gid go first, since after setuid the process no longer has the right to
            // change them.
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                _exit(127);
            if (setuid(0) == 0) _exit(127);  // the rights must be gone for good
        }
        execvpe(argv[0], argv.data(), env);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Status 0 means that the second fork worked; a failed exec in the grandchild isn't seen here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
