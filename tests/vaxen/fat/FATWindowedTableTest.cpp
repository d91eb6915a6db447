// FAT32 copies too long to hold in memory, read in windows: chains far into the
// table, across window edges, loops and unreadable windows, over a sparse
// in-memory volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "fat/CDoubleFATTable.h"
#include "fat/CFAT32Table.h"
#include "fat/CFAT32WindowedTable.h"
#include "fat/FATChainToDataRuns.h"
#include "fat/IFATTable.h"
#include "nodes/IDataRunList.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint64_t kFATStart = 32;        // reserved sectors before the first copy
constexpr uint32_t kLongFAT = 1'000'000;  // sectors per copy: 128,000,000 entries
constexpr uint32_t kEntriesPerWindow = CFAT32WindowedTable::kWindowBytes / 4;
constexpr uint32_t kEnd = 0x0FFFFFFF;

// A device whose unwritten sectors read as zeros, so a table of hundreds of MiB
// costs only the sectors a test writes. Reads touching a failing sector fail.
class SparseDevice : public IStorageDevice {
public:
    explicit SparseDevice(uint64_t sectorCount) : m_sectorCount(sectorCount) {}

    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        ++reads;
        largestRead = std::max(largestRead, sectorCount);
        if (firstSector < 0 || firstSector + sectorCount > m_sectorCount) return false;
        auto* out = static_cast<uint8_t*>(buffer);
        const int64_t end = firstSector + static_cast<int64_t>(sectorCount);
        const auto bad = failing.lower_bound(firstSector);
        // A failed read leaves bytes that look like links to cluster 0x05050505.
        std::fill(out, out + sectorCount * kSectorSize, bad != failing.end() && *bad < end ? 5 : 0);
        if (bad != failing.end() && *bad < end) return false;
        for (auto it = m_sectors.lower_bound(firstSector); it != m_sectors.end() && it->first < end; ++it) {
            std::copy(it->second.begin(), it->second.end(), out + (it->first - firstSector) * kSectorSize);
        }
        return true;
    }
    uint32_t GetSectorSize() const override { return kSectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCount; }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceVolume; }
    ResultCode GetLastError() const override { return 0; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

    void Store32(uint64_t byteOffset, uint32_t value)
    {
        std::vector<uint8_t>& sector = m_sectors[static_cast<int64_t>(byteOffset / kSectorSize)];
        sector.resize(kSectorSize);
        StoreLE32(&sector[byteOffset % kSectorSize], value);
    }
    // Writes a FAT32 copy's first two entries and the given chain entries.
    void WriteFAT(uint64_t firstSector, const std::map<uint32_t, uint32_t>& entries)
    {
        Store32(firstSector * kSectorSize, 0x0FFFFFF8);
        Store32(firstSector * kSectorSize + 4, 0x0FFFFFFF);
        for (auto [cluster, value] : entries)
            Store32(firstSector * kSectorSize + uint64_t{cluster} * 4, value);
    }

    std::set<int64_t> failing;
    uint64_t reads = 0;
    uint64_t largestRead = 0;

private:
    uint64_t m_sectorCount;
    std::map<int64_t, std::vector<uint8_t>> m_sectors;
};

using RunVector = std::vector<std::pair<int64_t, uint64_t>>;

RunVector Runs(IDataRunList* list)
{
    RunVector runs;
    if (!list) return runs;
    for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) {
        runs.emplace_back(run->start, run->length);
    }
    list->Release();
    return runs;
}

struct TableDeleter {
    void operator()(IFATTable* table) const { ReleaseFATTable(table); }
};
using TablePtr = std::unique_ptr<IFATTable, TableDeleter>;

TablePtr OpenTable(SparseDevice& device, uint32_t sectorsPerFAT)
{
    return TablePtr(CreateFATTable(&device, kFATStart, 2, sectorsPerFAT, true, true));
}

const IRealFATTable* FirstCopy(IFATTable* table)
{
    auto* both = dynamic_cast<CDoubleFATTable*>(table);
    return both ? both->GetFirst() : nullptr;
}

}  // namespace

