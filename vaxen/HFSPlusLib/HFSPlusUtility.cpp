/*
 * Turns raw HFS+ records into host-order structs by loading fields at fixed byte offsets, and logs
 * the failures of the HFS+ classes. Each ParseResult function first compares the span with the
 * record's minimum size, which covers the fixed-offset loads; lengths stored in the record are
 * checked before the names they describe are read. ParseForkData, ParseExtentRecord and the two
 * local helpers take bare pointers and rely on their callers for that check. Nothing is shared
 * between calls, but a rejected record may leave its output partly filled, so the result must be
 * tested before the struct is used.
 */
#include "HFSPlusLib/HFSPlusUtility.h"

#include <cinttypes>
#include <cstring>

#include "base/EngineLog.h"

// Null strings are logged as empty. The path is cut after its last separator of either kind, so
// "HFSPlusLib/HFSPlusUtility.cpp" is logged as "HFSPlusUtility.cpp". Returning the code lets
// HFS_FAIL stand directly in a return statement.
ResultCode HFSPlusReportError(ResultCode code, const char* sourcePath, uint32_t line, const char* function)
{
    const char* name = sourcePath ? sourcePath : "";
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    WriteLog("HFS+: %s failed with code 0x%016" PRIx64 " (%s:%u)\n", function ? function : "", code, name,
             line);
    return code;
}

void ParseExtentRecord(const uint8_t* bytes, HFSPlusExtent* out)
{
    // Each extent is two 32-bit words, so entry 7 ends at byte 64. Unused entries are loaded like
    // the others; a zero blockCount is left for the reader to interpret.
    for (int i = 0; i < 8; ++i) {
        out[i].startBlock = LoadBE32(bytes + 8 * i);
        out[i].blockCount = LoadBE32(bytes + 8 * i + 4);
    }
}

void ParseForkData(const uint8_t* bytes, HFSPlusForkData* out)
{
    out->logicalSize = LoadBE64(bytes);
    out->clumpSize = LoadBE32(bytes + 8);
    out->totalBlocks = LoadBE32(bytes + 12);
    // The extents begin after 8 + 4 + 4 bytes and fill the rest of the 80-byte fork.
    ParseExtentRecord(bytes + 16, out->extents);
}

