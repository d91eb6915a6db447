/*
 * Orders the keys of HFS+ B-trees and gives the tree kinds their common base for reading nodes and
 * cutting up records. Construction has a fixed order: the node size from the first 512 bytes, then
 * node 0 and its header record, and then CreateTree, which hands this object to the engine that
 * Search and Traverse forward to. Failures are left in m_lastError for the caller to read.
 */
#include "HFSPlusLib/CHFSPlusBTreeOptionBase.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "HFSPlusLib/CHFSPlusRawfile.h"

namespace {

struct FoldPair {
    uint16_t from;
    uint16_t to;
};
// Entries must ascend by from, because FoldUnit finds them by binary search; a misplaced entry
// could leave characters unfolded.
constexpr FoldPair kFoldingTable[] = {
#include "HFSPlusLib/data/HFSPlusFoldingTable.inc"
};

uint16_t FoldUnit(uint16_t c)
{
    const auto* end = std::end(kFoldingTable);
    const auto* it = std::lower_bound(std::begin(kFoldingTable), end, c,
                                      [](const FoldPair& p, uint16_t v) { return p.from < v; });
    return (it != end && it->from == c) ? it->to : c;
}

uint16_t ColonAsSlash(uint16_t c)
{
    return c == 0x3A ? 0x2F : c;
}

}  // namespace

// Each name has its own index, since ignorable characters are skipped in one without moving the
// other. A name that has run out yields 0, below any remaining character, so a prefix sorts first
// and names of different lengths can still be equal.
int CompareHFSPlusUnicodeName(const uint16_t* name1, uint32_t length1, const uint16_t* name2,
                              uint32_t length2)
{
    uint32_t i = 0, j = 0;
    for (;;) {
        // The next character of each name that does not fold to 0 (ignorable); 0 at the end.
        uint16_t c1 = 0, c2 = 0;
        while (c1 == 0 && i < length1) c1 = FoldUnit(name1[i++]);
        while (c2 == 0 && j < length2) c2 = FoldUnit(name2[j++]);
        c1 = ColonAsSlash(c1);
        c2 = ColonAsSlash(c2);
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) return 0;
    }
}

