#pragma once
// The quick search's reader of folder clusters: assembles entry sets whose File, Stream Extension
// and File Name entries stand one after another, all in use or all deleted, and keeps the finished
// sets in reading order. A set may run from one cluster of a folder into the next. An entry it
// cannot use costs the set it stands in, never the rest of the folder; a name's characters are
// taken as they are. A finished set whose bytes fail its SetChecksum is kept, marked.

#include <cstdint>
#include <span>
#include <vector>

#include "exfat/ExFatEntries.h"

class ExFatEntryParser {
public:
    // log2 of the sector and cluster sizes in bytes, and the device's sector count.
    void Init(uint32_t sectorShift, uint32_t clusterShift, uint64_t deviceSectors);
    // Looks at the buffer's entries in order; false at an end-of-folder entry (type 0x00), true
    // after the last entry. Any other entry it does not accept drops the set in progress.
    bool ParseEntries(std::span<const uint8_t> buffer, uint64_t position);
    // Since Init: end entries met with entries after them in the same buffer (a folder keeps nothing
    // after its end: the entries before were cleared, as a zeroed sector has it), and entries other
    // than end entries looked at.
    uint64_t EndsBeforeEntries() const { return m_endsBeforeEntries; }
    uint64_t EntriesSeen() const { return m_entriesSeen; }
    // Drops the set in progress (its entries could not all be read).
    void DropSet();

    std::vector<ExFatSetEntry>& FinishedSets() { return m_finished; }
    const ExFatCheckLimits& Limits() const { return m_limits; }
    // The first Allocation Bitmap entry met (first cluster 0: none yet).
    uint32_t BitmapFirstCluster() const { return m_bitmapFirstCluster; }
    uint64_t BitmapLength() const { return m_bitmapLength; }

private:
    bool TakeFileEntry(std::span<const uint8_t> entry, uint64_t position);
    bool TakeStreamEntry(std::span<const uint8_t> entry);
    bool TakeNameEntry(std::span<const uint8_t> entry);

    ExFatEntrySetRecord m_record;
    uint16_t m_setChecksum = 0;
    uint32_t m_bitmapFirstCluster = 0;
    uint64_t m_bitmapLength = 0;
    std::vector<uint8_t> m_setBytes;  // the raw entries of the set in progress
    uint64_t m_entriesSinceFile = 0;
    uint64_t m_endsBeforeEntries = 0;
    uint64_t m_entriesSeen = 0;
    std::vector<ExFatSetEntry> m_finished;
    ExFatCheckLimits m_limits;
};
