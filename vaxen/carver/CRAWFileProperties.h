#pragma once
// Metadata of a carved file or folder: size, kind (file 32, folder 16), its time
// text and its one run of sectors.

#include <cstdint>
#include <string>

#include "nodes/IFileProperties.h"

class CRawFileInfo;
class CRAWFileProperties;

// New properties with every field zero or empty.
CRAWFileProperties* CreateRAWFileProperties();

class CRAWFileProperties final : public IFileProperties {
public:
    static constexpr uint16_t kClassTag = 463;

    CRAWFileProperties() = default;
    ~CRAWFileProperties() override;

    uint16_t GetPropertyType() override { return m_nameSize; }
    void SetName(const char*) override {}
    const char* GetName() override { return m_name.empty() ? nullptr : m_name.c_str(); }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_attributes; }
    std::string GetExtension() override { return m_text; }
    FILETIME GetCreateTime() override { return 0; }
    FILETIME GetModifyTime() override { return 0; }
    FILETIME GetAccessTime() override { return 0; }
    uint8_t GetFlags() override { return m_flags; }
    void SetFlags(uint8_t flags) override { m_flags = flags; }
    IDataRunList* GetDataRunList() override { return m_runs; }
    // Carved properties are not copied (nothing asks for a copy).
    IFileProperties* Clone() override { return nullptr; }

    // Size and time text from the info; one run from its start sector over
    // ceil(size / sector size) sectors (a folder's start is -1, its length 0).
    bool SetFromInfo(const CRawFileInfo& info, uint32_t sectorSize);
    void SetText(const std::string& text) { m_text = text; }
    void SetKind(uint16_t attributes) { m_attributes = attributes; }
    // Hands the run list to the node, which releases it.
    IDataRunList* TakeDataRunList();

    // Kept for the scan-result layout; nothing in the engine reads them.
    uint8_t GetExtraFlag() const { return m_extraFlag; }
    void SetExtraFlag(uint8_t flag) { m_extraFlag = flag; }
    uint16_t GetClassTag() const { return kClassTag; }
    uint8_t GetExtraState() const { return m_extraState; }
    int SetExtraState(uint8_t state)
    {
        m_extraState = state;
        return 1;
    }

private:
    uint8_t m_nameSize = 0;
    std::string m_name;
    uint64_t m_size = 0;
    uint16_t m_attributes = 0;
    uint8_t m_extraFlag = 0;
    uint8_t m_extraState = 0;
    uint8_t m_flags = 0;
    std::string m_text;
    IDataRunList* m_runs = nullptr;
};
