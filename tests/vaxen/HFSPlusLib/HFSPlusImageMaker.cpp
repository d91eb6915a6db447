/*
 * Builds a complete HFS+ or HFSX volume in memory, with files that may be fragmented, compressed
 * or deleted. MakeHfsImage reserves blocks front to back, copies each file's bytes into place, and
 * keeps one list of placed items from which the records of the catalog, extents and attributes
 * trees are derived. BuildTree turns each sorted record list into a B-tree, and the local encoders
 * supply the compressed contents. With journaling on, the catalog and attributes trees are built a
 * second time with the deleted files included, and the leaves that differ go into the journal. The
 * bitmap and volume header come last, because they depend on the final block use, counts and IDs.
 */
#include "HFSPlusImageMaker.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "HFSPlusTestBytes.h"

namespace hfstest {

namespace {

// HFS+ reserves the catalog IDs below 16 for itself; the root folder, for instance, is ID 2.
constexpr uint32_t kFirstUserId = 16;
// Compressed resource forks hold the file in pieces of 64 KiB, each packed on its own.
constexpr size_t kChunk = 65536;

// Sort key of a catalog record. Thread records have an empty name and their own item's ID as
// parent, so they sort ahead of that folder's children.
struct Key {
    uint32_t parent = 0;
    std::vector<uint16_t> name;
};

// Name order of the catalog: ASCII case folding for HFS+, code units for HFSX.
bool KeyLess(const Key& a, const Key& b, bool binary)
{
    // The parent ID decides first, which keeps the contents of one folder together. Only then do
    // names count: "a" sorts before "B" when folded, but after it in binary order (97 against 66).
    if (a.parent != b.parent) return a.parent < b.parent;
    const size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
        uint16_t x = a.name[i], y = b.name[i];
        if (!binary) {
            if (x < 128) x = static_cast<uint16_t>(std::tolower(x));
            if (y < 128) y = static_cast<uint16_t>(std::tolower(y));
        }
        if (x != y) return x < y;
    }
    // With a common prefix the shorter name comes first, so an empty name precedes all others
    // under the same parent.
    return a.name.size() < b.name.size();
}

struct Record {
    std::vector<uint8_t> key;  // with its length field
    std::vector<uint8_t> data;
    Key order;  // catalog order; other trees compare bytes of the key
};

std::vector<uint8_t> CatalogKeyBytes(uint32_t parent, const std::vector<uint16_t>& name)
{
    return CatalogKey(parent, name);
}

// A B-tree file as a list of nodes, where a node's number is its index in the list. An empty tree
// keeps depth, root and leaf numbers at zero.
struct TreeImage {
    std::vector<std::vector<uint8_t>> nodes;  // node 0 the header
    uint32_t depth = 0, root = 0, leafRecords = 0, firstLeaf = 0, lastLeaf = 0;
};

// Packs sorted records into leaves, then index levels, and writes the header node.
TreeImage BuildTree(const std::vector<Record>& records, uint32_t nodeSize, uint32_t totalNodes,
                    uint16_t maxKey, uint8_t compareType, uint32_t attributes, bool indexKeysVariable)
{
    TreeImage t;
    // Reserves number 0 for the header so that leaves start at node 1. The real header is written
    // at the end, once the root, depth and node count are known.
    t.nodes.emplace_back(nodeSize, 0);
    auto pack = [&](const std::vector<Record>& recs) {
        std::vector<std::vector<Record>> out;
        // 14 bytes are the node descriptor at the start of every node.
        size_t used = 14, count = 0;
        for (const Record& r : recs) {
            // Records start at even offsets, so an odd length is rounded up here; write() adds the
            // same pad byte, and the two must agree for the space count to hold.
            const size_t size = r.key.size() + r.data.size() + ((r.key.size() + r.data.size()) & 1);
            // The offset table at the node's end takes 2 bytes per record plus 2 for the free
            // space. With count records already in the node, adding one more needs count + 2
            // entries.
            if (out.empty() || used + size + 2 * (count + 2) > nodeSize) {
                out.emplace_back();
                used = 14;
                count = 0;
            }
            out.back().push_back(r);
            used += size;
            ++count;
        }
        return out;
    };
    // Appends one node and returns its number. Kind is -1 for a leaf, 0 for an index node and 1
    // for the header; as a byte, -1 is the 0xFF that the journal code looks for.
    auto write = [&](const std::vector<Record>& recs, int8_t kind, uint8_t height) {
        std::vector<std::vector<uint8_t>> bytes;
        for (const Record& r : recs) {
            std::vector<uint8_t> b = Concat(r.key, r.data);
            if (b.size() & 1) b.push_back(0);
            bytes.push_back(b);
        }
        t.nodes.push_back(Node(nodeSize, kind, height, bytes));
        return static_cast<uint32_t>(t.nodes.size() - 1);
    };
    if (!records.empty()) {
        std::vector<uint32_t> numbers;
        std::vector<Record> firsts;
        for (const auto& leaf : pack(records)) {
            numbers.push_back(write(leaf, -1, 1));
            firsts.push_back(leaf.front());
        }
        t.leafRecords = static_cast<uint32_t>(records.size());
        t.firstLeaf = numbers.front();
        t.lastLeaf = numbers.back();
        // Chains the leaves through the forward link at offset 0 and the backward link at offset
        // 4. Zero ends the chain, which is unambiguous because node 0 is the header.
        for (size_t i = 0; i < numbers.size(); ++i) {
            PutBE32(t.nodes[numbers[i]], 0, i + 1 < numbers.size() ? numbers[i + 1] : 0);
            PutBE32(t.nodes[numbers[i]], 4, i > 0 ? numbers[i - 1] : 0);
        }
        uint8_t height = 1;
        // Each pass builds one index level over the level below, until a single node is left as
        // the root. Three leaves 1, 2 and 3 under one index node give root 4 and depth 2. At least
        // two index records must fit in a node, or the level would not shrink.
        while (numbers.size() > 1) {
            ++height;
            std::vector<Record> index;
            for (size_t i = 0; i < numbers.size(); ++i) {
                Record r;
                r.key = firsts[i].key;
                // Without variable index keys, each index key takes the full maximum length plus
                // its 2-byte length field, and the length field must then state that maximum.
                if (!indexKeysVariable) {
                    r.key.resize(size_t{maxKey} + 2, 0);
                    PutBE16(r.key, 0, maxKey);
                }
                r.data.assign(4, 0);
                PutBE32(r.data, 0, numbers[i]);
                index.push_back(r);
            }
            std::vector<uint32_t> next;
            std::vector<Record> nextFirsts;
            for (const auto& node : pack(index)) {
                next.push_back(write(node, 0, height));
                nextFirsts.push_back(node.front());  // its key is its first child's first key
            }
            numbers = next;
            firsts = nextFirsts;
        }
        t.root = numbers.front();
        t.depth = height;
    }
    // The caller has already reserved blocks for totalNodes nodes, so a larger tree would run into
    // whatever follows it in the image.
    if (t.nodes.size() > totalNodes) throw std::runtime_error("tree larger than its file");
    // Header node: header record, user data, map record.
    std::vector<uint8_t> header(106, 0);
    PutBE16(header, 0, static_cast<uint16_t>(t.depth));
    PutBE32(header, 2, t.root);
    PutBE32(header, 6, t.leafRecords);
    PutBE32(header, 10, t.firstLeaf);
    PutBE32(header, 14, t.lastLeaf);
    PutBE16(header, 18, static_cast<uint16_t>(nodeSize));
    PutBE16(header, 20, maxKey);
    PutBE32(header, 22, totalNodes);
    PutBE32(header, 26, totalNodes - static_cast<uint32_t>(t.nodes.size()));
    PutBE32(header, 32, nodeSize);
    header[36] = 0;
    header[37] = compareType;
    PutBE32(header, 38, attributes);
    // The map takes what the other parts leave: 14 descriptor bytes, 106 of header record, 128 of
    // user data and 8 for four offsets make 256. A 4096-byte node leaves 3840 bytes, enough for
    // 30720 nodes.
    std::vector<uint8_t> map(nodeSize - 256, 0);
    // Only the header's map record: a tree needing map nodes is more than this maker writes.
    if (t.nodes.size() > map.size() * 8) throw std::runtime_error("tree too large for its header's map");
    // The highest bit of a byte stands for the lowest node number, so node 9 is bit 0x40 of byte
    // 1. Blank nodes added afterwards stay clear in the map, in line with the free count in the
    // header record.
    for (size_t i = 0; i < t.nodes.size(); ++i) map[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    t.nodes[0] = Node(nodeSize, 1, 0, {header, std::vector<uint8_t>(128, 0), map});
    while (t.nodes.size() < totalNodes) t.nodes.emplace_back(nodeSize, 0);
    return t;
}

}  // namespace

std::vector<uint8_t> EncodeLzvn(const std::vector<uint8_t>& data)
{
    // Greedy encoder: at each position it tries the latest earlier place with the same three
    // bytes, emits a match if that is near enough, and otherwise leaves the byte as a pending
    // literal. Empty input gives just the 8-byte end marker.
    std::vector<uint8_t> out;
    size_t literalStart = 0;
    // Writes the pending bytes from literalStart up to end and moves literalStart along. Runs of 1
    // to 15 fit in the opcode itself; 16 to 271 take a second byte holding n - 16. So 300 literals
    // become 271 (E0 FF) and 29 (E0 0D).
    auto flushLiterals = [&](size_t end) {
        while (literalStart < end) {
            const size_t left = end - literalStart;
            size_t n;
            if (left >= 16) {
                n = std::min<size_t>(left, 271);
                out.push_back(0xE0);
                out.push_back(static_cast<uint8_t>(n - 16));
            } else {
                n = left;
                out.push_back(static_cast<uint8_t>(0xE0 | n));
            }
            out.insert(out.end(), data.begin() + literalStart, data.begin() + literalStart + n);
            literalStart += n;
        }
    };
    std::map<uint32_t, size_t> last;  // 3-byte prefix -> last position
    size_t i = 0;
    while (i + 3 <= data.size()) {
        const uint32_t h = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16);
        auto it = last.find(h);
        size_t length = 0, distance = 0;
        if (it != last.end() && i - it->second < 1536) {  // D >> 8 of 6 or 7 would be another opcode
            distance = i - it->second;
            // The length stops at 10 because the opcode has three bits for length - 3. The source
            // may overlap the match itself: in a run of equal bytes, distance 1 still yields 10
            // bytes.
            while (i + length < data.size() && length < 10 && data[i + length] == data[i + length - distance])
                ++length;
        }
        // Recorded after the lookup, otherwise the position would find itself at distance 0.
        // Positions inside a match are skipped and not recorded.
        last[h] = i;
        if (length < 3) {
            ++i;
            continue;
        }
        // Literals must come out before the match, since its distance counts back from the output
        // decoded so far. For example, length 5 at distance 300 is then written as 11 2C.
        flushLiterals(i);
        // A small-distance match without literals: 00MMMDDD DDDDDDDD.
        out.push_back(static_cast<uint8_t>(((length - 3) << 3) | (distance >> 8)));
        out.push_back(static_cast<uint8_t>(distance & 0xFF));
        i += length;
        literalStart = i;
    }
    flushLiterals(data.size());
    // End-of-stream opcode, filled up with zeros to the 8 bytes the format uses for it.
    out.push_back(0x06);
    out.insert(out.end(), 7, 0);
    return out;
}

