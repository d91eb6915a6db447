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
    m_joined.clear();
    m_soundState = 0;
    uint64_t count = static_cast<uint64_t>(size) * 8 / m_entryWidthBits;
    m_entryCount = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

bool IRealFATTable::CheckChains(uint32_t endValue) const
{
    // Linear form of the join-and-loop check: every cluster may have at most one
    // predecessor, and following the chains must never come back to a cluster of
    // the walk in progress. Joins are all recorded, not only the first.
    const uint32_t count = m_entryCount;
    m_joined.clear();
    if (count < 3) return true;
    auto nextOf = [&](uint32_t c) -> uint32_t {
        uint32_t v = GetEntry(c);
        return (v < 2 || v > endValue || v >= count) ? 0 : v;
    };
    bool sound = true;
    std::vector<uint8_t> hasPred(count, 0);
    for (uint32_t c = 2; c < count; ++c) {
        uint32_t next = nextOf(c);
        if (next == 0) continue;
        if (hasPred[next]) {  // two chains join
            if (m_joined.empty()) m_joined.assign(count, false);
            m_joined[next] = true;
            sound = false;
        }
        hasPred[next] = 1;
    }
    // 0 unvisited, 1 on the walk in progress, 2 finished.
    std::vector<uint8_t> state(count, 0);
    for (uint32_t start = 2; start < count; ++start) {
        if (state[start] != 0) continue;
        uint32_t c = start;
        while (c != 0 && state[c] == 0) {
            state[c] = 1;
            c = nextOf(c);
        }
        if (c != 0 && state[c] == 1) sound = false;  // the walk came back to itself
        for (uint32_t d = start; d != 0 && state[d] == 1; d = nextOf(d)) state[d] = 2;
    }
    return sound;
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
    table->IsSound();  // checked once here, before the copy is shared
    return table;
}
