// The volume-level table factory and the checks on raw FAT bytes.
#include <new>

#include "base/ByteOrder.h"
#include "fat/CDoubleFATTable.h"
#include "fat/IFATTable.h"

IFATTable* CreateFATTable(IStorageDevice* device, uint64_t firstFATSector, uint32_t fileSystemType,
                          uint32_t sectorsPerFAT, bool useFirst, bool useSecond)
{
    IRealFATTable* first = nullptr;
    IRealFATTable* second = nullptr;
    if (useFirst || !useSecond) {
        first = CreateRealFATTable(device, fileSystemType, firstFATSector, sectorsPerFAT);
    }
    uint64_t secondSector = 0;
    // The second copy is also skipped when its start sector would overflow 64 bits, leaving only
    // what the first can answer.
    if (useSecond && (!first || !first->IsSound()) &&
        CheckedAdd<uint64_t>(firstFATSector, sectorsPerFAT, &secondSector)) {
        second = CreateRealFATTable(device, fileSystemType, secondSector, sectorsPerFAT);
        if (first && second && second->IsSound()) {
            // The damaged first copy gives way to the sound second one.
            delete first;
            first = nullptr;
        }
    }
    IFATTable* table = new (std::nothrow) CDoubleFATTable(first, second);
    // No table exists to take the copies, so they are freed here; either may be null, which delete
    // accepts.
    if (!table) {
        delete first;
        delete second;
    }
    return table;
}

void ReleaseFATTable(IFATTable* table)
{
    delete table;
}

bool IsValidFATCluster(uint32_t cluster)
{
    return cluster >= 2 && cluster < 0x0FFFFFF0;
}

bool DetectFATTableStart(std::span<const uint8_t> sector, uint32_t* fileSystemType)
{
    if (sector.size() < 8) return false;
    const uint32_t w0 = LoadLE32(sector.data());
    const uint32_t w1 = LoadLE32(sector.data() + 4);
    uint32_t type = 0;
    // FAT32 is tested first and needs both words, because a FAT16 start can pass the first half
    // alone: bytes F8 FF FF FF give 0xFFFFFFF8, and masking with 0x0FFFFFF0 leaves 0x0FFFFFF0. If
    // the next four bytes are zero, the second half fails and the FAT16 test accepts the sector.
    if ((w0 & 0x0FFFFFF0) == 0x0FFFFFF0 && (w1 & 0x07FFFFF8) == 0x07FFFFF8) {
        type = kFileSystemFAT32;
    } else if ((w0 & 0x7FFFFFF8) == 0x7FFFFFF8) {
        type = kFileSystemFAT16;
    } else {
        return false;
    }
    if (fileSystemType) *fileSystemType = type;
    return true;
}
