/*
 * Decodes the attributes of an NTFS FILE record from raw bytes and uses them to recognise
 * metafiles and the folder that owns an index. ParseAttributeHeader is the gate: the value, name
 * and run readers call it first and rely on the bounds it has proved, so loosening a check there
 * exposes their reads. The parsers report why they refused, while the small accessors fold a
 * refusal into an empty result, 0, -1 or false. The full metafile tests combine the hidden and
 * system bits with a name match.
 */
#include "ntfs/NTFSAttributes.h"

#include <cstring>
#include <string_view>

#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSDataRuns.h"

namespace {

constexpr size_t kResidentHeader = 24;
constexpr size_t kNonResidentHeader = 64;
constexpr size_t kFileNameFixed = 66;

struct MetafileName {
    uint32_t number;
    const char16_t* name;
};
// The number is the answer given back, not the array index: $Quota is at index 12 but yields 32.
constexpr MetafileName kNTFSMetafileNames[] = {
    {0, u"$MFT"},     {1, u"$MFTMirr"}, {2, u"$LogFile"}, {3, u"$Volume"},  {4, u"$AttrDef"},
    {5, u"."},        {6, u"$Bitmap"},  {7, u"$Boot"},    {8, u"$BadClus"}, {9, u"$Secure"},
    {10, u"$UpCase"}, {11, u"$Extend"}, {32, u"$Quota"},  {33, u"$ObjId"},  {34, u"$Reparse"},
};

bool HiddenAndSystemAttribute(std::span<const uint8_t> si)
{
    NTFSStandardInformation info;
    if (si.empty() || ParseStandardInformation(si, &info) != ParseResult::kValid) return false;
    // 0x02 is hidden and 0x04 is system, and both must be set: 0x26 passes, while 0x22 leaves 0x02
    // and fails.
    return (info.attributes & 0x06) == 0x06;
}

bool HiddenAndSystem(std::span<const uint8_t> record)
{
    return HiddenAndSystemAttribute(CNTFSFileRecord::FindAttribute(record, kNTFSAttrStandardInformation, 0));
}

// The number of the metafile the $FILE_NAME names, or -1.
int64_t MetafileNumberOf(std::span<const uint8_t> fileName)
{
    NTFSFileName name;
    if (fileName.empty() || ParseFileNameAttribute(fileName, &name) != ParseResult::kValid) return -1;
    // Parsed once, then held against every metafile name (every record of a volume passes here).
    for (const MetafileName& entry : kNTFSMetafileNames) {
        const std::u16string_view wanted(entry.name);
        // Equal lengths keep the loop below inside the stored name, which holds exactly 2 x
        // nameLength bytes.
        if (wanted.size() != name.nameLength) continue;
        size_t i = 0;
        while (i < wanted.size() && LoadLE16(name.name.data() + 2 * i) == static_cast<uint16_t>(wanted[i]))
            ++i;
        if (i == wanted.size()) return entry.number;
    }
    return -1;
}

}  // namespace

