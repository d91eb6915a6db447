#pragma once
// The user a root process runs for. The application runs as root to read raw devices; it is started
// for a user by pkexec (PKEXEC_UID) or by sudo (SUDO_UID, and SUDO_USER naming the same account). What
// it writes for the user (saved scans, recovered files) belongs to that user, and its panels start in
// that user's folders. Every reader of these variables asks here, so all agree on one account.

#include <sys/types.h>

#include <string>

struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    // The account's home folder from the user database ("/" when it names none).
    std::string home;
};

// When this process runs as root: the first of PKEXEC_UID, SUDO_UID (each a plain decimal id of at
// most 10 digits) and SUDO_USER (an account name) that names an existing account other than root. A
// value that is set but names no such account is skipped, never guessed around. False otherwise, and
// always false when the process does not run as root.
bool GetInvokingUser(InvokingUser* user);
