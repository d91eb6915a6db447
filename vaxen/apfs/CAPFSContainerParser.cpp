/*
 * Turns the file-system records of an APFS container into APFSFileNode objects and passes the
 * ready ones to the host. ParseContainer comes first, because it sets the block size and block
 * count used everywhere else, then descends from superblock to object map, volume and tree node.
 * ScanFsTreeBlock feeds in single blocks found outside that descent, and m_parsed keeps a block
 * from being parsed twice. The record handlers use ChooseNode to gather the records of one file on
 * one node, or to start another version of it. FlushPending belongs after the records, when late
 * parents and held-back companions can be settled.
 */
#include "apfs/CAPFSContainerParser.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "apfs/APFSFileNode.h"
#include "base/ByteOrder.h"
#include "base/EngineLog.h"
#include "nodes/IDataRunList.h"

namespace {

constexpr uint32_t kSubtypeObjectMap = 0x0b;
constexpr uint32_t kSubtypeFsTree = 0x0e;
constexpr uint32_t kTypeBTreeNode = 3;
constexpr uint32_t kMaxCheckpointPasses = 32;
constexpr uint32_t kMaxEntries = 1024;
constexpr uint32_t kMaxRecords = 1023;
constexpr uint32_t kRootInfoSize = 40;                  // btree_info at the end of a root node
// The first eight bytes of a map value read as one little-endian number: the flags are the low
// half and the size the high half, so 0x1000 (4096) stands above 32 zero bits.
constexpr uint64_t kOmapValue4096 = 0x100000000000ULL;  // ov_flags 0, ov_size 4096
constexpr uint64_t kMinTime = 500000000000000000ULL;
constexpr uint64_t kMaxTime = 1873497444986126336ULL;
constexpr uint64_t kObjectIdMask = 0x0FFFFFFFFFFFFFFFULL;
constexpr uint64_t kIncompatCaseInsensitive = 0x1;

// "._name": the AppleDouble companion a foreign system writes beside "name" for its metadata and
// resource fork.
bool IsCompanionName(const std::string& name)
{
    // The length test keeps a file named just "._" from counting as a companion, since no data
    // name would remain after the prefix.
    return name.size() > 2 && name[0] == '.' && name[1] == '_';
}

bool SameName(const std::string& a, const std::string& b, bool caseInsensitive)
{
    if (!caseInsensitive) return a == b;
    // Letters of other scripts are compared exactly: a companion is kept rather than left out on a
    // guess.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Both bounds are inclusive. Zero means "no usable time", which lets HandleInode fall through to
// the next timestamp.
uint64_t TimeOrZero(uint64_t t)
{
    return (t >= kMinTime && t <= kMaxTime) ? t : 0;
}

}  // namespace

// The work buffer is sized once here and ParseContainer reads whole blocks into it, so
// kMaxBlockSize must not exceed 131072. A volume index other than 0 makes MakeNode mark every node
// as deleted and becomes part of every node key.
CAPFSContainerParser::CAPFSContainerParser(APFSParserHost* host, uint32_t volumeIndex,
                                           uint64_t containerStartSector)
    : m_host(host), m_volumeIndex(volumeIndex), m_buffer(131072, 0), m_startSector(containerStartSector)
{
}

CAPFSContainerParser::~CAPFSContainerParser() = default;

// Tests the object header only: type and subtype (low 16 bits) at most 31 and a nonzero object id.
// No checksum or magic is compared, so callers still range-check whatever they load next. h must
// hold at least 32 bytes.
bool CAPFSContainerParser::IsSane(const uint8_t* h) const
{
    return (LoadLE32(h + 24) & 0xFFFF) <= 31 && (LoadLE32(h + 28) & 0xFFFF) <= 31 && LoadLE64(h + 8) != 0;
}

// Writes m_blockSize bytes, so the buffer must be that large and m_blockSize must already be set.
// A missing host counts as a failed read.
bool CAPFSContainerParser::ReadBlock(uint64_t block, uint8_t* buffer)
{
    return m_host && m_host->ReadBlock(this, block, m_blockSize, buffer);
}

// Returns kValid once the superblock is accepted, even if no volume could be parsed; failures
// further down only skip the map or volume concerned.
ParseResult CAPFSContainerParser::ParseContainer()
{
    uint8_t* b = m_buffer.data();
    // The block size is not known yet, so the smallest accepted size is read first; the whole
    // block is read again below once the field at 36 has passed its checks.
    if (!m_host || !m_host->ReadBlock(this, 0, 4096, b)) return ParseResult::kError;
    const uint32_t blockSize = LoadLE32(b + 36);
    if (!IsSane(b) || blockSize < 4096 || blockSize > kMaxBlockSize || (blockSize & (blockSize - 1)) != 0)
        return ParseResult::kNotThisStructure;
    m_blockSize = blockSize;
    if (!ReadBlock(0, b)) return ParseResult::kError;
    m_blockCount = LoadLE64(b + 40);
    m_lengthSectors = m_blockCount * m_blockSize / m_sectorSize;
    m_startBlock = m_startSector * m_sectorSize / m_blockSize;
    std::memcpy(m_uuid, b + 72, sizeof m_uuid);
    // The checkpoint walk: the object map of each superblock met.
    std::vector<uint64_t> maps;
    // Block 0 is already in the buffer, so a next pointer of 0 ends the walk at once, and any
    // repeated block ends a cycle.
    std::set<uint64_t> seen{0};
    for (uint32_t pass = 0; pass < kMaxCheckpointPasses; ++pass) {
        const uint64_t omap = LoadLE64(b + 160);
        // Maps keep the order in which they were met, without duplicates. That order matters
        // below, because the first map that is usable supplies the current nodes and the later
        // ones older versions.
        if (omap != 0 && std::find(maps.begin(), maps.end(), omap) == maps.end()) maps.push_back(omap);
        const uint64_t next = LoadLE32(b + 136);
        if (!seen.insert(next).second || !ReadBlock(next, b)) break;
    }
    std::vector<uint8_t> node(m_blockSize);
    for (uint64_t omap : maps) {
        if (!ReadBlock(omap, b) || !IsSane(b)) continue;
        const uint64_t root = LoadLE64(b + 48);
        if (!ReadBlock(root, node.data()) || !IsSane(node.data())) continue;
        if ((LoadLE32(node.data() + 28) & 0xFFFF) != kSubtypeObjectMap) continue;
        const uint32_t keys = std::min<uint32_t>(LoadLE32(node.data() + 36), kMaxEntries);
        for (uint32_t i = 0; i < keys && 56 + 4 * i + 4 <= m_blockSize; ++i) {
            const uint16_t v = LoadLE16(node.data() + 56 + 4 * i + 2);
            // Value offsets count backwards from the 40-byte tree info, and the address lies 8
            // bytes into the value. With 4096-byte blocks and v = 16 the value starts at 4040 and
            // the address at 4048. The test admits v from 1 to m_blockSize - 41, which keeps that
            // load inside the node; the first offset outside ends this table.
            const int64_t at = int64_t{m_blockSize} - v - 41;
            if (at < 0 || at > int64_t{m_blockSize} - 42) break;
            const uint64_t paddr = LoadLE64(node.data() + m_blockSize - v - 32);
            if (paddr == 0 || paddr >= m_blockCount) continue;
            ParseVolume(paddr);
        }
        // Set only after a map was worked through, not when one was skipped. From here on MakeNode
        // marks new nodes as deleted. Blocks shared with an earlier map are already in m_parsed,
        // so only blocks that differ add anything.
        m_olderCheckpoint = true;
    }
    return ParseResult::kValid;
}

// The first volume parsed gives the label and later calls change nothing. A volume "Data" with
// index 1 becomes "Data_1". The 257-byte array supplies the terminator when all 256 name bytes are
// used, and 300 bytes hold the longest name, the underscore and ten digits.
void CAPFSContainerParser::SetLabel(const uint8_t* sb)
{
    if (!m_volumeLabel.empty()) return;
    char name[257] = {};
    std::memcpy(name, sb + 704, 256);  // apfs_volname, may lack its zero
    char label[300];
    std::snprintf(label, sizeof label, "%s_%u", name, m_volumeIndex);
    m_volumeLabel = label;
}

// Only the header test decides whether the block is followed; the "APSB" magic is needed just for
// believing the case flag. The label is set before the walk because HandleDirectory may use it as
// a folder name.
ParseResult CAPFSContainerParser::ParseVolume(uint64_t block)
{
    std::vector<uint8_t> sb(m_blockSize);
    if (!ReadBlock(block, sb.data())) return ParseResult::kError;
    if (!IsSane(sb.data())) return ParseResult::kNotThisStructure;
    SetLabel(sb.data());
    // apfs_incompatible_features of a volume superblock ("APSB"): case-insensitive names.
    if (std::memcmp(sb.data() + 32, "APSB", 4) == 0 && (LoadLE64(sb.data() + 56) & kIncompatCaseInsensitive))
        m_caseInsensitive = true;
    WalkVolumeObjectMap(LoadLE64(sb.data() + 128));
    return ParseResult::kValid;
}

// Breadth-first walk in which one queue holds both map nodes and the file-system tree nodes they
// point to; the subtype of each block read decides how it is treated. The buffer n is reused for
// every block, so addresses are copied into the queue before the next read.
void CAPFSContainerParser::WalkVolumeObjectMap(uint64_t omapBlock)
{
    std::vector<uint8_t> n(m_blockSize);
    if (!ReadBlock(omapBlock, n.data()) || !IsSane(n.data())) return;
    std::deque<uint64_t> queue{LoadLE64(n.data() + 48)};
    const uint32_t bs = m_blockSize;
    while (!queue.empty() && (!m_host || m_host->IsContinue())) {
        const uint64_t block = queue.front();
        queue.pop_front();
        // The block is recorded before it is read, so cycles end and an unreadable block is not
        // tried again. Because the range is checked here, the branches below can queue addresses
        // unchecked.
        if (block == 0 || block >= m_blockCount || !m_parsed.insert(block).second) continue;
        if (!ReadBlock(block, n.data()) || !IsSane(n.data())) continue;
        const uint8_t* p = n.data();
        const uint32_t subtype = LoadLE32(p + 28) & 0xFFFF;
        const uint16_t flags = LoadLE16(p + 32);
        const uint32_t keys = std::min<uint32_t>(LoadLE32(p + 36), kMaxEntries);
        const uint32_t tocLength = LoadLE16(p + 42);
        if (subtype == kSubtypeFsTree) {
            ParseFsTreeNode(block, p);
        } else if (subtype == kSubtypeObjectMap && (flags == 4 || flags == 5)) {
            // Flags 4 and 5 are index nodes with fixed-size entries, whose values are 8-byte child
            // addresses. Only the root (5) ends in tree info: with 4096-byte blocks and v = 8 the
            // child address is at 4048 in a root and at 4088 otherwise.
            const uint32_t root = flags == 5 ? kRootInfoSize : 0;
            for (uint32_t i = 0; i < keys && 56 + 4 * i + 4 <= bs; ++i) {
                const uint32_t k = LoadLE16(p + 56 + 4 * i);
                const uint32_t v = LoadLE16(p + 56 + 4 * i + 2);
                // Needs room for the 16-byte key, and v + root between 8 and the block size;
                // testing the upper bound first stops the unsigned subtraction from wrapping.
                if (56 + tocLength + k + 16 > bs || v + root > bs || bs - v - root + 8 > bs) continue;
                queue.push_back(LoadLE64(p + bs - v - root));
            }
        } else if (subtype == kSubtypeObjectMap && flags == 6) {
            // In a leaf that is not the root, the values are found by stepping back from the
            // block's end in 16-byte slots, without using the table of contents. A slot counts
            // when its flags are 0 and its size 4096, so values that no entry lists any more are
            // picked up too.
            const uint32_t tocEnd = std::min<uint32_t>(56 + tocLength, bs);
            for (uint32_t at = bs - 16; at >= tocEnd && at + 16 <= bs; at -= 16) {
                if (LoadLE64(p + at) == kOmapValue4096) queue.push_back(LoadLE64(p + at + 8));
                if (at < 16) break;
            }
        } else if (subtype == kSubtypeObjectMap && flags == 7) {
            // A root that is also a leaf has the layout ParseContainer reads, but here a bad
            // offset skips one entry and the rest of the table is still used.
            for (uint32_t i = 0; i < keys && 56 + 4 * i + 4 <= bs; ++i) {
                const uint16_t v = LoadLE16(p + 56 + 4 * i + 2);
                const int64_t at = int64_t{bs} - v - 41;
                if (at < 0 || at > int64_t{bs} - 42) continue;
                queue.push_back(LoadLE64(p + bs - v - 32));
            }
        } else if (subtype == kSubtypeObjectMap) {
            WriteLog("APFS container: an object map found where a B-tree node of the map was expected\n");
        }
    }
}

// Index nodes are not singled out: their values are 8-byte child ids, which fall short of the
// minimum length each handler demands. p must hold a full block.
void CAPFSContainerParser::ParseFsTreeNode(uint64_t block, const uint8_t* p)
{
    const uint32_t bs = m_blockSize;
    const uint32_t keys = LoadLE32(p + 36);
    if (keys < 1 || keys > kMaxRecords) return;
    const uint16_t flags = LoadLE16(p + 32);
    // True for flags 1 and 3, the root nodes, whose values end before the 40-byte tree info.
    const uint32_t valueEnd = ((flags | 2) == 3) ? bs - kRootInfoSize : bs;
    const uint32_t tocLength = LoadLE16(p + 42);
    // Fixed-size entries (flag 4) hold no file-system records.
    if (flags & 4) return;
    for (uint32_t i = 0; i < keys && (!m_host || m_host->IsContinue()); ++i) {
        const uint32_t entry = 56 + 8 * i;
        if (entry + 8 > 56 + tocLength || entry + 8 > bs) break;
        const uint32_t kOff = LoadLE16(p + entry), kLen = LoadLE16(p + entry + 2);
        const uint32_t vOff = LoadLE16(p + entry + 4), vLen = LoadLE16(p + entry + 6);
        // Keys count forward from the end of the table of contents, values backward from valueEnd.
        // With a table of 448 bytes, key offset 0 is at 504; in a 4096-byte block that is not a
        // root, value offset 100 is at 3996.
        const uint64_t keyAt = 56 + uint64_t{tocLength} + kOff;
        if (kLen < 8 || keyAt + kLen > bs) continue;
        // Rejects a value that would begin before the block or, when vLen is greater than vOff,
        // run past the value area. The handlers rely on this and check only minimum lengths.
        if (vOff == 0 || vOff > valueEnd || uint64_t{valueEnd} - vOff + vLen > valueEnd) continue;
        const uint8_t* key = p + keyAt;
        const uint8_t* value = p + (valueEnd - vOff);
        // The top byte of the little-endian key holds the record type in its upper four bits: 8 is
        // an extent, 3 an inode, 9 a directory entry. Comparing the whole byte also requires the
        // topmost id bits to be zero.
        const uint8_t top = key[7];
        if (top == 0x80 && kLen >= 16) {
            HandleExtent(block, key, value, static_cast<uint16_t>(vLen));
        } else if (top == 0x30) {
            HandleInode(block, key, value, static_cast<uint16_t>(vLen));
        } else if (top == 0x90) {
            HandleDirectory(block, key, static_cast<uint16_t>(kLen), value, static_cast<uint16_t>(vLen));
        }
    }
}

// Entry point for a block reached without the object map, so the block's own header must show that
// it is a file-system tree node. The limits come from ParseContainer, and node must hold a full
// block.
void CAPFSContainerParser::ScanFsTreeBlock(uint64_t sector, uint64_t block, const uint8_t* node)
{
    if (!node) return;
    const uint64_t oid = LoadLE64(node + 8);
    const uint32_t type = LoadLE32(node + 24);
    if (m_volumeIndex != 0 && (oid > m_blockCount || sector > m_startSector + m_lengthSectors)) return;
    if ((type & 0x40000000) && oid != block) return;  // a physical object lies at its own address
    if (oid < 1 || oid >= m_blockCount || (type & 0xFFFF) != kTypeBTreeNode) return;
    if ((LoadLE32(node + 28) & 0xFFFF) != kSubtypeFsTree) return;
    // Recorded only after all the tests, so a rejected block is not marked as parsed.
    if (!m_parsed.insert(block).second) return;
    ParseFsTreeNode(block, node);
}

void CAPFSContainerParser::HandleExtent(uint64_t block, const uint8_t* key, const uint8_t* value,
                                        uint16_t vLen)
{
    if (vLen < 16) return;
    // The key joins the object id with the volume index from bit 32 up: id 20 in volume 1 gives
    // 0x100000014. An extent knows neither name nor parent, so a node made from it stays nameless
    // until an inode or directory record arrives.
    RecordInfo r{Record::kExtent,
                 (LoadLE64(key) & kObjectIdMask & 0x00FFFFFFFFFFFFFFULL) | (uint64_t{m_volumeIndex} << 32),
                 APFSFileNode::kUnset,
                 false,
                 nullptr,
                 0,
                 0};
    const uint64_t logical = LoadLE64(key + 8);
    // The top byte of the length field holds flags and is masked off.
    const uint64_t length = LoadLE64(value) & 0x00FFFFFFFFFFFFFFULL;
    const uint64_t physical = LoadLE64(value + 8);
    APFSFileNode* node = ChooseNode(r, block);
    if (!node) return;
    const uint64_t sector = physical * m_blockSize / m_sectorSize;
    // Rounds up so that a partly used last sector is included: 5000 bytes in 512-byte sectors make
    // 10. The start sector is relative to the container, as m_startSector is not added.
    const uint64_t sectors = (length + m_sectorSize - 1) / m_sectorSize;
    node->AddExtent(sector, sectors, m_sectorSize, logical);
    Offer(node);
}

// The node is keyed by the private id in the value, not by the id in the record key, because
// extents are filed under the data stream's id. An inode without an acceptable name in its
// extended fields is dropped whole.
void CAPFSContainerParser::HandleInode(uint64_t block, const uint8_t* key, const uint8_t* v, uint16_t vLen)
{
    if (vLen < 100) return;
    const uint64_t parent = LoadLE64(v);
    const uint64_t privateId = LoadLE64(v + 8);
    const uint64_t created = LoadLE64(v + 16), modified = LoadLE64(v + 24), changed = LoadLE64(v + 32);
    const uint64_t accessed = LoadLE64(v + 40);
    const uint16_t mode = LoadLE16(v + 80);
    (void)key;
    // Extended fields: entries of 4 bytes from 96, then their data, each padded to 8 bytes.
    const uint32_t count = std::min<uint32_t>(LoadLE16(v + 92), kMaxEntries);
    const uint8_t* name = nullptr;
    size_t nameLength = 0;
    uint64_t size = 0;
    bool hasSize = false;
    // Field data begins behind all the 4-byte entries, so two entries put it at 104. A first field
    // of 10 bytes takes up 16, which places the second at 120.
    uint64_t data = 96 + uint64_t{4} * count;
    for (uint32_t i = 0; i < count && 96 + 4 * (i + 1) <= vLen; ++i) {
        const uint16_t typeFlags = LoadLE16(v + 96 + 4 * i);
        const uint16_t xsize = LoadLE16(v + 96 + 4 * i + 2);
        if (data + xsize > vLen) break;
        // The low byte is the field type and the high byte its flags, compared together: type 4 is
        // the name, type 8 the data stream, whose first eight bytes are the file size.
        if (typeFlags == 0x0204) {
            name = v + data;
            nameLength = xsize & 0x1FF;
        } else if (typeFlags == 0x2008 && xsize >= 8) {
            size = LoadLE64(v + data);
            hasSize = true;
        }
        data += (uint64_t{xsize} + 7) / 8 * 8;
    }
    if (!name || !IsAcceptedAPFSName(name, nameLength)) return;
    const bool folder = (mode & 0xF000) == 0x4000;
    RecordInfo r{Record::kInode,
                 (privateId & 0x00FFFFFFFFFFFFFFULL) | (uint64_t{m_volumeIndex} << 32),
                 (parent & 0x00FFFFFFFFFFFFFFULL) | (uint64_t{m_volumeIndex} << 32),
                 folder,
                 name,
                 nameLength,
                 created};
    APFSFileNode* node = ChooseNode(r, block);
    if (!node) return;
    if (!(node->Flags() & APFSFileNode::kFolder) && node->ParentKey() == APFSFileNode::kUnset)
        node->SetParentKey(r.parentKey);
    if (hasSize) {
        if (!node->HasSize()) {
            // A larger size replaces a known one only if name and creation time both agree;
            // otherwise the record may describe another version of the file.
            node->SetSize(size);
        } else if (size > node->GetSize() && node->Name() == MakeAPFSName(name, nameLength) &&
                   node->CreateTimeNs() == created) {
            node->AddFlags(0);
            node->SetSize(size);
        }
    }
    if (!node->HasName()) node->SetName(name, nameLength);
    if (node->CreateTimeNs() == 0) {
        // The first plausible time among created, modified and changed is stored as the creation
        // time.
        uint64_t first = TimeOrZero(created);
        if (!first) first = TimeOrZero(modified);
        if (!first) first = TimeOrZero(changed);
        node->SetTimes(first, changed, accessed);
    }
    node->SetBlock(block);
    Link(node, block);
    Offer(node);
}

// The entry is stored under its parent's id, so the key gives the parent and the value gives the
// file. The 12 key bytes required cover the id and the length word in front of the name.
void CAPFSContainerParser::HandleDirectory(uint64_t block, const uint8_t* key, uint16_t kLen,
                                           const uint8_t* v, uint16_t vLen)
{
    if (vLen < 18 || kLen < 12) return;
    const size_t nameLength = LoadLE32(key + 8) & 0x1FF;
    if (12 + nameLength > kLen) return;
    const uint8_t* name = key + 12;
    if (!IsAcceptedAPFSName(name, nameLength)) return;
    const uint64_t fileId = LoadLE64(v);
    const uint64_t added = LoadLE64(v + 8);
    const bool folder = LoadLE16(v + 16) == 4;
    RecordInfo r{Record::kDirectory,
                 (fileId & 0x00FFFFFFFFFFFFFFULL) | (uint64_t{m_volumeIndex} << 32),
                 (LoadLE64(key) & 0xFFFFFFFFULL) + (uint64_t{m_volumeIndex} << 32),
                 folder,
                 name,
                 nameLength,
                 added};
    APFSFileNode* node = ChooseNode(r, block);
    if (!node) return;
    // Object 2 is a volume's root directory; for a volume index other than 0 it is shown under the
    // volume label.
    if (m_volumeIndex != 0 && fileId == 2) {
        node->SetParentId(2);
        node->SetName(m_volumeLabel.c_str());
    }
    // MakeNode has already named a node created from this record, so this serves a node that an
    // extent created earlier. The date added stands in for the missing times.
    if (!node->HasName()) {
        node->SetName(name, nameLength);
        node->SetTimes(added, added, 0);
    }
    node->SetBlock(block);
    // Files are linked by HandleInode or, if still pending, by FlushPending.
    if (node->Flags() & APFSFileNode::kFolder) Link(node, block);
    Offer(node);
}

// Finds the node a record belongs to in two passes over the nodes of its key: first by identity,
// then by nearness on disk. When neither fits, the record is taken as another version and gets a
// new node.
APFSFileNode* CAPFSContainerParser::ChooseNode(const RecordInfo& r, uint64_t block)
{
    auto& map = r.folder ? m_folders : m_files;
    const uint64_t objectId = r.key & 0xFFFFFFFFULL;
    auto range = map.equal_range(r.key);
    for (auto it = range.first; it != range.second; ++it) {
        APFSFileNode* n = it->second;
        if (r.kind == Record::kExtent) {
            if (objectId < 5 && n->ParentKey() == APFSFileNode::kUnset) return n;
            continue;
        }
        const std::string name = MakeAPFSName(r.name, r.nameLength);
        // The record's name has to contain the node's name, not the reverse: a node "report"
        // accepts a record "report.txt" with the same parent.
        const bool nameContained = n->HasName() && name.find(n->Name()) != std::string::npos;
        if ((objectId < 5 || nameContained) && n->ParentKey() == r.parentKey) return n;
    }
    // The node of this key nearest to the current block.
    APFSFileNode* best = nullptr;
    uint64_t window = 4096;
    for (auto it = range.first; it != range.second; ++it) {
        APFSFileNode* n = it->second;
        const uint64_t distance = n->Block() > block ? n->Block() - block : block - n->Block();
        const bool sameTime = r.kind != Record::kExtent && r.created != 0 && n->CreateTimeNs() == r.created;
        // A node qualifies when it lies less than 4096 blocks away, and each hit narrows the
        // window to its own distance. An equal, nonzero creation time wins at any distance and
        // ends the search.
        if (sameTime || distance < window) {
            best = n;
            if (distance < window) window = distance;
            if (sameTime) break;
        }
    }
    if (best) {
        if (r.kind == Record::kExtent) return best;
        // Nearness alone is not enough for named records: a file node is taken only if the record
        // or the node lacks a parent, a folder node only if the parents agree.
        if (!(best->Flags() & APFSFileNode::kFolder)) {
            if (r.parentKey == APFSFileNode::kUnset) return best;
            if (best->ParentKey() == APFSFileNode::kUnset) {
                best->SetParentKey(r.parentKey);
                return best;
            }
        } else if (best->ParentKey() == r.parentKey) {
            return best;
        }
    }
    return MakeNode(r, block);
}

// Looks up an existing node of the key before adding the new one, so that "other" is an earlier
// version and supplies the name stem and data runs.
APFSFileNode* CAPFSContainerParser::MakeNode(const RecordInfo& r, uint64_t block)
{
    auto owned = std::make_unique<APFSFileNode>();
    APFSFileNode* node = owned.get();
    auto& map = r.folder ? m_folders : m_files;
    auto other = map.find(r.key);
    node->SetKind(r.folder);
    // Two nodes of one key (versions of one file) need ids of their own.
    node->SetId(other == map.end() ? r.key : (uint64_t{0xFFFF} << 48) | ++m_uniqueId);
    node->SetPartitionIndex(static_cast<uint16_t>(m_volumeIndex));
    if (r.parentKey != APFSFileNode::kUnset)
        node->SetParentId(r.parentKey & 0xFFFFFFFFULL ? r.parentKey : r.parentKey);
    node->SetBlock(block);
    node->SetKey(r.key);
    node->SetParentKey(r.parentKey);
    if (r.name) {
        const std::string name = MakeAPFSName(r.name, r.nameLength);
        unsigned long long number = 0;
        // Gives an orphan's placeholder name a readable form: with an earlier node "notes.txt",
        // "0x1f-dead" becomes "notes.txt-31". sscanf returns 1 as soon as the number is read, so
        // the suffix needs its own test.
        if (other != map.end() && other->second->HasName() &&
            std::sscanf(name.c_str(), "0x%llx-dead", &number) == 1 &&
            name.find("-dead") != std::string::npos) {
            const std::string renamed = other->second->Name() + "-" + std::to_string(number);
            node->SetName(renamed.c_str());
        } else {
            node->SetName(r.name, r.nameLength);
        }
    }
    if (m_volumeIndex != 0 || m_olderCheckpoint) node->SetDeleted();
    // Takes the runs the earlier version has at this moment; extents that reach that node later
    // are not carried over.
    if (other != map.end() && other->second->GetDataRunList())
        node->SetDataRunList(other->second->GetDataRunList()->Clone());
    map.emplace(r.key, node);
    // The maps and sets hold plain pointers; m_owned keeps the nodes alive for them.
    m_owned.push_back(std::move(owned));
    return node;
}

// Several versions of a folder can share a key, so the one stored closest to the given block is
// chosen. On a tie the first found stays; null means no such folder is known yet.
APFSFileNode* CAPFSContainerParser::NearestFolder(uint64_t key, uint64_t block)
{
    APFSFileNode* best = nullptr;
    uint64_t bestDistance = ~uint64_t{0};
    auto range = m_folders.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        const uint64_t b = it->second->Block();
        const uint64_t d = b > block ? b - block : block - b;
        if (d < bestDistance) {
            bestDistance = d;
            best = it->second;
        }
    }
    return best;
}