ParseResult ParseAttributeHeader(std::span<const uint8_t> attribute, NTFSAttributeHeader* out)
{
    // The first 16 bytes are common to both forms and include the byte that tells them apart, so
    // they must be present before the full fixed size can be chosen.
    if (attribute.size() < 16) return ParseResult::kError;
    const uint8_t* p = attribute.data();
    NTFSAttributeHeader h;
    h.type = LoadLE32(p);
    h.length = LoadLE32(p + 4);
    h.nonResident = p[8];
    h.nameLength = p[9];
    h.nameOffset = LoadLE16(p + 10);
    h.flags = LoadLE16(p + 12);
    const size_t fixed = h.nonResident ? kNonResidentHeader : kResidentHeader;
    if (attribute.size() < fixed) return ParseResult::kError;
    // The span may run on into the attributes that follow, so from here on the checks measure
    // against h.length, now known to lie within the bytes given.
    if (h.length < fixed || h.length > attribute.size()) return ParseResult::kNotThisStructure;
    if (h.nameLength != 0 && size_t{h.nameOffset} + 2 * size_t{h.nameLength} > h.length)
        return ParseResult::kNotThisStructure;
    if (h.nonResident) {
        h.startVcn = LoadLE64(p + 16);
        h.lastVcn = LoadLE64(p + 24);
        h.mappingPairsOffset = LoadLE16(p + 32);
        h.compressionUnit = LoadLE16(p + 34);
        h.allocatedSize = LoadLE64(p + 40);
        h.dataSize = LoadLE64(p + 48);
        h.initializedSize = LoadLE64(p + 56);
        // Has to come before the subspan below, whose length would otherwise wrap.
        if (h.mappingPairsOffset > h.length) return ParseResult::kNotThisStructure;
        // Only $DATA (0x80) has its runs checked here; the pairs of other types are known only to
        // lie inside the attribute.
        if (h.type == 0x80 &&
            !CheckNTFSDataRuns(attribute.subspan(h.mappingPairsOffset, h.length - h.mappingPairsOffset)))
            return ParseResult::kNotThisStructure;
    } else {
        h.valueLength = LoadLE32(p + 16);
        h.valueOffset = LoadLE16(p + 20);
        // Summed in 64 bits, because a damaged 32-bit length near its maximum would wrap and pass.
        if (uint64_t{h.valueOffset} + h.valueLength > h.length) {
            if (h.type != 0x80 || h.valueOffset < kResidentHeader || h.valueOffset > h.length)
                return ParseResult::kNotThisStructure;
            // Length 96, offset 24 and a stated 1000 bytes: 1000 is kept as the claim and the
            // value becomes 72 bytes. The offset test above keeps the subtraction from wrapping.
            h.claimedValueLength = h.valueLength;
            h.valueLength = h.length - h.valueOffset;
        } else if (h.type == 0x80 && h.length > (uint64_t{h.valueOffset} + h.valueLength + 7) / 8 * 8) {
            // NTFS keeps a resident attribute as long as its value, rounded up to 8 bytes, also
            // when the value shrinks (the rounding's bytes may keep old data and prove nothing).
            // 8 or more bytes past the stated length: the length is damaged and states less than
            // the value; the value is taken as far as the attribute holds.
            h.valueLengthShort = true;
            // Offset 24 and a stated 10 bytes round up from 34 to 40. A length of 40 is normal,
            // but 48 is 8 too many, so the value becomes 24 bytes.
            h.valueLength = h.length - h.valueOffset;
        }
    }
    // Written only on success, so a refusal leaves the caller's struct alone; null asks for the
    // verdict only.
    if (out) *out = h;
    return ParseResult::kValid;
}

bool CheckAttributeHeader(std::span<const uint8_t> attribute)
{
    return ParseAttributeHeader(attribute, nullptr) == ParseResult::kValid;
}

// An empty result can also come from a valid attribute whose value has zero length, so it does not
// prove damage.
std::span<const uint8_t> ResidentValue(std::span<const uint8_t> attribute)
{
    NTFSAttributeHeader h;
    if (ParseAttributeHeader(attribute, &h) != ParseResult::kValid || !h.IsResident()) return {};
    return attribute.subspan(h.valueOffset, h.valueLength);
}

// The span runs to the attribute's end, so it can hold padding after the zero byte that ends the
// run list.
std::span<const uint8_t> MappingPairs(std::span<const uint8_t> attribute)
{
    NTFSAttributeHeader h;
    if (ParseAttributeHeader(attribute, &h) != ParseResult::kValid || h.IsResident()) return {};
    return attribute.subspan(h.mappingPairsOffset, h.length - h.mappingPairsOffset);
}

std::u16string AttributeName(std::span<const uint8_t> attribute)
{
    NTFSAttributeHeader h;
    if (ParseAttributeHeader(attribute, &h) != ParseResult::kValid || !h.IsNamed()) return {};
    std::u16string name;
    // The header parse has proved the name's bounds. Units are loaded one at a time as
    // little-endian, since the bytes need not be aligned for char16_t.
    for (size_t i = 0; i < h.nameLength; ++i)
        name.push_back(static_cast<char16_t>(LoadLE16(attribute.data() + h.nameOffset + 2 * i)));
    return name;
}

ParseResult ParseStandardInformation(std::span<const uint8_t> attribute, NTFSStandardInformation* out)
{
    NTFSAttributeHeader h;
    const ParseResult header = ParseAttributeHeader(attribute, &h);
    if (header != ParseResult::kValid) return header;
    // 36 bytes reach just past the attributes word at offsets 32 to 35.
    if (!h.IsResident() || h.valueLength < 36) return ParseResult::kNotThisStructure;
    const uint8_t* v = attribute.data() + h.valueOffset;
    if (out) {
        out->createTime = LoadLE64(v);
        out->modifyTime = LoadLE64(v + 8);
        // Offset 16 holds the time the MFT record itself changed, which is not kept, hence the
        // jump from 8 to 24.
        out->accessTime = LoadLE64(v + 24);
        out->attributes = LoadLE32(v + 32);
    }
    return ParseResult::kValid;
}

