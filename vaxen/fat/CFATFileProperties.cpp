#include "fat/CFATFileProperties.h"

#include <cstring>
#include <new>
#include <vector>

#include "base/DosTime.h"
#include "fat/CFATDirEntry.h"

static_assert(sizeof(CFATFileProperties) <= 72, "a scan holds one of these per file found, inside its node");

CFATFileProperties::~CFATFileProperties()
{
    FreeName();
}

void CFATFileProperties::FreeName()
{
    if (m_nameStorage == kHeapName) delete[] m_heapName;
    m_heapName = nullptr;
    m_nameStorage = kNoName;
    m_nameLength = 0;
}

void CFATFileProperties::SetName(const char* name)
{
    if (!name) {
        FreeName();
        return;
    }
    // name may point into the name held now: the new copy is made before the old one is freed.
    const size_t length = std::strlen(name);
    if (length <= kInlineNameBytes) {
        char copy[kInlineNameBytes + 1];
        std::memcpy(copy, name, length + 1);
        FreeName();
        std::memcpy(m_inlineName, copy, length + 1);
        m_nameStorage = kInlineName;
    } else {
        char* heap = new char[length + 1];
        std::memcpy(heap, name, length + 1);
        FreeName();
        m_heapName = heap;
        m_nameStorage = kHeapName;
    }
    m_nameLength = static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
}

void CFATFileProperties::SetCreateTime(uint16_t date, uint16_t time)
{
    m_createTime = DosTimeToFileTime(date, time);
}

void CFATFileProperties::SetModifyTime(uint16_t date, uint16_t time)
{
    m_modifyTime = DosTimeToFileTime(date, time);
}

void CFATFileProperties::SetAccessTime(uint16_t date, uint16_t time)
{
    m_accessTime = DosTimeToFileTime(date, time);
}

void CFATFileProperties::CopyFieldsFrom(const CFATFileProperties& other)
{
    if (&other == this) return;
    SetName(other.StoredName());
    m_size = other.m_size;
    m_attributes = other.m_attributes;
    m_createTime = other.m_createTime;
    m_modifyTime = other.m_modifyTime;
    m_accessTime = other.m_accessTime;
    m_flags = other.m_flags;
    m_nodeId = other.m_nodeId;
}

void CFATFileProperties::MoveFrom(CFATFileProperties& other)
{
    if (&other == this) return;
    FreeName();
    // The name slot is copied whole: an inline name with its bytes, a heap name as its pointer.
    std::memcpy(m_inlineName, other.m_inlineName, sizeof m_inlineName);
    m_nameStorage = other.m_nameStorage;
    m_nameLength = other.m_nameLength;
    other.m_heapName = nullptr;
    other.m_nameStorage = kNoName;
    other.m_nameLength = 0;
    m_size = other.m_size;
    m_attributes = other.m_attributes;
    m_createTime = other.m_createTime;
    m_modifyTime = other.m_modifyTime;
    m_accessTime = other.m_accessTime;
    m_flags = other.m_flags;
    m_nodeId = other.m_nodeId;
}

IFileProperties* CFATFileProperties::Clone()
{
    CFATFileProperties* copy = new (std::nothrow) CFATFileProperties();
    if (!copy) return nullptr;
    copy->CopyFieldsFrom(*this);
    return copy;
}

IFileProperties* CFATFileProperties::CopyFrom(IFileProperties* other)
{
    if (!other || other == this) return this;
    SetName(other->GetName());
    m_flags = other->GetFlags();
    m_attributes = other->GetAttributes();
    m_createTime = other->GetCreateTime();
    m_modifyTime = other->GetModifyTime();
    m_accessTime = other->GetAccessTime();
    m_size = other->GetSize();
    return this;
}

CFATFileProperties* MakeFATProperties(const std::string& name, const CFATDirEntry& entry)
{
    CFATFileProperties* properties = new (std::nothrow) CFATFileProperties();
    if (!properties) return nullptr;
    properties->SetName(name.c_str());
    properties->SetSize(entry.GetSize());
    properties->SetAttributes(entry.GetAttributes());
    properties->SetCreateTime(entry.GetCreateDate(), entry.GetCreateTime());
    properties->SetModifyTime(entry.GetModifyDate(), entry.GetModifyTime());
    properties->SetAccessTime(entry.GetAccessDate(), 0);
    if (entry.IsDeleted()) properties->SetFlags(kFATFlagDeleted);
    return properties;
}

namespace {

// Whether the long-name pieces before a short entry make its whole name. A live entry's pieces count
// down from the one marked last to 1 (a piece lost from the front leaves a name cut short, its
// extension gone); a piece whose attribute byte was damaged also needs every checksum to be the short
// name's (a deleted short entry's first byte is lost, so its name cannot be checked: not taken).
bool LongNamePiecesHold(const CFATDirEntry& entry, const std::vector<uint8_t>& orders,
                        const std::vector<uint8_t>& checksums, bool damagedPiece)
{
    if (!entry.IsDeleted()) {
        for (size_t i = 0; i < orders.size(); ++i) {
            const uint8_t expected = static_cast<uint8_t>(orders.size() - i);
            const uint8_t order = orders[i];
            if ((order & 0x1F) != expected || (i == 0) != ((order & 0x40) != 0)) return false;
        }
    }
    if (!damagedPiece) return true;
    if (entry.IsDeleted()) return false;
    const uint8_t sum = entry.ShortNameChecksum();
    for (uint8_t checksum : checksums)
        if (checksum != sum) return false;
    return true;
}

}  // namespace

CFATFileProperties* BuildPropertiesFromEntries(uint8_t* buffer, size_t length)
{
    // The name is gathered as UTF-16 units and converted once, so a character
    // whose surrogate pair is split between two pieces comes out whole.
    std::vector<uint16_t> nameUnits;
    // The pieces' order and checksum bytes, in disk order, and whether one's attribute was damaged.
    std::vector<uint8_t> orders, checksums;
    bool damagedPiece = false;
    size_t gathered = 0;
    bool hasLongName = false;
    CFATDirEntry entry;
    for (size_t offset = 0; offset + kFATDirEntrySize <= length; offset += kFATDirEntrySize) {
        entry.Attach(buffer + offset);
        if (entry.IsLongNamePiece() || entry.IsDamagedLongNamePiece()) {
            std::vector<uint16_t> piece = entry.GetLongNameUnits();
            if (piece.empty()) piece.push_back('_');
            const size_t pieceBytes = FATUtf16ToUtf8(piece.data(), piece.size()).size();
            if (gathered > 0 && pieceBytes <= 12) {
                nameUnits.clear();
                orders.clear();
                checksums.clear();
                damagedPiece = false;
                gathered = 0;
            }
            gathered += pieceBytes;
            if (gathered > kFATMaxLongNameBytes) return nullptr;
            nameUnits.insert(nameUnits.begin(), piece.begin(), piece.end());
            orders.push_back(entry.GetLongNameOrder());
            checksums.push_back(entry.GetLongNameChecksum());
            damagedPiece = damagedPiece || !entry.IsLongNamePiece();
            hasLongName = true;
            continue;
        }
        if (hasLongName && !LongNamePiecesHold(entry, orders, checksums, damagedPiece)) hasLongName = false;
        if (hasLongName) {
            const std::string name = FATUtf16ToUtf8(nameUnits.data(), nameUnits.size());
            if (IsValidLongName(name.c_str())) return MakeFATProperties(name, entry);
        }
        return MakeFATProperties(entry.FormatShortName(false), entry);
    }
    return nullptr;
}
