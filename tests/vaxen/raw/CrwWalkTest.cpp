// The deferred CRW walk over a stretch of Canon raw headers, as a burst of pictures or a disk of
// copies leaves them: every candidate ends where a walk of its own would end it, and the stretch
// the walks share is read once, not once for every candidate in it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/cameraraw/CRWAnalyser.h"
#include "support/MemoryDevice.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr int64_t kSectors = 16384;  // 8 MiB
constexpr int64_t kEvery = 64;       // a header at every 64th sector

// The header sectors, body bytes without a zero tail, and two end records: one in a sector of its
// own and one across a sector boundary.
std::vector<uint8_t> Burst()
{
    std::vector<uint8_t> image(static_cast<size_t>(kSectors) * kSector, 0x33);
    const uint8_t header[] = {'I', 'I', 0x1A, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R', 2, 0};
    for (int64_t s = 0; s < kSectors; s += kEvery)
        std::memcpy(&image[static_cast<size_t>(s) * kSector], header, sizeof header);
    auto zeroTail = [&](int64_t s) { std::memset(&image[static_cast<size_t>(s + 1) * kSector - 8], 0, 8); };
    const uint8_t record[] = {0x07, 0x28, 0xA8, 0, 0, 0};
    std::memcpy(&image[3000 * kSector + 100], record, sizeof record);
    zeroTail(3000);
    std::memcpy(&image[9000 * kSector - 3], record, sizeof record);
    zeroTail(9000);
    return image;
}

TEST(CrwWalk, CandidatesOfOneStretchEndAsAloneAndReadItOnce)
{
    kvtest::MemoryDevice shared(Burst());
    FileCRWAnalyser walks;
    uint64_t readsToTheRecords = 0;
    for (int64_t s = 0; s < kSectors; s += kEvery) {
        CRawFileInfo info;
        info.startSector = s;
        const bool found = walks.FindFileEnd(&info, &shared);
        kvtest::MemoryDevice alone(Burst());
        CRawFileInfo expected;
        expected.startSector = s;
        FileCRWAnalyser walk;
        EXPECT_EQ(found, walk.FindFileEnd(&expected, &alone)) << s;
        EXPECT_EQ(info.size, expected.size) << s;
        if (s < 9000) readsToTheRecords = shared.ReadCount();
    }
    // The candidates before the second record: one walk's worth of reads (a window of 129 sectors
    // at a time) and a few for each, where each walking alone reads on to the next record.
    EXPECT_LE(readsToTheRecords, 9000 / 128 + 4 * (9000 / kEvery + 1));
}

}  // namespace
