#pragma once
// A found file or folder, a tree root or a folder the tree builder makes.
//
// Ownership: a searcher creates a node and hands it to IDirectoryTreeBuilder::AddNode; on true the
// builder owns it and releases it when it refuses it later or is itself released; on false the
// searcher releases it at once. Pages and the bridge keep raw pointers valid until the builder that
// owns the tree is released. Names are UTF-8 owned by the node (null for a node without a name).
// Times are FILETIME, 0 when unknown. Nodes have no locks.

#include <cstdint>

#include "nodes/EngineTypes.h"

class CFileNode;
class IFileReader;
class IPrivateData;

class IFileNode {
public:
    virtual ~IFileNode() = default;

    virtual int32_t IsShow() = 0;
    virtual void SetShow(int32_t show) = 0;
    virtual uint64_t GetId() = 0;        // all ones = none
    virtual uint64_t GetParentId() = 0;  // all ones = none
    virtual IFileNode* GetParent() = 0;
    virtual IFileNode* GetFirstChild() = 0;
    virtual IFileNode* GetNextSibling() = 0;
    virtual const char* GetName() = 0;
    virtual uint64_t GetSize() = 0;
    virtual uint16_t GetAttributes() = 0;  // FAT/NTFS attribute bits; 0x10 folder
    virtual FILETIME GetCreateTime() = 0;
    virtual FILETIME GetModifyTime() = 0;
    virtual FILETIME GetAccessTime() = 0;
    virtual uint32_t IsDirectory() = 0;
    virtual uint32_t IsDeleted() = 0;
    virtual int32_t GetCheckState() = 0;
    virtual void SetCheckState(uint32_t state) = 0;
    // SearcherType of a tree root; kSearcherNone on every other node.
    virtual uint32_t GetSearcherType() = 0;
    // Name of the scanned device on a tree root (without the searcher's label); null elsewhere.
    virtual const char* GetDeviceName() = 0;
    virtual bool AddChild(IFileNode* child) = 0;
    virtual bool AddSibling(IFileNode* node) = 0;
    virtual void SetParentId(uint64_t id) = 0;
    // An unlinked copy, owned by the caller.
    virtual IFileNode* Clone() = 0;
    // Destroys the node. Callers check for null first.
    virtual void Release() = 0;
    virtual void SetDeleted() = 0;
    // A reader of its own for a node whose data must be decoded (compressed files), owned by the
    // caller; null when the node is read through its data runs. Takes the privateData of the node's
    // partition record (the HFS+ reader needs the volume object held there); may be null.
    virtual IFileReader* CreateFileReader(IPrivateData* privateData) = 0;
    virtual uint32_t IsCompressed() = 0;
    // Device sector of the node's data or directory record (bits 24-63 of the flag word).
    virtual void SetPosition(int64_t sector) = 0;
    // Removes leading dots and blanks from the node's own name.
    virtual void NormalizeName() = 0;
    // Used by the tree builder when one node takes over the data of a duplicate.
    virtual void SetSize(uint64_t size) = 0;
    virtual void ResolveCompressedSize() = 0;
    // Replaces the node's name with a copy (null changes nothing); the tree builder gives a recycled
    // entry its former name through it. Nodes that keep their name elsewhere ignore it.
    virtual void SetName(const char* name) = 0;
    // This node as the node model's base class, null for a node outside it (CFileNode::FromNode,
    // which the tree builder calls for every node it is given: a virtual call, not a cast).
    virtual CFileNode* AsFileNode() { return nullptr; }
};

// The interface of a tree root. Every node derives from it (through CFileNode), so the topmost
// ancestor of any node can be viewed as one; only a root answers a SearcherType other than
// kSearcherNone and a device name.
class IFilesystemNode : public IFileNode {};