bool CheckStandardInformation(std::span<const uint8_t> attribute)
{
    return ParseStandardInformation(attribute, nullptr) == ParseResult::kValid;
}

ParseResult ParseFileNameAttribute(std::span<const uint8_t> attribute, NTFSFileName* out)
{
    NTFSAttributeHeader h;
    const ParseResult header = ParseAttributeHeader(attribute, &h);
    if (header != ParseResult::kValid) return header;
    // The 66 fixed bytes must be there before the name length at v[64] may be read.
    if (!h.IsResident() || h.valueLength < kFileNameFixed) return ParseResult::kNotThisStructure;
    const uint8_t* v = attribute.data() + h.valueOffset;
    const uint8_t nameLength = v[64];
    // A name of 4 units needs 66 + 8 = 74 bytes.
    if (kFileNameFixed + 2 * size_t{nameLength} > h.valueLength) return ParseResult::kNotThisStructure;
    if (out) {
        out->parentReference = LoadLE64(v);
        out->createTime = LoadLE64(v + 8);
        out->modifyTime = LoadLE64(v + 16);
        out->accessTime = LoadLE64(v + 32);
        out->allocatedSize = LoadLE64(v + 40);
        out->realSize = LoadLE64(v + 48);
        out->flags = LoadLE32(v + 56);
        out->nameLength = nameLength;
        out->nameSpace = v[65] > 4 ? 4 : v[65];
        // A view into the caller's bytes, not a copy: the record's buffer must outlive out->name.
        out->name = attribute.subspan(h.valueOffset + kFileNameFixed, 2 * size_t{nameLength});
    }
    return ParseResult::kValid;
}

bool CheckFileNameAttribute(std::span<const uint8_t> attribute)
{
    // Only the structure is checked: a name holding "/", "\\", ".." or a control character still
    // names a file, and the recovery cleans it for the destination.
    return ParseFileNameAttribute(attribute, nullptr) == ParseResult::kValid;
}

// Fails as -1 rather than 0, because 0 is a real record number, that of $MFT.
int64_t CNTFSFileRecordFileNameAttribute::GetParentRecordNumber(std::span<const uint8_t> attribute)
{
    NTFSFileName name;
    return ParseFileNameAttribute(attribute, &name) == ParseResult::kValid
               ? static_cast<int64_t>(name.ParentRecord())
               : -1;
}

uint64_t CNTFSFileRecordFileNameAttribute::GetRealSize(std::span<const uint8_t> attribute)
{
    NTFSFileName name;
    return ParseFileNameAttribute(attribute, &name) == ParseResult::kValid ? name.realSize : 0;
}

uint32_t CNTFSFileRecordFileNameAttribute::GetFlags(std::span<const uint8_t> attribute)
{
    NTFSFileName name;
    return ParseFileNameAttribute(attribute, &name) == ParseResult::kValid ? name.flags : 0;
}

bool CNTFSFileRecordFileNameAttribute::IsDirectory(std::span<const uint8_t> attribute)
{
    // A malformed attribute has flags 0 and so reads as not a directory.
    return (GetFlags(attribute) & kNTFSFileNameDirectory) != 0;
}

uint8_t CNTFSFileRecordFileNameAttribute::GetNameLength(std::span<const uint8_t> attribute)
{
    NTFSFileName name;
    return ParseFileNameAttribute(attribute, &name) == ParseResult::kValid ? name.nameLength : 0;
}

uint8_t CNTFSFileRecordFileNameAttribute::GetNamespace(std::span<const uint8_t> attribute)
{
    NTFSFileName name;
    return ParseFileNameAttribute(attribute, &name) == ParseResult::kValid ? name.nameSpace : 0;
}

bool CNTFSFileRecordFileNameAttribute::CompareName(std::span<const uint8_t> attribute,
                                                   std::u16string_view wanted)
{
    NTFSFileName name;
    if (ParseFileNameAttribute(attribute, &name) != ParseResult::kValid) return false;
    if (wanted.size() != name.nameLength) return false;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (LoadLE16(name.name.data() + 2 * i) != static_cast<uint16_t>(wanted[i])) return false;
    }
    return true;
}

