// Partition windows and window volumes over a stamped disk image, and the memory
// ring over a stamped in-memory device.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "devices/CBufferStorageDevice.h"
#include "devices/CDiskDevice.h"
#include "devices/CPartitionDevice.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

constexpr uint64_t kDiskSectors = 4096;

class WindowDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string image = m_dir.File("disk.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(image, kvtest::StampedBytes(kDiskSectors)));
        m_disk = std::make_unique<CDiskDevice>(image.c_str());
        ASSERT_TRUE(m_disk->Open(nullptr));
        auto* record = new DiskDeviceRecord;
        record->sectorSize = 512;
        record->sectorCount = kDiskSectors;
        m_disk->SetDeviceData(CreateDiskDeviceData(record));
    }
    kvtest::TempDir m_dir;
    std::unique_ptr<CDiskDevice> m_disk;
};

TEST_F(WindowDeviceTest, ReadsStayInsideTheWindow)
{
    // A partition of 100 sectors at sector 1000, as both window kinds.
    struct Case {
        int64_t first;
        uint64_t count;
        bool ok;
        uint64_t realSectors;  // sectors that come from the disk; the rest are zeros
        uint32_t reason;       // of a failed read
    };
    const Case cases[] = {
        {0, 100, true, 100, 0},
        // Cut at the window end: the 5 sectors inside are read, the rest is zeros and the read
        // says it is incomplete.
        {95, 10, false, 5, kReasonCutAtEnd},
        {99, 1, true, 1, 0},
        {0, 101, false, 0, kReasonBadArgument},
        {100, 1, false, 0, kReasonBadArgument},
        {-1, 1, false, 0, kReasonBadArgument},
        {0, 0, false, 0, kReasonBadArgument},
    };
    std::unique_ptr<CWindowDevice> windows[] = {
        std::unique_ptr<CWindowDevice>(CreatePartitionDevice(m_disk.get(), 1000, 100)),
        std::make_unique<CPartitionVirtualVolumeDevice>(m_disk.get(), 1000, 100),
    };
    for (auto& window : windows) {
        SCOPED_TRACE(window->GetDeviceType() == kStorageDevicePartition ? "partition" : "window volume");
        ASSERT_TRUE(window->Open(nullptr));
        EXPECT_EQ(window->GetSectorSize(), 512u);
        EXPECT_EQ(window->GetStartSector(), 1000u);
        for (const Case& c : cases) {
            SCOPED_TRACE("first " + std::to_string(c.first) + " count " + std::to_string(c.count));
            bool ok = false;
            auto got = kvtest::ReadFrom(*window, c.first, c.count, &ok);
            EXPECT_EQ(ok, c.ok);
            if (!c.ok) {
                EXPECT_EQ(ResultReasonOf(window->GetLastError()), c.reason);
                if (c.realSectors == 0) continue;
            }
            auto want = kvtest::ExpectedSectors(1000 + c.first + c.realSectors, 1000 + c.first, c.count);
            EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        }
        EXPECT_FALSE(window->WriteSectors(nullptr, 0, 1));
        EXPECT_EQ(ResultReasonOf(window->GetLastError()), uint32_t{kReasonNotSupported});
    }
}

// Read-ahead asks reach the parent shifted to the window's start and cut at its end.
TEST_F(WindowDeviceTest, AdviceGoesToTheParentInsideTheWindow)
{
    kvtest::MemoryDevice parent(kvtest::StampedBytes(kDiskSectors));
    parent.AttachDiskRecord();
    std::unique_ptr<CWindowDevice> windows[] = {
        std::unique_ptr<CWindowDevice>(CreatePartitionDevice(&parent, 1000, 100)),
        std::make_unique<CPartitionVirtualVolumeDevice>(&parent, 1000, 100),
    };
    for (auto& window : windows) {
        ASSERT_TRUE(window->Open(nullptr));
        EXPECT_FALSE(window->AdviseRead(0, 10));  // a parent that takes no asks
    }
    parent.TakeAdvice();
    for (auto& window : windows) {
        EXPECT_TRUE(window->AdviseRead(0, 10));
        EXPECT_TRUE(window->AdviseRead(95, 10));
        EXPECT_FALSE(window->AdviseRead(100, 1));
        EXPECT_FALSE(window->AdviseRead(-1, 1));
        EXPECT_FALSE(window->AdviseRead(0, 0));
    }
    using Ask = std::pair<int64_t, uint64_t>;
    EXPECT_EQ(parent.AdviceLog(), (std::vector<Ask>{{1000, 10}, {1095, 5}, {1000, 10}, {1095, 5}}));
}

