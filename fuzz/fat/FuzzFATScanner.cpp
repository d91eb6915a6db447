// The whole FAT quick search (directory scanner, long names, start-cluster repair, chains) over
// volumes made from the input: the input's bytes fill a valid-looking FAT16 or FAT32 layout so the
// walk gets past the boot sector and into the directories; every file found is read back. The
// volume is kept small (512 KiB, FATs of a few sectors) so that a run costs little beyond the walk itself;
// the boot sector, entries and tables on their own are fuzzed by fuzz_fat_boot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/CFileReader.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kTotalSectors = 1024;

class NullProgress : public IProgress {
public:
    int UpdateProgress(const ProgressRecord*) override { return 0; }
    bool IsContinue() override { return true; }
    bool IsBuildResults() override { return true; }
};

// A FAT16 or FAT32 volume whose boot sector is sound and whose FAT copies
// start right; the input fills the first FAT after its start words and then
// the root directory and data area.
std::vector<uint8_t> MakeVolume(std::vector<uint8_t> v, const uint8_t* data, size_t size, bool fat32,
                                uint8_t spc)
{
    v.assign(size_t{kTotalSectors} * kSectorSize, 0);
    uint8_t* b = v.data();
    StoreLE16(b + 11, kSectorSize);
    b[13] = spc;
    const uint16_t reserved = fat32 ? 32 : 1;
    const uint32_t fatLength = fat32 ? 32 : 16;
    StoreLE16(b + 14, reserved);
    b[16] = 2;
    StoreLE16(b + 17, fat32 ? 0 : 512);
    StoreLE32(b + 32, kTotalSectors);
    if (fat32) {
        StoreLE32(b + 36, fatLength);
        StoreLE32(b + 44, 2);
        std::memcpy(b + 82, "FAT32   ", 8);
    } else {
        StoreLE16(b + 22, static_cast<uint16_t>(fatLength));
        std::memcpy(b + 54, "FAT16   ", 8);
    }
    b[0] = 0xEB;
    b[510] = 0x55;
    b[511] = 0xAA;
    for (uint32_t copy = 0; copy < 2; ++copy) {
        uint8_t* fat = b + (reserved + copy * fatLength) * kSectorSize;
        StoreLE32(fat, fat32 ? 0x0FFFFFF8 : 0xFFFFFFF8);
        if (fat32) StoreLE32(fat + 4, 0x0FFFFFFF);
    }
    // The input: a FAT part (at most the first copy's bytes) and a directory part.
    const size_t fatPart = size / 4;
    const size_t fatRoom = fatLength * kSectorSize - 8;
    std::memcpy(b + reserved * kSectorSize + 8, data, std::min(fatPart, fatRoom));
    const size_t dataStart = (reserved + 2 * fatLength) * kSectorSize;
    const size_t rest = std::min(size - fatPart, v.size() - dataStart);
    std::memcpy(b + dataStart, data + fatPart, rest);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool fat32 = data[0] & 1;
    const uint8_t spc = static_cast<uint8_t>(1u << ((data[0] >> 1) & 3));
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;

    // The whole quick search over a volume made from the input, then every file read back.
    // One buffer for every input, handed to each run's device and taken back: fresh memory for
    // each input cost more than the walk over it.
    static std::vector<uint8_t> spare;
    kvtest::MemoryDevice volume(MakeVolume(std::move(spare), body, bodySize, fat32, spc));
    {
        volume.AttachVolumeRecord(fat32 ? 2 : 1);
        kvtest::RecordingTreeBuilder builder;
        builder.refuseSelfParented = true;
        builder.refuseEvery = 7;
        NullProgress progress;
        std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateFATQuickSearcher());
        searcher->SetTreeBuilder(&builder);
        searcher->QuickSearchFiles(&volume, &progress);
        CSearchedPartitionInfo* partitions[1] = {};
        if (searcher->GetPartitions(partitions, 1) == 1) {
            std::unique_ptr<CSearchedPartitionInfo> partition(partitions[0]);
            std::vector<uint8_t> buffer(64 * 1024);
            for (IFileNode* node : builder.nodes) {
                CFileReader reader;
                if (!reader.Open(&volume, node, partition.get())) continue;
                reader.Read(0, buffer.data(),
                            static_cast<uint32_t>(std::min<uint64_t>(node->GetSize(), 60 * 1024)), nullptr);
            }
        }
    }
    spare = volume.TakeBytes();
    return 0;
}
