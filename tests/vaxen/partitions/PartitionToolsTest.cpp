// Partition tables written by the real tools (sfdisk, sgdisk, parted), read through a disk device on the
// image file and compared with what sleuthkit's mmls and sfdisk read from the same image.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "devices/CDiskDevice.h"
#include "partitions/CPartitionTableAnalyze.h"
#include "support/TestSupport.h"
#include "vaxen/partitions/PartitionTableTestUtil.h"

using kvtest::EntryTuple;
using kvtest::Tuples;

namespace {

constexpr uint64_t kImageBytes = 64ull << 20;

std::unique_ptr<IStorageDevice> OpenImageAsDisk(const std::string& path)
{
    std::unique_ptr<CDiskDevice> disk(CreateDiskDevice(path.c_str()));
    if (!disk || !disk->Open(nullptr)) return nullptr;
    auto* record = new DiskDeviceRecord;
    record->sectorSize = 512;
    record->sectorCount = std::filesystem::file_size(path) / 512;
    disk->SetDeviceData(CreateDiskDeviceData(record));
    return disk;
}

struct Analysis {
    ResultCode result = 0;
    std::vector<PartitionTableEntry> entries;
};

Analysis AnalyzeImage(const std::string& path)
{
    Analysis out;
    auto disk = OpenImageAsDisk(path);
    if (!disk) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    std::unique_ptr<IPartitionTableAnalyze> reader(CreatePartitionTableAnalyze());
    out.result = reader->Analyze(disk.get(), out.entries);
    return out;
}

struct MmlsRow {
    std::string slot;  // "000:001" (dos), "003" (gpt, mac)
    uint64_t start = 0;
    uint64_t length = 0;
    std::string description;
};

// The partition rows of mmls (neither "Meta" nor unallocated "-------").
std::vector<MmlsRow> Mmls(const std::string& type, const std::string& image)
{
    std::istringstream text(kvtest::RunOrFail({"mmls", "-t", type, image}));
    std::vector<MmlsRow> rows;
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        std::string number, slot, end;
        MmlsRow row;
        if (!(fields >> number >> slot >> row.start >> end >> row.length)) continue;
        if (number.empty() || number.back() != ':' || slot == "Meta" || slot == "-------") continue;
        std::getline(fields >> std::ws, row.description);
        row.slot = slot;
        rows.push_back(row);
    }
    return rows;
}

// mmls numbers DOS slots "table:entry": table 0 is the MBR, table n the n-th extended boot record.
std::vector<EntryTuple> MmlsDosTuples(const std::string& image)
{
    std::vector<EntryTuple> out;
    for (const MmlsRow& row : Mmls("dos", image)) {
        if (row.description.find("Extended") != std::string::npos) continue;
        const uint32_t table = std::stoul(row.slot.substr(0, 3));
        const uint32_t entry = std::stoul(row.slot.substr(4));
        out.emplace_back(table == 0 ? entry + 1 : 4 + table, row.start, row.length);
    }
    return out;
}

std::vector<EntryTuple> MmlsNumberedTuples(const std::string& type, const std::string& image,
                                           uint64_t minLength)
{
    std::vector<EntryTuple> out;
    for (const MmlsRow& row : Mmls(type, image)) {
        if (row.length >= minLength) out.emplace_back(std::stoul(row.slot) + 1, row.start, row.length);
    }
    return out;
}

std::vector<EntryTuple> Sorted(std::vector<EntryTuple> v)
{
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<1>(a), std::get<0>(a)) < std::tie(std::get<1>(b), std::get<0>(b));
    });
    return v;
}

// One primary, an extended partition with three logical ones, the first at the extended start.
const char* const kMbrScript =
    "label: dos\n"
    "start=2048, size=8192, type=83\n"
    "start=12288, type=5\n"
    "start=14336, size=4096, type=83\n"
    "start=20480, size=4096, type=7\n"
    "start=26624, size=2048, type=c\n";

class PartitionTools : public testing::Test {
protected:
    kvtest::TempDir dir;
    std::string image = dir.File("disk.img");
    void MakeImage() { ASSERT_TRUE(kvtest::MakeSparseFile(image, kImageBytes)); }
};

TEST_F(PartitionTools, MbrWithLogicalPartitionsMatchesMmls)
{
    KV_REQUIRE_TOOL("sfdisk");
    KV_REQUIRE_TOOL("mmls");
    MakeImage();
    ASSERT_TRUE(kvtest::Sfdisk(image, kMbrScript));
    const Analysis got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    const auto expected = MmlsDosTuples(image);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(Sorted(Tuples(got.entries)), Sorted(expected));
    EXPECT_EQ(
        Tuples(got.entries),
        (std::vector<EntryTuple>{{1, 2048, 8192}, {5, 14336, 4096}, {6, 20480, 4096}, {7, 26624, 2048}}));
}

