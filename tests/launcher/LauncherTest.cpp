// The launcher: the language it chooses and remembers, the argument vector pkexec gets, commands run
// without a shell, and the installed desktop entry and polkit action as their own checkers read them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher/RunScript.h"
#include "platform/SettingsFile.h"
#include "support/TestSupport.h"

namespace {

// Exercises RunScript and its use of SettingsFile with temporary files and callbacks, so pkexec
// does not start and no window opens. The helper here turns a fragment of keys into a whole
// property list, which the fixture writes as the shipped settings; whether own.plist exists
// afterwards shows if a language was stored. The launch tests give RunTool one callback that
// captures the command and returns a prepared outcome, and another that captures the message for
// the person. The last tests change the process environment and run outside checkers on the
// desktop entry and the policy.
std::string Plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

// The key is the name that gets stored as CurLanguage, the string is the code that gets returned:
// preferred "de" returns "de" and stores "Deutsch".
const std::string kSupport =
    "<key>SupportLanguage</key><dict><key>English</key><string>en</string><key>Deutsch</key><string>de</"
    "string>"
    "<key>Traditional Chinese</key><string>zh-Hant-TW</string></dict>";

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kv-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // Only the folder goes into the shell command. The oddly named files the tests put inside are
    // removed with it and their names are not parsed by the shell.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    // Gives each case a fresh start: the shipped file is rewritten and the private copy removed,
    // so a language stored by one case cannot decide the next. The temporary stream is closed at
    // the end of its statement, before the SettingsFile is made.
    SettingsFile Settings(const std::string& body)
    {
        std::ofstream(m_dir + "/shipped.plist") << Plist(body);
        std::remove((m_dir + "/own.plist").c_str());
        return SettingsFile(m_dir + "/shipped.plist", m_dir + "/own.plist");
    }
    std::string m_dir;
};

TEST_F(LauncherTest, LanguageChoiceAndWhatIsRemembered)
{
    struct Case {
        const char* name;
        std::string body;
        const char* preferred;
        const char* expected;
        const char* stored;  // CurLanguage afterwards, null: nothing written
    } cases[] = {
        {"zh-HK maps to the traditional table entry", kSupport, "zh-HK", "zh-Hant-TW", "Traditional Chinese"},
        {"a region the table lacks gives English", kSupport, "de-AT", "en", "English"},
        {"German found and remembered", kSupport, "de", "de", "Deutsch"},
        {"zh-Hans without an entry: mapped, nothing stored", kSupport, "zh-Hans", "zh-Hans-CN", nullptr},
        {"Pexor wins", kSupport + "<key>Pexor</key><true/>", "de", "ja", nullptr},
        {"remembered choice wins", kSupport + "<key>CurLanguage</key><string>Deutsch</string>", "fr", "de",
         nullptr},
        {"remembered name unknown", kSupport + "<key>CurLanguage</key><string>Klingon</string>", "pt",
         "pt-BR", nullptr},
    };
    for (const Case& c : cases) {
        SettingsFile settings = Settings(c.body);
        EXPECT_EQ(RunScript::GetCurrentLanguage(c.preferred, settings), c.expected) << c.name;
        struct stat st {};
        // Looks for the file instead of reading the key, because two cases ship a CurLanguage of
        // their own and a read could not tell that from a write.
        const bool written = stat((m_dir + "/own.plist").c_str(), &st) == 0;
        if (c.stored == nullptr) {
            EXPECT_FALSE(written) << c.name;
        } else {
            EXPECT_EQ(settings.ReadString("CurLanguage"), c.stored) << c.name;
        }
    }
    // A missing settings file: the default, nothing written.
    SettingsFile none(m_dir + "/none.plist", m_dir + "/own.plist");
    // Settings() is not used for this check, so the private copy has to be removed here for the
    // stat below to mean anything.
    std::remove((m_dir + "/own.plist").c_str());
    EXPECT_EQ(RunScript::GetCurrentLanguage("de", none), "en");
    struct stat st {};
    EXPECT_NE(stat((m_dir + "/own.plist").c_str(), &st), 0);
}

