// The partition-table reader over an in-memory disk built from the input:
//   byte 0   the sector size (one of a few, some of them unusable)
//   byte 1   0: the sector count is what the bytes hold; else bytes 2-9 give it (little-endian)
//   from 10  the disk's bytes
// Every entry listed must lie inside the disk.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/ByteOrder.h"
#include "partitions/CPartitionTableAnalyze.h"
#include "vaxen/partitions/MemoryDiskDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint32_t kSectorSizes[] = {512, 512, 512, 4096, 1024, 2048, 520, 256, 131072};
    if (size < 10) return 0;
    const uint32_t sectorSize = kSectorSizes[data[0] % (sizeof kSectorSizes / sizeof kSectorSizes[0])];
    kvtest::MemoryDiskDevice device(std::vector<uint8_t>(data + 10, data + size), sectorSize);
    if (data[1] != 0) device.SetSectorCount(LoadLE64(data + 2));

    CPartitionTableAnalyze reader;
    std::vector<PartitionTableEntry> entries;
    reader.Analyze(&device, entries);
    const uint64_t diskSectors = device.GetSectorCount();
    for (const PartitionTableEntry& entry : entries) {
        if (entry.firstSector >= diskSectors || entry.sectorCount > diskSectors - entry.firstSector) abort();
    }
    return 0;
}
