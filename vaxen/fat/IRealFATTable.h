#pragma once
// One copy of a FAT volume's allocation table held in memory. The copy is read
// with one device request and checked before use: a copy whose first entries
// are not a FAT start, whose entries point outside the table, or whose chains
// join or loop is refused. A FAT32 copy too long to hold is read in windows
// instead, and its chains are checked one by one (CFAT32WindowedTable).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/FileSystemType.h"

class IStorageDevice;

class IRealFATTable {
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
    // Whether the loaded copy is a usable table.
    virtual bool IsValid() const = 0;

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
    // Shared chain check over GetEntry: no two chains join and no chain loops.
    // Values below 2 or above endValue end a walk.
    bool CheckChains(uint32_t endValue) const;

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
};

// Makes the member for fileSystemType (kFileSystemFAT12, kFileSystemFAT16 or
// kFileSystemFAT32; null for any other), loads it and keeps it only when it is valid; otherwise null. The
// caller deletes the result.
IRealFATTable* CreateRealFATTable(IStorageDevice* device, uint32_t fileSystemType, uint64_t firstSector,
                                  uint32_t lengthSectors);