TEST_F(LauncherTest, PkexecGetsTheApplicationAndOneCheckedCode)
{
    std::string program;
    std::vector<std::string> argv;
    // Takes the place of the real start. The default outcome counts as an application that
    // started, so RunTool returns 0 and shows no message.
    auto record = [&](const std::string& p, const std::vector<std::string>& a) {
        program = p;
        argv = a;
        return LaunchOutcome{};
    };
    int shown = 0;
    auto show = [&](const std::string&, const std::string&) { ++shown; };
    EXPECT_EQ(RunScript::RunTool("/usr/libexec/kestrova/kestrova-app", "de", record, show), 0);
    EXPECT_EQ(program, "/usr/bin/pkexec");
    EXPECT_EQ(argv, (std::vector<std::string>{"pkexec", "/usr/libexec/kestrova/kestrova-app", "de"}));
    // A string that is no language code is replaced by "en" and the start still goes ahead. No
    // file is passed here, so the language is the last argument.
    RunScript::RunTool("/usr/libexec/kestrova/kestrova-app", "../../etc/passwd", record, show);
    EXPECT_EQ(argv.back(), "en");
    // An application path that is not absolute gives a failure status.
    EXPECT_NE(RunScript::RunTool("relative/app", "en", record, show), 0);
    EXPECT_EQ(shown, 0) << "a started application needs no explanation";
    EXPECT_EQ(RunScript::ApplicationPath(), KV_APP_INSTALL_PATH_EXPECTED);
    // A saved scan the user opened follows as one argument of its own, as its real absolute path; a
    // name that is no readable regular file is left out.
    const std::string scan = m_dir + "/card scan; rm -rf x.rsf";
    // The spaces and the semicolon must reach the argument vector unchanged and in one piece.
    ASSERT_TRUE(kvtest::WriteFileText(scan, "saved"));
    ASSERT_EQ(symlink(scan.c_str(), (m_dir + "/link.rsf").c_str()), 0);
    struct Case {
        std::string argument;
        std::string passed;  // empty: nothing after the language
    };
    // The link must come out as its target. The folder exists but is no regular file, and an empty
    // argument must not add an empty entry to the vector.
    const Case cases[] = {
        {scan, scan}, {m_dir + "/link.rsf", scan}, {m_dir + "/missing.rsf", ""}, {m_dir, ""}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        RunScript::RunTool("/usr/libexec/kestrova/kestrova-app", "en", record, show, c.argument);
        std::vector<std::string> want = {"pkexec", "/usr/libexec/kestrova/kestrova-app", "en"};
        if (!c.passed.empty()) want.push_back(c.passed);
        EXPECT_EQ(argv, want);
    }
    for (const char* good : {"en", "pt-BR", "zh-Hant-TW", "ja"})
        EXPECT_TRUE(RunScript::IsLanguageCode(good)) << good;
    // Covers a single letter, a hyphen with nothing after it, characters outside a code and a text
    // of 23 characters; the longest good code above has 10.
    for (const char* bad : {"", "e", "en;rm", "../x", "en-", "english-language-code-x"})
        EXPECT_FALSE(RunScript::IsLanguageCode(bad)) << bad;
}

