// Run lists and the file reader, checked against a byte-by-byte reference read of the same runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <utility>

#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/FileSystemHooks.h"
#include "support/MemoryDevice.h"
#include "support/TestFileNode.h"

using kvtest::MemoryDevice;
using kvtest::TestFileNode;
using kvtest::TestResidentRunList;

inline bool operator==(const DataRun& a, const DataRun& b)
{
    return a.start == b.start && a.length == b.length;
}

namespace {

std::vector<DataRun> RunsOf(IDataRunList* list)
{
    std::vector<DataRun> runs;
    for (const DataRun* r = list->GetFirstRun(); r; r = list->GetNextRun()) runs.push_back(*r);
    return runs;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// What a file of `size` bytes over these runs holds, byte by byte: nullopt where no run reaches.
std::vector<int> ReferenceContent(const std::vector<DataRun>& runs, const std::vector<uint8_t>& disk,
                                  uint64_t size, uint64_t startSector, uint32_t spc, uint32_t sectorSize)
{
    std::vector<int> content;
    const uint64_t bpc = uint64_t{spc} * sectorSize;
    for (const DataRun& run : runs) {
        for (uint64_t i = 0; i < run.length * bpc && content.size() < size; ++i) {
            if (run.start < 0)
                content.push_back(0);
            else
                content.push_back(disk.at((startSector + run.start * spc) * sectorSize + i));
        }
    }
    return content;
}

}  // namespace

TEST(DataRunList, AddRunMergesOnlyContiguousStoredExtents)
{
    struct Case {
        std::vector<DataRun> add;
        std::vector<DataRun> want;
    };
    const Case cases[] = {
        {{{100, 8}, {108, 4}}, {{100, 12}}},
        {{{-1, 5}, {4, 2}}, {{-1, 5}, {4, 2}}},
        {{{0, 2}, {5, 2}}, {{0, 2}, {5, 2}}},
        {{{7, 1}, {-1, 3}, {-1, 3}}, {{7, 1}, {-1, 3}, {-1, 3}}},
        {{{0, 0}, {0, 4}, {4, 1}}, {{0, 5}}},
        {{{INT64_MAX, 1}, {INT64_MIN, 1}}, {{INT64_MAX, 1}, {INT64_MIN, 1}}},  // the end would wrap
    };
    for (const Case& c : cases) {
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& r : c.add) list->AddRun(&r);
        list->AddRun(nullptr);
        EXPECT_EQ(RunsOf(list), c.want);
        list->Release();
    }

    IDataRunList* empty = CreateDataRunList();
    EXPECT_TRUE(empty->IsEnd());
    EXPECT_EQ(empty->GetFirstRun(), nullptr);
    EXPECT_TRUE(empty->IsEnd());
    EXPECT_EQ(empty->GetListType(), kDataRunListPlain);
    EXPECT_EQ(empty->GetResidentData(), nullptr);
    empty->Release();
}

TEST(DataRunList, CloneKeepsRunsAndClass)
{
    IDataRunList* plain = CreateDataRunList();
    const DataRun runs[] = {{0, 2}, {5, 2}};
    for (const DataRun& r : runs) plain->AddRun(&r);
    IDataRunList* copy = plain->Clone();
    EXPECT_TRUE(copy->IsEnd());
    EXPECT_EQ(RunsOf(copy), RunsOf(plain));
    EXPECT_EQ(copy->GetListType(), kDataRunListPlain);
    EXPECT_EQ(copy->IsResident(), 0u);
    copy->Release();
    plain->Release();

    // A resident list cloned stays resident, so its clone is not read as clusters.
    auto* resident = new TestResidentRunList();
    const DataRun record{1234, 1};
    resident->AddRun(&record);
    IDataRunList* residentCopy = resident->Clone();
    EXPECT_EQ(residentCopy->IsResident(), 1u);
    EXPECT_EQ(residentCopy->GetListType(), kDataRunListNTFSResident);
    EXPECT_EQ(RunsOf(residentCopy), std::vector<DataRun>{record});
    residentCopy->Release();
    resident->Release();
}

