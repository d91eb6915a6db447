#pragma once
// A file or folder found in a FAT directory. It holds its CFATFileProperties as
// a member (no second heap object per file) and forwards name, size,
// attributes, times and the deleted state to them; its searcher type is always
// kSearcherFAT. The node alone keeps the parent id and the parent directory's
// sector (its position); the properties keep the plain cluster id the scanner
// reads. A node whose properties were never attached answers no properties.
//
// Memory: CFileNode's 112 bytes and the properties' 72, 184 in all (a 192-byte
// heap block with glibc's header and rounding); a name longer than
// CFATFileProperties::kInlineNameBytes adds a heap copy of its own.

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
    // A new unlinked node with a copy of the properties (its own name) and a
    // cloned run list; the ids, position and content-guessed mark are the
    // node's. Null when out of memory.
    IFileNode* Clone() override;
    void SetDeleted() override;
    // Removes leading '.' and blanks from the name; a name of only those becomes empty.
    void NormalizeName() override;
    void SetName(const char* name) override;

    // The node's properties (null until attached); used by the tree builder.
    // They live inside the node: never delete them.
    IFileProperties* GetFileProperties() override { return GetFATProperties(); }
    CFATFileProperties* GetFATProperties() const
    {
        return m_properties.m_heldByNode ? const_cast<CFATFileProperties*>(&m_properties) : nullptr;
    }

    // Releases the node's run list and clears it.
    void ReleaseDataRunList() { SetDataRunList(nullptr); }

    friend void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties);

private:
    CFATFileProperties m_properties;
};

// Moves the properties into the node (replacing any it held) and deletes the
// heap object passed in: the caller must not use it afterwards, only
// node->GetFATProperties(). The node's id becomes their node id; its parent id
// and position are the caller's to set on the node (before the call, so the
// trace shows them). With the node trace on, one line goes to standard output.
void AttachFATProperties(CFATFileNode* node, CFATFileProperties* properties);

// The per-node trace line "=====<name>====== Current:<id> Parent:<parent id>"
// is off unless switched on (a scan of a large volume would print one line per
// entry); names are printed with control characters escaped.
void SetFATNodeTrace(bool on);
