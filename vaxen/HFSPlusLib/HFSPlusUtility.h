#pragma once
// HFS Plus on-disk records (Apple TN1150), their host-order forms and one parser per record.
//
// Every volume structure is big-endian on disk. The reader never interprets a record in place: a
// Parse… function takes the bytes it was given, checks that the record lies wholly inside them and
// loads each field with an explicit byte-order load into a host-order struct. Three groups are not
// big-endian: the journal header and block-list headers (written by a little-endian host, endian word
// 0x12345678) and the decmpfs header and chunk tables of compressed files (little-endian).
//
// Errors of every HFS+ class are ResultCodes of module 0x05; HFSPlusReportError writes the one line a
// failure leaves on standard output where it is detected.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"
#include "base/ResultCode.h"

// --- Result reasons of module 0x05 besides the shared ones.
constexpr uint32_t kHFSReasonStopped = 0x0d;    // IProgress::IsContinue said stop
constexpr uint32_t kHFSReasonShortRead = 0x0e;  // fewer bytes than a record needs
constexpr uint32_t kHFSReasonDevice = 0x501;    // device failure, unusable journal, bad node kind
// Reason of the note a walk answers when nodes or records of a B-tree had to be skipped.
constexpr uint32_t kHFSReasonDamagedTree = 0x502;
// Reason of the note a walk answers when the catalog's header names no usable root node: the leaves
// were read along their chain instead, and a deep scan may find more.
constexpr uint32_t kHFSReasonDamagedHeader = 0x503;

// Writes "HFS+: <function> failed with code 0x<code> (<file>:<line>)" to the engine log and returns
// code unchanged.
ResultCode HFSPlusReportError(ResultCode code, const char* sourcePath, uint32_t line, const char* function);

// A module-5 failure stamped with the line, reported once where it is detected.
#define HFS_FAIL(reason)                                                                                \
    HFSPlusReportError(MakeResult(kModuleHFSPlus, static_cast<uint32_t>(__LINE__), (reason)), __FILE__, \
                       __LINE__, __func__)
// A module-5 failure stamped with the line, not reported (for expected misses).
#define HFS_CODE(reason) MakeResult(kModuleHFSPlus, static_cast<uint32_t>(__LINE__), (reason))

// --- Signatures, file IDs, record types.
constexpr uint16_t kHFSPlusSignature = 0x482B;  // "H+"
constexpr uint16_t kHFSXSignature = 0x4858;     // "HX"
constexpr uint32_t kHFSVolumeJournaled = 0x2000;
constexpr uint32_t kHFSCatalogIdsReused = 0x1000;
constexpr uint32_t kHFSRootParentId = 1;
constexpr uint32_t kHFSRootFolderId = 2;
constexpr uint32_t kHFSExtentsFileId = 3;
constexpr uint32_t kHFSCatalogFileId = 4;
constexpr uint32_t kHFSAllocationFileId = 6;
constexpr uint32_t kHFSStartupFileId = 7;
constexpr uint32_t kHFSAttributesFileId = 8;
constexpr uint8_t kHFSDataFork = 0x00;
constexpr uint8_t kHFSResourceFork = 0xFF;
constexpr int16_t kHFSFolderRecord = 1;
constexpr int16_t kHFSFileRecord = 2;
constexpr int16_t kHFSFolderThreadRecord = 3;
constexpr int16_t kHFSFileThreadRecord = 4;
constexpr uint32_t kHFSAttrInlineData = 0x10;
constexpr uint32_t kHFSAttrForkData = 0x20;
constexpr uint32_t kHFSAttrExtents = 0x30;
constexpr uint8_t kHFSKeyCompareFolding = 0xCF;
constexpr uint8_t kHFSOwnerCompressed = 0x20;  // owner flags: data stored through com.apple.decmpfs
constexpr uint32_t kHFSFileTypeFolderAlias = 0x66647270;  // 'fdrp'
constexpr size_t kHFSMaxNameUnits = 255;
constexpr uint32_t kJournalMagic = 0x4A4E4C78;
constexpr uint32_t kJournalEndian = 0x12345678;
// Seconds from 1601-01-01 to 1904-01-01 in FILETIME units.
constexpr uint64_t kHFSEpochFileTime = 95616288000000000ULL;

// --- Records, host order.
struct HFSPlusExtent {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};
using HFSPlusExtentRecord = HFSPlusExtent[8];

struct HFSPlusForkData {  // 80 bytes
    uint64_t logicalSize = 0;
    uint32_t clumpSize = 0;
    uint32_t totalBlocks = 0;
    HFSPlusExtent extents[8];
};

