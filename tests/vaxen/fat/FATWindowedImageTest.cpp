// A FAT32 volume whose allocation table is too long to hold whole (9 GiB with
// 512-byte clusters: about 18 million clusters, a 72 MiB FAT), made by
// mkfs.vfat and mtools, with a fragmented live file whose chain lies beyond the
// first 62.5 MiB of the table. The quick search must read it back as icat does.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/CStorageDeviceData.h"
#include "devices/CVolumeDevice.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/CFileNode.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "support/FATImageScan.h"
#include "support/TestSupport.h"

using namespace kvtest;

namespace {

std::vector<uint8_t> ReadThroughNode(IStorageDevice* device, IFileNode* node, CSearchedPartitionInfo* record)
{
    CFileReader reader;
    if (!reader.Open(device, node, record)) return {};
    std::vector<uint8_t> bytes(node->GetSize());
    constexpr uint64_t kChunk = 1 << 20;
    for (uint64_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, bytes.size() - offset));
        if (reader.Read(static_cast<int64_t>(offset), bytes.data() + offset, want, nullptr) != want)
            return {};
    }
    return bytes;
}

// The inode fls gives a name in the root folder; empty when it is not listed.
std::string InodeOf(const std::string& image, const std::string& name)
{
    std::istringstream lines(kvtest::RunOrFail({"fls", image}));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.substr(tab + 1) != name || line.find(" * ") != std::string::npos)
            continue;
        const size_t colon = line.rfind(':', tab);
        const size_t space = line.rfind(' ', colon);
        return line.substr(space + 1, colon - space - 1);
    }
    return {};
}

}  // namespace

TEST(FATWindowedImage, FragmentedFileBeyondTheFirst62MiBOfTheTable)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    kvtest::TempDir dir;
    const std::string image = dir.File("big.img");
    const uint64_t imageBytes = 9ULL << 30;
    ASSERT_TRUE(kvtest::MakeFatImage(image, imageBytes, 32, {}, {"-s", "1"}));
    // mtools allocates from the FSInfo next-free hint: point it at cluster
    // 17,000,000, whose FAT entry lies past 64,000,000 bytes into the table.
    auto hint = [&] {
        ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0x40, 0x66, 0x03, 0x01}));  // 17,000,000
    };
    auto put = [&](const std::string& name, size_t bytes, uint32_t seed) {
        const std::string host = dir.File(name + std::to_string(seed));
        std::vector<uint8_t> content = kvtest::MakePatternFile(host, bytes, seed);
        EXPECT_TRUE(kvtest::MtoolsCopyIn(image, host, name)) << name;
        return content;
    };
    hint();
    put("A.BIN", 3'000'000, 1);
    put("B.BIN", 2'000'000, 2);
    const std::vector<uint8_t> c = put("C.BIN", 1'000'000, 3);
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "B.BIN"));
    hint();
    const std::vector<uint8_t> a = put("A.BIN", 6'000'000, 4);  // into B's hole, then past C
    const std::string inodeA = InodeOf(image, "A.BIN");
    ASSERT_FALSE(inodeA.empty());
    const std::string icatA = kvtest::RunOrFail({"icat", image, inodeA});
    ASSERT_EQ(kvtest::Sha256OfBytes(std::vector<uint8_t>(icatA.begin(), icatA.end())),
              kvtest::Sha256OfBytes(a));

    FATImageScan scan;
    ASSERT_TRUE(RunFATQuickSearch(image, kFileSystemFAT32, scan));
    const std::unique_ptr<CVolumeDevice>& device = scan.device;
    const RecordingTreeBuilder& builder = scan.builder;
    const std::unique_ptr<CSearchedPartitionInfo>& partition = scan.partition;

    IFileNode* nodeA = nullptr;
    IFileNode* nodeC = nullptr;
    for (IFileNode* node : builder.nodes) {
        const std::string name = node->GetName() ? node->GetName() : "";
        if (node->IsDeleted()) continue;
        if (name == "A.BIN") nodeA = node;
        if (name == "C.BIN") nodeC = node;
    }
    ASSERT_NE(nodeA, nullptr);
    ASSERT_NE(nodeC, nullptr);
    EXPECT_EQ(kvtest::Sha256OfBytes(ReadThroughNode(device.get(), nodeA, partition.get())),
              kvtest::Sha256OfBytes(a));
    EXPECT_EQ(kvtest::Sha256OfBytes(ReadThroughNode(device.get(), nodeC, partition.get())),
              kvtest::Sha256OfBytes(c));
    // The file really is in pieces, and they lie where a table held whole would
    // not have reached: cluster 16,384,000 is the first past 62.5 MiB.
    IDataRunList* runs = CFileNode::FromNode(nodeA)->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    int count = 0;
    for (const DataRun* run = runs->GetFirstRun(); run; run = runs->GetNextRun()) {
        EXPECT_GE(run->start + 2, 16'384'000);
        ++count;
    }
    EXPECT_GE(count, 2);
}
