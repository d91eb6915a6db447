#pragma once
// Attributes of a FILE record as the NTFS code reads them. Every function takes the attribute's
// bytes as a span from its first byte to its end (or to the end of the record, for the header
// check) and reads nothing outside it.
//
// Header:   0 u32 type   4 u32 length   8 u8 non-resident   9 u8 name length (units)
//          10 u16 name offset   12 u16 flags (0x0001 compressed, 0x4000 encrypted)   14 u16 id
// Resident: 16 u32 value length   20 u16 value offset
// Non-resident: 16 u64 starting VCN   24 u64 last VCN   32 u16 mapping-pairs offset
//          34 u16 compression unit (log2 clusters)   40 u64 allocated   48 u64 data   56 u64 initialized
// $STANDARD_INFORMATION value: 0 created  8 modified  24 accessed  32 u32 attributes
// $FILE_NAME value: 0 parent reference  8 created  16 modified  32 accessed  40 allocated  48 real size
//          56 u32 flags (0x10000000 directory)  64 u8 name length  65 u8 namespace  66 UTF-16LE name
// $ATTRIBUTE_LIST entry: 0 u32 type  4 u16 length  6 u8 name length  7 u8 name offset  8 u64 VCN
//          16 u64 record reference  24 u16 id

#include <cstdint>
#include <span>
#include <string>

#include "base/ByteOrder.h"

constexpr uint16_t kNTFSAttrFlagCompressed = 0x0001;
constexpr uint16_t kNTFSAttrFlagEncrypted = 0x4000;
constexpr uint32_t kNTFSFileNameDirectory = 0x10000000;

struct NTFSAttributeHeader {
    uint32_t type = 0;
    uint32_t length = 0;
    uint8_t nonResident = 0;
    uint8_t nameLength = 0;
    uint16_t nameOffset = 0;
    uint16_t flags = 0;
    // Resident.
    uint32_t valueLength = 0;
    uint16_t valueOffset = 0;
    // A resident $DATA whose length runs past its attribute (a bit flipped in it): the length it
    // claims; valueLength is then what the attribute holds. 0 for every other attribute.
    uint32_t claimedValueLength = 0;
    // A resident $DATA whose attribute holds 8 or more bytes past its length (a length damaged
    // smaller): valueLength is then what the attribute holds, not the length it states.
    bool valueLengthShort = false;
    // Non-resident.
    uint64_t startVcn = 0;
    uint64_t lastVcn = 0;
    uint16_t mappingPairsOffset = 0;
    uint16_t compressionUnit = 0;
    uint64_t allocatedSize = 0;
    uint64_t dataSize = 0;
    uint64_t initializedSize = 0;

    bool IsResident() const { return nonResident == 0; }
    bool IsNamed() const { return nameLength != 0; }
    bool IsCompressed() const { return (flags & kNTFSAttrFlagCompressed) != 0; }
    bool IsEncrypted() const { return (flags & kNTFSAttrFlagEncrypted) != 0; }
};

// The header of the attribute whose bytes (start to end of the record) are given. kError: fewer
// bytes than its fixed part (24 resident, 64 non-resident); kNotThisStructure: its length is 0, below
// its fixed part or past the bytes, its value or mapping pairs lie outside it, its name lies outside
// it, or (for $DATA) its mapping pairs fail the run check. A resident $DATA whose value starts inside
// it but runs past it is valid, cut to what it holds (claimedValueLength keeps the length it gives):
// the file is listed and its copy holds what the record does. One whose attribute holds 8 or more
// bytes past its value is taken as far as the attribute holds (valueLengthShort says so).
ParseResult ParseAttributeHeader(std::span<const uint8_t> attribute, NTFSAttributeHeader* out);
bool CheckAttributeHeader(std::span<const uint8_t> attribute);
// The resident value, bounded by the attribute; empty for a non-resident or malformed attribute.
std::span<const uint8_t> ResidentValue(std::span<const uint8_t> attribute);
// The mapping pairs of a non-resident attribute, bounded by it; empty otherwise.
std::span<const uint8_t> MappingPairs(std::span<const uint8_t> attribute);
// The attribute's name in UTF-16 units (empty when unnamed or malformed).
std::u16string AttributeName(std::span<const uint8_t> attribute);

