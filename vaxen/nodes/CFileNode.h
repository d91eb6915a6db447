#pragma once
// Common base of every node class: linking, show and check propagation, the packed flag word.
//
// Invariants: a node appears in at most one child chain; the parent of every node in a chain is the
// chain's owner; a folder's shown-children count is the number of its shown children and its checked
// sum the sum of their check states; a folder with shown children has CheckState 0 when that sum is
// 0, 2 when it is twice its shown-children count, else 1; a node whose shown-children count falls to
// 0 by a child being hidden is itself hidden, and shows again with its first shown child. Linking,
// unlinking, showing, hiding and checking all keep these, up to the root. Unchecking reaches hidden
// descendants too; checking only shown ones.
// Propagation up and down is iterative, so a crafted tree of any depth cannot exhaust the stack.
// The destructor releases the node's data-run list and never touches its children: the tree builder
// releases every node it holds one by one.

#include <cstdint>
#include <string>

#include "nodes/IFileNode.h"

#include "nodes/IDataRunList.h"

class IFileProperties;

// A run list of at most one run, kept inside its node: most files found are in one
// piece, and a list on the heap of their own cost each of them 80 bytes more. It keeps
// the list type, resident flag and resident data (an offset below 64 KiB, as the NTFS
// lists answer it) of the list it was copied from. The node's own list belongs to it
// (Release only empties it); Clone makes a plain CDataRunList of a plain list and a
// heap CInlineRunList of any other, which Release destroys.
class CInlineRunList final : public IDataRunList {
public:
    const DataRun* GetFirstRun() override;
    const DataRun* GetNextRun() override;
    bool IsEnd() override { return m_atEnd || !m_hasRun; }
    size_t GetRunCount() const override { return m_hasRun ? 1 : 0; }
    DataRun GetRunAt(size_t index) const override { return index == 0 && m_hasRun ? m_run : DataRun{}; }
    uint32_t IsResident() override { return m_resident; }
    IDataRunList* Clone() override;
    // Only the first run fits: the node holds longer lists on the heap.
    void AddRun(const DataRun* run) override;
    const uint8_t* GetResidentData() override;
    uint32_t GetListType() override { return m_listType; }
    void Release() override;

    bool HasRun() const { return m_hasRun; }
    // Whether list can be held in one: a single run, and a class whose whole state that run, its
    // type, its resident flag and its resident data are (the plain list and the NTFS kinds). Moves
    // the cursor of a list of an NTFS kind.
    static bool CanHold(IDataRunList* list);
    // Takes over the run and kinds of a list CanHold accepts.
    void CopyFrom(IDataRunList* list);
    // A list of the one run on the heap (Release destroys it), of the given kind: what a file
    // system hands a node for a file in one piece, without a list of runs of its own; null when
    // memory is short.
    static IDataRunList* NewOnHeap(const DataRun& run, uint32_t listType, bool resident,
                                   uint16_t residentData);

private:
    DataRun m_run;
    bool m_hasRun = false;
    bool m_atEnd = true;
    bool m_onHeap = false;  // a clone or a NewOnHeap list, destroyed by Release
    uint8_t m_listType = kDataRunListPlain;
    uint8_t m_resident = 0;
    uint16_t m_residentData = 0;
};

class CFileNode : public IFilesystemNode {
public:
    // Initial flag word: check state 0, show 1, partition index 0xFFFF, position all ones.
    static constexpr uint64_t kInitialNodeFlags = static_cast<uint64_t>(-240);
    static constexpr uint64_t kNoId = ~uint64_t{0};
    static constexpr uint16_t kNoPartition = 0xFFFF;

    CFileNode() = default;
    ~CFileNode() override;
    CFileNode(const CFileNode&) = delete;
    CFileNode& operator=(const CFileNode&) = delete;

    int32_t IsShow() override;
    // On a change the parent counts this node, with its check state, in or out; a folder left
    // without shown children hides itself and one that gains its first shows again, upwards.
    void SetShow(int32_t show) override;
    uint64_t GetId() override { return m_id; }
    uint64_t GetParentId() override { return m_parentId; }
    IFileNode* GetParent() override { return m_parent; }
    IFileNode* GetFirstChild() override { return m_firstChild; }
    IFileNode* GetNextSibling() override { return m_nextSibling; }
    int32_t GetCheckState() override;
    // 0 and 2 are pushed down (0 to every descendant, also hidden ones, and also on a hidden node;
    // 2 to the shown descendants, never on a hidden node); 1 is stored on a node without shown
    // children only, since a folder's partly checked state is worked out from them. Ancestors are
    // recomputed. States of 3 or more are ignored.
    void SetCheckState(uint32_t state) override;
    uint32_t GetSearcherType() override { return kSearcherNone; }
    const char* GetDeviceName() override { return nullptr; }
    // Refuses null, a node that is not a CFileNode, this node itself, a child that already has a
    // parent (it would be cut out of its chain) and a child that is this node's ancestor. Prepends
    // the child (chains list children newest first); a shown child is counted with its check state
    // and the change carried up. The ancestor check walks up from this node, so link trees
    // bottom-up (a parent adopts before it is itself linked) to keep it short.
    bool AddChild(IFileNode* child) override;
    // Inserts node right after this one in its chain; parents and counts are not touched. Refuses
    // null, a non-CFileNode, this node and a node that is already linked somewhere.
    bool AddSibling(IFileNode* node) override;
    void SetParentId(uint64_t id) override { m_parentId = id; }
    void Release() override { delete this; }
    IFileReader* CreateFileReader(IPrivateData* /*privateData*/) override { return nullptr; }
    uint32_t IsCompressed() override { return m_compressed; }
    void SetPosition(int64_t sector) override;
    void SetSize(uint64_t /*size*/) override {}
    void ResolveCompressedSize() override {}
    void SetName(const char* /*name*/) override {}