TEST_F(WindowDeviceTest, FailuresOfTheParentAndMissingRecords)
{
    // A window reaching past the disk's end: the parent's failure comes through.
    CPartitionDevice beyond(m_disk.get(), kDiskSectors - 4, 10);
    ASSERT_TRUE(beyond.Open(nullptr));
    std::vector<uint8_t> buffer(10 * 512);
    EXPECT_FALSE(beyond.ReadSectors(buffer.data(), 0, 10));
    EXPECT_EQ(beyond.GetLastError(), m_disk->GetLastError());
    EXPECT_TRUE(IsFailure(beyond.GetLastError()));

    CPartitionDevice orphan(nullptr, 0, 10);
    EXPECT_FALSE(orphan.Open(nullptr));
    EXPECT_EQ(ResultReasonOf(orphan.GetLastError()), uint32_t{kReasonMissingData});
    EXPECT_FALSE(orphan.ReadSectors(buffer.data(), 0, 1));
    EXPECT_EQ(ResultReasonOf(orphan.GetLastError()), uint32_t{kReasonMissingData});

    // A window whose sector size differs from its parent's would overrun the buffer.
    CPartitionVirtualVolumeDevice volume(m_disk.get(), 0, 100);
    auto* record = new VolumeDeviceRecord;
    record->sectorSize = 4096;
    record->sectorCount = 10;
    volume.SetDeviceData(CreateVolumeDeviceData(record));
    EXPECT_EQ(volume.GetSectorSize(), 4096u);
    EXPECT_EQ(volume.GetSectorCount(), 10u);
    std::vector<uint8_t> big(4096);
    EXPECT_FALSE(volume.ReadSectors(big.data(), 0, 1));
    EXPECT_EQ(ResultReasonOf(volume.GetLastError()), uint32_t{kReasonBadArgument});
}

TEST_F(WindowDeviceTest, GeometryFromHolders)
{
    struct Case {
        uint64_t recordSectorSize;
        uint32_t partitionSize;  // low 32 bits of the record
        uint32_t volumeSize;     // the larger of 512 and the record's, compared signed
    };
    const Case cases[] = {
        {4096, 4096, 4096},
        {256, 256, 512},
        {0, 0, 512},
        {0x80000000u, 0x80000000u, 512},  // negative as a signed 32-bit value
    };
    for (const Case& c : cases) {
        CPartitionDevice partition(m_disk.get(), 0, 1);
        auto* partitionRecord = new PartitionDeviceRecord;
        partitionRecord->sectorSize = c.recordSectorSize;
        partitionRecord->sectorCount = 77;
        partition.SetDeviceData(CreatePartitionDeviceData(partitionRecord));
        EXPECT_EQ(partition.GetSectorSize(), c.partitionSize);
        EXPECT_EQ(partition.GetSectorCount(), 77u);

        CPartitionVirtualVolumeDevice volume(m_disk.get(), 0, 1);
        auto* volumeRecord = new VolumeDeviceRecord;
        volumeRecord->sectorSize = c.recordSectorSize;
        volumeRecord->sectorCount = 66;
        volume.SetDeviceData(CreateVolumeDeviceData(volumeRecord));
        EXPECT_EQ(volume.GetSectorSize(), c.volumeSize);
        EXPECT_EQ(volume.GetSectorCount(), 66u);

        // The wrong holder kind: reason 7 and the geometry stays.
        partition.SetDeviceData(CreateVolumeDeviceData(new VolumeDeviceRecord));
        EXPECT_EQ(ResultReasonOf(partition.GetLastError()), uint32_t{kReasonMissingData});
        EXPECT_EQ(partition.GetSectorCount(), 77u);
    }
}