// $STANDARD_INFORMATION: a resident value of at least 36 bytes (the attributes word included).
bool CheckStandardInformation(std::span<const uint8_t> attribute);
struct NTFSStandardInformation {
    uint64_t createTime = 0;
    uint64_t modifyTime = 0;
    uint64_t accessTime = 0;
    uint32_t attributes = 0;
};
ParseResult ParseStandardInformation(std::span<const uint8_t> attribute, NTFSStandardInformation* out);

struct NTFSFileName {
    uint64_t parentReference = 0;
    uint64_t createTime = 0;
    uint64_t modifyTime = 0;
    uint64_t accessTime = 0;
    uint64_t allocatedSize = 0;
    uint64_t realSize = 0;
    uint32_t flags = 0;
    uint8_t nameLength = 0;
    uint8_t nameSpace = 0;
    std::span<const uint8_t> name;  // 2 x nameLength bytes of UTF-16LE

    uint64_t ParentRecord() const { return parentReference & 0xFFFFFFFFFFFFull; }
};
// kNotThisStructure: not resident, or the value is shorter than 66 + 2 x name length bytes.
ParseResult ParseFileNameAttribute(std::span<const uint8_t> attribute, NTFSFileName* out);
// The record-chain check of a $FILE_NAME: whole. Its name's characters are not judged: a file named
// with " * / : < > ? \ | or control characters is still a file (its name is cleaned on recovery).
bool CheckFileNameAttribute(std::span<const uint8_t> attribute);

// Base of the typed attribute views; holds nothing.
class CNTFSFileRecordAttribute {
public:
    virtual ~CNTFSFileRecordAttribute() = default;
};

// The $FILE_NAME view: accessors over an attribute's bytes (0 for a malformed attribute).
class CNTFSFileRecordFileNameAttribute : public CNTFSFileRecordAttribute {
public:
    static int64_t GetParentRecordNumber(std::span<const uint8_t> attribute);
    static uint64_t GetRealSize(std::span<const uint8_t> attribute);
    static uint32_t GetFlags(std::span<const uint8_t> attribute);
    static bool IsDirectory(std::span<const uint8_t> attribute);
    static uint8_t GetNameLength(std::span<const uint8_t> attribute);
    // The namespace byte (0 POSIX, 1 Win32, 2 DOS, 3 both); anything above 4 reads as 4.
    static uint8_t GetNamespace(std::span<const uint8_t> attribute);
    // Exact comparison of the stored name with name (code units, no case folding).
    static bool CompareName(std::span<const uint8_t> attribute, std::u16string_view name);
};

// The one parent record number shared by the entries of an $INDEX_ROOT, or -1.
int64_t GetIndexRootOwner(std::span<const uint8_t> attribute);
// A directory record whose first $INDEX_ALLOCATION is non-resident. record: a fixed-up record.
bool HasNonResidentIndexAllocation(std::span<const uint8_t> record);

// The metafiles by number and name ($MFT 0 ... $Extend 11, $Quota 32, $ObjId 33, $Reparse 34).
// record: a fixed-up record. The number of the first $FILE_NAME's name in the table, or -1 (also
// for an extension record).
int64_t IsNTFSMetafileName(std::span<const uint8_t> record);
// A base record named as a metafile whose $STANDARD_INFORMATION marks it hidden and system. record:
// the bytes as read (a private copy is fixed up).
bool IsNTFSMetafileRecord(std::span<const uint8_t> record);
// The same for a record already checked and fixed up (a loaded holder's bytes).
bool IsNTFSMetafileFixedRecord(std::span<const uint8_t> fixedRecord);
// The same from a base record's first $STANDARD_INFORMATION and first $FILE_NAME (empty when it has
// none), as a loaded holder finds them.
bool IsNTFSMetafileAttributes(std::span<const uint8_t> standardInformation,
                              std::span<const uint8_t> fileName);
// The record (base or extension) is hidden and system and its first $FILE_NAME is name.
bool IsNTFSMetafileRecordNamed(std::span<const uint8_t> record, std::u16string_view name);
