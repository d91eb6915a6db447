#pragma once
// Sectors that the FAT32 start-cluster repair may look at, read ahead in a few large
// reads. The repair of one deleted entry looks at the first sector of up to 45
// candidate clusters, one band (0x10000 clusters) apart; read one at a time, the
// deleted entries of a folder cost a seek per candidate, which on a card or a disk
// is what the scan waits for. The candidates of all entries of a directory buffer
// lie in the same few places of each band (files of one folder were written near
// each other), so the cache gathers them, sorts them and reads neighbours together.
// The repair still decides exactly as before: it only finds its sectors here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class IStorageDevice;

class CFATProbeCache {
public:
    // Sectors held at most (they come from one directory buffer at a time).
    static constexpr size_t kMaxBytes = size_t{8} << 20;
    // Wanted sectors at most this far apart are read in one go (the sectors between
    // them are read and dropped): 64 KiB cost less than a seek on cards and disks.
    static constexpr uint64_t kMaxGapSectors = 128;
    // One read covers at most this many sectors.
    static constexpr uint64_t kMaxReadSectors = 2048;
    // Bands past an entry's own cluster that the repair may look at: 35 + 9 for a
    // file, 50 for a directory.
    static constexpr uint32_t kFileBands = 44;
    static constexpr uint32_t kDirectoryBands = 50;

    // Forgets what it holds; a new directory buffer may be gathered for.
    void Clear();
    // True once Gather ran since the last Clear.
    bool IsGathered() const { return m_gathered; }

    // The candidate clusters of the deleted entries in buffer (whole 32-byte entries):
    // a deleted file whose first cluster is at most 0xFFFF, and every deleted folder
    // (all entries count as deleted when allDeleted), each in the bands the repair
    // may try. Turns them into sectors with toSector (0 for none), keeps those below
    // lastSector and reads them in ascending order, neighbours together. A read that
    // fails leaves its sectors out: the repair then reads them itself and sees the
    // failure as before.
    void Gather(IStorageDevice* device, const uint8_t* buffer, size_t length, bool allDeleted,
                const std::function<uint64_t(uint64_t cluster)>& toSector, uint64_t lastSector);

    // Copies a held sector into out (at most capacity bytes). False when it is not held.
    bool Lookup(uint64_t sector, uint8_t* out, size_t capacity) const;

    // Device reads made by Gather, and sectors held, since construction (benchmarks).
    uint64_t GetDeviceReads() const { return m_deviceReads; }
    size_t GetHeldSectors() const { return m_sectors.size(); }

private:
    std::vector<uint64_t> m_sectors;  // ascending
    std::vector<uint8_t> m_bytes;     // sector size bytes per held sector, in the same order
    uint32_t m_sectorSize = 0;
    bool m_gathered = false;
    uint64_t m_deviceReads = 0;
};
