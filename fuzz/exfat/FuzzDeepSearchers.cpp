// The FAT and exFAT complete searchers fed a device made from the input, block by block as the deep
// controller feeds them, then asked to build their partitions and trees. The input is repeated over
// a small device (a pattern that looks like folder entries everywhere costs the searchers most) with its
// first bytes steering where exFAT and FAT structures are planted, so boot sectors, FAT starts, up-case
// starts and folder runs all occur.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "exfat/CExFatCompleteSearch.h"
#include "fat/CFATCompleteFSearcher.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/IFileNode.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace {

constexpr uint32_t kSectorSize = 512;
// 256 KiB in blocks of 32 KiB: room for a boot sector, its FAT and a folder run wherever the
// steering bytes put them, small enough for hundreds of runs a second.
constexpr uint32_t kSectors = 512;
constexpr uint32_t kBlockSectors = 64;

void PlantExFatBoot(uint8_t* s, uint32_t heap, uint8_t clusterShift)
{
    std::memset(s, 0, kSectorSize);
    std::memcpy(s + 3, "EXFAT   ", 8);
    StoreLE64(s + 72, kSectors);
    StoreLE32(s + 80, 32);
    StoreLE32(s + 84, 8);
    StoreLE32(s + 88, heap);
    StoreLE32(s + 92, (kSectors - heap) >> clusterShift);
    StoreLE32(s + 96, 4);
    s[108] = 9;
    s[109] = clusterShift;
    s[110] = 1;
    s[510] = 0x55;
    s[511] = 0xAA;
}

}  // namespace

// Times of entries go through local time; one named zone spares the C library a look at
// /etc/localtime for every conversion.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // One buffer for every input, handed to each run's device and taken back: a fresh megabyte
    // for each input cost more than the search over it.
    static std::vector<uint8_t> buffer;
    std::vector<uint8_t> bytes = std::move(buffer);
    bytes.assign(size_t{kSectors} * kSectorSize, 0);
    for (size_t i = 0; i < bytes.size(); i += size)
        std::memcpy(&bytes[i], data, std::min(size, bytes.size() - i));
    // Steering bytes: plant a boot sector, a FAT start and an up-case start where the input says.
    const uint32_t at = ((size > 1 ? data[1] : 0) * 8u) % (kSectors - 64);
    if (data[0] & 1) PlantExFatBoot(&bytes[size_t{at} * kSectorSize], 64, data[0] >> 5);
    if (data[0] & 2)
        std::memset(&bytes[size_t{at + 32} * kSectorSize], 0xFF, 8),
            bytes[size_t{at + 32} * kSectorSize] = 0xF8;
    if (data[0] & 4) {
        uint8_t* up = &bytes[size_t{at + 48} * kSectorSize];
        for (uint16_t i = 0; i < 8; ++i) StoreLE16(up + 2 * i, i);
    }
    kvtest::MemoryDevice device(std::move(bytes), kSectorSize);
    {
        // moved: a copy per run cost a fresh megabyte
        kvtest::RecordingTreeBuilder builder;
        builder.refuseSelfParented = true;
        builder.refuseEvery = 5;
        CExFatCompleteSearch exfat;
        CFATCompleteFSearcher fat;
        for (ICompleteFileSystemSearchController* s :
             {static_cast<ICompleteFileSystemSearchController*>(&exfat),
              static_cast<ICompleteFileSystemSearchController*>(&fat)}) {
            s->SetDevice(&device);
            s->SetBlockSectors(kBlockSectors);
            s->SetTreeBuilder(&builder);
            s->BeginSearch();
        }
        for (int64_t first = 0; first < kSectors; first += kBlockSectors) {
            exfat.AnalyzeBlock(first, kBlockSectors);
            fat.AnalyzeBlock(first, kBlockSectors);
        }
        exfat.EndSearch(1);
        fat.EndSearch(1);
        CSearchedPartitionInfo* records[8] = {};
        for (uint64_t n : {exfat.GetPartitions(records, 8), fat.GetPartitions(records, 8)}) {
            for (uint64_t i = 0; i < n && i < 8; ++i) {
                delete records[i];
                records[i] = nullptr;
            }
        }
    }
    buffer = device.TakeBytes();
    return 0;
}
