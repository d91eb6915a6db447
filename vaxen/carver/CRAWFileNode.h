#pragma once
// A carved file or a folder of the carved-file trees (RAW 34, label RAW 36). Its
// data is one run of sectors from the file's header sector; its times come from
// the date the analyser found.

#include <cstdint>
#include <memory>
#include <string>

#include "carver/CRAWFileProperties.h"
#include "nodes/CFileNode.h"

class CRawFileInfo;

class CRAWFileNode final : public CFileNode {
public:
    static constexpr uint16_t kFile = 32;
    static constexpr uint16_t kFolder = 16;
    // Longest name a file system here takes for one path component.
    static constexpr size_t kMaxNameBytes = 255;

    CRAWFileNode() = default;
    ~CRAWFileNode() override = default;

    // Names the node (a file by FormatFileName, which advances its type's counter; a
    // folder by its sanitised stem) and takes size, time text and run from the info.
    bool Init(CRawFileInfo* info, uint16_t flags, uint64_t parentId, uint64_t nodeId,
              uint32_t sectorSize = 512);

    const char* GetName() override { return m_name.c_str(); }
    uint64_t GetSize() override { return m_properties ? m_properties->GetSize() : 0; }
    uint16_t GetAttributes() override { return m_properties ? m_properties->GetAttributes() : 0; }
    FILETIME GetCreateTime() override { return GetTimeFromText(); }
    FILETIME GetModifyTime() override { return GetTimeFromText(); }
    FILETIME GetAccessTime() override { return GetTimeFromText(); }
    uint32_t IsDirectory() override
    {
        return !m_properties || (m_properties->GetAttributes() & kFolder) ? 1 : 0;
    }
    uint32_t IsDeleted() override { return 0; }
    uint32_t GetSearcherType() override { return m_searcherType; }
    // A carved node is never copied: a copy released by its taker must not free the
    // node the tree builder holds.
    IFileNode* Clone() override { return nullptr; }
    void SetDeleted() override {}
    void NormalizeName() override {}
    IFileProperties* GetFileProperties() override { return m_properties.get(); }

    void SetSearcherType(uint32_t type) { m_searcherType = type; }
    // The file time of the properties' time text (year month day hour minute second,
    // separated by blanks, "-" or ":"), as local time; 0 when it is no valid date.
    FILETIME GetTimeFromText() const;

    // "%s%03d.%s" (stem, counter, type name) for a non-empty UTF-8 stem, else
    // "FILE%03d.%s"; the stem is cut so the name stays within kMaxNameBytes.
    static std::string FormatFileName(uint32_t typeId, const std::string& stem);
    // The tracker's stem made safe by the carved-name rules; the tracker keeps the result.
    static std::string SanitizeNameStem(CRawFileInfo* info);

private:
    std::unique_ptr<CRAWFileProperties> m_properties;
    std::string m_name;
    uint32_t m_searcherType = 34;
};
