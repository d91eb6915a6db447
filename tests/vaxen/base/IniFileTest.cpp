/*
 * Checks how an INI text becomes sections and keys, and how an edited value gets back to disk.
 * Each load case writes its text to a real file, loads it with a new reader and runs its lookups
 * on what was kept, even when the load itself failed. The second test follows one reader through
 * failed loads, an edit, a change of the file from outside and a reload, so its steps depend on
 * their order.
 */
#include "base/CIniFile.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The value is what the output string must hold after the call, and that string starts as
// "untouched". This tells two failures with result -1 apart: an unknown section leaves the string
// alone, while a missing key or an empty value in a known section clears it.
struct Lookup {
    std::string section;
    std::string key;
    int32_t result;
    std::string value;
};

struct Case {
    const char* name;
    std::string text;
    int32_t loadResult;
    std::vector<Lookup> lookups;
};

TEST(IniFileTest, LoadAndLookUp)
{
    const Case cases[] = {
        {"settings file", "[UserExperience]\nbRevise=0\n", 0, {{"UserExperience", "bRevise", 0, "0"}}},
        {"no newline at the end", "[UserExperience]\nbRevise=0", 0, {{"UserExperience", "bRevise", 0, "0"}}},
        {"key before any section",
         "bRevise=0\n[UserExperience]\n",
         -1,
         {{"UserExperience", "bRevise", -1, "untouched"}}},
        {"split at the first equals sign", "[s]\na=b=c\n", 0, {{"s", "a", 0, "b=c"}}},
        {"later value wins", "[s]\nk=1\nk=2\n", 0, {{"s", "k", 0, "2"}}},
        {"unknown section and key", "[s]\nk=1\n", 0, {{"t", "k", -1, "untouched"}, {"s", "missing", -1, ""}}},
        {"empty value", "[s]\nk=\n", 0, {{"s", "k", -1, ""}}},
        {"blanks are kept", "[s]\n k = v \n", 0, {{"s", " k ", 0, " v "}, {"s", "k", -1, ""}}},
        {"other lines ignored", "; comment\n\n[s]\nplain words\nk=v\n", 0, {{"s", "k", 0, "v"}}},
        {"bracket without close stops the load, earlier sections stay",
         "[a]\nx=1\n[b\ny=2\n",
         -1,
         {{"a", "x", 0, "1"}, {"b", "y", -1, "untouched"}}},
        {"text around the brackets", "junk[sec]tail\nk=v\n", 0, {{"sec", "k", 0, "v"}}},
        {"sections switch",
         "[a]\nk=1\n[b]\nk=2\n[a]\nj=3\n",
         0,
         {{"a", "k", 0, "1"}, {"b", "k", 0, "2"}, {"a", "j", 0, "3"}}},
        {"line longer than 1023 characters is read as several",
         "[s]\n" + std::string(1023, 'p') + "k=v\n",
         0,
         {{"s", "k", 0, "v"}}},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File("UIConfig.ini");
        ASSERT_TRUE(kvtest::WriteFileText(path, c.text));
        CIniFile ini;
        EXPECT_EQ(ini.Load(path.c_str()), c.loadResult);
        for (const Lookup& l : c.lookups) {
            std::string out = "untouched";
            EXPECT_EQ(ini.GetValue(l.section, l.key, out), l.result) << l.section << "/" << l.key;
            EXPECT_EQ(out, l.value) << l.section << "/" << l.key;
        }
    }
}

TEST(IniFileTest, MissingFileAndRewriting)
{
    kvtest::TempDir dir;
    CIniFile ini;
    EXPECT_EQ(ini.Load(dir.File("absent.ini").c_str()), -1);
    EXPECT_EQ(ini.Load(nullptr), -1);

    std::string path = dir.File("UIConfig.ini");
    ASSERT_TRUE(kvtest::WriteFileText(path, "; note\n[b]\nk=1\n[a]\nx=2\n"));
    ASSERT_EQ(ini.Load(path.c_str()), 0);
    // No separate save is called before the bytes are read back, so SetValue itself must write the
    // file. The rewrite comes from the parsed data: sections appear in name order and the note
    // line is gone.
    EXPECT_EQ(ini.SetValue("a", "x", "9"), 0);
    EXPECT_EQ(ini.SetValue("a", "new", "1"), -1);  // only existing keys are set
    EXPECT_EQ(ini.SetValue("c", "x", "1"), -1);
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "[a]\nx=9\n[b]\nk=1\n");

    ASSERT_TRUE(kvtest::WriteFileText(path, "[a]\nx=3\n"));
    // Reload takes no path and so must use the one from the last Load.
    EXPECT_EQ(ini.Reload(), 0);
    std::string out;
    EXPECT_EQ(ini.GetValue("a", "x", out), 0);
    EXPECT_EQ(out, "3");
    EXPECT_EQ(ini.GetValue("b", "k", out), -1);  // a load starts afresh

    // Only the ends are trimmed; the blank between a and b stays.
    EXPECT_EQ(CIniFile::Trim(" \t a b \t"), "a b");
    EXPECT_EQ(CIniFile::Trim(" \t "), "");
}

}  // namespace
