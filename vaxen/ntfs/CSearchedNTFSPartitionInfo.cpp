/*
 * Keeps the evidence for one possible NTFS volume, packs it into a fixed 96-byte form and back,
 * and turns it into a score. WriteEvidence and ReadEvidence spell out the same offsets and the
 * same order of nine 64-bit fields, so a change to one has to be made in the other. The score uses
 * the evidence bits and three sector counts, all of which ReadEvidence restores.
 */
#include "ntfs/CSearchedNTFSPartitionInfo.h"

#include "devices/FileSystemType.h"

CSearchedNTFSPartitionInfo::CSearchedNTFSPartitionInfo(uint32_t bytesPerSector)
    : CSearchedPartitionInfo(bytesPerSector)
{
    fileSystemType = kFileSystemNTFS;
}

void CSearchedNTFSPartitionInfo::WriteEvidence(std::span<uint8_t, kEvidenceSize> out) const
{
    uint8_t* p = out.data();
    StoreLE64(p + 0, volumeSerialNumber);
    StoreLE32(p + 8, reservedKind);
    StoreLE32(p + 12, evidenceFlags);
    StoreLE32(p + 16, mftLocated);
    StoreLE32(p + 20, mftGroupsOnly);
    const uint64_t tail[9] = {clusterCount,        logFileSectorsFound, attrDefSectorsFound,
                              upCaseSectorsFound,  mftRecordSector,     logFileRecordSector,
                              attrDefRecordSector, upCaseRecordSector,  bitmapSectors};
    // Nine values of 8 bytes from offset 24 end at 96, exactly kEvidenceSize.
    for (size_t i = 0; i < 9; ++i) StoreLE64(p + 24 + 8 * i, tail[i]);
}

ParseResult CSearchedNTFSPartitionInfo::ReadEvidence(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kEvidenceSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    const uint32_t flags = LoadLE32(p + 12);
    const uint32_t located = LoadLE32(p + 16);
    const uint32_t groupsOnly = LoadLE32(p + 20);
    // Checked on locals before the first field is assigned, which is what keeps a refused record
    // unchanged.
    if (flags > 0xFF || located > 1 || groupsOnly > 1) return ParseResult::kNotThisStructure;
    volumeSerialNumber = LoadLE64(p + 0);
    reservedKind = LoadLE32(p + 8);
    evidenceFlags = flags;
    mftLocated = located;
    mftGroupsOnly = groupsOnly;
    uint64_t* tail[9] = {&clusterCount,        &logFileSectorsFound, &attrDefSectorsFound,
                         &upCaseSectorsFound,  &mftRecordSector,     &logFileRecordSector,
                         &attrDefRecordSector, &upCaseRecordSector,  &bitmapSectors};
    for (size_t i = 0; i < 9; ++i) *tail[i] = LoadLE64(p + 24 + 8 * i);
    return ParseResult::kValid;
}

namespace {

// 10 when count / unit is at least 1 (an unset count reads as none), else 0.
uint64_t SizeTerm(uint64_t count, int64_t unit)
{
    // The signed cast turns the unset value UINT64_MAX into -1, and -1 / 256 is 0; unsigned
    // division would award it the points. With unit 256, 255 sectors give 0 and 256 give 10.
    const int64_t q = static_cast<int64_t>(count) / unit;
    if (q <= 0) return 0;
    return q >= 1 ? 10 : 0;
}

}  // namespace

uint64_t ScoreNTFSPartitionCandidate(const CSearchedNTFSPartitionInfo& c)
{
    // A primary boot sector, a confirmed $MFT and 300 $UpCase sectors make 30 + 30 + 10 = 70.
    uint64_t score = 0;
    const uint32_t f = c.evidenceFlags;
    if (f & kNTFSEvidencePrimaryBoot) score += 30;
    if (f & kNTFSEvidenceBackupBoot) score += 10;
    if (f & kNTFSEvidenceMftConfirmed) score += 30;
    if (f & kNTFSEvidenceMftRecord) score += 10;
    if (f & kNTFSEvidenceMftMirrorPair) score += 10;
    if (f & kNTFSEvidenceLogFileRestart1) score += 10;
    if (f & kNTFSEvidenceLogFileRestart2) score += 10;
    score += SizeTerm(c.upCaseSectorsFound, 256);
    score += SizeTerm(c.logFileSectorsFound, 10000);
    score += SizeTerm(c.attrDefSectorsFound, 5);
    return score;
}
