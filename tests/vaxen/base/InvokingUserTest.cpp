#include "base/InvokingUser.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// The three variables as a test sets them; unset on the way out, whatever the test did.
class InvokingUserTest : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_USER"}) unsetenv(name);
    }
    static void Set(const char* name, const char* value)
    {
        if (value != nullptr) setenv(name, value, 1);
    }
};

// daemon (1) and nobody (65534) are in every Debian passwd; root (0) is never an invoking user.
TEST_F(InvokingUserTest, PkexecThenSudoIdThenSudoName)
{
    if (geteuid() != 0) GTEST_SKIP() << "only a root process runs for another user";
    struct Case {
        const char* pkexec;
        const char* sudoUid;
        const char* sudoUser;
        int expected;  // -1: nobody is named
    } cases[] = {
        {"65534", nullptr, nullptr, 65534},   // pkexec
        {nullptr, "65534", nullptr, 65534},   // sudo
        {nullptr, nullptr, "nobody", 65534},  // sudo with the name only (sudo -E keeping SUDO_USER)
        {nullptr, "65534", "daemon", 65534},  // the id wins over the name
        {"1", "65534", "nobody", 1},          // pkexec wins over sudo
        {"0", "65534", nullptr, 65534},       // root is skipped, not taken
        {nullptr, "0", "root", -1},           // sudo by root itself: nobody to hand files to
        {nullptr, "65534; rm -rf /", nullptr, -1},
        {nullptr, "4000000", nullptr, -1},      // no such account
        {nullptr, "4000000", "nobody", 65534},  // a stale id falls back to the name
        {nullptr, "99999999999", nullptr, -1},  // more digits than an id has
        {nullptr, "", "", -1},
        {nullptr, nullptr, "no/such", -1},
        {nullptr, nullptr, "no-such-account-here", -1},
        {nullptr, nullptr, nullptr, -1},
    };
    for (const Case& c : cases) {
        Clear();
        Set("PKEXEC_UID", c.pkexec);
        Set("SUDO_UID", c.sudoUid);
        Set("SUDO_USER", c.sudoUser);
        InvokingUser user;
        const bool found = GetInvokingUser(&user);
        const std::string what = std::string(c.pkexec ? c.pkexec : "-") + " " +
                                 (c.sudoUid ? c.sudoUid : "-") + " " + (c.sudoUser ? c.sudoUser : "-");
        EXPECT_EQ(found, c.expected >= 0) << what;
        if (found && c.expected >= 0) {
            EXPECT_EQ(static_cast<int>(user.uid), c.expected) << what;
            EXPECT_FALSE(user.name.empty()) << what;
            EXPECT_EQ(user.home.front(), '/') << what;
        }
    }
}

// Run as root, the check runs in a child that has become nobody (65534) first.
TEST_F(InvokingUserTest, AnOrdinaryProcessRunsForNobodyElse)
{
    Set("SUDO_UID", "1");
    Set("SUDO_USER", "daemon");
    if (geteuid() != 0) {
        InvokingUser user;
        EXPECT_FALSE(GetInvokingUser(&user));
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        InvokingUser user;
        _exit(GetInvokingUser(&user) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another user was named; 2: could not become nobody";
}

}  // namespace
