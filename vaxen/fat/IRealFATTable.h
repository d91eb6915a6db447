#pragma once
// One copy of a FAT volume's allocation table held in memory. The copy is read
// with one device request; a copy whose first entries are not a FAT start is
// refused. Damage further in costs only the chains it touches: an entry no
// chain may hold (1, its own cluster, a cluster past the table) answers 1, which
// ends its chain, and the walkers stop at a chain that comes back to itself. A
// copy held whole is also checked whole once (IsSound), so a damaged first copy
// can give way to a sound second one and chains that join can be told apart. A
// FAT32 copy too long to hold is read in windows instead (CFAT32WindowedTable).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/FileSystemType.h"

class IStorageDevice;

class IRealFATTable {
    // kFATBrokenEntry of IFATTable.h, which this header does not include.
    static constexpr uint32_t kBrokenEntryValue = 1;

public:
    // device is not owned; firstSector and lengthSectors place the copy on it.
    IRealFATTable(IStorageDevice* device, uint64_t firstSector, uint32_t lengthSectors,
                  uint32_t entryWidthBits);
    virtual ~IRealFATTable() = default;
    IRealFATTable(const IRealFATTable&) = delete;
    IRealFATTable& operator=(const IRealFATTable&) = delete;

    // The stored value for a cluster, widened to FAT32 values; 0 when the table
    // is not loaded or the cluster lies outside it.
    virtual uint32_t GetEntry(uint32_t cluster) const = 0;
    // Whether the loaded copy is a usable table: its first entries are a FAT start.
    virtual bool IsValid() const = 0;
    // Whether every entry could belong to a chain and no two chains join or loop.
    // Members that cannot check the whole copy answer true. The first call does
    // the work and keeps the answer (CreateRealFATTable makes it before the copy is
    // shared between threads).
    virtual bool IsSound() const { return true; }
    // Whether more than one entry names cluster as its next one (known once
    // IsSound has run; false otherwise). One of those chains is wrong.
    bool IsJoined(uint32_t cluster) const { return cluster < m_joined.size() && m_joined[cluster]; }

    // Reads the copy when its length is within the member's limits. False when
    // the length is outside them or the read fails (the table stays unloaded).
    // A member that reads its copy piece by piece on demand reads only the first
    // piece here.
    virtual bool Load();

    virtual bool IsLoaded() const { return !m_table.empty(); }
    uint32_t GetEntryCount() const { return m_entryCount; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    uint64_t GetFirstSector() const { return m_firstSector; }
    uint32_t GetLengthSectors() const { return m_lengthSectors; }

    // Builds a member over bytes already in memory (tests and fuzzing): the
    // bytes become the loaded table whatever the length limits say.
    void LoadFromBytes(const uint8_t* bytes, size_t size);

protected:
    // Length limits in sectors of this member, for the table's sector size.
    virtual bool IsLengthAllowed(uint32_t lengthSectors) const = 0;
    // The whole-copy check of a member held whole, with entryAt(c) the member's
    // GetEntry for 2 <= c < entry count (inlined, so the pass over a long copy
    // stays cheap): false when an entry holds a value no chain may hold
    // (kFATBrokenEntry), when two chains join or when a chain loops. Values
    // below 2 or above endValue end a chain. Every joined cluster is recorded
    // for IsJoined.
    template <typename EntryAt>
    bool CheckWhole(uint32_t endValue, EntryAt entryAt) const
    {
        const uint32_t count = m_entryCount;
        m_joined.clear();
        if (!IsLoaded()) return false;
        if (count < 3) return true;
        bool sound = true;
        auto nextOf = [&](uint32_t c) -> uint32_t {
            const uint32_t v = entryAt(c);
            return (v < 2 || v > endValue || v >= count) ? 0 : v;
        };
        // Every cluster may have at most one predecessor; joins are all recorded.
        std::vector<uint8_t> marks(count, 0);
        uint8_t* const mark = marks.data();  // plain indexing: this pass runs over millions of entries
        for (uint32_t c = 2; c < count; ++c) {
            if (entryAt(c) == kBrokenEntryValue) sound = false;
            const uint32_t next = nextOf(c);
            if (next == 0) continue;
            if (mark[next]) {
                if (m_joined.empty()) m_joined.assign(count, false);
                m_joined[next] = true;
                sound = false;
            }
            mark[next] = 1;
        }
        // Following the chains must never come back to a cluster of the walk in
        // progress: 0 unvisited, 1 on the walk in progress, 2 finished.
        std::fill(marks.begin(), marks.end(), 0);
        for (uint32_t start = 2; start < count; ++start) {
            if (mark[start] != 0) continue;
            uint32_t c = start;
            while (c != 0 && mark[c] == 0) {
                mark[c] = 1;
                c = nextOf(c);
            }
            if (c != 0 && mark[c] == 1) sound = false;
            for (uint32_t d = start; d != 0 && mark[d] == 1; d = nextOf(d)) mark[d] = 2;
        }
        return sound;
    }
    // The cached answer of IsSound for members held whole: check() runs once.
    template <typename Check>
    bool CachedSoundness(Check check) const
    {
        if (m_soundState == 0) m_soundState = check() ? 1 : 2;
        return m_soundState == 1;
    }

    const std::vector<uint8_t>& Bytes() const { return m_table; }
    IStorageDevice* GetDevice() const { return m_device; }
    // For members that do not hold the whole copy in Bytes().
    void SetEntryCount(uint32_t count) { m_entryCount = count; }

private:
    IStorageDevice* m_device;
    uint64_t m_firstSector;
    uint32_t m_lengthSectors;
    uint32_t m_entryCount = 0;
    uint32_t m_entryWidthBits;
    uint32_t m_sectorSize;
    std::vector<uint8_t> m_table;
    mutable std::vector<bool> m_joined;  // empty when no two chains join
    mutable uint8_t m_soundState = 0;    // 0 not checked, 1 sound, 2 damaged
};

// Makes the member for fileSystemType (kFileSystemFAT12, kFileSystemFAT16 or
// kFileSystemFAT32; null for any other), loads it and keeps it only when it is valid; otherwise null. The
// caller deletes the result.
IRealFATTable* CreateRealFATTable(IStorageDevice* device, uint32_t fileSystemType, uint64_t firstSector,
                                  uint32_t lengthSectors);