// Does nothing for a node that already has a parent node. If the folder is unknown, only the
// parent id is stored, so a later call can still link it. A node is never made its own parent.
void CAPFSContainerParser::Link(APFSFileNode* node, uint64_t block)
{
    if (node->ParentKey() == APFSFileNode::kUnset || node->ParentNode()) return;
    APFSFileNode* parent = NearestFolder(node->ParentKey(), block);
    if (parent && parent != node) {
        APFSFileNode::LinkChild(parent, node);
    } else {
        node->SetParentId(node->ParentKey());
    }
}

// May pass the same node to the host again, since every further record for a ready node ends here.
// Companions are held back because their data file may not have been read yet.
void CAPFSContainerParser::Offer(APFSFileNode* node)
{
    if (node->Flags() & APFSFileNode::kExcluded) return;
    if (node->IsReady(false)) {
        m_pending.erase(node);
        if (IsCompanionName(node->Name())) {
            m_companions.insert(node);
            return;
        }
        if (m_host) m_host->OnNode(node);
    } else {
        m_pending.insert(node);
    }
}

// Pending nodes are linked first, as the companion check below walks the children of a parent
// node. Nodes left in m_pending are not passed to the host here.
void CAPFSContainerParser::FlushPending(uint64_t block)
{
    for (APFSFileNode* node : m_pending) {
        if ((node->Flags() & APFSFileNode::kExcluded) || node->ParentNode() ||
            node->ParentKey() == APFSFileNode::kUnset)
            continue;
        APFSFileNode* parent = NearestFolder(node->ParentKey(), block);
        if (parent && parent != node) {
            APFSFileNode::LinkChild(parent, node);
        } else {
            node->SetParentId(node->ParentKey());
        }
    }
    // A companion beside its data file is bookkeeping; without it (deleted, lost) it may hold the
    // only copy of the file's metadata and resource fork.
    std::set<APFSFileNode*> companions;
    // Taking the set over empties the member, so the loop is unaffected if a companion is added
    // while the host is being called.
    companions.swap(m_companions);
    for (APFSFileNode* node : companions) {
        if (node->Flags() & APFSFileNode::kExcluded) continue;
        if (HasPresentDataEntry(node)) {
            node->AddFlags(APFSFileNode::kExcluded);
        } else if (m_host) {
            m_host->OnNode(node);
        }
    }
}