namespace {

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& data)
{
    // size goes in as the capacity of the buffer and comes back as the length actually written,
    // hence the resize below.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

std::vector<uint8_t> Chunk(const std::vector<uint8_t>& piece, bool lzvn, bool raw)
{
    // A stored piece is marked by its first byte. A zlib stream cannot begin with 0xFF, and
    // EncodeLzvn starts non-empty data with a literal opcode of 0xE0 or above, because nothing
    // precedes the first byte, so 0x06 stands apart.
    if (raw) {
        std::vector<uint8_t> out{static_cast<uint8_t>(lzvn ? 0x06 : 0xFF)};
        out.insert(out.end(), piece.begin(), piece.end());
        return out;
    }
    return lzvn ? EncodeLzvn(piece) : Zlib(piece);
}

// A run of allocation blocks, with start counted from the beginning of the volume.
struct ExtentSpec {
    uint32_t start;
    uint32_t count;
};

// One folder or file with its ID and, for files, where its contents went. Items are appended in
// the order IDs are given out, so the list is sorted by ID, and the extents and attributes records
// rely on that.
struct Placed {
    uint32_t id = 0;
    uint32_t parent = 0;
    std::vector<uint16_t> name;
    bool folder = false;
    // Null for folders, so code that reads it must rule them out first.
    const HfsFile* file = nullptr;
    std::vector<ExtentSpec> extents;
    std::vector<uint8_t> attribute;  // decmpfs attribute data
    std::vector<uint8_t> fork;       // the fork written (data, or the resource fork of kinds 4 and 8)
    bool resource = false;
    uint32_t valence = 0;
};

}  // namespace

