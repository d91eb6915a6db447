// Volume recognition through loop devices attached to images, as device
// enumeration meets them on the machine.

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "vaxen/volumes/RecognitionHelpers.h"

namespace {

using kvtest::Answer;
using kvtest::AskVolumeDevice;
using kvtest::Blkid;

TEST(VolumeRecognitionLoopTest, LoopDevices)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("losetup");
    KV_REQUIRE_TOOL("mkfs.vfat");
    // Declared before the loop devices, so it is destroyed after them and the FAT image outlives
    // its loop device.
    kvtest::TempDir dir;
    const std::string fat = dir.File("fat32.img");
    // 40 << 20 bytes are 81,920 sectors of 512; one sector per cluster keeps the volume above the
    // 65,525 clusters that FAT32 needs, which two per cluster would miss.
    ASSERT_TRUE(kvtest::MakeFatImage(fat, 40 << 20, 32, "LOOPVOL", {"-s", "1"}));
    kvtest::LoopDevice fatLoop(fat);
    ASSERT_TRUE(fatLoop.ok());
    const Answer a = AskVolumeDevice(fatLoop.device());
    EXPECT_EQ(a.type, 2u);
    EXPECT_EQ(a.name, "LOOPVOL");
    EXPECT_EQ(a.name, Blkid(fatLoop.device(), "LABEL"));

    kvtest::LoopDevice apfsLoop(kvtest::Sample("apfs.raw"));
    ASSERT_TRUE(apfsLoop.ok());
    const Answer b = AskVolumeDevice(apfsLoop.device());
    EXPECT_EQ(b.type, 9u);
    EXPECT_EQ(b.name, "apfs_test");
}

}  // namespace