class FileReaderTest : public ::testing::Test {
protected:
    // A node of `size` bytes over `runs`; the reader opened with the record.
    bool OpenOver(MemoryDevice* device, const std::vector<DataRun>& runs, uint64_t size, uint64_t startSector,
                  uint32_t spc, uint32_t sectorSize)
    {
        node = std::make_unique<TestFileNode>(10, 5, "file.bin", false, size);
        IDataRunList* list = CreateDataRunList();
        for (const DataRun& r : runs) list->AddRun(&r);
        node->SetDataRunList(list);
        partition = std::make_unique<CSearchedPartitionInfo>(sectorSize);
        partition->startSector = startSector;
        partition->sectorsPerCluster = spc;
        reader = std::make_unique<CFileReader>();
        return reader->Open(device, node.get(), partition.get());
    }

    std::unique_ptr<TestFileNode> node;
    std::unique_ptr<CSearchedPartitionInfo> partition;
    std::unique_ptr<CFileReader> reader;
};

// 8 sectors of 512 bytes per cluster, runs {10, 1} and {20, 1}, 6000 bytes: one request per run, the
// last sector (partial) in the same request as the sectors before it.
TEST_F(FileReaderTest, ReadsEachRunFromItsSectors)
{
    const uint64_t start = 64;
    MemoryDevice device(RandomBytes(512 * 512, 1), 512);
    ASSERT_TRUE(OpenOver(&device, {{10, 1}, {20, 1}}, 6000, start, 8, 512));
    std::vector<uint8_t> out(6000);
    EXPECT_EQ(reader->Read(0, out.data(), 6000, nullptr), 6000u);
    std::set<int64_t> sectors;
    for (auto [first, count] : device.ReadLog())
        for (uint64_t i = 0; i < count; ++i) sectors.insert(first + static_cast<int64_t>(i));
    std::set<int64_t> want;
    for (int64_t s = 0; s < 8; ++s) want.insert(80 + start + s);
    for (int64_t s = 0; s < 4; ++s) want.insert(160 + start + s);
    EXPECT_EQ(sectors, want);
    EXPECT_EQ(device.ReadLog().size(), 2u);
    EXPECT_EQ(0, std::memcmp(out.data(), device.Bytes().data() + (80 + start) * 512, 4096));
    EXPECT_EQ(0, std::memcmp(out.data() + 4096, device.Bytes().data() + (160 + start) * 512, 1904));
    EXPECT_EQ(reader->GetSize(), 6000u);

    // Reads at or past the end, and reads cut at the end.
    ASSERT_TRUE(OpenOver(&device, {{10, 1}}, 1034, start, 8, 512));
    EXPECT_EQ(reader->Read(1034, out.data(), 100, nullptr), 0u);
    EXPECT_EQ(reader->Read(-1, out.data(), 100, nullptr), 0u);
    EXPECT_EQ(reader->Read(1024, out.data(), 100, nullptr), 10u);
}