std::vector<uint8_t> MakeHfsImage(const HfsImageOptions& o, const std::vector<HfsFile>& files)
{
    const uint32_t B = o.blockSize;
    std::vector<uint8_t> image(uint64_t{o.totalBlocks} * B, 0);
    std::vector<bool> used(o.totalBlocks, false);
    uint32_t nextBlock = 0;
    // Reserves the next count blocks and returns the first. nextBlock only grows, so each call
    // yields one contiguous run and no block is handed out twice, not even one that a deleted file
    // gives up later.
    auto take = [&](uint32_t count) {
        const uint32_t first = nextBlock;
        if (uint64_t{first} + count > o.totalBlocks) throw std::runtime_error("volume full");
        for (uint32_t i = 0; i < count; ++i) used[first + i] = true;
        nextBlock += count;
        return first;
    };
    // The volume header ends at byte 1536. That takes one block of 4096 bytes but three of 512.
    take((1536 + B - 1) / B);  // boot blocks and the volume header
    const uint32_t bitmapBlocks = (o.totalBlocks / 8 + B - 1) / B;
    const uint32_t bitmapStart = take(bitmapBlocks);
    uint32_t jibBlock = 0, journalStart = 0;
    const uint32_t journalBytes = 65536;
    if (o.journaled) {
        jibBlock = take(1);
        journalStart = take(journalBytes / B);
    }
    const uint32_t nodeBlocks = o.nodeSize / B ? o.nodeSize / B : 1;
    // Room for every record of the catalog (a record and a thread per item, a leaf holds a dozen).
    const uint32_t extentsNodes = 8, attributesNodes = 16;
    // Scales with the number of files: 1000 files and 4096-byte nodes give 64 + 250 = 314 nodes,
    // and 8192-byte nodes give 64 + 125 = 189.
    const uint32_t catalogNodes = static_cast<uint32_t>(64 + files.size() / 4 * 4096 / o.nodeSize);
    const uint32_t extentsStart = take(extentsNodes * nodeBlocks);
    const uint32_t catalogStart = take(catalogNodes * nodeBlocks);
    const uint32_t attributesStart = take(attributesNodes * nodeBlocks);

    // Folders and files with their IDs.
    std::vector<Placed> items;
    // Holds indices rather than pointers, because items may reallocate as it grows.
    std::map<std::string, size_t> folders;  // path -> item
    uint32_t nextId = kFirstUserId;
    // Returns the ID of the folder that holds the path's last component, creating missing folders
    // on the way. For "a/b/c.txt" on a new volume, "a" gets 16 and "a/b" gets 17, which leaves 18
    // for the file. A path without a slash belongs to the root, ID 2.
    auto folderOf = [&](const std::string& path) -> uint32_t {
        uint32_t parent = 2;
        std::string sofar;
        size_t start = 0;
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string part = path.substr(start, slash - start);
            sofar += (sofar.empty() ? "" : "/") + part;
            auto it = folders.find(sofar);
            if (it == folders.end()) {
                Placed f;
                f.id = nextId++;
                f.parent = parent;
                f.name = Units(part);
                f.folder = true;
                folders[sofar] = items.size();
                items.push_back(f);
                it = folders.find(sofar);
            }
            parent = items[it->second].id;
        }
        return parent;
    };
    for (const HfsFile& file : files) {
        // Must run before the file takes its own ID, so that new folders come first both in the
        // numbering and in items.
        const uint32_t parent = folderOf(file.path);
        Placed p;
        p.id = nextId++;
        p.parent = parent;
        p.name =
            Units(file.path.substr(file.path.rfind('/') == std::string::npos ? 0 : file.path.rfind('/') + 1));
        p.file = &file;
        items.push_back(p);
    }
    // Contents: compressed kinds, then their blocks.
    for (Placed& p : items) {
        if (p.folder) continue;
        const HfsFile& f = *p.file;
        const bool lzvn = f.compression == 7 || f.compression == 8;
        // Kinds 3 and 7 keep the whole packed file inside the attribute, as a single chunk. They
        // get no blocks, and their data must be small enough for the record to fit in one leaf.
        if (f.compression == 3 || f.compression == 7) {
            p.attribute = Decmpfs(f.compression, f.data.size(), Chunk(f.data, lzvn, f.storedRaw));
        } else if (f.compression == 4 || f.compression == 8) {
            // Here the attribute carries only the kind and the unpacked size; the packed chunks go
            // to the resource fork.
            p.attribute = Decmpfs(f.compression, f.data.size());
            std::vector<std::vector<uint8_t>> chunks;
            for (size_t i = 0; i < f.data.size(); i += kChunk) {
                chunks.push_back(
                    Chunk(std::vector<uint8_t>(f.data.begin() + i,
                                               f.data.begin() + std::min(f.data.size(), i + kChunk)),
                          lzvn, f.storedRaw));
            }
            p.fork = f.compression == 4 ? ZlibForkLayout(chunks) : LzvnForkLayout(chunks);
            p.resource = true;
        } else {
            p.fork = f.data;
        }
        const uint32_t blocks = static_cast<uint32_t>((p.fork.size() + B - 1) / B);
        // An empty fork gets no extents, and there are then no blocks to free if the file is
        // deleted.
        if (blocks == 0) continue;
        // No more pieces than blocks, and at least one even if fragments is 0. All pieces but the
        // last are one block long: 5 blocks in 3 pieces become 1, 1 and 3, and use up 8 blocks
        // with the gaps.
        const uint32_t pieces = std::max<uint32_t>(1, std::min(f.fragments, blocks));
        uint32_t left = blocks;
        for (uint32_t k = 0; k < pieces; ++k) {
            const uint32_t n = k + 1 == pieces ? left : 1;
            p.extents.push_back({take(n), n});
            left -= n;
            if (pieces > 1) take(1);  // a gap keeps the pieces apart
        }
        uint64_t at = 0;
        for (const auto& e : p.extents) {
            // The last extent may be only partly filled; the rest of its final block keeps the
            // image's zeros.
            const uint64_t n = std::min<uint64_t>(uint64_t{e.count} * B, p.fork.size() - at);
            std::copy(p.fork.begin() + at, p.fork.begin() + at + n, image.begin() + uint64_t{e.start} * B);
            at += n;
        }
        // Deletion only marks the blocks free. The contents stay in the image and later files
        // cannot overwrite them, so they remain there to be recovered.
        if (f.deleted) {
            for (const auto& e : p.extents) {
                for (uint32_t b = 0; b < e.count; ++b) used[e.start + b] = false;
            }
        }
    }
    // Catalog, extents and attributes records (the live ones, and all of them for the journal).
    const bool binary = o.hfsx;
    // Returns the catalog records in tree order. Every item gives two: its folder or file record
    // under the parent's ID and name, and a thread record under its own ID that leads back to
    // parent and name.
    auto catalogRecords = [&](bool withDeleted) {
        std::vector<Record> records;
        auto add = [&](uint32_t parent, const std::vector<uint16_t>& name, std::vector<uint8_t> data) {
            Record r;
            r.key = CatalogKeyBytes(parent, name);
            r.data = std::move(data);
            r.order = {parent, name};
            records.push_back(std::move(r));
        };
        std::vector<uint8_t> root = FolderRecord(2, o.createDate);
        uint32_t rootValence = 0;
        for (const Placed& p : items) {
            // The root's item count has to match the records added below, so deleted files count
            // only when they are included. Testing p.folder first keeps the null file pointer of
            // folders from being read.
            if (p.parent == 2 && (p.folder || withDeleted || !p.file->deleted)) ++rootValence;
        }
        PutBE32(root, 4, rootValence);
        // The root folder is filed under parent 1 with the volume's name, and its thread under its
        // own ID, 2.
        add(1, Units(o.volumeName), root);
        add(2, {}, ThreadRecord(3, 1, Units(o.volumeName)));
        for (const Placed& p : items) {
            if (!p.folder && p.file->deleted && !withDeleted) continue;
            if (p.folder) {
                std::vector<uint8_t> rec = FolderRecord(p.id, o.createDate);
                add(p.parent, p.name, rec);
                add(p.id, {}, ThreadRecord(3, p.parent, p.name));
                continue;
            }
            std::vector<uint8_t> rec(248, 0);
            PutBE16(rec, 0, 2);
            // Flag 2 says that a thread record exists, flag 4 that the file has attributes.
            PutBE16(rec, 2, p.attribute.empty() ? 0x0002 : 0x0006);
            PutBE32(rec, 8, p.id);
            for (int d = 12; d <= 24; d += 4) PutBE32(rec, d, o.createDate + 60);
            PutBE16(rec, 32 + 10, 0x81A4);                 // regular file, rw-r--r--
            if (!p.attribute.empty()) rec[32 + 9] = 0x20;  // owner flag: compressed
            // The two 80-byte fork descriptions fill the end of the 248-byte record: data fork at
            // 88, resource fork at 168. The one not used stays zero.
            const size_t forkAt = p.resource ? 168 : 88;
            if (p.file->compression == 3 || p.file->compression == 7) {
                // the data stay in the attribute; both forks are empty
            } else {
                PutBE64(rec, forkAt, p.fork.size());
                uint32_t total = 0;
                for (const auto& e : p.extents) total += e.count;
                PutBE32(rec, forkAt + 12, total);
                // The record has room for eight extents, while the total above counts the blocks
                // of all of them. The rest go to the extents tree.
                for (size_t k = 0; k < p.extents.size() && k < 8; ++k) {
                    PutBE32(rec, forkAt + 16 + 8 * k, p.extents[k].start);
                    PutBE32(rec, forkAt + 20 + 8 * k, p.extents[k].count);
                }
            }
            add(p.parent, p.name, rec);
            add(p.id, {}, ThreadRecord(4, p.parent, p.name));
        }
        // The order must agree with the compare type given to BuildTree, or a lookup by name would
        // descend into the wrong node.
        std::sort(records.begin(), records.end(),
                  [&](const Record& a, const Record& b) { return KeyLess(a.order, b.order, binary); });
        return records;
    };
    std::vector<Record> extentRecords;
    for (const Placed& p : items) {
        if (p.extents.size() <= 8) continue;
        uint32_t blocks = 0;
        for (size_t k = 0; k < 8; ++k) blocks += p.extents[k].count;
        // Continues after the eight extents held in the catalog, eight to a record. Each key
        // carries the fork-relative block where its first extent begins: 20 pieces of one block
        // give records at 8 and 16.
        for (size_t k = 8; k < p.extents.size(); k += 8) {
            Record r;
            r.key.assign(12, 0);
            PutBE16(r.key, 0, 10);
            r.key[2] = p.resource ? 0xFF : 0x00;
            PutBE32(r.key, 4, p.id);
            // Must be read before the loop below adds this record's own extents to blocks.
            PutBE32(r.key, 8, blocks);
            r.data.assign(64, 0);
            for (size_t j = 0; j < 8 && k + j < p.extents.size(); ++j) {
                PutBE32(r.data, 8 * j, p.extents[k + j].start);
                PutBE32(r.data, 8 * j + 4, p.extents[k + j].count);
                blocks += p.extents[k + j].count;
            }
            extentRecords.push_back(r);
        }
    }
    auto attributeRecords = [&](bool withDeleted) {
        std::vector<Record> records;
        for (const Placed& p : items) {
            // Folders have an empty attribute, so the first test also keeps their null file
            // pointer from being followed.
            if (p.attribute.empty() || (p.file->deleted && !withDeleted)) continue;
            const std::vector<uint16_t> name = Units("com.apple.decmpfs");
            Record r;
            r.key.assign(14 + 2 * name.size(), 0);
            // The length field does not count its own 2 bytes: the 17-unit name gives 12 + 34 = 46
            // in a key of 48 bytes.
            PutBE16(r.key, 0, static_cast<uint16_t>(12 + 2 * name.size()));
            PutBE32(r.key, 4, p.id);
            PutBE16(r.key, 12, static_cast<uint16_t>(name.size()));
            for (size_t i = 0; i < name.size(); ++i) PutBE16(r.key, 14 + 2 * i, name[i]);
            r.data.assign(16, 0);
            // Record type 0x10 means the attribute's data are stored inline, right after these 16
            // bytes.
            PutBE32(r.data, 0, 0x10);
            PutBE32(r.data, 12, static_cast<uint32_t>(p.attribute.size()));
            r.data.insert(r.data.end(), p.attribute.begin(), p.attribute.end());
            r.order = {p.id, {}};
            records.push_back(r);
        }
        return records;  // one attribute per file: ordered by file ID already
    };
    // 516 is the longest catalog key: 4 bytes of parent ID, 2 of name length and 255 units of 2
    // bytes. For attributes, 266 is 12 bytes plus 127 units. Compare type 0xBC is binary and 0xCF
    // folds case, in step with KeyLess.
    const TreeImage catalog =
        BuildTree(catalogRecords(false), o.nodeSize, catalogNodes, 516, o.hfsx ? 0xBC : 0xCF, 6, true);
    const TreeImage extents = BuildTree(extentRecords, o.nodeSize, extentsNodes, 10, 0, 2, false);
    const TreeImage attributes =
        BuildTree(attributeRecords(false), o.nodeSize, attributesNodes, 266, 0, 6, true);
    auto writeTree = [&](const TreeImage& t, uint32_t start) {
        for (size_t n = 0; n < t.nodes.size(); ++n) {
            std::copy(t.nodes[n].begin(), t.nodes[n].end(),
                      image.begin() + uint64_t{start} * B + n * o.nodeSize);
        }
    };
    writeTree(catalog, catalogStart);
    writeTree(extents, extentsStart);
    writeTree(attributes, attributesStart);

    // The journal: one transaction holding the leaves of the older trees that differ from the live ones.
    if (o.journaled) {
        const uint32_t unit = 512, listSize = 4096;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
        const TreeImage olderCatalog =
            BuildTree(catalogRecords(true), o.nodeSize, catalogNodes, 516, o.hfsx ? 0xBC : 0xCF, 6, true);
        const TreeImage olderAttributes =
            BuildTree(attributeRecords(true), o.nodeSize, attributesNodes, 266, 0, 6, true);
        // Collects the leaves that change when the deleted files are left out. The two trees have
        // the same number of nodes, so equal indices mean the same place on disk. Positions are in
        // 512-byte units: node 2 of a tree at block 10, all sizes 4096, is (40960 + 8192) / 512 =
        // 96.
        auto addChanged = [&](const TreeImage& older, const TreeImage& live, uint32_t start) {
            for (size_t n = 1; n < older.nodes.size(); ++n) {
                if (older.nodes[n] != live.nodes[n] && older.nodes[n][8] == 0xFF) {
                    blocks.push_back({(uint64_t{start} * B + n * o.nodeSize) / unit, older.nodes[n]});
                }
            }
        };
        addChanged(olderCatalog, catalog, catalogStart);
        addChanged(olderAttributes, attributes, attributesStart);
        std::vector<uint8_t> journal(journalBytes, 0);
        std::vector<uint8_t> list(listSize, 0);
        PutLE16(list, 0, static_cast<uint16_t>(listSize / 16 - 1));
        PutLE16(list, 2, static_cast<uint16_t>(blocks.size() + 1));
        // Size of the whole transaction, the list block included.
        uint32_t bytes = listSize;
        for (size_t i = 0; i < blocks.size(); ++i) {
            PutLE64(list, 16 * (i + 1), blocks[i].first);
            PutLE32(list, 16 * (i + 1) + 8, static_cast<uint32_t>(blocks[i].second.size()));
            bytes += static_cast<uint32_t>(blocks[i].second.size());
        }
        PutLE32(list, 4, bytes);
        // The buffer proper runs from the header's end to the journal's end, then round again.
        size_t at = o.journalTransactionAt ? o.journalTransactionAt : unit;
        // Copies into the ring and leaves at behind the last byte. On reaching the end it
        // continues at 512, past the journal header: from 65000, 536 bytes fit before the wrap.
        // List and nodes together must stay within 65024 bytes, or the start would be overwritten.
        auto put = [&](const std::vector<uint8_t>& bytes) {
            for (uint8_t b : bytes) {
                journal[at++] = b;
                if (at == journalBytes) at = unit;
            }
        };
        put(list);
        for (const auto& b : blocks) put(b.second);
        // The header follows the transaction because it needs the final value of at. Journal
        // fields are little-endian here, unlike the big-endian volume structures.
        PutLE32(journal, 0, 0x4A4E4C78);
        PutLE32(journal, 4, 0x12345678);
        PutLE64(journal, 8, at);  // start = end: the transaction is done, its bytes stay behind
        PutLE64(journal, 16, at);
        PutLE64(journal, 24, journalBytes);
        PutLE32(journal, 32, listSize);
        PutLE32(journal, 40, unit);
        std::copy(journal.begin(), journal.end(), image.begin() + uint64_t{journalStart} * B);
        std::vector<uint8_t> jib(B, 0xDB);
        std::fill(jib.begin(), jib.begin() + 180, 0);
        // Flag 1 says that the journal lies within this volume; its position and size are given in
        // bytes.
        PutBE32(jib, 0, 1);
        PutBE64(jib, 36, uint64_t{journalStart} * B);
        PutBE64(jib, 44, journalBytes);
        std::copy(jib.begin(), jib.end(), image.begin() + uint64_t{jibBlock} * B);
    }

    // Last block (the alternate header) and the bitmap.
    used[o.totalBlocks - 1] = true;
    uint32_t freeBlocks = 0;
    // Runs after all reservations and deletions. Counting free blocks in the same pass keeps the
    // header's figure in step with the bitmap.
    for (uint32_t b = 0; b < o.totalBlocks; ++b) {
        if (used[b])
            image[uint64_t{bitmapStart} * B + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
        else
            ++freeBlocks;
    }
    // The root folder is not in items and so is not counted; neither are deleted files.
    uint32_t fileCount = 0, folderCount = 0;
    for (const Placed& p : items) {
        if (p.folder)
            ++folderCount;
        else if (!p.file->deleted)
            ++fileCount;
    }
    std::vector<uint8_t> h(512, 0);
    PutBE16(h, 0, o.hfsx ? 0x4858 : 0x482B);
    PutBE16(h, 2, o.hfsx ? 5 : 4);
    // 0x100 marks the volume as cleanly unmounted, 0x2000 as journaled.
    PutBE32(h, 4, 0x100 | (o.journaled ? 0x2000 : 0));
    PutBE32(h, 8, 0x31302E30);  // "10.0"
    PutBE32(h, 12, jibBlock);
    for (int d = 16; d <= 28; d += 4) PutBE32(h, d, o.createDate);
    // Must follow the loop, which also fills offset 20: the modification date is one hour after
    // creation.
    PutBE32(h, 20, o.createDate + 3600);
    PutBE32(h, 32, fileCount);
    PutBE32(h, 36, folderCount);
    PutBE32(h, 40, B);
    PutBE32(h, 44, o.totalBlocks);
    PutBE32(h, 48, freeBlocks);
    PutBE32(h, 52, nextBlock);
    PutBE32(h, 56, B);
    PutBE32(h, 60, B);
    // The next free catalog ID, one above the highest given out, deleted files included.
    PutBE32(h, 64, nextId);
    PutBE32(h, 68, 1);
    PutBE64(h, 72, 1);
    PutBE64(h, 80 + 24, o.volumeId);
    // Describes a special file by a single extent, which is enough because take() reserved each of
    // them in one run.
    auto fork = [&](size_t at, uint32_t start, uint32_t blocks) {
        PutBE64(h, at, uint64_t{blocks} * B);
        PutBE32(h, at + 8, B);
        PutBE32(h, at + 12, blocks);
        PutBE32(h, at + 16, start);
        PutBE32(h, at + 20, blocks);
    };
    fork(112, bitmapStart, bitmapBlocks);
    fork(192, extentsStart, extentsNodes * nodeBlocks);
    fork(272, catalogStart, catalogNodes * nodeBlocks);
    fork(352, attributesStart, attributesNodes * nodeBlocks);
    // The header sits 1024 bytes from the start, and its alternate copy 1024 bytes before the end.
    std::copy(h.begin(), h.end(), image.begin() + 1024);
    std::copy(h.begin(), h.end(), image.end() - 1024);
    return image;
}

}  // namespace hfstest