// For "a:" against "a/b" the first two units match, then length 2 is below 3 and the result is -1.
int CompareHFSPlusBinaryName(const uint16_t* name1, uint32_t length1, const uint16_t* name2, uint32_t length2)
{
    const uint32_t n = std::min(length1, length2);
    for (uint32_t k = 0; k < n; ++k) {
        const uint16_t a = ColonAsSlash(name1[k]);
        const uint16_t b = ColonAsSlash(name2[k]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (length1 == length2) return 0;
    return length1 < length2 ? -1 : 1;
}

int CompareCatalogKeys(const HFSPlusCatalogKey& a, const HFSPlusCatalogKey& b, uint8_t compareType)
{
    if (a.parentID != b.parentID) return a.parentID < b.parentID ? -1 : 1;
    // An empty name sorts before every other name of the same parent, so a search for a parent ID
    // with no name lands on that parent's first record.
    if (a.nameLength == 0) return b.nameLength == 0 ? 0 : -1;
    return compareType == kHFSKeyCompareFolding
               ? CompareHFSPlusUnicodeName(a.name, a.nameLength, b.name, b.nameLength)
               : CompareHFSPlusBinaryName(a.name, a.nameLength, b.name, b.nameLength);
}

int CompareExtentKeys(const HFSPlusExtentKey& a, const HFSPlusExtentKey& b)
{
    if (a.fileID != b.fileID) return a.fileID < b.fileID ? -1 : 1;
    if (a.forkType != b.forkType) return a.forkType < b.forkType ? -1 : 1;
    if (a.startBlock != b.startBlock) return a.startBlock < b.startBlock ? -1 : 1;
    return 0;
}

// Names are compared unit by unit as stored, with neither folding nor the colon rule of catalog
// names.
int CompareAttributeKeys(const HFSPlusAttributeKey& a, const HFSPlusAttributeKey& b)
{
    if (a.fileID != b.fileID) return a.fileID < b.fileID ? -1 : 1;
    const uint32_t n = std::min(a.nameLength, b.nameLength);
    for (uint32_t k = 0; k < n; ++k) {
        if (a.name[k] != b.name[k]) return a.name[k] < b.name[k] ? -1 : 1;
    }
    if (a.nameLength == b.nameLength) return 0;
    return a.nameLength < b.nameLength ? -1 : 1;
}

CHFSPlusBTreeOptionBase::CHFSPlusBTreeOptionBase(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile)
    : m_volume(volume), m_treeFile(treeFile), m_lastError(HFS_CODE(kReasonNotInitialised))
{
    if (!volume || !treeFile) {
        m_lastError = HFS_FAIL(kReasonBadArgument);
        return;
    }
    // Must precede CreateNode, which refuses to work while m_nodeSize is 0.
    m_lastError = PreGetNodeSize();
    if (m_nodeSize == 0) return;
    CHFSPlusBTNode* header = CreateNode(0);
    if (!header) return;
    m_headerNode.reset(header);
    const std::span<const uint8_t> record = header->GetRecord(0);
    if (ParseBTHeaderRec(record, &m_headerRecord) != ParseResult::kValid) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return;
    }
    m_hasHeaderRecord = true;
    m_lastError = 0;
}

CHFSPlusBTreeOptionBase::~CHFSPlusBTreeOptionBase() = default;

void CHFSPlusBTreeOptionBase::CreateTree()
{
    m_tree.reset(new (std::nothrow) CHFSPlusBTree(m_volume, this));
    if (!m_tree) {
        m_lastError = HFS_FAIL(kReasonOutOfMemory);
        return;
    }
    m_lastError = m_tree->GetLastError();
}

ResultCode CHFSPlusBTreeOptionBase::PreGetNodeSize()
{
    // 512 bytes is the smallest node size, so this read lies within node 0 whatever the real size
    // is, and it already holds the header record.
    uint8_t first[512];
    if (m_treeFile->Read(0, first, sizeof first) != sizeof first) return HFS_FAIL(kHFSReasonShortRead);
    BTHeaderRec header;
    ParseBTHeaderRec({first + kBTNodeDescriptorSize, kBTHeaderRecSize}, &header);
    // Only sizes a node can have: 512 to 32768 bytes, a power of two.
    const uint32_t size = header.nodeSize;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused.
    if (size < 512 || size > 32768 || (size & (size - 1)) != 0) return HFS_FAIL(kReasonBadSignature);
    m_nodeSize = size;
    return 0;
}

// Returns a new node that the caller must delete, or null with the reason in m_lastError.
CHFSPlusBTNode* CHFSPlusBTreeOptionBase::CreateNode(uint32_t nodeNumber)
{
    if (!m_treeFile || m_nodeSize == 0) {
        m_lastError = HFS_FAIL(kReasonNotInitialised);
        return nullptr;
    }
    uint8_t* bytes = new (std::nothrow) uint8_t[m_nodeSize];
    if (!bytes) {
        m_lastError = HFS_FAIL(kReasonOutOfMemory);
        return nullptr;
    }
    // Widened before multiplying: node 1000000 of 8192 bytes starts at 8192000000, which does not
    // fit 32 bits.
    const uint64_t offset = uint64_t{nodeNumber} * m_nodeSize;
    if (m_treeFile->Read(offset, bytes, m_nodeSize) != m_nodeSize) {
        delete[] bytes;
        m_lastError = HFS_FAIL(kHFSReasonShortRead);
        return nullptr;
    }
    auto* node = new (std::nothrow) CHFSPlusBTNode(bytes, m_nodeSize, true);
    if (!node) {
        delete[] bytes;
        m_lastError = HFS_FAIL(kReasonOutOfMemory);
        return nullptr;
    }
    // From here the node owns the buffer, so deleting the node is enough; its error has to be
    // copied out first.
    if (!node->HasDescriptor()) {
        m_lastError = node->GetLastError();
        delete node;
        return nullptr;
    }
    m_lastError = 0;
    return node;
}

bool CHFSPlusBTreeOptionBase::NodeUnanswered(uint32_t nodeNumber)
{
    return m_treeFile && m_nodeSize != 0 &&
           m_treeFile->IsUnanswered(uint64_t{nodeNumber} * m_nodeSize, m_nodeSize);
}

bool CHFSPlusBTreeOptionBase::AskUnansweredAgain()
{
    return m_treeFile && m_treeFile->AskUnansweredAgain();
}

// Returns 0 on failure, which cannot be a real child because node 0 is the header node. A damaged
// record may itself store 0, so m_lastError tells the two apart.
uint32_t CHFSPlusBTreeOptionBase::GetChild(CHFSPlusBTNode* node, uint16_t index)
{
    if (!node || !node->HasDescriptor() || node->Descriptor().kind != kBTIndexNode) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return 0;
    }
    const std::span<const uint8_t> record = node->GetRecord(index);
    if (record.size() < 2) {
        m_lastError = node->GetLastError() ? node->GetLastError() : HFS_FAIL(kReasonBadSignature);
        return 0;
    }
    // The child number follows the key and its 2-byte length field: a key length of 10 puts it at
    // offset 12, and the record needs at least 16 bytes.
    const size_t at = size_t{LoadBE16(record.data())} + 2;
    if (at + 4 > record.size()) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return 0;
    }
    m_lastError = 0;
    return LoadBE32(record.data() + at);
}

uint32_t CHFSPlusBTreeOptionBase::GetRoot()
{
    if (!m_hasHeaderRecord) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return 0;
    }
    m_lastError = 0;
    return m_headerRecord.rootNode;
}

bool CHFSPlusBTreeOptionBase::SplitRecord(CHFSPlusBTNode* node, uint16_t index,
                                          std::span<const uint8_t>* record, std::span<const uint8_t>* data)
{
    *record = node->GetRecord(index);
    if (record->size() < 2) {
        m_lastError = node->GetLastError() ? node->GetLastError() : HFS_CODE(kReasonBadSignature);
        return false;
    }
    const size_t keyBytes = size_t{LoadBE16(record->data())} + 2;
    // A key that fills the record exactly is accepted and leaves data empty, so the caller's
    // parser has to judge the missing data.
    if (keyBytes > record->size()) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    *data = record->subspan(keyBytes);
    return true;
}

ResultCode CHFSPlusBTreeOptionBase::Search(const HFSPlusBTreeKey& key, BTreeSearchResult* result,
                                           HFSPlusBTreeData* data)
{
    // The engine is absent until CreateTree has run, and stays absent if its allocation failed.
    if (!m_tree) return HFS_FAIL(kReasonNotInitialised);
    return m_tree->Search(key, result, data);
}

ResultCode CHFSPlusBTreeOptionBase::Traverse(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress)
{
    if (!m_tree) return HFS_FAIL(kReasonNotInitialised);
    return m_tree->Traverse(builder, progress);
}
