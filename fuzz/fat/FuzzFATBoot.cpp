// The FAT structures on their own, straight from the input: the boot-sector check, directory
// entries turned into properties, FAT16 and FAT32 tables (the start check, the whole-copy check with
// its joins, lookups through the double table) and the chains built over them, live and deleted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ByteOrder.h"
#include "fat/CDoubleFATTable.h"
#include "fat/CFAT16Table.h"
#include "fat/CFAT32Table.h"
#include "fat/CFATBootSector.h"
#include "fat/CFATFileProperties.h"
#include "fat/CFATQuickSearcher.h"
#include "fat/FATChainToDataRuns.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8) return 0;
    constexpr uint32_t kSectorSize = 512;

    // The input as a boot sector, and as a volume that starts with it.
    if (size >= kSectorSize) {
        CFATBootSector boot(std::span<const uint8_t>(data, kSectorSize), kSectorSize);
        (void)boot.GetTotalSectors();
        kvtest::MemoryDevice raw(std::vector<uint8_t>(data, data + size - size % kSectorSize));
        raw.AttachVolumeRecord(2);
        CheckFATVolume(std::span<const uint8_t>(data, kSectorSize), 0, &raw);
    }

    // Entries on their own.
    std::vector<uint8_t> entries(data, data + size);
    delete BuildPropertiesFromEntries(entries.data(), entries.size());

    // The input as both a FAT32 and a FAT16 copy, behind one double table, and chains over it from
    // first clusters and sizes the input names.
    auto* first = new CFAT32Table(nullptr, 0, 0);
    first->LoadFromBytes(data, size);
    auto* second = new CFAT16Table(nullptr, 0, 0);
    second->LoadFromBytes(data, size);
    (void)first->IsValid();
    (void)second->IsValid();
    (void)first->IsSound();
    (void)second->IsSound();
    CDoubleFATTable table(first, second);
    const uint32_t clusters = first->GetEntryCount();
    FATChainToDataRuns chains(&table, kSectorSize, 1 + (data[0] & 3), uint64_t{clusters} * 4);
    uint64_t budget = 1 << 16;
    chains.SetStepBudget(&budget);
    for (size_t at = 0; at + 8 <= size && at < 64 * 8; at += 8) {
        const uint32_t firstCluster = LoadLE32(data + at) % (clusters + 2);
        const uint64_t bytes = LoadLE32(data + at + 4) % (1u << 22);
        (void)table.IsJoined(firstCluster);
        bool broken = false;
        if (IDataRunList* runs = chains.BuildRunList(firstCluster, bytes, (data[at] & 0x80) != 0, &broken)) {
            runs->Release();
        }
    }
    return 0;
}
