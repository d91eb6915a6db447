/*
 * Converts a partition record to and from its fixed little-endian file form. Writing stores the
 * fields as they stand. Reading checks the geometry in local variables first and assigns to the
 * object only after the last check, so a refused record leaves the old values in place. Both
 * directions must use the same offsets. A separate comparison orders such records by weight.
 */
#include "nodes/CSearchedPartitionInfo.h"

#include <bit>
#include <cstring>

#include "base/ByteOrder.h"

// 4096 is kept, while 0 and 520 become 512.
CSearchedPartitionInfo::CSearchedPartitionInfo(uint32_t size)
    : sectorSize(size != 0 && size % 512 == 0 ? size : 512)
{
}

void CSearchedPartitionInfo::WriteRecord(std::span<uint8_t, kRecordSize> out) const
{
    uint8_t* p = out.data();
    std::memset(p, 0, kRecordSize);  // bytes 0-15: no object header, no pointer
    StoreLE16(p + 16, partitionIndex);
    StoreLE16(p + 18, reserved18);
    StoreLE32(p + 20, fileSystemType);
    StoreLE32(p + 24, sectorsPerCluster);
    StoreLE32(p + 28, reserved28);
    StoreLE64(p + 32, startSector);
    StoreLE64(p + 40, volumeStartSector);
    StoreLE64(p + 48, evidenceA);
    StoreLE64(p + 56, evidenceB);
    StoreLE32(p + 64, sectorSize);
    StoreLE32(p + 68, reserved68);
    StoreLE64(p + 72, sectorCount);
    StoreLE64(p + 80, score);
    // The bit pattern is stored, so the weight reads back exactly.
    StoreLE64(p + 88, std::bit_cast<uint64_t>(sortWeight));
    StoreLE32(p + 96, reserved96);
    StoreLE32(p + 100, reserved100);
}

ParseResult CSearchedPartitionInfo::ReadRecord(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kRecordSize) return ParseResult::kError;
    ByteReader r(bytes.first(kRecordSize));
    const uint32_t size = r.LE32(64);
    const uint32_t spc = r.LE32(24);
    const uint64_t start = r.LE64(32);
    const uint64_t volumeStart = r.LE64(40);
    const uint64_t count = r.LE64(72);
    if (!r.ok()) return ParseResult::kError;

    if (size < 512 || size > 65536 || !std::has_single_bit(size)) return ParseResult::kNotThisStructure;
    // Multiplied in 64 bits: 65536 sectors of 65536 bytes would wrap to 0 in 32 bits and pass the
    // limit.
    if (spc != 0 && (!std::has_single_bit(spc) || uint64_t{spc} * size > (uint64_t{32} << 20)))
        return ParseResult::kNotThisStructure;
    uint64_t end = 0;
    // Sector positions are passed to devices as int64_t, so the start and the end must both fit
    // one.
    if (start > INT64_MAX || !CheckedAdd(volumeStart, count, &end) || end > INT64_MAX)
        return ParseResult::kNotThisStructure;

    privateData = nullptr;
    partitionIndex = r.LE16(16);
    reserved18 = r.LE16(18);
    fileSystemType = static_cast<FileSystemType>(r.LE32(20));
    sectorsPerCluster = spc;
    reserved28 = r.LE32(28);
    startSector = start;
    volumeStartSector = volumeStart;
    evidenceA = r.LE64(48);
    evidenceB = r.LE64(56);
    sectorSize = size;
    reserved68 = r.LE32(68);
    sectorCount = count;
    score = r.LE64(80);
    sortWeight = std::bit_cast<double>(r.LE64(88));
    reserved96 = r.LE32(96);
    reserved100 = r.LE32(100);
    return ParseResult::kValid;
}

bool PartitionInfoCompare(CSearchedPartitionInfo* a, CSearchedPartitionInfo* b)
{
    // Null entries sort last, and two nulls compare as equal, as a sort's ordering requires.
    if (!a) return false;
    if (!b) return true;
    return a->sortWeight > b->sortWeight;
}
