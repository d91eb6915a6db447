#include "fat/CFATFileProperties.h"

#include <new>
#include <vector>

#include "fat/CFATDirEntry.h"
#include "nodes/IDataRunList.h"

CFATFileProperties::~CFATFileProperties()
{
    if (m_runList) m_runList->Release();
}

void CFATFileProperties::SetName(const char* name)
{
    if (!name) {
        m_name.clear();
        m_hasName = false;
        m_nameLength = 0;
        return;
    }
    m_name = name;
    m_hasName = true;
    m_nameLength = static_cast<uint16_t>(m_name.size() > 0xFFFF ? 0xFFFF : m_name.size());
}

void CFATFileProperties::SetCreateTime(uint16_t date, uint16_t time)
{
    m_createTime = FATDosTimeToFileTime(date, time);
}

void CFATFileProperties::SetModifyTime(uint16_t date, uint16_t time)
{
    m_modifyTime = FATDosTimeToFileTime(date, time);
}

void CFATFileProperties::SetAccessTime(uint16_t date, uint16_t time)
{
    m_accessTime = FATDosTimeToFileTime(date, time);
}

void CFATFileProperties::SetRunList(IDataRunList* runs)
{
    if (m_runList && m_runList != runs) m_runList->Release();
    m_runList = runs;
}

IFileProperties* CFATFileProperties::Clone()
{
    CFATFileProperties* copy = new (std::nothrow) CFATFileProperties();
    if (!copy) return nullptr;
    copy->SetName(GetName());
    copy->m_size = m_size;
    copy->m_attributes = m_attributes;
    copy->m_createTime = m_createTime;
    copy->m_modifyTime = m_modifyTime;
    copy->m_accessTime = m_accessTime;
    copy->m_flags = m_flags;
    copy->m_nodeId = m_nodeId;
    copy->m_parentId = m_parentId;
    copy->m_position = m_position;
    copy->m_runList = m_runList ? m_runList->Clone() : nullptr;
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

CFATFileProperties* BuildPropertiesFromEntries(uint8_t* buffer, size_t length)
{
    // The name is gathered as UTF-16 units and converted once, so a character
    // whose surrogate pair is split between two pieces comes out whole.
    std::vector<uint16_t> nameUnits;
    size_t gathered = 0;
    bool hasLongName = false;
    CFATDirEntry entry;
    for (size_t offset = 0; offset + kFATDirEntrySize <= length; offset += kFATDirEntrySize) {
        entry.Attach(buffer + offset);
        if (entry.IsLongNamePiece()) {
            std::vector<uint16_t> piece = entry.GetLongNameUnits();
            if (piece.empty()) piece.push_back('_');
            const size_t pieceBytes = FATUtf16ToUtf8(piece.data(), piece.size()).size();
            if (gathered > 0 && pieceBytes <= 12) {
                nameUnits.clear();
                gathered = 0;
            }
            gathered += pieceBytes;
            if (gathered > kFATMaxLongNameBytes) return nullptr;
            nameUnits.insert(nameUnits.begin(), piece.begin(), piece.end());
            hasLongName = true;
            continue;
        }
        if (hasLongName) {
            const std::string name = FATUtf16ToUtf8(nameUnits.data(), nameUnits.size());
            if (IsValidLongName(name.c_str())) return MakeFATProperties(name, entry);
        }
        return MakeFATProperties(entry.FormatShortName(false), entry);
    }
    return nullptr;
}