// Random run lists (holes included), random offsets and lengths: every read delivers exactly what the
// reference holds and writes nothing past the length asked for.
TEST_F(FileReaderTest, MatchesAReferenceReadOfRandomRuns)
{
    std::mt19937 rng(42);
    for (uint32_t sectorSize : {512u, 4096u}) {
        const uint64_t diskSectors = 1024;
        MemoryDevice device(RandomBytes(diskSectors * sectorSize, sectorSize), sectorSize);
        for (int round = 0; round < 60; ++round) {
            const uint32_t spc = 1u << (rng() % 4);
            const uint64_t startSector = rng() % 32;
            const uint64_t clusters = (diskSectors - startSector) / spc;
            std::vector<DataRun> runs;
            uint64_t total = 0;
            for (int i = 0, n = 1 + rng() % 6; i < n; ++i) {
                const uint64_t length = 1 + rng() % 6;
                const int64_t runStart =
                    rng() % 4 == 0 ? -1 : static_cast<int64_t>(rng() % (clusters - length));
                runs.push_back({runStart, length});
                total += length * spc * sectorSize;
            }
            // Sometimes the size ends inside the last cluster, sometimes past the runs.
            const uint64_t size =
                std::max<uint64_t>(1, rng() % 8 == 0 ? total + 700 : total - rng() % (spc * sectorSize));
            ASSERT_TRUE(OpenOver(&device, runs, size, startSector, spc, sectorSize));
            IDataRunList* stored = node->GetDataRunList();
            const std::vector<int> want =
                ReferenceContent(RunsOf(stored), device.Bytes(), size, startSector, spc, sectorSize);

            for (int r = 0; r < 20; ++r) {
                const uint64_t offset = rng() % size;
                const uint32_t length = static_cast<uint32_t>(rng() % (size - offset + 600));
                std::vector<uint8_t> out(length + 64, 0xA5);
                // Every other read goes through a clone, which must read the same.
                IFileReader* via = r % 2 ? static_cast<IFileReader*>(reader.get()) : reader->Clone();
                const uint32_t got = via->Read(static_cast<int64_t>(offset), out.data(), length, nullptr);
                if (via != reader.get()) via->Release();
                const uint64_t cut = std::min<uint64_t>(length, size - offset);
                const uint64_t available = want.size() > offset ? want.size() - offset : 0;
                const uint64_t expect = std::min(cut, available);
                if (expect == 0) {
                    EXPECT_EQ(got, 0u);
                } else {
                    ASSERT_EQ(got, expect) << "offset " << offset << " length " << length;
                    for (uint64_t i = 0; i < got; ++i)
                        ASSERT_EQ(out[i], want[offset + i]) << "byte " << offset + i;
                }
                for (size_t i = std::max<uint64_t>(got, length); i < out.size(); ++i)
                    ASSERT_EQ(out[i], 0xA5) << "written past the length at " << i;
                for (size_t i = got; i < length; ++i)
                    ASSERT_EQ(out[i], 0xA5) << "written past the data at " << i;
            }
        }
    }
}

// A device that runs a step inside its next read: another reader's read, as a second thread makes it
// between two runs of the first reader's.
class InterleavingDevice : public MemoryDevice {
public:
    using MemoryDevice::MemoryDevice;
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        const bool ok = MemoryDevice::ReadSectors(buffer, firstSector, sectorCount);
        if (auto step = std::exchange(duringNextRead, nullptr)) step();
        return ok;
    }
    std::function<void()> duringNextRead;
};

// The recovery's reader and the clone a thumbnail reads through walk the same file's runs; neither
// moves the other's place in them, whatever part of the file the read in between asks for.
TEST_F(FileReaderTest, ReadersOfOneFileKeepTheirOwnPlaceInItsRuns)
{
    InterleavingDevice device(RandomBytes(512 * 512, 7), 512);
    const std::vector<DataRun> runs{{30, 1}, {10, 2}, {-1, 1}, {50, 1}, {20, 1}};
    const uint64_t size = 6 * 4096 - 100;
    ASSERT_TRUE(OpenOver(&device, runs, size, 64, 8, 512));
    const std::vector<int> content = ReferenceContent(runs, device.Bytes(), size, 64, 8, 512);
    ASSERT_EQ(content.size(), size);
    struct Case {
        const char* what;
        uint64_t offset, length;
    } cases[] = {
        {"the whole file", 0, size},
        {"its first bytes", 0, 100},
        {"the middle of the second run", 5000, 3000},
        {"the last run", 5 * 4096, size - 5 * 4096},
    };
    for (const Case& c : cases) {
        for (bool opened : {false, true}) {
            // A clone, as SetRecoverNode hands out, or a reader opened on its own over the same node.
            std::unique_ptr<CFileReader> own;
            IFileReader* other = reader->Clone();
            if (opened) {
                other->Release();
                own = std::make_unique<CFileReader>();
                ASSERT_TRUE(own->Open(&device, node.get(), partition.get()));
                other = own.get();
            }
            std::vector<uint8_t> whole(size), part(c.length);
            uint32_t partRead = 0;
            device.duringNextRead = [&] {
                partRead = other->Read(static_cast<int64_t>(c.offset), part.data(),
                                       static_cast<uint32_t>(c.length), nullptr);
            };
            EXPECT_EQ(reader->Read(0, whole.data(), static_cast<uint32_t>(size), nullptr), size) << c.what;
            EXPECT_TRUE(std::equal(whole.begin(), whole.end(), content.begin())) << c.what;
            EXPECT_EQ(partRead, c.length) << c.what;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin() + static_cast<long>(c.offset)))
                << c.what;
            if (!opened) other->Release();
        }
    }
}