    // Per-file metadata of the node, null when it has none. The FAT and NTFS nodes answer their
    // properties object (the tree builder uses it for kSearcherFAT and kSearcherNTFS only); no side effect.
    virtual IFileProperties* GetFileProperties() { return nullptr; }

    CFileNode* GetParentNode() const { return m_parent; }
    CFileNode* GetFirstChildNode() const { return m_firstChild; }
    CFileNode* GetNextSiblingNode() const { return m_nextSibling; }
    uint32_t GetShownChildren() const { return m_shownChildren; }
    uint32_t GetCheckedSum() const { return m_checkedSum; }
    uint64_t GetNodeFlags() const { return nodeFlags; }
    // Bits 8-23: the partition index of the partition the node belongs to (0xFFFF none).
    uint16_t GetPartitionIndex() const { return static_cast<uint16_t>(nodeFlags >> 8); }
    void SetPartitionIndex(uint16_t index);
    // Bits 24-63 as a signed sector; -1 while not set.
    int64_t GetPosition() const { return static_cast<int64_t>(nodeFlags) >> 24; }

    // The node's run list (owned). SetDataRunList releases the list held so far; a list of one
    // run that CInlineRunList::CanHold accepts is copied into the node and released.
    // TakeDataRunList hands the list to the caller (a heap copy of a run kept in the node) and
    // leaves the node without one.
    IDataRunList* GetDataRunList() const { return m_dataRuns; }
    void SetDataRunList(IDataRunList* runs);
    IDataRunList* TakeDataRunList();
    // Whether the runs are a guess because the file system's own record of where the content lies
    // is damaged (a FAT chain that could not be used); the recovery reports such a copy apart.
    bool IsContentGuessed() const { return m_contentGuessed; }
    void SetContentGuessed(bool guessed) { m_contentGuessed = guessed; }

    // Unlinks a child from this node's chain; its shown and checked contribution leaves the counts.
    bool RemoveChild(CFileNode* child);
    // True when this node lies below ancestor.
    bool IsDescendantOf(const CFileNode* ancestor) const;

    CFileNode* AsFileNode() final { return this; }
    // Kept by the tree builder that holds the node in its indexes, for itself: its flags for the node,
    // and the tag of the indexes that hold it (0 while none do). Kept inside the node so that the
    // builder's walks over many nodes read no table to learn a node's state. Nothing else reads or
    // writes them; once the node is handed over the application reads other fields of it, never these.
    uint8_t& BuilderFlags() { return m_builderFlags; }
    uint32_t GetBuilderTag() const { return m_builderTag; }
    void SetBuilderTag(uint32_t tag) { m_builderTag = tag; }
    // Checked downcast; null for null or a node of another family.
    static CFileNode* FromNode(IFileNode* node) { return node ? node->AsFileNode() : nullptr; }

protected:
    // Laid out without padding: a scan holds one node per file found.
    CFileNode* m_firstChild = nullptr;
    CFileNode* m_nextSibling = nullptr;
    IDataRunList* m_dataRuns = nullptr;  // the heap list, or &m_inlineRuns
    uint64_t m_id = kNoId;
    uint64_t m_parentId = kNoId;
    uint64_t nodeFlags = kInitialNodeFlags;
    CFileNode* m_parent = nullptr;
    uint32_t m_shownChildren = 0;
    uint32_t m_checkedSum = 0;
    uint8_t m_compressed = 0;
    bool m_contentGuessed = false;
    uint8_t m_classBits = 0;  // kept by the node class for itself

private:
    // The tree builder's own words (see BuilderFlags), in the room before the run list.
    uint8_t m_builderFlags = 0;
    uint32_t m_builderTag = 0;

protected:
    CInlineRunList m_inlineRuns;

private:
    void SetShowFlag(int32_t show);
    void SetCheckBits(uint32_t state);
    // Sets state (0 or 2) on the descendants: 0 on all of them, 2 on the shown ones.
    void PushStateDown(uint32_t state);
    void PushStateDownInOrder(uint32_t state);
    // Applies a child's change of shown count and checked sum to node and carries it upwards.
    static void PropagateChildChange(CFileNode* node, int32_t shownDelta, int64_t sumDelta,
                                     bool hideWhenEmpty);
};

// The name without its leading run of '.' and ' '; never longer than its input.
std::string TrimLeadingDotsAndSpaces(const std::string& name);

// A file's name from the disk as a log line shows it: at most 255 bytes, control characters as '?',
// "(no name)" for a node without one or no node.
std::string NodeLogName(IFileNode* node);
