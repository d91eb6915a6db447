// The volume-analysis controller: its fixed order, ownership of the
// recognisers, and the answer device enumeration reads from it.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"
#include "vaxen/volumes/RecognitionHelpers.h"
#include "volumes/CVolumeAnalyzeController.h"

namespace {

using kvtest::Answer;
using kvtest::Ask;
using kvtest::MemoryDevice;

// A recogniser that reports a fixed type and counts its destruction.
int g_destroyed = 0;
class FakeAnalyze : public IVolumeAnalyze {
public:
    explicit FakeAnalyze(uint32_t type) : m_type(type) {}
    ~FakeAnalyze() override { ++g_destroyed; }
    FileSystemType GetFileSystemType() override { return static_cast<FileSystemType>(m_type); }
    uint64_t GetSectorCount() override { return 0; }
    void GetVolumeName(char*, int32_t) override {}

private:
    uint32_t m_type;
};

template <uint32_t Type>
IVolumeAnalyze* MakeFake(IStorageDevice*, uint64_t)
{
    return new FakeAnalyze(Type);
}
IVolumeAnalyze* MakeNone(IStorageDevice*, uint64_t)
{
    return nullptr;
}

TEST(VolumeAnalyzeControllerTest, FirstClaimInTableOrderWinsAndAllAreOwned)
{
    struct Case {
        const char* name;
        std::vector<VolumeAnalyzeFactory> table;
        size_t held;
        int reported;  // index in the held list, -1 for none
    };
    const std::vector<Case> cases = {
        {"earlier claim wins", {MakeFake<10>, MakeNone, MakeFake<7>, MakeFake<3>}, 3, 1},
        {"nobody claims", {MakeFake<10>, MakeNone, nullptr, MakeFake<10>}, 2, -1},
        {"first one claims", {MakeFake<1>, MakeFake<9>}, 2, 0},
        {"empty table", {}, 0, -1},
    };
    std::vector<uint8_t> zeros(64 * 512, 0);
    MemoryDevice device(zeros, 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_destroyed = 0;
        {
            CVolumeAnalyzeController controller(&device, 0, c.table);
            ASSERT_EQ(controller.GetVolumeAnalyzers().size(), c.held);
            IVolumeAnalyze* reported = controller.GetVolumeAnalyze();
            if (c.reported < 0) {
                EXPECT_EQ(reported, nullptr);
            } else {
                EXPECT_EQ(reported, controller.GetVolumeAnalyzers()[static_cast<size_t>(c.reported)]);
            }
        }
        EXPECT_EQ(g_destroyed, static_cast<int>(c.held));
    }
}

TEST(VolumeAnalyzeControllerTest, EngineTableOrder)
{
    const auto table = GetVolumeAnalyzeFactories();
    ASSERT_EQ(table.size(), 5u);  // FAT, exFAT, NTFS, HFS+, APFS
    EXPECT_NE(table[0], nullptr);
    EXPECT_NE(table[4], nullptr);
    EXPECT_EQ(CreateVolumeAnalyzeController(nullptr, 0), nullptr);
}

// One sector that is at once a FAT32 boot sector and an APFS container
// superblock: the fields of the two do not overlap in a way that excludes it.
std::vector<uint8_t> FatAndApfsSector()
{
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB;
    std::memcpy(&s[3], "MSWIN4.1", 8);  // also a non-zero o_oid at 8
    StoreLE16(&s[11], 512);
    s[13] = 8;
    StoreLE16(&s[14], 32);
    s[16] = 2;
    StoreLE16(&s[24], 1);            // sectors per track, and o_type 1
    std::memcpy(&s[32], "NXSB", 4);  // total sectors, and nx_magic
    StoreLE32(&s[36], 4096);         // sectors per FAT, and nx_block_size
    StoreLE32(&s[44], 2);
    std::memcpy(&s[82], "FAT32   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(VolumeAnalyzeControllerTest, DevicesOfTheEngine)
{
    // Zeros: nothing claims the device; the recognisers that always answer are still held.
    {
        std::vector<uint8_t> zeros(256 * 512, 0);
        MemoryDevice device(zeros, 512);
        CVolumeAnalyzeController controller(&device, 0);
        EXPECT_EQ(controller.GetVolumeAnalyze(), nullptr);
        ASSERT_FALSE(controller.GetVolumeAnalyzers().empty());
        for (IVolumeAnalyze* held : controller.GetVolumeAnalyzers())
            EXPECT_EQ(held->GetFileSystemType(), 10u);
        const Answer a = Ask(&device);
        EXPECT_EQ(a.type, 10u);
        EXPECT_EQ(a.name, "");
    }
    // Claimed by the FAT and the APFS recognisers: FAT comes first.
    {
        std::vector<uint8_t> bytes = FatAndApfsSector();
        bytes.resize(256 * 512, 0);
        MemoryDevice device(bytes, 512);
        CVolumeAnalyzeController controller(&device, 0);
        std::vector<uint32_t> types;
        for (IVolumeAnalyze* held : controller.GetVolumeAnalyzers())
            types.push_back(held->GetFileSystemType());
        EXPECT_NE(std::find(types.begin(), types.end(), 9u), types.end());
        ASSERT_NE(controller.GetVolumeAnalyze(), nullptr);
        EXPECT_EQ(controller.GetVolumeAnalyze()->GetFileSystemType(), 2u);
    }
    // The APFS sample is named in-process.
    {
        MemoryDevice device(kvtest::Sample("apfs.raw"), 512);
        const Answer a = Ask(&device);
        EXPECT_EQ(a.type, 9u);
        EXPECT_EQ(a.name, "apfs_test");
    }
}

}  // namespace