struct HFSPlusVolumeHeader {  // 512 bytes at byte 1024 of the volume
    uint16_t signature = 0;
    uint16_t version = 0;
    uint32_t attributes = 0;
    uint32_t lastMountedVersion = 0;
    uint32_t journalInfoBlock = 0;
    uint32_t createDate = 0;
    uint32_t modifyDate = 0;
    uint32_t backupDate = 0;
    uint32_t checkedDate = 0;
    uint32_t fileCount = 0;
    uint32_t folderCount = 0;
    uint32_t blockSize = 0;
    uint32_t totalBlocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t nextAllocation = 0;
    uint32_t rsrcClumpSize = 0;
    uint32_t dataClumpSize = 0;
    uint32_t nextCatalogID = 0;
    uint32_t writeCount = 0;
    uint64_t encodingsBitmap = 0;
    uint8_t finderInfo[32] = {};  // kept in disk order; words 6 and 7 form the volume identifier
    HFSPlusForkData allocationFile;
    HFSPlusForkData extentsFile;
    HFSPlusForkData catalogFile;
    HFSPlusForkData attributesFile;
    HFSPlusForkData startupFile;

    // The 64-bit identifier from Finder information words 6 and 7, as stored.
    uint64_t VolumeIdentifier() const { return LoadBE64(finderInfo + 24); }
};

struct BTNodeDescriptor {  // first 14 bytes of every node
    uint32_t fLink = 0;
    uint32_t bLink = 0;
    int8_t kind = 0;  // -1 leaf, 0 index, 1 header, 2 map
    uint8_t height = 0;
    uint16_t numRecords = 0;
    uint16_t reserved = 0;
};
constexpr int8_t kBTLeafNode = -1;
constexpr int8_t kBTIndexNode = 0;
constexpr int8_t kBTHeaderNode = 1;
constexpr int8_t kBTMapNode = 2;

struct BTHeaderRec {  // 106 bytes, record 0 of node 0
    uint16_t treeDepth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeafNode = 0;
    uint32_t lastLeafNode = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint32_t clumpSize = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};

struct HFSPlusCatalogKey {
    uint16_t keyLength = 0;
    uint32_t parentID = 0;
    uint16_t nameLength = 0;               // code units held in name (at most 255)
    uint16_t name[kHFSMaxNameUnits] = {};  // host order, '/' stored as ':'
};

struct HFSPlusExtentKey {
    uint16_t keyLength = 10;
    uint8_t forkType = 0;
    uint8_t pad = 0;
    uint32_t fileID = 0;
    uint32_t startBlock = 0;
};

struct HFSPlusAttributeKey {
    uint16_t keyLength = 0;
    uint16_t pad = 0;
    uint32_t fileID = 0;
    uint32_t startBlock = 0;
    uint16_t nameLength = 0;
    uint16_t name[127] = {};  // attribute names are at most 127 units
};

struct HFSPlusPermissions {
    uint32_t ownerID = 0;
    uint32_t groupID = 0;
    uint8_t adminFlags = 0;
    uint8_t ownerFlags = 0;
    uint16_t fileMode = 0;
    uint32_t special = 0;
};

struct HFSPlusCatalogFolder {  // 88 bytes
    int16_t recordType = 0;
    uint16_t flags = 0;
    uint32_t valence = 0;
    uint32_t folderID = 0;
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint32_t backupDate = 0;
    HFSPlusPermissions permissions;
    uint32_t textEncoding = 0;
    uint32_t folderCount = 0;
};

struct HFSPlusCatalogFile {  // 248 bytes
    int16_t recordType = 0;
    uint16_t flags = 0;
    uint32_t fileID = 0;
    uint32_t createDate = 0;
    uint32_t contentModDate = 0;
    uint32_t attributeModDate = 0;
    uint32_t accessDate = 0;
    uint32_t backupDate = 0;
    HFSPlusPermissions permissions;
    uint32_t fileType = 0;
    uint32_t fileCreator = 0;
    uint16_t finderFlags = 0;
    uint32_t textEncoding = 0;
    HFSPlusForkData dataFork;
    HFSPlusForkData resourceFork;
};

struct HFSPlusCatalogThread {  // 10 + 2 x name length bytes
    int16_t recordType = 0;
    uint32_t parentID = 0;
    uint16_t nameLength = 0;
    uint16_t name[kHFSMaxNameUnits] = {};
};

// The data of one catalog leaf record: recordType says which member holds it.
struct HFSPlusCatalogRecord {
    int16_t recordType = 0;
    HFSPlusCatalogFolder folder;
    HFSPlusCatalogFile file;
    HFSPlusCatalogThread thread;

