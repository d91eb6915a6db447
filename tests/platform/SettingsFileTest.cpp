// The shared settings file: reads load the file anew, a write sets one key and keeps the rest, a
// missing or foreign file reads as no keys and is never created, writes go to the private copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/SettingsFile.h"

namespace {

// Checks SettingsFile with a shipped file and a private copy, both in a temporary folder that each
// test gets anew. A test writes the shipped text with Ship, then reads and writes through the
// class and looks at the disk for what was or was not created. This sample holds a plain string, a
// number kept as a string and a nested dictionary, so a write that lost or flattened other keys
// would show.
const char* const kShipped = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>FristTime</key><string>YES</string>
<key>VersionCheck</key><string>12</string>
<key>en</key><dict><key>AboutURL</key><string>https://example.org/about</string></dict>
</dict></plist>
)";

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kv-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_shipped = m_dir + "/shipped.plist";
        // Only a path: neither folder above the file exists yet, so the first write has to create
        // them.
        m_state = m_dir + "/state/private/LocalVersionMessage.plist";
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    void Ship(const std::string& text) { std::ofstream(m_shipped) << text; }

    std::string m_dir, m_shipped, m_state;
};

TEST_F(SettingsFileTest, WriteKeepsEveryOtherKeyAndGoesToThePrivateCopy)
{
    Ship(kShipped);
    SettingsFile settings(m_shipped, m_state);
    EXPECT_EQ(settings.ReadString("FristTime"), "YES");
    EXPECT_EQ(settings.ReadIntValue("VersionCheck"), 12);
    // From here on reads must give the private copy, which holds the new value together with the
    // keys taken over from the shipped file.
    ASSERT_TRUE(settings.WriteString("FristTime", "NO"));
    EXPECT_EQ(settings.ReadString("FristTime"), "NO");
    EXPECT_EQ(settings.ReadIntValue("VersionCheck"), 12);
    // The item looked up below still belongs to this node, so the pointer has to be held until the
    // check is done.
    PlistPtr en = settings.Read("en");
    ASSERT_TRUE(en);
    ASSERT_NE(plist_dict_get_item(en.get(), "AboutURL"), nullptr);
    // The shipped file is untouched; the private folder is the writer's alone.
    EXPECT_EQ(SettingsFile(m_shipped, "").ReadString("FristTime"), "YES");
    struct stat st {};
    ASSERT_EQ(stat((m_dir + "/state/private").c_str(), &st), 0);
    // The mask leaves just the permission bits; 0700 gives group and others no access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsFileTest, MissingOrForeignFilesReadAsNothingAndAreNotCreated)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file at all
    } cases[] = {{"missing", nullptr},
                 {"not a plist", "hello"},
                 {"array root", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
                 {"empty", ""}};
    for (const Case& c : cases) {
        // Removes what the previous case shipped, so that a null content really means no file.
        std::remove(m_shipped.c_str());
        if (c.content != nullptr) Ship(c.content);
        SettingsFile settings(m_shipped, m_state);
        EXPECT_FALSE(settings.ReadString("FristTime")) << c.name;
        EXPECT_EQ(settings.ReadIntValue("VersionCheck"), 0) << c.name;
        // With no readable dictionary to start from, the write is refused. The private path is the
        // same for all cases, so a file made by one would also fail those after it.
        EXPECT_FALSE(settings.WriteString("FristTime", "NO")) << c.name;
        struct stat st {};
        EXPECT_NE(stat(m_state.c_str(), &st), 0) << c.name;
    }
}

TEST_F(SettingsFileTest, WrongTypesReadAsMissing)
{
    // A dictionary stands where a string is expected and a boolean where a number is. Both must
    // read like absent keys, and true must not turn into 1.
    Ship(
        "<plist "
        "version=\"1.0\"><dict><key>FristTime</key><dict/><key>VersionCheck</key><true/></dict></plist>");
    SettingsFile settings(m_shipped, m_state);
    EXPECT_FALSE(settings.ReadString("FristTime"));
    EXPECT_EQ(settings.ReadIntValue("VersionCheck"), 0);
}

}  // namespace
