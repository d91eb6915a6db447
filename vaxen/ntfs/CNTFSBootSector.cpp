/*
 * Decides whether a 512-byte sector is an NTFS boot sector and keeps a copy from which the
 * geometry is read. ParseNTFSBootSector holds the rules; IsNTFSBootSector asks it with no object
 * to fill, and Load asks IsNTFSBootSector before it copies. A parse with an object therefore runs
 * the rules twice, and the null object in the inner call is what ends the recursion.
 */
#include "ntfs/CNTFSBootSector.h"

#include <cstring>

namespace {

constexpr size_t kOem = 3;
constexpr size_t kBytesPerSector = 11;
constexpr size_t kSectorsPerCluster = 13;
constexpr size_t kClustersPerRecord = 64;

bool IsPowerOfTwoCluster(uint8_t spc)
{
    // Zero needs its own test because 0 & (0 - 1) is 0 too; 8 & 7 is 0 and passes, 12 & 11 is 8
    // and fails.
    return spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0;
}

}  // namespace

ParseResult ParseNTFSBootSector(std::span<const uint8_t> sector, CNTFSBootSector* out)
{
    if (sector.size() < CNTFSBootSector::kSize) return ParseResult::kError;
    const uint8_t* p = sector.data();
    if (std::memcmp(p + kOem, "NTFS    ", 8) != 0) return ParseResult::kNotThisStructure;
    const uint16_t bps = LoadLE16(p + kBytesPerSector);
    if (bps == 0 || bps % 512 != 0) return ParseResult::kNotThisStructure;
    if (!IsPowerOfTwoCluster(p[kSectorsPerCluster])) return ParseResult::kNotThisStructure;
    // Fields a FAT boot sector uses are zero on NTFS.
    if (LoadLE16(p + 14) != 0 || p[16] != 0 || LoadLE16(p + 17) != 0 || LoadLE16(p + 19) != 0 ||
        LoadLE16(p + 22) != 0 || LoadLE32(p + 32) != 0)
        return ParseResult::kNotThisStructure;
    if (p[510] != 0x55 || p[511] != 0xAA) return ParseResult::kNotThisStructure;
    if (out && !out->Load(sector)) return ParseResult::kNotThisStructure;
    return ParseResult::kValid;
}

bool IsNTFSBootSector(const uint8_t* sector)
{
    if (!sector) return false;
    uint8_t copy[CNTFSBootSector::kSize];
    std::memcpy(copy, sector, sizeof copy);
    return ParseNTFSBootSector(copy, nullptr) == ParseResult::kValid;
}

bool CNTFSBootSector::Load(std::span<const uint8_t> sector)
{
    if (sector.size() < kSize || !IsNTFSBootSector(sector.data())) return false;
    std::memcpy(m_bytes, sector.data(), kSize);
    return true;
}

int32_t CNTFSBootSector::GetFileRecordSize() const
{
    // The byte is signed: 0xF6 reads as -10 and gives 1 << 10 = 1024 bytes, while 2 with 512-byte
    // sectors and 8 sectors per cluster gives 8192.
    const int8_t c = static_cast<int8_t>(m_bytes[kClustersPerRecord]);
    if (c < 0) {
        // A shift of 31 or more does not fit a signed 32-bit size: no usable record size.
        return -c < 31 ? (int32_t{1} << -c) : 0;
    }
    if (c == 0) return 1024;
    return int32_t{c} * GetBytesPerSector() * GetSectorsPerCluster();
}
