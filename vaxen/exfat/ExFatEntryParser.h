#pragma once
// The quick search's reader of folder clusters: assembles entry sets whose File, Stream Extension
// and File Name entries stand one after another, all in use or all deleted, and keeps the finished
// sets in reading order. A set may run from one cluster of a folder into the next.

#include <cstdint>
#include <span>
#include <vector>

#include "exfat/ExFatEntries.h"

class ExFatEntryParser {
public:
    // log2 of the sector and cluster sizes in bytes, and the device's sector count.
    void Init(uint32_t sectorShift, uint32_t clusterShift, uint64_t deviceSectors);
    // Looks at the buffer's entries in order; false at the first entry it does not accept (0x00
    // ends a folder, and so does any type it does not know), true after the last entry.
    bool ParseEntries(std::span<const uint8_t> buffer, uint64_t position);

    std::vector<ExFatSetEntry>& FinishedSets() { return m_finished; }
    const ExFatCheckLimits& Limits() const { return m_limits; }

private:
    bool TakeFileEntry(std::span<const uint8_t> entry, uint64_t position);
    bool TakeStreamEntry(std::span<const uint8_t> entry);
    bool TakeNameEntry(std::span<const uint8_t> entry);

    ExFatEntrySetRecord m_record;
    uint64_t m_entriesSinceFile = 0;
    std::vector<ExFatSetEntry> m_finished;
    ExFatCheckLimits m_limits;
};