// For "._a.txt" this looks for "a.txt" among the children of the same parent. Deleted, excluded
// and twin entries do not count, and without a linked parent the answer is false, so the companion
// is reported.
bool CAPFSContainerParser::HasPresentDataEntry(const APFSFileNode* companion) const
{
    const APFSFileNode* parent = companion->ParentNode();
    if (!parent || !IsCompanionName(companion->Name())) return false;
    const std::string dataName = companion->Name().substr(2);
    for (const APFSFileNode* c = parent->FirstChildNode(); c; c = c->NextSiblingNode()) {
        if (c == companion || !c->HasName()) continue;
        if (c->Flags() & (APFSFileNode::kDeleted | APFSFileNode::kExcluded | APFSFileNode::kTwin)) continue;
        if (SameName(c->Name(), dataName, m_caseInsensitive)) return true;
    }
    return false;
}

// Gives a file without data runs a copy from another node of the same key and creation time, the
// first one found. Two nodes whose times are both 0 match as well.
void CAPFSContainerParser::BorrowRuns(APFSFileNode* node)
{
    if (!node || node->GetDataRunList() || (node->Flags() & APFSFileNode::kFolder)) return;
    auto range = m_files.equal_range(node->Key());
    for (auto it = range.first; it != range.second; ++it) {
        APFSFileNode* other = it->second;
        if (other != node && other->CreateTimeNs() == node->CreateTimeNs() && other->GetDataRunList()) {
            node->SetDataRunList(other->GetDataRunList()->Clone());
            return;
        }
    }
}