TEST_F(FileReaderTest, HolesReadAsZerosAndDeviceFailuresFailTheCall)
{
    MemoryDevice device(RandomBytes(256 * 512, 3), 512);
    // A hole between two stored clusters: the device is never asked for the hole.
    ASSERT_TRUE(OpenOver(&device, {{4, 1}, {-1, 2}, {9, 1}}, 4 * 1024, 0, 2, 512));
    std::vector<uint8_t> out(4096, 0xFF);
    EXPECT_EQ(reader->Read(0, out.data(), 4096, nullptr), 4096u);
    EXPECT_EQ(0, std::memcmp(out.data(), device.Bytes().data() + 8 * 512, 1024));
    EXPECT_TRUE(std::all_of(out.begin() + 1024, out.begin() + 3072, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(0, std::memcmp(out.data() + 3072, device.Bytes().data() + 18 * 512, 1024));
    for (auto [first, count] : device.ReadLog()) EXPECT_GE(first, 0);

    // A failing sector fails the whole call and reports the read error.
    device.FailSector(18);
    uint32_t error = 0;
    EXPECT_EQ(reader->Read(0, out.data(), 4096, &error), 0u);
    EXPECT_EQ(error, 0xFFFFFFFFu);
    // Reading only the hole and the first run does not touch the failing sector.
    error = 0;
    EXPECT_EQ(reader->Read(0, out.data(), 3072, &error), 3072u);
    EXPECT_EQ(error, 0u);

    // A run whose sector number does not fit 64 bits fails instead of wrapping onto a valid sector.
    ASSERT_TRUE(OpenOver(&device, {{INT64_MAX / 2, 1}}, 512, 0, 4, 512));
    EXPECT_EQ(reader->Read(0, out.data(), 512, &error), 0u);
}

TEST_F(FileReaderTest, OpenRefusesWhatCannotBeRead)
{
    MemoryDevice device(std::vector<uint8_t>(64 * 512), 512);
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t spc;
        uint64_t startSector;
        bool withRuns;
    };
    const Case cases[] = {
        {"zero cluster size", 100, 0, 0, true},
        {"cluster over 32 MiB", 100, 1u << 17, 0, true},
        {"start past 2^63", 100, 1, uint64_t{1} << 63, true},
        {"empty file", 0, 1, 0, true},
        {"no run list", 100, 1, 0, false},
    };
    for (const Case& c : cases) {
        TestFileNode file(1, 2, "f", false, c.size);
        if (c.withRuns) file.SetDataRunList(CreateDataRunList());
        CSearchedPartitionInfo record(512);
        record.sectorsPerCluster = c.spc;
        record.startSector = c.startSector;
        CFileReader r;
        EXPECT_FALSE(r.Open(&device, &file, &record)) << c.what;
    }
    TestFileNode file(1, 2, "f", false, 100);
    file.SetDataRunList(CreateDataRunList());
    CSearchedPartitionInfo record(512);
    record.sectorsPerCluster = 1;
    CFileReader r;
    EXPECT_FALSE(r.Open(nullptr, &file, &record));
    EXPECT_FALSE(r.Open(&device, nullptr, &record));
    EXPECT_FALSE(r.Open(&device, &file, nullptr));
    EXPECT_EQ(r.GetSize(), 0u);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(r.Read(0, out.data(), 16, nullptr), 0u);  // never opened
    EXPECT_TRUE(r.Open(&device, &file, &record));
}

namespace {

// The NTFS side as a double: one node counts as NTFS; record sectors map to contents.
TestFileNode* g_ntfsNode = nullptr;
std::vector<uint64_t> g_recordSectorsAsked;
const char kResident[] = "small resident file";

bool IsNTFSNodeDouble(IFileNode* node)
{
    return node == g_ntfsNode;
}

bool ReadNodeDouble(IFileNode*, IStorageDevice*, uint64_t* size, uint8_t* buffer, uint32_t capacity)
{
    if (capacity < sizeof(kResident) - 1) return false;
    std::memcpy(buffer, kResident, sizeof(kResident) - 1);
    *size = sizeof(kResident) - 1;
    return true;
}

bool ReadAtDouble(uint64_t sector, IStorageDevice*, uint64_t* size, uint8_t* buffer, uint32_t capacity)
{
    g_recordSectorsAsked.push_back(sector);
    if (sector == 99) {  // a hook that claims more than it may hold
        *size = uint64_t{capacity} + 1;
        return true;
    }
    std::memset(buffer, 'r', 40);
    *size = 40;
    return true;
}

}  // namespace

TEST_F(FileReaderTest, ResidentDataComesThroughTheHooks)
{
    MemoryDevice device(std::vector<uint8_t>(64 * 512), 512);
    SetResidentDataHooks({});
    auto open = [&](TestFileNode* file, int64_t recordSector) {
        auto* list = new TestResidentRunList();
        const DataRun record{recordSector, 1};
        list->AddRun(&record);
        file->SetDataRunList(list);
        partition = std::make_unique<CSearchedPartitionInfo>(512);
        partition->sectorsPerCluster = 8;
        reader = std::make_unique<CFileReader>();
        return reader->Open(&device, file, partition.get());
    };
    TestFileNode ntfs(30, 5, "a.txt", false, sizeof(kResident) - 1);
    ASSERT_TRUE(open(&ntfs, 1234));
    std::vector<uint8_t> out(100, 0);
    EXPECT_EQ(reader->Read(0, out.data(), 100, nullptr), 0u);  // no hooks registered

    g_ntfsNode = &ntfs;
    SetResidentDataHooks({IsNTFSNodeDouble, ReadNodeDouble, ReadAtDouble});
    EXPECT_EQ(reader->Read(6, out.data(), 100, nullptr), sizeof(kResident) - 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), sizeof(kResident) - 7), "resident file");
    EXPECT_EQ(reader->Read(0, out.data(), 5, nullptr), 5u);
    EXPECT_TRUE(g_recordSectorsAsked.empty());

    // Any other node is read at the record sector its list names.
    TestFileNode other(31, 5, "b.txt", false, 40);
    ASSERT_TRUE(open(&other, 1234));
    EXPECT_EQ(reader->Read(0, out.data(), 100, nullptr), 40u);
    EXPECT_EQ(g_recordSectorsAsked, std::vector<uint64_t>{1234});
    EXPECT_EQ(out[39], 'r');

    // Content not longer than the offset, and a hook that overstates its size, fail.
    TestFileNode bigger(32, 5, "c.txt", false, 4000);
    ASSERT_TRUE(open(&bigger, 1234));
    EXPECT_EQ(reader->Read(40, out.data(), 10, nullptr), 0u);
    ASSERT_TRUE(open(&bigger, 99));
    EXPECT_EQ(reader->Read(0, out.data(), 10, nullptr), 0u);
    SetResidentDataHooks({});
    g_ntfsNode = nullptr;
}
