#pragma once
// Opens web links for the user: `xdg-open` started from an argument vector (never a shell) as the
// user who started the application (PKEXEC_UID, SUDO_UID or SUDO_USER) when it runs as root, so no browser
// or handler ever runs with root's rights. Only http and https links are opened.

#include <QString>

#include <sys/types.h>

#include <string>
#include <vector>

class UrlOpener {
public:
    // An absolute http or https address with a host and no control characters or spaces.
    static bool IsAllowedLink(const QString& url);
    // The argument vector that opens the link.
    static std::vector<std::string> Arguments(const QString& url);
    // The account the opener runs as: this process's own when not root, else the invoking user named
    // by PKEXEC_UID, SUDO_UID or SUDO_USER (GetInvokingUser: an existing account other than root). False
    // when root has no invoking user: then nothing is opened.
    static bool InvokingUser(uid_t* uid);
    // Starts the opener without waiting for it; false when the link is refused or nothing started.
    static bool OpenLink(const QString& url);
};