ParseResult ParseVolumeHeader(std::span<const uint8_t> bytes, HFSPlusVolumeHeader* out)
{
    // This one check covers every load below: the last fork starts at 432 and ends at 432 + 80 =
    // 512. A short span leaves out untouched.
    if (!out || bytes.size() < kHFSVolumeHeaderSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->signature = LoadBE16(p);
    out->version = LoadBE16(p + 2);
    out->attributes = LoadBE32(p + 4);
    out->lastMountedVersion = LoadBE32(p + 8);
    out->journalInfoBlock = LoadBE32(p + 12);
    out->createDate = LoadBE32(p + 16);
    out->modifyDate = LoadBE32(p + 20);
    out->backupDate = LoadBE32(p + 24);
    out->checkedDate = LoadBE32(p + 28);
    out->fileCount = LoadBE32(p + 32);
    out->folderCount = LoadBE32(p + 36);
    out->blockSize = LoadBE32(p + 40);
    out->totalBlocks = LoadBE32(p + 44);
    out->freeBlocks = LoadBE32(p + 48);
    out->nextAllocation = LoadBE32(p + 52);
    out->rsrcClumpSize = LoadBE32(p + 56);
    out->dataClumpSize = LoadBE32(p + 60);
    out->nextCatalogID = LoadBE32(p + 64);
    out->writeCount = LoadBE32(p + 68);
    out->encodingsBitmap = LoadBE64(p + 72);
    // Copied without swapping because VolumeIdentifier does its own big-endian load from these
    // bytes.
    std::memcpy(out->finderInfo, p + 80, sizeof out->finderInfo);
    ParseForkData(p + 112, &out->allocationFile);
    ParseForkData(p + 192, &out->extentsFile);
    ParseForkData(p + 272, &out->catalogFile);
    ParseForkData(p + 352, &out->attributesFile);
    ParseForkData(p + 432, &out->startupFile);
    return ParseResult::kValid;
}

ParseResult ParseNodeDescriptor(std::span<const uint8_t> bytes, BTNodeDescriptor* out)
{
    if (!out || bytes.size() < kBTNodeDescriptorSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->fLink = LoadBE32(p);
    out->bLink = LoadBE32(p + 4);
    // The kind is signed on disk: byte 0xFF must become -1 to compare equal to kBTLeafNode.
    out->kind = static_cast<int8_t>(p[8]);
    out->height = p[9];
    out->numRecords = LoadBE16(p + 10);
    out->reserved = LoadBE16(p + 12);
    return ParseResult::kValid;
}

ParseResult ParseBTHeaderRec(std::span<const uint8_t> bytes, BTHeaderRec* out)
{
    if (!out || bytes.size() < kBTHeaderRecSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->treeDepth = LoadBE16(p);
    out->rootNode = LoadBE32(p + 2);
    out->leafRecords = LoadBE32(p + 6);
    out->firstLeafNode = LoadBE32(p + 10);
    out->lastLeafNode = LoadBE32(p + 14);
    out->nodeSize = LoadBE16(p + 18);
    out->maxKeyLength = LoadBE16(p + 20);
    out->totalNodes = LoadBE32(p + 22);
    out->freeNodes = LoadBE32(p + 26);
    // Bytes 30 and 31 are skipped, so the clump size starts at 32 and not directly after
    // freeNodes. Bytes from 42 on must be present but are not loaded.
    out->clumpSize = LoadBE32(p + 32);
    out->btreeType = p[36];
    out->keyCompareType = p[37];
    out->attributes = LoadBE32(p + 38);
    return ParseResult::kValid;
}

namespace {

// Loads count big-endian code units; '/' becomes ':' when slashToColon (catalog names).
void LoadNameUnits(const uint8_t* p, size_t count, uint16_t* out, bool slashToColon)
{
    // Writes count units without a terminator. The caller has already limited count to both the
    // source bytes and the capacity of out.
    for (size_t i = 0; i < count; ++i) {
        uint16_t unit = LoadBE16(p + 2 * i);
        if (slashToColon && unit == 0x2F) unit = 0x3A;
        out[i] = unit;
    }
}

void ParsePermissions(const uint8_t* p, HFSPlusPermissions* out)
{
    out->ownerID = LoadBE32(p);
    out->groupID = LoadBE32(p + 4);
    out->adminFlags = p[8];
    out->ownerFlags = p[9];
    out->fileMode = LoadBE16(p + 10);
    out->special = LoadBE32(p + 12);
}

}  // namespace

// The span may run on past the key, as it does when record data follows. keyLength leaves out its
// own two bytes, hence the + 2 in the comparisons. A three-unit name ends at byte 8 + 6 = 14 and
// so needs a keyLength of at least 12.
ParseResult ParseCatalogKey(std::span<const uint8_t> bytes, HFSPlusCatalogKey* out)
{
    if (!out || bytes.size() < kHFSCatalogKeyMinSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->keyLength = LoadBE16(p);
    out->parentID = LoadBE32(p + 2);
    const uint16_t stored = LoadBE16(p + 6);
    // The key (length field excluded) must hold the parent ID, the name length and the name.
    if (out->keyLength < 6 || size_t{out->keyLength} + 2 > bytes.size())
        return ParseResult::kNotThisStructure;
    size_t units = stored;
    // Capped before the fit check, so only the units that are kept must lie inside the key: a
    // stored length of 300 is checked as 255, which needs 8 + 510 = 518 bytes.
    if (units > kHFSMaxNameUnits) units = kHFSMaxNameUnits;
    if (8 + 2 * units > size_t{out->keyLength} + 2) return ParseResult::kNotThisStructure;
    out->nameLength = static_cast<uint16_t>(units);
    LoadNameUnits(p + 8, units, out->name, true);
    return ParseResult::kValid;
}

ParseResult ParseExtentKey(std::span<const uint8_t> bytes, HFSPlusExtentKey* out)
{
    if (!out || bytes.size() < kHFSExtentKeySize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->keyLength = LoadBE16(p);
    out->forkType = p[2];
    out->pad = p[3];
    out->fileID = LoadBE32(p + 4);
    out->startBlock = LoadBE32(p + 8);
    // The key has a fixed form: fork type 1, pad 1, file ID 4 and start block 4 make 10. The
    // fields are filled even when the length rules the key out.
    return out->keyLength == 10 ? ParseResult::kValid : ParseResult::kNotThisStructure;
}

// Works like ParseCatalogKey, but the name starts at byte 14, is cut to the 127 units the struct
// holds and keeps its '/' characters.
ParseResult ParseAttributeKey(std::span<const uint8_t> bytes, HFSPlusAttributeKey* out)
{
    if (!out || bytes.size() < kHFSAttributeKeyMinSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->keyLength = LoadBE16(p);
    out->pad = LoadBE16(p + 2);
    out->fileID = LoadBE32(p + 4);
    out->startBlock = LoadBE32(p + 8);
    const uint16_t stored = LoadBE16(p + 12);
    // 12 is the length of an empty name's key: pad 2, file ID 4, start block 4, name length 2.
    if (out->keyLength < 12 || size_t{out->keyLength} + 2 > bytes.size())
        return ParseResult::kNotThisStructure;
    size_t units = stored;
    if (units > 127) units = 127;
    if (14 + 2 * units > size_t{out->keyLength} + 2) return ParseResult::kNotThisStructure;
    out->nameLength = static_cast<uint16_t>(units);
    LoadNameUnits(p + 14, units, out->name, false);
    return ParseResult::kValid;
}

bool IsCatalogThreadRecord(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kHFSCatalogThreadMinSize) return false;
    const int16_t type = static_cast<int16_t>(LoadBE16(bytes.data()));
    if (type != kHFSFolderThreadRecord && type != kHFSFileThreadRecord) return false;
    // Equality matters here: a five-unit name needs exactly 20 bytes, and a padded record of 22 is
    // refused.
    return bytes.size() == 10 + 2 * size_t{LoadBE16(bytes.data() + 8)};
}

// Fills only the member that recordType selects; the others keep what they held, so a reused
// record must be read through recordType. Two bytes suffice to learn the type, and a record too
// short for its type is kNotThisStructure, not kError.
ParseResult ParseCatalogRecord(std::span<const uint8_t> bytes, HFSPlusCatalogRecord* out, bool exactThread)
{
    if (!out || bytes.size() < 2) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->recordType = static_cast<int16_t>(LoadBE16(p));
    switch (out->recordType) {
        case kHFSFolderRecord: {
            if (bytes.size() < kHFSCatalogFolderSize) return ParseResult::kNotThisStructure;
            HFSPlusCatalogFolder& f = out->folder;
            f.recordType = out->recordType;
            f.flags = LoadBE16(p + 2);
            f.valence = LoadBE32(p + 4);
            f.folderID = LoadBE32(p + 8);
            f.createDate = LoadBE32(p + 12);
            f.contentModDate = LoadBE32(p + 16);
            f.attributeModDate = LoadBE32(p + 20);
            f.accessDate = LoadBE32(p + 24);
            f.backupDate = LoadBE32(p + 28);
            ParsePermissions(p + 32, &f.permissions);
            f.textEncoding = LoadBE32(p + 80);
            f.folderCount = LoadBE32(p + 84);
            return ParseResult::kValid;
        }
        case kHFSFileRecord: {
            if (bytes.size() < kHFSCatalogFileSize) return ParseResult::kNotThisStructure;
            HFSPlusCatalogFile& f = out->file;
            f.recordType = out->recordType;
            f.flags = LoadBE16(p + 2);
            // Bytes 4 to 7, where a folder has its valence, are skipped. The ID sits at offset 8
            // in both record kinds.
            f.fileID = LoadBE32(p + 8);
            f.createDate = LoadBE32(p + 12);
            f.contentModDate = LoadBE32(p + 16);
            f.attributeModDate = LoadBE32(p + 20);
            f.accessDate = LoadBE32(p + 24);
            f.backupDate = LoadBE32(p + 28);
            ParsePermissions(p + 32, &f.permissions);
            f.fileType = LoadBE32(p + 48);
            f.fileCreator = LoadBE32(p + 52);
            f.finderFlags = LoadBE16(p + 56);
            f.textEncoding = LoadBE32(p + 80);
            ParseForkData(p + 88, &f.dataFork);
            // The second fork ends at 168 + 80 = 248, the size checked above.
            ParseForkData(p + 168, &f.resourceFork);
            return ParseResult::kValid;
        }
        case kHFSFolderThreadRecord:
        case kHFSFileThreadRecord: {
            if (bytes.size() < kHFSCatalogThreadMinSize) return ParseResult::kNotThisStructure;
            HFSPlusCatalogThread& t = out->thread;
            t.recordType = out->recordType;
            t.parentID = LoadBE32(p + 4);
            const size_t stored = LoadBE16(p + 8);
            const size_t need = 10 + 2 * stored;
            // A four-unit name needs 18 bytes. A 20-byte record therefore passes in the lenient
            // mode and fails with exactThread.
            if (exactThread ? bytes.size() != need : bytes.size() < need)
                return ParseResult::kNotThisStructure;
            // The size check used the stored length, so an overlong name must be present in full
            // although only 255 units are kept.
            const size_t units = stored > kHFSMaxNameUnits ? kHFSMaxNameUnits : stored;
            t.nameLength = static_cast<uint16_t>(units);
            LoadNameUnits(p + 10, units, t.name, true);
            return ParseResult::kValid;
        }
        default:
            return ParseResult::kNotThisStructure;
    }
}

ParseResult ParseJournalInfoBlock(std::span<const uint8_t> bytes, JournalInfoBlock* out)
{
    if (!out || bytes.size() < kJournalInfoBlockSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->flags = LoadBE32(p);
    out->offset = LoadBE64(p + 36);
    out->size = LoadBE64(p + 44);
    // Set before the scan because out may hold the result of an earlier call. A non-zero reserved
    // byte is only recorded; the block still parses as valid.
    out->reservedZero = true;
    for (size_t i = 52; i < kJournalInfoBlockSize; ++i) {
        if (p[i] != 0) out->reservedZero = false;
    }
    return ParseResult::kValid;
}

ParseResult ParseJournalHeader(std::span<const uint8_t> bytes, JournalHeader* out)
{
    if (!out || bytes.size() < kJournalHeaderSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->magic = LoadLE32(p);
    out->endian = LoadLE32(p + 4);
    out->start = LoadLE64(p + 8);
    out->end = LoadLE64(p + 16);
    out->size = LoadLE64(p + 24);
    out->blockListHeaderSize = LoadLE32(p + 32);
    out->checksum = LoadLE32(p + 36);
    out->journalHeaderSize = LoadLE32(p + 40);
    // Both words must match after little-endian loads. A journal written in big-endian order would
    // give 0x78563412 for the endian word and is refused.
    if (out->magic != kJournalMagic || out->endian != kJournalEndian) return ParseResult::kNotThisStructure;
    return ParseResult::kValid;
}

// The magic is loaded but not compared, so kValid says only that 16 bytes were there; judging the
// magic and the type is left to the caller.
ParseResult ParseDecmpfsHeader(std::span<const uint8_t> bytes, DecmpfsHeader* out)
{
    if (!out || bytes.size() < kDecmpfsHeaderSize) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    out->magic = LoadLE32(p);
    out->compressionType = LoadLE32(p + 4);
    out->uncompressedSize = LoadLE64(p + 8);
    return ParseResult::kValid;
}
