#pragma once
// The file node the APFS container reader makes for each file or folder it finds: APFS times in
// nanoseconds, extents kept by logical offset (sectors from the container start), its own parent,
// child and twin links used while records of several versions are matched, and the name rules for
// ".DS_Store" and ".Trashes".
//
// Ownership: the container reader that made a node owns it and deletes it when the reader is
// destroyed, also after handing it to its host; Release therefore does nothing, and a host keeps
// the reader alive as long as it uses the nodes.

#include <cstdint>
#include <map>
#include <string>

#include "nodes/CFileNode.h"

// The stored name as shown: empty for ".DS_Store" (10 bytes with its zero, any case); every other
// name as it is, a leading '.' kept. bytes may hold a terminating zero; the result does not.
std::string MakeAPFSName(const uint8_t* bytes, size_t length);
// False only for ".DS_Store".
bool IsAcceptedAPFSName(const uint8_t* bytes, size_t length);

class APFSFileNode : public CFileNode {
public:
    static constexpr uint32_t kFolder = 1;
    static constexpr uint32_t kDeleted = 2;
    static constexpr uint32_t kExcluded = 4;
    static constexpr uint32_t kComplete = 8;
    static constexpr uint32_t kKindDecided = 16;
    static constexpr uint32_t kTwin = 32;
    static constexpr uint32_t kParentSet = 64;

    struct Extent {
        uint64_t firstSector = 0;
        uint64_t sectors = 0;
    };

    APFSFileNode();
    ~APFSFileNode() override = default;

    const char* GetName() override { return m_hasName ? m_name.c_str() : nullptr; }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return (m_flags & kFolder) ? 0x10 : 0x20; }
    FILETIME GetCreateTime() override { return ToFileTime(m_createTime); }
    FILETIME GetModifyTime() override { return ToFileTime(m_modifyTime); }
    FILETIME GetAccessTime() override { return ToFileTime(m_accessTime); }
    uint32_t IsDirectory() override { return (m_flags & kFolder) ? 1 : 0; }
    uint32_t IsDeleted() override { return (m_flags & kDeleted) ? 1 : 0; }
    void SetParentId(uint64_t id) override;
    IFileNode* Clone() override;
    void Release() override {}
    void SetDeleted() override { m_flags |= kDeleted; }
    void NormalizeName() override {}
    void SetSize(uint64_t size) override;
    void SetName(const char* name) override;
    uint32_t GetAPFSSearcherType() const { return kSearcherAPFS; }

    void SetId(uint64_t id) { m_id = id; }
    void SetKind(bool folder);
    void SetName(const uint8_t* bytes, size_t length);
    bool AddExtent(uint64_t firstSector, uint64_t sectors, uint32_t sectorSize, uint64_t logicalOffset);
    bool IsComplete(uint32_t sectorSize);
    bool IsReady(bool forceParent);
    static void LinkChild(APFSFileNode* parent, APFSFileNode* child);

    // Whole seconds as FILETIME; 0 stays 0.
    static FILETIME ToFileTime(uint64_t nanoseconds);

    bool HasName() const { return m_hasName; }
    const std::string& Name() const { return m_name; }
    uint32_t Flags() const { return m_flags; }
    void AddFlags(uint32_t flags) { m_flags |= flags; }
    uint64_t CreateTimeNs() const { return m_createTime; }
    void SetTimes(uint64_t created, uint64_t modified, uint64_t accessed)
    {
        m_createTime = created;
        m_modifyTime = modified;
        m_accessTime = accessed;
    }
    uint64_t Block() const { return m_block; }
    void SetBlock(uint64_t block) { m_block = block; }
    uint64_t Key() const { return m_key; }
    void SetKey(uint64_t key) { m_key = key; }
    uint64_t ParentKey() const { return m_parentKey; }
    void SetParentKey(uint64_t key) { m_parentKey = key; }
    APFSFileNode* ParentNode() const { return m_parentNode; }
    APFSFileNode* FirstChildNode() const { return m_firstChildNode; }
    APFSFileNode* NextSiblingNode() const { return m_nextSiblingNode; }
    const std::map<uint64_t, Extent>& Extents() const { return m_extents; }
    bool HasSize() const { return m_size != 0; }

    static constexpr uint64_t kUnset = ~uint64_t{0};

private:
    void RebuildRuns();

    std::string m_name;
    bool m_hasName = false;
    uint64_t m_size = 0;
    uint64_t m_createTime = 0;
    uint64_t m_modifyTime = 0;
    uint64_t m_accessTime = 0;
    uint64_t m_block = 0;
    uint64_t m_key = 0;
    uint64_t m_parentKey = kUnset;
    APFSFileNode* m_parentNode = nullptr;
    APFSFileNode* m_firstChildNode = nullptr;
    APFSFileNode* m_nextSiblingNode = nullptr;
    APFSFileNode* m_twin = nullptr;
    uint32_t m_flags = 0;
    std::map<uint64_t, Extent> m_extents;
};