TEST_F(WindowDeviceTest, WindowVolumeFromAPartition)
{
    auto makePartition = [&](uint32_t stateWord, IStorageDevice* disk, bool withRecord) {
        auto* partition = CreatePartitionDevice(m_disk.get(), 2000, 50);
        auto* record = new PartitionDeviceRecord;
        record->stateWord = stateWord;
        record->diskDevice = disk;
        record->firstSector = 2000;
        record->sectorCount = 50;
        partition->SetDeviceData(withRecord
                                     ? static_cast<IStorageDeviceData*>(CreatePartitionDeviceData(record))
                                     : CreateDiskDeviceData(new DiskDeviceRecord));
        if (!withRecord) delete record;
        return std::unique_ptr<CPartitionDevice>(partition);
    };
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(nullptr), nullptr);
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(makePartition(0, m_disk.get(), false).get()), nullptr);
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(makePartition(1, m_disk.get(), true).get()), nullptr);
    EXPECT_EQ(CreatePartitionVirtualVolumeDevice(makePartition(0, nullptr, true).get()), nullptr);

    auto partition = makePartition(0, m_disk.get(), true);
    std::unique_ptr<CPartitionVirtualVolumeDevice> volume(
        CreatePartitionVirtualVolumeDevice(partition.get()));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->GetDeviceType(), kStorageDeviceVolume);
    EXPECT_EQ(volume->GetStartSector(), 2000u);
    EXPECT_EQ(volume->GetSectorCount(), 50u);
    bool ok = false;
    auto got = kvtest::ReadFrom(*volume, 10, 40, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(kDiskSectors, 2010, 40)), "");
}

TEST(BufferStorageDeviceTest, RingHoldsTheLatestUnits)
{
    // 20 units of 8 sectors after 25 units: sectors 40 to 199 are held, copied or lent.
    constexpr uint32_t kUnit = 8, kUnits = 20;
    for (bool shareSome : {false, true}) {
        SCOPED_TRACE(shareSome ? "some units lent" : "all units copied");
        kvtest::MemoryDevice backing(kvtest::StampedBytes(400));
        CBufferStorageDevice ring;
        ASSERT_TRUE(ring.Init(&backing, 0, 512, kUnit, kUnits));
        auto source = kvtest::StampedBytes(400);
        for (uint32_t unit = 0; unit < 25; ++unit) {
            const uint8_t* bytes = source.data() + size_t{unit} * kUnit * 512;
            if (shareSome && unit % 3 != 0) {
                // A unit lent by its owner is held, not copied; the owner's pointer goes away.
                std::shared_ptr<uint8_t[]> lent(new uint8_t[kUnit * 512]);
                std::memcpy(lent.get(), bytes, kUnit * 512);
                ring.AppendShared(std::move(lent));
            } else {
                ring.AppendSectors(bytes);
            }
            EXPECT_EQ(ring.IsFull(), unit + 1 >= kUnits);
            if (unit == 2) {
                // Before the ring is full its sectors are still found where they are.
                auto got = kvtest::ReadFrom(ring, 3, 20);
                EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(400, 3, 20)), "");
            }
        }
        EXPECT_EQ(ring.GetStartSector(), 40u);
        EXPECT_EQ(ring.GetSectorsHeld(), 160u);
        EXPECT_EQ(ring.GetSectorCount(), 400u);  // addressed as the backing device

        struct Case {
            int64_t first;
            uint64_t count;
            bool fromBacking;
        };
        const Case cases[] = {
            {40, 160, false},  // all of it, wrapping at the ring position
            {155, 10, false},  // wraps from the last ring unit into the first
            {199, 1, false},   // newest sector
            {39, 2, true},     // starts before the window
            {195, 10, true},   // ends after it
            {300, 4, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("first " + std::to_string(c.first));
            const uint64_t readsBefore = backing.ReadCount();
            bool ok = false;
            auto got = kvtest::ReadFrom(ring, c.first, c.count, &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(backing.ReadCount() - readsBefore, c.fromBacking ? 1u : 0u);
            EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(400, c.first, c.count)), "");
        }
        // A read of nothing copies nothing.
        std::vector<uint8_t> untouched(512, 0xEE);
        EXPECT_FALSE(ring.ReadSectors(untouched.data(), 40, 0));
        EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xEE), 512);
    }
    std::vector<uint8_t> untouched(512, 0xEE);

    CBufferStorageDevice lonely;
    EXPECT_FALSE(lonely.ReadSectors(untouched.data(), 0, 1));
    EXPECT_FALSE(lonely.Init(nullptr, 0, 512, 0, 20));
    ASSERT_TRUE(lonely.Init(nullptr, 0, 512, 1, 2));
    EXPECT_FALSE(lonely.ReadSectors(untouched.data(), 5, 1));  // not held, and no backing device
}

}  // namespace