// Up to 62.5 MiB a copy is still read whole and checked whole; one sector more
// and it is read in windows.
TEST(FATWindowedTable, CopiesAboveTheLimitAreWindowed)
{
    SparseDevice device(kFATStart + 2 * uint64_t{kLongFAT} + 1000);
    device.WriteFAT(kFATStart, {{3, 4}, {4, kEnd}});
    TablePtr whole = OpenTable(device, 128000);
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(dynamic_cast<const CFAT32Table*>(FirstCopy(whole.get())), nullptr);
    EXPECT_EQ(whole->GetNextCluster(3), 4u);

    device.reads = 0;
    device.largestRead = 0;
    TablePtr windowed = OpenTable(device, 128001);
    ASSERT_NE(windowed, nullptr);
    const auto* copy = dynamic_cast<const CFAT32WindowedTable*>(FirstCopy(windowed.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetEntryCount(), 128001u * 128);
    EXPECT_EQ(windowed->GetNextCluster(3), 4u);
    EXPECT_EQ(device.reads, 1u);  // only the first window
    EXPECT_EQ(device.largestRead, CFAT32WindowedTable::kWindowBytes / kSectorSize);
}

// Live and deleted chains of a 128-million-cluster volume (one sector per
// cluster), each through CreateFATTable and FATChainToDataRuns as a scan uses them.
TEST(FATWindowedTable, ChainsAreFollowedAcrossTheWholeCopy)
{
    const uint32_t far = 100'000'000;
    const uint32_t edge = 5 * kEntriesPerWindow;  // first cluster of window 5
    const uint32_t selfLoop = 60'000'000;
    const uint32_t broken = 70'000'000;
    const uint32_t unreadable = 90'000'000;  // its window cannot be read
    SparseDevice device(kFATStart + 2 * uint64_t{kLongFAT} + 128'000'000);
    device.WriteFAT(kFATStart, {
                                   // fragmented, far beyond the first 62.5 MiB, jumping back and forth
                                   {far, far + 1},
                                   {far + 1, 5000},
                                   {5000, 5001},
                                   {5001, 120'000'000},
                                   {120'000'000, kEnd},
                                   // contiguous across a window edge
                                   {edge - 2, edge - 1},
                                   {edge - 1, edge},
                                   {edge, edge + 1},
                                   {edge + 1, kEnd},
                                   // back into its own first run
                                   {50'000'000, 50'000'001},
                                   {50'000'001, 80'000'000},
                                   {80'000'000, 50'000'001},
                                   {selfLoop, selfLoop},
                                   {broken, broken + 100},
                                   {broken + 100, 1},
                                   {broken + 10, broken + 20},
                                   {broken + 20, 200'000'000},  // past the table
                                                                // into an unreadable window
                                   {20, unreadable},
                                   {unreadable, unreadable + 5},
                                   {unreadable + 5, kEnd},
                               });
    const int64_t unreadableSector = kFATStart + int64_t{unreadable} * 4 / kSectorSize;
    device.failing.insert(unreadableSector);

    TablePtr table = OpenTable(device, kLongFAT);
    ASSERT_NE(table, nullptr);
    ASSERT_NE(dynamic_cast<const CFAT32WindowedTable*>(FirstCopy(table.get())), nullptr);
    const FATChainToDataRuns chains(table.get(), kSectorSize, 1, 127'000'000);

    struct Case {
        const char* what;
        uint32_t first;
        uint64_t clusters;
        bool deleted;
        RunVector expected;
    };
    const Case cases[] = {
        {"fragmented far in", far, 5, false, {{far - 2, 2}, {4998, 2}, {119'999'998, 1}}},
        {"across a window edge", edge - 2, 4, false, {{edge - 4, 4}}},
        // A loop, the value 1 or a cluster past the table breaks the chain: the
        // file is taken as contiguous, as when the table is missing.
        {"loop", 50'000'000, 6, false, {{49'999'998, 6}}},
        {"self loop", selfLoop, 3, false, {{selfLoop - 2, 3}}},
        {"value 1", broken, 3, false, {{broken - 2, 3}}},
        {"past the table", broken + 10, 3, false, {{broken + 8, 3}}},
        {"deleted, loop left for consecutive clusters",
         50'000'000,
         4,
         true,
         {{49'999'998, 2}, {79'999'998, 2}}},
        // An unreadable window is no chain: following ends at it.
        {"unreadable window", 20, 3, false, {{18, 1}, {unreadable - 2, 2}}},
        {"deleted, unreadable window", 20, 3, true, {{18, 1}, {unreadable - 2, 2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Runs(chains.BuildRunList(c.first, c.clusters * kSectorSize, c.deleted)), c.expected)
            << c.what;
    }
    // Windows are read once each and at most a few are kept: a failed window is
    // not read again for every lookup, and a window dropped for others is read again.
    const uint64_t reads = device.reads;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(table->GetNextCluster(unreadable), 0u);
    EXPECT_EQ(device.reads, reads);
    for (uint32_t w = 0; w < CFAT32WindowedTable::kKeptWindows + 1; ++w) {
        table->GetNextCluster(300'000 * (w + 1) * 4 + 7);
    }
    const uint64_t afterSweep = device.reads;
    EXPECT_EQ(table->GetNextCluster(far + 1), 5000u);
    EXPECT_EQ(device.reads, afterSweep + 1);
    EXPECT_LE(device.largestRead, CFAT32WindowedTable::kWindowBytes / kSectorSize);
}

// A copy whose first window cannot be read, or whose first entries are no FAT32
// start, is not used; the second copy stands in.
TEST(FATWindowedTable, SecondCopyStandsInForABrokenFirst)
{
    const uint64_t second = kFATStart + kLongFAT;
    for (bool unreadable : {true, false}) {
        SparseDevice device(kFATStart + 2 * uint64_t{kLongFAT} + 1000);
        device.WriteFAT(second, {{40'000'000, 7}, {7, kEnd}});
        if (unreadable) {
            device.WriteFAT(kFATStart, {{40'000'000, 9}});
            device.failing.insert(kFATStart + 3);
        } else {
            device.Store32(kFATStart * kSectorSize, 0x12345678);
        }
        TablePtr table = OpenTable(device, kLongFAT);
        ASSERT_NE(table, nullptr);
        auto* both = dynamic_cast<CDoubleFATTable*>(table.get());
        ASSERT_NE(both, nullptr);
        EXPECT_EQ(both->GetFirst(), nullptr) << unreadable;
        EXPECT_NE(both->GetSecond(), nullptr) << unreadable;
        EXPECT_EQ(table->GetNextCluster(40'000'000), 7u) << unreadable;
    }
}

// A copy longer than what the device holds (a cut image): entries up to the
// device's last sector are read, later ones answer 0.
TEST(FATWindowedTable, CopyCutByTheDeviceEnd)
{
    const uint32_t onDevice = 2968;  // sectors of the copy present: one whole window and part of a second
    const uint32_t lastEntry = onDevice * kSectorSize / 4 - 1;
    SparseDevice device(kFATStart + onDevice);
    device.WriteFAT(kFATStart, {{300'000, 300'001}, {300'001, 2'000'000}, {lastEntry, 7}});
    TablePtr table = OpenTable(device, kLongFAT);
    ASSERT_NE(dynamic_cast<const CFAT32WindowedTable*>(FirstCopy(table.get())), nullptr);
    EXPECT_EQ(table->GetNextCluster(300'000), 300'001u);
    EXPECT_EQ(table->GetNextCluster(300'001), 2'000'000u);
    EXPECT_EQ(table->GetNextCluster(lastEntry), 7u);
    EXPECT_EQ(table->GetNextCluster(lastEntry + 1), 0u);
    EXPECT_EQ(table->GetNextCluster(2'000'000), 0u);
    EXPECT_LE(device.largestRead, CFAT32WindowedTable::kWindowBytes / kSectorSize);
}
