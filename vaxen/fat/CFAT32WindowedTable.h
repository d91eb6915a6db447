#pragma once
// A FAT32 allocation-table copy too long to hold in memory (more than 62.5 MiB,
// a volume of more than about 16 million clusters). The copy is read on demand
// in 1 MiB windows through the device; the few windows used last are kept, so
// memory stays bounded whatever the volume's size.
//
// Such a copy is not checked whole when it is loaded (the linear pass over every
// entry with a predecessor array would read and hold the whole copy): only its
// first two entries must be a FAT32 start. Each chain is checked instead while it
// is followed: an entry no chain may hold (1, its own cluster, or a cluster past
// the table) is answered as 1, and the walkers (FATChainToDataRuns, the directory
// scanner) bound their walks and stop at a cluster they have already visited.
// A window that cannot be read answers 0 for its entries, so a chain is never
// taken from a failed read: following ends there.

#include <cstdint>
#include <mutex>
#include <vector>

#include "fat/IRealFATTable.h"

class CFAT32WindowedTable : public IRealFATTable {
public:
    static constexpr uint32_t kWindowBytes = 1u << 20;
    static constexpr size_t kKeptWindows = 8;

    CFAT32WindowedTable(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors);

    // Reads the first window only; false when it cannot be read or the copy does
    // not fit the device's sector numbers.
    bool Load() override;
    bool IsLoaded() const override { return m_loaded; }
    // The masked 28-bit value; 0 when not loaded, past the table or in a window
    // that cannot be read; 1 for a value no chain may hold.
    uint32_t GetEntry(uint32_t cluster) const override;
    // Loaded and the first two entries are a FAT32 start (chains are checked as
    // they are followed, see above).
    bool IsValid() const override;

protected:
    bool IsLengthAllowed(uint32_t lengthSectors) const override;

private:
    struct Window {
        uint64_t index = 0;  // window number from the copy's first sector
        uint64_t lastUse = 0;
        bool readable = false;  // a failed read is kept too, so it is not retried per lookup
        std::vector<uint8_t> bytes;
    };
    // The window holding byte offset index x window bytes, read when missing
    // (replacing the one used longest ago). Called with m_lock held.
    const Window* FetchWindow(uint64_t index) const;

    uint32_t m_sectorsPerWindow = 0;
    uint64_t m_windowBytes = 0;
    bool m_loaded = false;
    uint32_t m_entry0 = 0;
    uint32_t m_entry1 = 0;
    mutable std::mutex m_lock;
    mutable std::vector<Window> m_windows;
    mutable uint64_t m_useClock = 0;
};
