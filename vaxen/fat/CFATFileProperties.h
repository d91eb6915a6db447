#pragma once
// What one FAT directory entry says about a file or folder: name, size,
// attributes, times, deleted state and the id the scanner reads it by (its
// first cluster, or a counter for an empty file). The directory scanner makes
// one on the heap; AttachFATProperties moves it into the CFATFileNode, which
// holds its properties as a member (a scan holds one node per file found, so a
// second heap object per file would cost a malloc header and a vtable more).
// The parent id and the parent directory's sector are kept by the node only.
//
// Layout (72 bytes): vtable; the name in a 16-byte slot that holds names of up
// to 15 bytes in place (8.3 names and most camera names) and a pointer to a
// heap copy of a longer one; size; the three times; the id; then name length,
// attributes, flags, where the name lies and whether a node holds the object.

#include <cstddef>
#include <cstdint>
#include <string>

#include "nodes/IFileProperties.h"

class CFATDirEntry;
class CFATFileNode;

// Bits of CFATFileProperties flags.
constexpr uint8_t kFATFlagDeleted = 0x01;
constexpr uint8_t kFATFlagRebuiltDirectory = 0x08;  // a folder rebuilt from directory clusters

class CFATFileProperties : public IFileProperties {
public:
    CFATFileProperties() : m_heapName(nullptr) {}
    ~CFATFileProperties() override;
    CFATFileProperties(const CFATFileProperties&) = delete;
    CFATFileProperties& operator=(const CFATFileProperties&) = delete;

    // The name's length in bytes (the type tag of these properties).
    uint16_t GetPropertyType() override { return m_nameLength; }
    // Replaces the name with a copy; null clears it.
    void SetName(const char* name) override;
    const char* GetName() override { return StoredName(); }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return m_attributes; }
    std::string GetExtension() override { return {}; }
    FILETIME GetCreateTime() override { return m_createTime; }
    FILETIME GetModifyTime() override { return m_modifyTime; }
    FILETIME GetAccessTime() override { return m_accessTime; }
    uint8_t GetFlags() override { return m_flags; }
    void SetFlags(uint8_t flags) override { m_flags = flags; }
    // The node holds the runs; FAT properties never have a list of their own.
    IDataRunList* GetDataRunList() override { return nullptr; }
    // A new heap object with every field of this one and its own copy of the
    // name (so the two never free one name twice); held by no node.
    IFileProperties* Clone() override;
    // Takes name, flags, attributes, the three times and the size of other
    // through its interface; the id stays as it is.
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

    // The plain cluster (or counter) of the entry; the node's own id may carry
    // the partition above it in a scan of several volumes.
    uint64_t GetNodeId() const { return m_nodeId; }
    void SetNodeId(uint64_t id) { m_nodeId = id; }

    bool IsDeleted() const { return (m_flags & kFATFlagDeleted) != 0; }
    bool IsDirectory() const { return (m_attributes & 0x10) != 0; }

    // Names up to this many bytes (without the terminating 0) stay in the object.
    static constexpr size_t kInlineNameBytes = 15;

private:
    friend class CFATFileNode;
    friend void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties);

    enum NameStorage : uint8_t { kNoName = 0, kInlineName = 1, kHeapName = 2 };

    const char* StoredName() const
    {
        return m_nameStorage == kHeapName     ? m_heapName
               : m_nameStorage == kInlineName ? m_inlineName
                                              : nullptr;
    }
    void FreeName();
    // Takes every field of other, its name without a copy; other is left without a name.
    void MoveFrom(CFATFileProperties& other);
    // Copies every field of other, the name included; not whether a node holds it.
    void CopyFieldsFrom(const CFATFileProperties& other);

    union {
        char* m_heapName;
        char m_inlineName[kInlineNameBytes + 1];
    };
    uint64_t m_size = 0;
    FILETIME m_createTime = 0;
    FILETIME m_modifyTime = 0;
    FILETIME m_accessTime = 0;
    uint64_t m_nodeId = 0;
    uint16_t m_nameLength = 0;  // capped at 0xFFFF
    uint16_t m_attributes = 0;
    uint8_t m_flags = 0;
    NameStorage m_nameStorage = kNoName;
    bool m_heldByNode = false;  // the member of a CFATFileNode its properties were attached to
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