    // Folder or file ID (data offset 8); 0 for threads.
    uint32_t Id() const
    {
        return recordType == kHFSFolderRecord ? folder.folderID
               : recordType == kHFSFileRecord ? file.fileID
                                              : 0;
    }
    uint32_t CreateDate() const
    {
        return recordType == kHFSFolderRecord ? folder.createDate
               : recordType == kHFSFileRecord ? file.createDate
                                              : 0;
    }
};

struct JournalInfoBlock {      // 180 bytes, big-endian
    uint32_t flags = 0;        // bit 0: the journal lives inside this volume
    uint64_t offset = 0;       // byte offset of the journal from the volume start
    uint64_t size = 0;         // bytes, journal header included
    bool reservedZero = true;  // the 32 reserved words (bytes 52-179) are all zero
};

struct JournalHeader {  // 44 bytes, little-endian
    uint32_t magic = 0;
    uint32_t endian = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t size = 0;
    uint32_t blockListHeaderSize = 0;
    uint32_t checksum = 0;
    uint32_t journalHeaderSize = 0;
};

struct DecmpfsHeader {  // 16 bytes, little-endian
    uint32_t magic = 0;
    uint32_t compressionType = 0;
    uint64_t uncompressedSize = 0;
};

// --- Parsers. Each reads its record from the start of bytes: kError when the bytes are too few,
// kNotThisStructure when a field rules the record out (a signature, a record type, a length that
// does not fit), kValid otherwise.
constexpr size_t kHFSVolumeHeaderSize = 512;
constexpr size_t kHFSVolumeHeaderOffset = 1024;
constexpr size_t kBTNodeDescriptorSize = 14;
constexpr size_t kBTHeaderRecSize = 106;
constexpr size_t kHFSForkDataSize = 80;
constexpr size_t kHFSExtentRecordSize = 64;
constexpr size_t kHFSExtentKeySize = 12;
constexpr size_t kHFSCatalogFolderSize = 88;
constexpr size_t kHFSCatalogFileSize = 248;
constexpr size_t kHFSCatalogThreadMinSize = 10;
constexpr size_t kHFSCatalogKeyMinSize = 8;
constexpr size_t kHFSAttributeKeyMinSize = 14;
constexpr size_t kJournalInfoBlockSize = 180;
constexpr size_t kJournalHeaderSize = 44;
constexpr size_t kDecmpfsHeaderSize = 16;

void ParseForkData(const uint8_t* bytes, HFSPlusForkData* out);    // 80 bytes must be held
void ParseExtentRecord(const uint8_t* bytes, HFSPlusExtent* out);  // 64 bytes must be held
// Signature not checked (the volume opens whatever it finds; IsValidHFSPlusVolumeHeader judges).
ParseResult ParseVolumeHeader(std::span<const uint8_t> bytes, HFSPlusVolumeHeader* out);
ParseResult ParseNodeDescriptor(std::span<const uint8_t> bytes, BTNodeDescriptor* out);
ParseResult ParseBTHeaderRec(std::span<const uint8_t> bytes, BTHeaderRec* out);
// Keys: the key length must fit the bytes; names longer than their capacity are cut to it, '/' of a
// catalog name becomes ':'.
ParseResult ParseCatalogKey(std::span<const uint8_t> bytes, HFSPlusCatalogKey* out);
ParseResult ParseExtentKey(std::span<const uint8_t> bytes, HFSPlusExtentKey* out);
ParseResult ParseAttributeKey(std::span<const uint8_t> bytes, HFSPlusAttributeKey* out);
// Catalog data: type 1 needs 88 bytes, 2 needs 248, 3/4 a thread of exactly 10 + 2 x name length
// bytes when exactThread, else at least that many. Any other type is kNotThisStructure.
ParseResult ParseCatalogRecord(std::span<const uint8_t> bytes, HFSPlusCatalogRecord* out,
                               bool exactThread = false);
// A thread record as the tree-kind guess sees it: at least 10 bytes, type 3 or 4 and exactly
// 10 + 2 x name length bytes.
bool IsCatalogThreadRecord(std::span<const uint8_t> bytes);
ParseResult ParseJournalInfoBlock(std::span<const uint8_t> bytes, JournalInfoBlock* out);
ParseResult ParseJournalHeader(std::span<const uint8_t> bytes, JournalHeader* out);
ParseResult ParseDecmpfsHeader(std::span<const uint8_t> bytes, DecmpfsHeader* out);

// HFS+ seconds since 1904 as FILETIME; 0 stays 0.
constexpr uint64_t HFSDateToFileTime(uint32_t seconds)
{
    return seconds == 0 ? 0 : kHFSEpochFileTime + uint64_t{seconds} * 10000000ULL;
}
