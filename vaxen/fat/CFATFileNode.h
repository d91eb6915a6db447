#pragma once
// A file or folder found in a FAT directory. It owns its CFATFileProperties and
// forwards name, size, attributes, times and the deleted state to them; its
// searcher type is always kSearcherFAT.

#include "fat/CFATFileProperties.h"
#include "nodes/CFileNode.h"

class CFATFileNode : public CFileNode {
public:
    CFATFileNode() = default;
    ~CFATFileNode() override;

    const char* GetName() override;
    uint64_t GetSize() override;
    uint16_t GetAttributes() override;
    FILETIME GetCreateTime() override;
    FILETIME GetModifyTime() override;
    FILETIME GetAccessTime() override;
    uint32_t IsDirectory() override;
    uint32_t IsDeleted() override;
    uint32_t GetSearcherType() override { return kSearcherFAT; }
    void SetParentId(uint64_t id) override { m_parentId = id; }
    // The id the tree links the node by; the properties keep the cluster the scanner reads.
    void SetNodeId(uint64_t id) { m_id = id; }
    // A new unlinked node with cloned properties and a cloned run list; null
    // when the properties cannot be cloned.
    IFileNode* Clone() override;
    void SetDeleted() override;
    // Removes leading '.' and blanks from the name; a name of only those becomes empty.
    void NormalizeName() override;
    void SetName(const char* name) override;

    // The node's properties (null when none); used by the tree builder.
    IFileProperties* GetFileProperties() override { return m_properties; }
    CFATFileProperties* GetFATProperties() const { return m_properties; }

    // Releases the node's run list and clears it.
    void ReleaseDataRunList() { SetDataRunList(nullptr); }

    friend void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties);

private:
    CFATFileProperties* m_properties = nullptr;
};

// The node takes ownership of the properties (releasing any it held); its id
// becomes their nodeId, its parent id their parentId and its position (bits
// 24-63 of the flag word) their position; bits 0-23 stay as they were. With the
// node trace on, one line goes to standard output.
void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties);

// The per-node trace line "=====<name>====== Current:<id> Parent:<parent id>"
// is off unless switched on (a scan of a large volume would print one line per
// entry); names are printed with control characters escaped.
void SetFATNodeTrace(bool on);
