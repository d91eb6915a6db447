// Volume recognition as device enumeration runs it, on images made by the real
// tools and read through the engine's own volume device, compared with blkid.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "vaxen/volumes/RecognitionHelpers.h"
#include "volumes/CVolumeAnalyzeController.h"

namespace {

using kvtest::Answer;
using kvtest::AskVolumeDevice;
using kvtest::Blkid;

// What blkid's answer means in the engine's terms, for the file systems whose
// recognisers this build holds (exFAT, NTFS and HFS+ join later).
uint32_t ExpectedType(const std::string& path)
{
    const auto table = GetVolumeAnalyzeFactories();
    const std::string type = Blkid(path, "TYPE"), version = Blkid(path, "VERSION");
    if (type == "vfat" && version == "FAT16") return 1;
    if (type == "vfat" && version == "FAT32") return 2;
    if (type == "exfat" && table[1]) return 7;
    if (type == "ntfs" && table[2]) return 3;
    if (type == "hfsplus") return 8;
    if (type == "apfs") return 9;
    return 10;  // FAT12 among them: blkid reports it, the engine does not
}

TEST(VolumeRecognitionToolsTest, ImagesThroughTheVolumeDevice)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("blkid");
    kvtest::TempDir dir;
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        uint32_t type;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"FAT16", [](auto& p) { return kvtest::MakeFatImage(p, 20 << 20, 16, "DISK16"); }, 1, "DISK16"},
        {"FAT32",
         [](auto& p) {
             return kvtest::MakeFatImage(p, 40 << 20, 32, "DISK32", {"-s", "1"});
         },
         2, "DISK32"},
        {"FAT32 without label",
         [](auto& p) {
             return kvtest::MakeFatImage(p, 40 << 20, 32, "", {"-s", "1"});
         },
         2, ""},
        {"FAT12", [](auto& p) { return kvtest::MakeFatImage(p, 1440 << 10, 12, "FLOPPY"); }, 10, ""},
        {"exFAT", [](auto& p) { return kvtest::MakeExfatImage(p, 64 << 20, "EXLBL"); }, 0, "EXLBL"},
        {"exFAT with a Unicode label", [](auto& p) { return kvtest::MakeExfatImage(p, 64 << 20, "Fotos Ü"); },
         0, "Fotos Ü"},
        {"NTFS", [](auto& p) { return kvtest::MakeNtfsImage(p, 16 << 20, "NTLBL"); }, 0, "NTLBL"},
        {"NTFS with a long Unicode label",
         [](auto& p) { return kvtest::MakeNtfsImage(p, 16 << 20, "Sicherung März 2026"); }, 0,
         "Sicherung März 2026"},
        {"HFS+ sample",
         [](auto& p) {
             return kvtest::WriteFileBytes(p, kvtest::ReadFileBytes(kvtest::Sample("hfsplus.raw")));
         },
         8, "hfsplus_test"},
        {"zeros", [](auto& p) { return kvtest::MakeSparseFile(p, 8 << 20); }, 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File(std::string(c.name) + ".img");
        // A case whose image could not be made fails alone; the cases after it still run.
        if (!c.make(image)) {
            ADD_FAILURE() << "could not make the image";
            continue;
        }
        const Answer a = AskVolumeDevice(image);
        const uint32_t expected = ExpectedType(image);
        if (c.type != 0) {
            EXPECT_EQ(expected, c.type);  // the oracle agrees with the case
        }
        EXPECT_EQ(a.type, expected);
        // Every recogniser names its volume as the disk has it: people tell their sticks apart by it.
        if (a.type != 10) {
            EXPECT_EQ(a.name, c.label);
            EXPECT_EQ(a.name, Blkid(image, "LABEL"));
        }
    }
}

}  // namespace
