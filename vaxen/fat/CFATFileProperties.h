#pragma once
// What one FAT directory entry says about a file or folder: name, size,
// attributes, times, deleted state, the ids the tree links it by, and the
// sector of its parent directory. Made by the directory scanner, then owned by
// the CFATFileNode it is attached to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "nodes/IFileProperties.h"

class CFATDirEntry;

// Bits of CFATFileProperties flags.
constexpr uint8_t kFATFlagDeleted = 0x01;
constexpr uint8_t kFATFlagRebuiltDirectory = 0x08;  // a folder rebuilt from directory clusters

class CFATFileProperties : public IFileProperties {
public:
    CFATFileProperties() = default;
    ~CFATFileProperties() override;
    CFATFileProperties(const CFATFileProperties&) = delete;
    CFATFileProperties& operator=(const CFATFileProperties&) = delete;

    // The name's length in bytes (the type tag of these properties).
    uint16_t GetPropertyType() override { return m_nameLength; }
    // Replaces the name with a copy; null clears it.
    void SetName(const char* name) override;
    const char* GetName() override { return m_hasName ? m_name.c_str() : nullptr; }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_attributes; }
    std::string GetExtension() override { return {}; }
    FILETIME GetCreateTime() override { return m_createTime; }
    FILETIME GetModifyTime() override { return m_modifyTime; }
    FILETIME GetAccessTime() override { return m_accessTime; }
    uint8_t GetFlags() override { return m_flags; }
    void SetFlags(uint8_t flags) override { m_flags = flags; }
    IDataRunList* GetDataRunList() override { return m_runList; }
    // A new object with every field of this one, its own copy of the name and a
    // clone of the run list (so the two never release one list twice).
    IFileProperties* Clone() override;
    // Takes name, flags, attributes, the three times and the size of other
    // through its interface; the ids, position and run list stay as they are.
    IFileProperties* CopyFrom(IFileProperties* other) override;

    void SetSize(uint64_t size) { m_size = size; }
    void SetAttributes(uint16_t attributes) { m_attributes = attributes; }
    void SetCreateTime(uint16_t date, uint16_t time);
    void SetModifyTime(uint16_t date, uint16_t time);
    void SetAccessTime(uint16_t date, uint16_t time);
    void ClearTimes() { m_createTime = m_modifyTime = m_accessTime = 0; }
    void SetCreateFileTime(FILETIME time) { m_createTime = time; }
    void SetModifyFileTime(FILETIME time) { m_modifyTime = time; }
    void SetAccessFileTime(FILETIME time) { m_accessTime = time; }

    uint64_t GetNodeId() const { return m_nodeId; }
    void SetNodeId(uint64_t id) { m_nodeId = id; }
    uint64_t GetParentId() const { return m_parentId; }
    void SetParentId(uint64_t id) { m_parentId = id; }
    // Device sector of the parent directory's first cluster (0 below cluster 2).
    uint64_t GetPosition() const { return m_position; }
    void SetPosition(uint64_t sector) { m_position = sector; }
    // Takes ownership of the list, releasing the one held before.
    void SetRunList(IDataRunList* runs);

    bool IsDeleted() const { return (m_flags & kFATFlagDeleted) != 0; }
    bool IsDirectory() const { return (m_attributes & 0x10) != 0; }

private:
    // Laid out without padding: a scan holds one of these per file found.
    std::string m_name;
    uint64_t m_size = 0;
    FILETIME m_createTime = 0;
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    uint64_t m_nodeId = 0;
    uint64_t m_parentId = 0;
    uint64_t m_position = 0;
    IDataRunList* m_runList = nullptr;
    uint16_t m_nameLength = 0;
    uint16_t m_attributes = 0;
    bool m_hasName = false;
    uint8_t m_flags = 0;
};

// Longest long name assembled from pieces, in UTF-8 bytes.
constexpr size_t kFATMaxLongNameBytes = 2046;

// The properties of an entry under the given name: size, attributes, the
// creation and modification times, the access date at 00:00:00, deleted when
// byte 0 is 0xE5. Owned by the caller.
CFATFileProperties* MakeFATProperties(const std::string& name, const CFATDirEntry& entry);

// Gathers the long-name pieces at the start of the buffer and builds the
// properties of the first short entry: under its long name when there is a
// valid one, else under its 8.3 name. Null when the buffer holds no short
// entry or the long name grows past kFATMaxLongNameBytes. A short piece (the
// end of a name) after other pieces starts a new name. length is cut to whole
// entries.
CFATFileProperties* BuildPropertiesFromEntries(uint8_t* buffer, size_t length);