// Walks the index entries and compares the parent reference in their file-name keys, which should
// all point to the folder owning the index. An entry that does not hold up ends the walk with the
// owner agreed on so far; two different parents give -1.
int64_t GetIndexRootOwner(std::span<const uint8_t> attribute)
{
    const std::span<const uint8_t> value = ResidentValue(attribute);
    if (value.size() < 32) return -1;
    const uint32_t firstEntry = LoadLE32(value.data() + 16);
    const uint32_t used = LoadLE32(value.data() + 20);
    // used counts from value offset 16, so this bound keeps the entry reads below inside the
    // value.
    if (uint64_t{used} + 16 > value.size()) return -1;
    // 16 bytes cover just the index header, with no entry after it.
    if (used == 16) return -1;
    // Entries lie between value offset 16 + first entry and 16 + used.
    const uint64_t end = uint64_t{used} + 16;
    uint64_t p = uint64_t{firstEntry} + 16;
    int64_t owner = -1;
    while (p + 16 <= end) {
        const uint8_t* e = value.data() + p;
        const uint16_t length = LoadLE16(e + 8);
        const uint16_t flags = LoadLE16(e + 12);
        // A zero length would leave p in place and loop forever.
        if (length == 0) return owner;
        // Entries flagged exactly 0x0001 (a child node follows) are stepped over without giving a
        // parent.
        if (flags != 0x0001) {
            // A key of interest needs its file-name fields up to the name length byte.
            if (flags == 0x0002 || p + 82 > end) return owner;
            // A key with no name, or with a real size above its allocated size, is not believed.
            if (e[80] == 0 || static_cast<int64_t>(LoadLE64(e + 64)) > static_cast<int64_t>(LoadLE64(e + 56)))
                return owner;
            // The low 48 bits are the record number and the top 16 a sequence number:
            // 0x0003000000000028 gives 40.
            const int64_t r = static_cast<int64_t>(LoadLE64(e + 16) & 0xFFFFFFFFFFFFull);
            // Parents 5, 5 give 5; parents 5, 40 give -1 at once.
            if (owner == -1) {
                owner = r;
            } else if (r != owner) {
                return -1;
            }
        }
        p += length;
    }
    return owner;
}

bool HasNonResidentIndexAllocation(std::span<const uint8_t> record)
{
    if (!CNTFSFileRecord::IsDirectory(record)) return false;
    NTFSAttributeHeader h;
    const auto attribute = CNTFSFileRecord::FindAttribute(record, kNTFSAttrIndexAllocation, 0);
    return !attribute.empty() && ParseAttributeHeader(attribute, &h) == ParseResult::kValid &&
           !h.IsResident();
}

int64_t IsNTFSMetafileName(std::span<const uint8_t> record)
{
    // An extension record only carries attributes for its base record, so a name in it does not
    // make it the metafile.
    if (CNTFSFileRecord::IsExtensionRecord(record)) return -1;
    return MetafileNumberOf(CNTFSFileRecord::FindAttribute(record, kNTFSAttrFileName, 0));
}

bool IsNTFSMetafileRecord(std::span<const uint8_t> record)
{
    if (record.size() < kNTFSMinRecordSize) return false;
    CNTFSFileRecord holder;
    // Load fills the holder's own copy, and the lookups must use those fixed-up bytes, not the
    // caller's.
    if (!holder.Load(record)) return false;
    return IsNTFSMetafileFixedRecord(holder.Bytes());
}

bool IsNTFSMetafileFixedRecord(std::span<const uint8_t> fixedRecord)
{
    // The attribute bits first: they rule out nearly every record at the cost of one lookup.
    return HiddenAndSystem(fixedRecord) && IsNTFSMetafileName(fixedRecord) != -1;
}

bool IsNTFSMetafileAttributes(std::span<const uint8_t> standardInformation, std::span<const uint8_t> fileName)
{
    // Makes no extension check, unlike IsNTFSMetafileFixedRecord, so the caller has to pass a base
    // record's attributes.
    return HiddenAndSystemAttribute(standardInformation) && MetafileNumberOf(fileName) != -1;
}

bool IsNTFSMetafileRecordNamed(std::span<const uint8_t> record, std::u16string_view name)
{
    CNTFSFileRecord holder;
    if (!holder.Load(record)) return false;
    if (!HiddenAndSystem(holder.Bytes())) return false;
    const auto fileName = CNTFSFileRecord::FindAttribute(holder.Bytes(), kNTFSAttrFileName, 0);
    // The wanted name is not looked up in the metafile table, so it may be one the table lacks;
    // case counts in the match.
    return !fileName.empty() && CNTFSFileRecordFileNameAttribute::CompareName(fileName, name);
}
