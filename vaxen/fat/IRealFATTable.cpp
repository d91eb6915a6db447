/*
 * Loads one copy of a FAT allocation table and picks the class that interprets it from the file
 * system type. The factory builds the object and calls Load before IsValid, since validity is
 * judged on loaded entries. The base Load reads the sectors into a buffer and hands them to
 * LoadFromBytes, which stores them and sets the entry count. A copy that fails either step is
 * deleted.
 */
#include "fat/IRealFATTable.h"

#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "fat/CFAT12Table.h"
#include "fat/CFAT16Table.h"
#include "fat/CFAT32Table.h"
#include "fat/CFAT32WindowedTable.h"

IRealFATTable::IRealFATTable(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors,
                             uint32_t entryWidthBits)
    : m_device(device),
      m_firstSector(firstSector),
      m_lengthSectors(lengthSectors),
      m_entryWidthBits(entryWidthBits),
      m_sectorSize(512)
{
    if (device && device->GetSectorSize() >= 512) m_sectorSize = device->GetSectorSize();
}

bool IRealFATTable::Load()
{
    m_table.clear();
    m_entryCount = 0;
    if (!m_device || !IsLengthAllowed(m_lengthSectors)) return false;
    uint64_t bytes = 0;
    if (!CheckedMul<uint64_t>(m_lengthSectors, m_sectorSize, &bytes)) return false;
    if (m_firstSector > static_cast<uint64_t>(INT64_MAX)) return false;
    // Reading into a local buffer keeps m_table empty if the read fails, so IsLoaded stays false.
    std::vector<uint8_t> table;
    try {
        table.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!m_device->ReadSectors(table.data(), static_cast<int64_t>(m_firstSector), m_lengthSectors)) {
        return false;
    }
    LoadFromBytes(table.data(), table.size());
    return true;
}

void IRealFATTable::LoadFromBytes(const uint8_t* bytes, size_t size)
{
    m_table.assign(bytes, bytes + size);
    // The join map and the soundness verdict describe the previous bytes, so both are reset for
    // IsSound to check again.
    m_joined.clear();
    m_soundState = 0;
    // Division drops a partial last entry: 512 bytes of 12-bit entries give 4096 / 12 = 341, with
    // 4 bits left over.
    uint64_t count = static_cast<uint64_t>(size) * 8 / m_entryWidthBits;
    m_entryCount = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

IRealFATTable* CreateRealFATTable(IStorageDevice* device, uint32_t fileSystemType, uint64_t firstSector,
                                  uint32_t lengthSectors)
{
    IRealFATTable* table = nullptr;
    switch (fileSystemType) {
        case kFileSystemFAT12:
            table = new (std::nothrow) CFAT12Table(device, firstSector, lengthSectors);
            break;
        case kFileSystemFAT16:
            table = new (std::nothrow) CFAT16Table(device, firstSector, lengthSectors);
            break;
        case kFileSystemFAT32: {
            auto* whole = new (std::nothrow) CFAT32Table(device, firstSector, lengthSectors);
            if (whole && whole->IsAboveLengthLimit()) {
                // Too long to hold: read it in windows so chains are still followed.
                delete whole;
                table = new (std::nothrow) CFAT32WindowedTable(device, firstSector, lengthSectors);
            } else {
                table = whole;
            }
            break;
        }
        default:
            return nullptr;
    }
    if (!table) return nullptr;
    if (!table->Load() || !table->IsValid()) {
        delete table;
        return nullptr;
    }
    // CachedSoundness writes mutable members without a lock, so running it now leaves later calls
    // only reading them.
    table->IsSound();  // checked once here, before the copy is shared
    return table;
}