// When pkexec cannot ask for the password, or another copy of the application runs, the person is
// told why and what to do, in a window; a dismissed password dialog or an application that ran and
// ended says nothing.
TEST_F(LauncherTest, AStartThatCouldNotAskForThePasswordIsExplained)
{
    const std::string app = "/usr/libexec/kestrova/kestrova-app";
    const struct {
        const char* name;
        // Filled in the order errno of a failed start, exit status, printed text. Status 127
        // stands for several causes and 1 for two, so the text has to tell them apart.
        LaunchOutcome outcome;
        std::vector<std::string> says;  // empty: nothing is shown
        // Mostly advice that belongs to another cause: someone who is not authorised must not be
        // told about a missing agent.
        std::vector<std::string> never;
        // Usually the exit status passed through, but a pkexec that could not start has exit
        // status 0 in its outcome and must still give 127.
        int status;  // the launcher's
    } cases[] = {
        {"no agent",
         {0, 127, "Error executing command as another user: No authentication agent found.\n"},
         {"no polkit authentication agent runs", "lxpolkit", "sudo " + app + " en",
          "Details: Error executing command as another user: No authentication agent found."},
         {"group \"sudo\"", "typed", "not accepted"},
         127},
        {"no polkit service",
         {0, 127,
          "Error getting authority: Error initializing authority: Could not connect: No such file or "
          "directory\n"},
         {"polkit service", "systemctl start polkit"},
         {"group \"sudo\"", "lxpolkit"},
         127},
        {"not authorised",
         {0, 127, "Error executing command as another user: Not authorized\n"},
         {"group \"sudo\"", "Details: Error executing command as another user: Not authorized"},
         {"agent"},
         127},
        {"pkexec missing",
         {ENOENT, 0, ""},
         {"pkexec could not be started", "sudo apt install pkexec"},
         {},
         127},
        {"password dialog dismissed",
         {0, 126, "Error executing command as another user: Request dismissed\n"},
         {},
         {},
         126},
        {"the application ran and ended", {0, 0, ""}, {}, {}, 0},
        {"another copy runs",
         {0, 1, "kestrova: the application is already running\n"},
         {"is already running", "quit it and start"},
         {"sudo ", "Details"},
         1},
        {"the application failed by itself", {0, 1, "kestrova: something else went wrong\n"}, {}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string title, text;
        int shown = 0;
        const auto exec = [&](const std::string&, const std::vector<std::string>&) { return c.outcome; };
        const auto show = [&](const std::string& t, const std::string& body) {
            ++shown;
            title = t;
            text = body;
        };
        EXPECT_EQ(RunScript::RunTool(app, "en", exec, show), c.status);
        // One window at most for a start, even when the message has several parts.
        EXPECT_EQ(shown, c.says.empty() ? 0 : 1);
        if (c.says.empty()) continue;
        EXPECT_EQ(title, "Kestrova Data Recovery cannot start");
        for (const std::string& part : c.says)
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
        for (const std::string& part : c.never)
            EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

TEST_F(LauncherTest, PreferredLanguageFromTheLocale)
{
    const char* saved[4];
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (int i = 0; i < 4; ++i) saved[i] = getenv(names[i]);
    // A later setenv or unsetenv may invalidate the pointers from getenv, so the values are copied
    // before the first change. Afterwards the pointers serve only to tell an unset variable from
    // an empty one.
    std::string keep[4];
    for (int i = 0; i < 4; ++i) keep[i] = saved[i] ? saved[i] : "";
    // Clears all four so that the locale of the machine running the test has no say.
    for (const char* n : names) unsetenv(n);
    // The encoding is dropped and the underscore becomes a hyphen: "de_DE.UTF-8" gives "de-DE".
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(RunScript::PreferredLanguage(), "de-DE");
    // LANGUAGE goes before LANG, which is still German here, and the first entry of its
    // colon-separated list is taken.
    setenv("LANGUAGE", "pt:en", 1);
    EXPECT_EQ(RunScript::PreferredLanguage(), "pt");
    unsetenv("LANGUAGE");
    // "C" names no language, so the default is used.
    setenv("LANG", "C", 1);
    EXPECT_EQ(RunScript::PreferredLanguage(), "en");
    // The environment belongs to the whole process, so later tests would see what is left here.
    // The checks above are EXPECT and not ASSERT, so a failed one still gets to this loop.
    for (int i = 0; i < 4; ++i) {
        if (saved[i])
            setenv(names[i], keep[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

TEST_F(LauncherTest, DesktopEntryAndPolicyPassTheirCheckers)
{
    if (system("command -v desktop-file-validate >/dev/null && command -v xmllint >/dev/null") != 0)
        KV_TOOL_MISSING("desktop-file-validate or xmllint missing");
    EXPECT_EQ(system("desktop-file-validate " KV_SOURCE_DIR "/launcher/kestrova.desktop"), 0);
    // With --noout xmllint checks that the XML is well formed; the rules that matter to the
    // launcher are looked up in the text below.
    EXPECT_EQ(system("xmllint --noout " KV_POLICY_FILE), 0);
    std::ifstream policy(KV_POLICY_FILE);
    const std::string text((std::istreambuf_iterator<char>(policy)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
    // The angle brackets on both sides make the path the whole text of an element, so a longer
    // path that merely contains it does not match.
    EXPECT_NE(text.find(std::string(">") + KV_APP_INSTALL_PATH_EXPECTED + "<"), std::string::npos);
    // This annotation lets pkexec keep the display variables that a graphical application needs.
    EXPECT_NE(text.find("exec.allow_gui\">true<"), std::string::npos);
}

}  // namespace
