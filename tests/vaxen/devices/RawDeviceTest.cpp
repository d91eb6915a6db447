// Disk and volume devices over a stamped image file: reads at piece and device
// edges compared with the image, argument checks, geometry from the holder, and the
// message a failed volume read posts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/CMessageCenter.h"
#include "base/EngineLog.h"
#include "devices/CDiskDevice.h"
#include "devices/CVolumeDevice.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

// 9 MiB and three sectors: not a multiple of the 4 MiB piece.
constexpr uint64_t kImageSectors = 9 * 2048 + 3;

class RawDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_image = m_dir.File("stamped.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(m_image, kvtest::StampedBytes(kImageSectors)));
    }
    kvtest::TempDir m_dir;
    std::string m_image;
};

TEST_F(RawDeviceTest, ReadsMatchTheImageAtEveryEdge)
{
    struct Case {
        int64_t first;
        uint64_t count;
        bool diskOk, volumeOk;
        bool volumeRefuses;  // refused before reading: the buffer stays untouched
    };
    const uint64_t n = kImageSectors;
    const Case cases[] = {
        {0, 1, true, true, false},
        {8191, 2, true, true, false},  // across the first 4 MiB piece
        {0, n, true, true, false},     // three pieces
        {static_cast<int64_t>(n - 1), 1, true, true, false},
        {static_cast<int64_t>(n - 2), 4, false, false, false},  // runs past the end: short, so failed
        {static_cast<int64_t>(n), 1, false, false, true},  // the disk asks the system, the volume refuses
        {static_cast<int64_t>(n + 100), 8, false, false, true},
    };
    CDiskDevice disk(m_image.c_str());
    CVolumeDevice volume(m_image.c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    ASSERT_TRUE(volume.Open(nullptr));
    EXPECT_EQ(disk.GetSectorSize(), 512u);
    EXPECT_EQ(disk.GetSectorCount(), n);
    EXPECT_EQ(volume.GetSectorCount(), n);

    for (const Case& c : cases) {
        SCOPED_TRACE("first " + std::to_string(c.first) + " count " + std::to_string(c.count));
        auto want = kvtest::ExpectedSectors(n, c.first, c.count);
        bool ok = false;
        auto got = kvtest::ReadFrom(disk, c.first, c.count, &ok);
        EXPECT_EQ(ok, c.diskOk);
        EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        EXPECT_EQ(ResultReasonOf(disk.GetLastError()), c.diskOk ? 0u : uint32_t{kReasonFailed});

        got = kvtest::ReadFrom(volume, c.first, c.count, &ok);
        EXPECT_EQ(ok, c.volumeOk);
        if (c.volumeRefuses) {
            EXPECT_EQ(std::count(got.begin(), got.end(), 0xEE), static_cast<long>(got.size()));
            EXPECT_EQ(ResultReasonOf(volume.GetLastError()), uint32_t{kReasonBadArgument});
        } else {
            EXPECT_EQ(kvtest::FirstDifference(got, want), "");
        }
    }
}

TEST_F(RawDeviceTest, RefusesBadArgumentsAndWrites)
{
    CDiskDevice disk(m_image.c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    std::vector<uint8_t> buffer(4096);
    struct Case {
        void* buffer;
        int64_t first;
        uint64_t count;
    };
    const Case cases[] = {
        {nullptr, 0, 1},
        {buffer.data(), -1, 1},
        {buffer.data(), 0, 0},
        {buffer.data(), INT64_MAX / 256, 1},  // the byte offset overflows
        {buffer.data(), 0, UINT64_MAX / 256},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(disk.ReadSectors(c.buffer, c.first, c.count));
        EXPECT_EQ(disk.GetLastError() >> 48, (uint64_t{1} << 8) | kModuleDevice);
        EXPECT_EQ(ResultReasonOf(disk.GetLastError()), uint32_t{kReasonBadArgument});
    }
    EXPECT_FALSE(disk.WriteSectors(buffer.data(), 0, 1));
    EXPECT_EQ(ResultReasonOf(disk.GetLastError()), uint32_t{kReasonNotSupported});
    EXPECT_TRUE(disk.Close());
    EXPECT_FALSE(disk.Close());
}

// A read-ahead ask brings just its sectors into the page cache, in the background.
TEST_F(RawDeviceTest, AdviceBringsItsSectorsIntoThePageCache)
{
    CVolumeDevice volume(m_image.c_str());
    EXPECT_FALSE(volume.AdviseRead(0, 8));  // not open yet
    ASSERT_TRUE(volume.Open(nullptr));
    if (!kvtest::EvictFromPageCache(m_image)) GTEST_SKIP() << "the page cache keeps this file's pages";

    ASSERT_TRUE(volume.AdviseRead(2048, 4096));  // bytes [1 MiB, 3 MiB)
    EXPECT_TRUE(kvtest::WaitUntilCached(m_image, 1u << 20, 2u << 20));
    EXPECT_EQ(kvtest::CachedBytes(m_image, 6u << 20, 1u << 20), 0u);

    EXPECT_FALSE(volume.AdviseRead(-1, 8));
    EXPECT_FALSE(volume.AdviseRead(0, 0));
    EXPECT_FALSE(volume.AdviseRead(INT64_MAX / 256, 1));  // the byte offset overflows
    EXPECT_EQ(volume.GetLastError(), kResultOk);          // asks leave the last error alone
}

TEST_F(RawDeviceTest, MissingNodeFailsAndStaysAccessible)
{
    for (bool volumeKind : {false, true}) {
        std::unique_ptr<CRawDevice> device;
        std::string path = m_dir.File("absent");
        if (volumeKind)
            device.reset(CreateVolumeDevice(path.c_str()));
        else
            device.reset(CreateDiskDevice(path.c_str()));
        // The failure goes to the engine log with the path and why, never to the terminal.
        kvtest::TempDir logs;
        SetEngineLogFolder(logs.path());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(device->Open(nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(GetEngineLogPath());
        SetEngineLogFolder({});
        const std::string logged(bytes.begin(), bytes.end());
        EXPECT_NE(logged.find("Device: " + path + " could not be opened: No such file or directory"),
                  std::string::npos)
            << logged;
        EXPECT_EQ(ResultReasonOf(device->GetLastError()), uint32_t{kReasonFailed});
        EXPECT_TRUE(device->IsAccessible());
        // A path given to Open replaces the stored one.
        EXPECT_TRUE(device->Open(m_image.c_str()));
        EXPECT_EQ(device->GetPath(), m_image);
    }
}

TEST_F(RawDeviceTest, GeometryComesFromTheHolder)
{
    CDiskDevice disk(m_image.c_str());
    CVolumeDevice volume(m_image.c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    ASSERT_TRUE(volume.Open(nullptr));

    auto* diskRecord = new DiskDeviceRecord;
    diskRecord->sectorSize = (uint64_t{7} << 32) | 4096;  // the device takes the low 32 bits
    diskRecord->sectorCount = 123;
    disk.SetDeviceData(CreateDiskDeviceData(diskRecord));
    EXPECT_EQ(disk.GetLastError(), kResultOk);
    EXPECT_EQ(disk.GetSectorSize(), 4096u);
    EXPECT_EQ(disk.GetSectorCount(), 123u);
    EXPECT_EQ(disk.GetDiskRecord(), diskRecord);

    // A holder of another kind: reason 7, geometry unchanged, the holder still kept.
    IStorageDeviceData* wrong = CreateVolumeDeviceData(new VolumeDeviceRecord);
    disk.SetDeviceData(wrong);
    EXPECT_EQ(ResultReasonOf(disk.GetLastError()), uint32_t{kReasonMissingData});
    EXPECT_EQ(disk.GetSectorSize(), 4096u);
    EXPECT_EQ(disk.GetDeviceData(), wrong);
    disk.SetDeviceData(CreateDiskDeviceData(nullptr));
    EXPECT_EQ(ResultReasonOf(disk.GetLastError()), uint32_t{kReasonMissingData});

    auto* volumeRecord = new VolumeDeviceRecord;
    volumeRecord->sectorSize = 0;
    volumeRecord->sectorCount = 50;
    volume.SetDeviceData(CreateVolumeDeviceData(volumeRecord));
    EXPECT_EQ(volume.GetSectorSize(), 0u);
    EXPECT_EQ(volume.GetSectorCount(), 50u);
    EXPECT_EQ(volume.GetVolumeRecord(), volumeRecord);
    // With sector size 0 there is nothing sound to read.
    std::vector<uint8_t> buffer(512);
    EXPECT_FALSE(volume.ReadSectors(buffer.data(), 0, 1));
    EXPECT_EQ(ResultReasonOf(volume.GetLastError()), uint32_t{kReasonBadArgument});
}

TEST_F(RawDeviceTest, VolumeKeepsItsIdentifierAndAnnouncesFailedReads)
{
    CVolumeDevice volume(m_image.c_str());
    ASSERT_TRUE(volume.Open(nullptr));
    volume.SetDeviceIdentifier("disk3s2");
    volume.SetDeviceIdentifier(nullptr);
    EXPECT_EQ(volume.GetDeviceIdentifier(), "disk3s2");
    volume.SetDeviceIdentifier(std::string(2000, 'x').c_str());
    EXPECT_EQ(volume.GetDeviceIdentifier().size(), CVolumeDevice::kMaxIdentifierLength);

    struct Listener : IMessageListener {
        void OnMessage(const MessageBlock* message) override
        {
            if (message->type == kMessageVolumeReadFailed && message->size == 0) ++failures;
        }
        std::atomic<int> failures{0};
    } listener;
    CMessageCenter* center = GetMessageCenter();
    ASSERT_TRUE(center->AddListener(4711, &listener));
    std::vector<uint8_t> buffer(4 * 512);
    EXPECT_FALSE(volume.ReadSectors(buffer.data(), kImageSectors - 2, 4));
    for (int i = 0; i < 50 && listener.failures == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    center->RemoveListener(4711);
    EXPECT_GE(listener.failures.load(), 1);
}

}  // namespace

namespace {

int OpenDescriptorsOf(const std::string& path)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

}  // namespace

// A device let go until it is read holds no descriptor, opens again on its next read (also the
// read-ahead's advice), and refuses a medium of another size found under its name; a plain close
// stays closed.
TEST_F(RawDeviceTest, ClosedUntilReadOpensAgainOnTheNextRead)
{
    const std::string path = std::filesystem::canonical(m_image).string();
    const std::vector<uint8_t> image = kvtest::StampedBytes(kImageSectors);
    std::vector<uint8_t> sector(512);
    CDiskDevice disk(path.c_str());
    ASSERT_TRUE(disk.Open(nullptr));
    disk.CloseUntilRead();
    EXPECT_FALSE(disk.IsOpen());
    EXPECT_EQ(OpenDescriptorsOf(path), 0);
    ASSERT_TRUE(disk.ReadSectors(sector.data(), 7, 1));
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), image.begin() + 7 * 512));
    EXPECT_EQ(OpenDescriptorsOf(path), 1);
    disk.CloseUntilRead();
    EXPECT_TRUE(disk.AdviseRead(0, 8));
    EXPECT_TRUE(disk.IsOpen());

    disk.CloseUntilRead();
    ASSERT_TRUE(kvtest::WriteFileBytes(m_image, kvtest::StampedBytes(kImageSectors + 1)));
    EXPECT_FALSE(disk.ReadSectors(sector.data(), 7, 1));
    EXPECT_EQ(OpenDescriptorsOf(path), 0);

    ASSERT_TRUE(kvtest::WriteFileBytes(m_image, image));
    ASSERT_TRUE(disk.Open(nullptr));
    disk.Close();
    EXPECT_FALSE(disk.ReadSectors(sector.data(), 7, 1));
    EXPECT_FALSE(disk.IsOpen());
}
