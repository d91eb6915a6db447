#pragma once
// The NTFS boot sector (the first sector of a volume) and the geometry taken from it.
//
//   3 "NTFS    "   11 u16 bytes per sector   13 u8 sectors per cluster   14 u16 reserved (0)
//  16 u8 (0)       17 u16 (0)   19 u16 (0)   21 u8 media   22 u16 (0)    32 u32 (0)
//  40 u64 total sectors   48 u64 $MFT cluster   56 u64 $MFTMirr cluster
//  64 s8 clusters per file record   72 u64 serial number   510 0x55 0xAA

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"

class CNTFSBootSector {
public:
    static constexpr size_t kSize = 512;

    // Copies the sector when it is an NTFS boot sector; a fresh object is all zeros.
    bool Load(std::span<const uint8_t> sector);

    uint16_t GetBytesPerSector() const { return LoadLE16(m_bytes + 11); }
    uint8_t GetSectorsPerCluster() const { return m_bytes[13]; }
    uint64_t GetTotalSectors() const { return LoadLE64(m_bytes + 40); }
    uint64_t GetMftCluster() const { return LoadLE64(m_bytes + 48); }
    uint64_t GetMftMirrCluster() const { return LoadLE64(m_bytes + 56); }
    // c < 0: 2^-c bytes; 0: 1024; c > 0: c clusters. 0 for a shift that gives no usable size.
    int32_t GetFileRecordSize() const;
    uint64_t GetSerialNumber() const { return LoadLE64(m_bytes + 72); }

private:
    uint8_t m_bytes[kSize] = {};
};

// kValid: every rule of an NTFS boot sector holds; kNotThisStructure: one fails; kError: fewer than
// 512 bytes.
ParseResult ParseNTFSBootSector(std::span<const uint8_t> sector, CNTFSBootSector* out);
// False for null or a sector that breaks a rule; reads exactly 512 bytes.
bool IsNTFSBootSector(const uint8_t* sector);
