/*
 * Works out which account a root process acts for by trying environment variables in turn against
 * the user database. ById and ByName each vet one variable's text, look the account up with a
 * buffer of their own and pass the entry to Fill, which refuses root and copies the fields out.
 * Nothing is cached, so each call reads the environment and the database again.
 */
#include "base/InvokingUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A plain decimal id: digits only, at most 10 of them, and below the "no id" value (uid_t)-1.
bool ParseId(const char* text, uid_t* id)
{
    if (text == nullptr || *text == '\0') return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (const char* p = text; *p != '\0'; ++p, ++digits) {
        // Ten digits cannot overflow the 64-bit value: 4294967295 gets through here and is refused
        // by the range check below.
        if (*p < '0' || *p > '9' || digits >= 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value > 0xFFFFFFFEu) return false;
    *id = static_cast<uid_t>(value);
    return true;
}

// An account name as useradd allows it: no '/', no control character, a bounded length.
bool PlausibleName(const char* text)
{
    if (text == nullptr || *text == '\0') return false;
    size_t length = 0;
    for (const char* p = text; *p != '\0'; ++p, ++length) {
        const auto c = static_cast<unsigned char>(*p);
        if (length >= 256 || c < 0x20 || c == 0x7f || c == '/' || c == ':') return false;
    }
    return true;
}

// A null account means the lookup ran but matched nothing. The strings are copied because the
// entry points into the caller's buffer; a null user only asks whether the account qualifies.
bool Fill(const passwd* account, InvokingUser* user)
{
    if (account == nullptr || account->pw_uid == 0) return false;
    if (user != nullptr) {
        user->uid = account->pw_uid;
        user->gid = account->pw_gid;
        user->name = account->pw_name != nullptr ? account->pw_name : "";
        user->home = account->pw_dir != nullptr && account->pw_dir[0] == '/' ? account->pw_dir : "/";
    }
    return true;
}

bool ById(const char* variable, InvokingUser* user)
{
    uid_t id = 0;
    if (!ParseId(std::getenv(variable), &id) || id == 0) return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An entry too large for the buffer returns an error and counts as no account.
    if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) != 0) return false;
    return Fill(found, user);
}

bool ByName(const char* variable, InvokingUser* user)
{
    const char* name = std::getenv(variable);
    if (!PlausibleName(name)) return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0) return false;
    return Fill(found, user);
}

}  // namespace

bool GetInvokingUser(InvokingUser* user)
{
    if (geteuid() != 0) return false;
    // A failed attempt leaves the user record untouched, since Fill writes only after its checks.
    return ById("PKEXEC_UID", user) || ById("SUDO_UID", user) || ByName("SUDO_USER", user);
}