TEST_F(PartitionTools, HandPatchedMbrLoopAndEntryPastTheEnd)
{
    KV_REQUIRE_TOOL("sfdisk");
    MakeImage();
    ASSERT_TRUE(kvtest::Sfdisk(image, kMbrScript));
    // The last boot record (sector 24576) gets a link back to the first (extended start 12288, offset 0),
    // so the chain loops; the primary partition is moved past the end of the disk.
    const std::vector<uint8_t> link = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0};
    ASSERT_TRUE(kvtest::PatchFile(image, 24576 * 512 + 446 + 16, link));
    ASSERT_TRUE(kvtest::PatchFile(image, 446 + 8, {0x00, 0x00, 0x00, 0x01}));  // LBA 0x01000000
    const Analysis got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    EXPECT_EQ(Tuples(got.entries),
              (std::vector<EntryTuple>{{5, 14336, 4096}, {6, 20480, 4096}, {7, 26624, 2048}}));
}

TEST_F(PartitionTools, DynamicDiskTypeRefused)
{
    KV_REQUIRE_TOOL("sfdisk");
    MakeImage();
    ASSERT_TRUE(kvtest::Sfdisk(image, "label: dos\nstart=2048, size=8192, type=83\nstart=10240, type=42\n"));
    const Analysis got = AnalyzeImage(image);
    EXPECT_EQ(ResultReasonOf(got.result), static_cast<uint32_t>(kReasonNotSupported));
    EXPECT_EQ(ResultModuleOf(got.result), kModulePartition);
}

// The GPT entries sfdisk reads back: unique GUID text -> type GUID text.
std::map<std::string, std::string> SfdiskGuids(const std::string& image)
{
    std::map<std::string, std::string> out;
    std::istringstream text(kvtest::RunOrFail({"sfdisk", "-d", image}));
    std::string line;
    while (std::getline(text, line)) {
        const auto type = line.find("type=");
        const auto uuid = line.find("uuid=");
        if (type == std::string::npos || uuid == std::string::npos) continue;
        out[line.substr(uuid + 5, 36)] = line.substr(type + 5, 36);
    }
    return out;
}

TEST_F(PartitionTools, GptAndHybridMbrMatchMmls)
{
    KV_REQUIRE_TOOL("sgdisk");
    KV_REQUIRE_TOOL("mmls");
    MakeImage();
    kvtest::RunOrFail(
        {"sgdisk", "-n", "1:2048:+16384", "-n", "2:0:+16385", "-n", "3:0:0", "-t", "3:0700", image});
    const auto gpt = MmlsNumberedTuples("gpt", image, CPartitionTableAnalyze::kGptMinimumListedSectors + 1);
    ASSERT_EQ(gpt.size(), 2u);  // the partition of 16 384 sectors is not listed
    Analysis got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    EXPECT_EQ(Tuples(got.entries), gpt);
    const auto guids = SfdiskGuids(image);
    for (const auto& entry : got.entries) {
        const auto found = guids.find(FormatGuid(entry.uniqueGuid));
        ASSERT_NE(found, guids.end()) << FormatGuid(entry.uniqueGuid);
        EXPECT_EQ(found->second, FormatGuid(entry.typeGuid));
    }

    // Hybrid MBR with the protective entry first: read as GPT whatever the other entries say.
    kvtest::RunOrFail({"sgdisk", "-h", "3", image});
    got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    EXPECT_EQ(Tuples(got.entries), gpt);

    // With the protective entry last, the MBR's entries are what the disk shows.
    kvtest::RunOrFail({"sgdisk", "-h", "3:EE", image});
    got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    const auto dos = MmlsDosTuples(image);
    ASSERT_EQ(dos.size(), 2u);
    EXPECT_EQ(Sorted(Tuples(got.entries)), dos);
}

TEST_F(PartitionTools, AppleMapMatchesMmls)
{
    KV_REQUIRE_TOOL("parted");
    KV_REQUIRE_TOOL("mmls");
    MakeImage();
    kvtest::RunOrFail({"parted", "-s", image, "mklabel", "mac", "mkpart", "one", "1MiB", "10MiB", "mkpart",
                       "two", "hfs+", "10MiB", "30MiB"});
    const Analysis got = AnalyzeImage(image);
    ASSERT_FALSE(IsFailure(got.result));
    const auto rows = Mmls("mac", image);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(Sorted(Tuples(got.entries)), Sorted(MmlsNumberedTuples("mac", image, 0)));
    for (const MmlsRow& row : rows) {
        const uint32_t index = std::stoul(row.slot) + 1;
        for (const auto& entry : got.entries) {
            if (entry.index == index) {
                EXPECT_EQ(std::string(entry.appleType), row.description);
            }
        }
    }
}

}  // namespace
