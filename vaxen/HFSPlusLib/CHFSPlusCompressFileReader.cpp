/*
 * Serves byte ranges of a compressed file from a fully decompressed copy held in memory. The first
 * Read or ReadData runs Load, which fetches the attribute, reads the resource fork when the type
 * keeps its data there, and passes both to Decompress; the outcome, good or bad, is kept for the
 * reader's life. Damage travels beside the data: fork ranges that could not be read become damaged
 * output ranges, and Read refuses a request that touches one, while ReadData copies the zeros
 * standing there. Load fills plain members without a lock, so one reader serves one thread at a
 * time.
 */
#include "HFSPlusLib/CHFSPlusCompressFileReader.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "HFSPlusLib/LzvnDecode.h"
#include "base/EngineLog.h"
#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"

namespace {

constexpr uint32_t kTypeZlibInline = 3;
constexpr uint32_t kTypeLzvnInline = 7;
constexpr uint32_t kTypeLzvnFork = 8;
// Also the output stride: chunk i belongs at i * 65536, whatever the chunks before it gave.
constexpr size_t kChunkSize = 65536;  // uncompressed bytes per resource-fork chunk

// One zlib stream into out (its size is the capacity); returns the bytes produced or -1.
int64_t InflateInto(const uint8_t* source, size_t sourceSize, uint8_t* out, size_t capacity)
{
    // Must come before source[0] is looked at. An empty source is a failure, while a full or empty
    // output (capacity 0) is a success with 0 bytes.
    if (sourceSize == 0) return -1;
    if (capacity == 0) return 0;
    // Stored as is: the first byte's low nibble 0x0F marks a raw chunk.
    if ((source[0] & 0x0F) == 0x0F) {
        // The marker byte is not data: a raw chunk of 65537 bytes gives 65536. A real zlib stream
        // has 8 (deflate) in that nibble, so the two cannot be confused.
        const size_t n = std::min(sourceSize - 1, capacity);
        std::memcpy(out, source + 1, n);
        return static_cast<int64_t>(n);
    }
    // Goes in as the room in out and comes back as the bytes written.
    uLongf produced = static_cast<uLongf>(capacity);
    const int rc = uncompress(out, &produced, source, static_cast<uLong>(sourceSize));
    // A full output is fine (the chunk holds exactly what the file needs).
    if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
    return static_cast<int64_t>(produced);
}

// Same contract as InflateInto: the bytes produced, at most capacity, or -1. A decoder result of 0
// counts as a failure.
int64_t LzvnInto(const uint8_t* source, size_t sourceSize, uint8_t* out, size_t capacity)
{
    if (sourceSize == 0) return -1;
    if (capacity == 0) return 0;
    if (source[0] == 0x06) {  // stored as is
        const size_t n = std::min(sourceSize - 1, capacity);
        std::memcpy(out, source + 1, n);
        return static_cast<int64_t>(n);
    }
    if (capacity < 16) {
        // The decoder needs room for 16 bytes: decode into scratch and keep the head.
        uint8_t scratch[16];
        const size_t n = LzvnDecode(scratch, sizeof scratch, source, sourceSize);
        if (n == 0) return -1;
        // With 10 bytes left to fill and 16 decoded, 10 are copied and 10 reported.
        std::memcpy(out, scratch, std::min(n, capacity));
        return static_cast<int64_t>(std::min(n, capacity));
    }
    const size_t n = LzvnDecode(out, capacity, source, sourceSize);
    return n == 0 ? -1 : static_cast<int64_t>(n);
}

// True when [from, to) meets one of the ranges.
bool Meets(const CHFSPlusCompressFileReader::DamagedRanges* ranges, uint64_t from, uint64_t to)
{
    if (!ranges) return false;
    // Ranges are half-open, so [0, 10) and [10, 20) only touch and do not meet.
    for (const auto& [a, b] : *ranges) {
        if (a < to && from < b) return true;
    }
    return false;
}

}  // namespace

bool CHFSPlusCompressFileReader::Decompress(const std::vector<uint8_t>& attribute,
                                            const std::vector<uint8_t>& fork, std::vector<uint8_t>* out,
                                            DamagedRanges* damaged, const DamagedRanges* forkLost)
{
    if (damaged) damaged->clear();
    // Output bytes no chunk produced (they stay zero); ranges come in order, and touching or
    // overlapping ones are merged.
    auto lose = [&](uint64_t from, uint64_t to) {
        if (!damaged || from >= to) return;
        // Two lost chunks in a row, [0, 65536) and [65536, 131072), become the single range [0,
        // 131072). Comparing with the last range alone is enough because callers report in rising
        // order.
        if (!damaged->empty() && from <= damaged->back().second)
            damaged->back().second = std::max(damaged->back().second, to);
        else
            damaged->emplace_back(from, to);
    };
    DecmpfsHeader header;
    if (ParseDecmpfsHeader(attribute, &header) != ParseResult::kValid) return false;
    const uint64_t size = header.uncompressedSize;
    // Checked before the allocation, since the size comes from the disk. Sizes under the limit can
    // still throw bad_alloc, which Load catches.
    if (size > kHFSMaxDecompressed) return false;
    out->assign(static_cast<size_t>(size), 0);
    const uint8_t* inline_ = attribute.data() + kDecmpfsHeaderSize;
    // Relies on ParseDecmpfsHeader refusing an attribute shorter than its header; otherwise this
    // subtraction would wrap.
    const size_t inlineSize = attribute.size() - kDecmpfsHeaderSize;
    bool ok = true;
    switch (header.compressionType) {
        case kTypeZlibInline:
        case kTypeLzvnInline: {
            const int64_t n = header.compressionType == kTypeZlibInline
                                  ? InflateInto(inline_, inlineSize, out->data(), out->size())
                                  : LzvnInto(inline_, inlineSize, out->data(), out->size());
            if (n < 0) return false;
            if (static_cast<uint64_t>(n) != size)
                WriteLog("HFS+ compressed file: inline data gives %" PRId64 " bytes, its header says %" PRIu64
                         "\n",
                         n, static_cast<uint64_t>(size));
            // A short result is still a success: the missing tail is reported as damaged. When n
            // equals size the range is empty and lose drops it.
            lose(static_cast<uint64_t>(n), size);
            return true;
        }
        case kTypeLzvnFork: {
            // A table of 32-bit offsets; the first is the table's own size.
            if (fork.size() < 8) return false;
            const uint32_t tableSize = LoadLE32(fork.data());
            if (tableSize < 8 || tableSize % 4 != 0 || tableSize > fork.size()) return false;
            // Each chunk lies between two neighbouring offsets, so there is one offset more than
            // chunks: a 12-byte table holds 3 offsets for 2 chunks. The minimum of 8 keeps this
            // from going below 1 and offset i + 1 inside the table.
            const uint32_t chunks = tableSize / 4 - 1;
            size_t produced = 0;
            for (uint32_t i = 0; i < chunks && produced < out->size(); ++i) {
                const uint32_t from = LoadLE32(fork.data() + 4 * i);
                const uint32_t to = LoadLE32(fork.data() + 4 * (i + 1));
                // The last chunk gets only what is left: a size of 150000 gives 65536, 65536 and
                // 18928.
                const size_t capacity = std::min(kChunkSize, out->size() - produced);
                // A chunk outside the fork keeps its place in the output as zeros.
                const bool inside =
                    from >= tableSize && to >= from && to <= fork.size() && !Meets(forkLost, from, to);
                const int64_t n =
                    inside ? LzvnInto(fork.data() + from, to - from, out->data() + produced, capacity) : -1;
                if (n < 0) {
                    ok = false;
                    lose(produced, produced + capacity);
                    produced += capacity;  // the chunk's place stays zero
                    continue;
                }
                // A chunk that decodes but comes out short loses only its tail.
                lose(produced + static_cast<size_t>(n), produced + capacity);
                // A short chunk with others after it still takes its whole slot, or every later
                // chunk would land too early in the file. The last one advances by its real bytes,
                // and the call after the loop reports the rest, merging with the range just added.
                produced +=
                    static_cast<size_t>(n) < capacity && i + 1 < chunks ? capacity : static_cast<size_t>(n);
            }
            lose(produced, out->size());  // chunks that end before the size
            return ok || produced > 0;
        }
        default: {  // type 4, and every other type
            // Resource-fork zlib chunks: the resource header (big-endian), then at its data offset the
            // resource length (big-endian), the chunk count and the {offset, length} entries
            // (little-endian, offsets from data offset + 4).
            if (fork.size() < 16) return false;
            // Held in 64 bits so that adding to a 32-bit value from the disk cannot wrap.
            const uint64_t dataOffset = LoadBE32(fork.data());
            if (dataOffset + 8 > fork.size()) return false;
            const uint64_t base = dataOffset + 4;
            const uint32_t count = LoadLE32(fork.data() + base);
            // Dividing the room left avoids multiplying an unchecked count. With a fork of 1000
            // bytes and a data offset of 256, base is 260 and at most (1000 - 264) / 8 = 92
            // entries fit.
            if (count > (fork.size() - base - 4) / 8) return false;
            size_t produced = 0;
            for (uint32_t i = 0; i < count && produced < out->size(); ++i) {
                const uint8_t* entry = fork.data() + base + 4 + 8 * size_t{i};
                const uint64_t from = base + LoadLE32(entry);
                const uint64_t length = LoadLE32(entry + 4);
                const size_t capacity = std::min(kChunkSize, out->size() - produced);
                // The order matters: from is checked first so that fork.size() - from cannot wrap.
                const bool inside = from <= fork.size() && length <= fork.size() - from &&
                                    !Meets(forkLost, from, from + length);
                const int64_t n = inside ? InflateInto(fork.data() + from, static_cast<size_t>(length),
                                                       out->data() + produced, capacity)
                                         : -1;
                if (n < 0) {
                    ok = false;
                    lose(produced, produced + capacity);
                    produced += capacity;
                    continue;
                }
                lose(produced + static_cast<size_t>(n), produced + capacity);
                // Same slot rule as for the LZVN chunks: only the last chunk may advance by less
                // than its capacity.
                produced +=
                    static_cast<size_t>(n) < capacity && i + 1 < count ? capacity : static_cast<size_t>(n);
            }
            lose(produced, out->size());
            return ok || produced > 0;
        }
    }
}

// Neither pointer is owned, and both are used after construction, so volume and node must outlive
// the reader. A null node is accepted and makes Load fail.
CHFSPlusCompressFileReader::CHFSPlusCompressFileReader(CHFSPlusVolume* volume, CHFSPlusFileNode* node)
    : m_volume(volume), m_node(node), m_forkSize(node ? node->GetForkSize() : 0)
{
}

CHFSPlusCompressFileReader::CHFSPlusCompressFileReader(CHFSPlusVolume* volume, IFileNode* node,
                                                       uint64_t forkSize)
    : m_volume(volume), m_node(node), m_forkSize(forkSize)
{
}

bool CHFSPlusCompressFileReader::ReadResourceFork(std::vector<uint8_t>* fork, DamagedRanges* lost)
{
    CFileNode* node = CFileNode::FromNode(m_node);
    // GetNextRun takes no position, so the list keeps the walk's place itself; a copy leaves the
    // place in the node's own list alone. The copy must live as long as runs is used.
    const RunListCopy copy = CopyOfRunList(node ? node->GetDataRunList() : nullptr);
    IDataRunList* runs = copy.get();
    if (!runs) return false;
    const uint64_t wanted = m_forkSize;
    if (wanted > kHFSMaxResourceFork) return false;
    fork->assign(static_cast<size_t>(wanted), 0);
    const uint64_t block = m_volume->GetBlockSize();
    uint64_t done = 0;
    for (const DataRun* run = runs->GetFirstRun(); run && done < wanted; run = runs->GetNextRun()) {
        if (run->start < 0) continue;
        uint64_t bytes = 0;
        // Run lengths come from the disk, so a product beyond 64 bits fails the whole read.
        if (!CheckedMul<uint64_t>(run->length, block, &bytes)) return false;
        // The last run is cut at the fork's size: 3 blocks of 4096 give 12288 bytes, of which a
        // 10000-byte fork takes 10000.
        const uint64_t n = std::min(bytes, wanted - done);
        const uint64_t got =
            m_volume->Read(static_cast<uint64_t>(run->start) * block, fork->data() + done, n);
        // The volume's read stops at the first sector it cannot read: the rest of the run is lost.
        if (got < n) lost->emplace_back(done + got, done + n);
        // Advances by the bytes asked for, not those read, so that later runs keep their true
        // offsets in the fork.
        done += n;
    }
    return true;
}

bool CHFSPlusCompressFileReader::Load()
{
    if (m_loaded) return m_ok;
    // Set before any work, so a failed load is not tried again on each read; m_ok stays false and
    // answers for it.
    m_loaded = true;
    if (!m_volume || !m_volume->HasHeader() || !m_node) return false;
    std::vector<uint8_t> attribute;
    const uint32_t id = static_cast<uint32_t>(m_node->GetId());
    if (m_volume->FindAttribute(id, "com.apple.decmpfs", &attribute) == 0) return false;
    DecmpfsHeader header;
    // Parsed here only to learn the type, which decides whether the fork is needed; Decompress
    // parses the attribute again.
    if (ParseDecmpfsHeader(attribute, &header) != ParseResult::kValid) return false;
    std::vector<uint8_t> fork;
    DamagedRanges forkLost;
    const uint32_t type = header.compressionType;
    bool haveFork = true;
    if (type != kTypeZlibInline && type != kTypeLzvnInline) {
        // The fork buffer may be up to 1 GiB, so running out of memory is treated as an unreadable
        // fork and does not escape through Read.
        try {
            haveFork = ReadResourceFork(&fork, &forkLost);
        } catch (const std::bad_alloc&) {
            haveFork = false;
        }
    }
    if (!haveFork) {
        WriteLog(
            "HFS+ compressed file 0x%x (type %d): its resource fork, which holds the compressed data, "
            "could not be read\n",
            id, static_cast<int>(type));
        return false;
    }
    try {
        // Sectors lost inside the fork do not stop the load: forkLost makes only the chunks that
        // meet them fail.
        m_ok = Decompress(attribute, fork, &m_data, &m_damaged, &forkLost);
    } catch (const std::bad_alloc&) {  // an uncompressed size this process cannot hold
        m_data.clear();
        m_damaged.clear();
        m_ok = false;
    }
    if (!m_ok)
        WriteLog("HFS+ compressed file 0x%x (type %u): its data could not be decompressed\n", id, type);
    return m_ok;
}

uint32_t CHFSPlusCompressFileReader::ReadData(uint64_t offset, void* buffer, uint32_t length)
{
    // The offset test also keeps the subtraction below from wrapping.
    if (!buffer || !Load() || offset >= m_data.size()) return 0;
    const uint64_t n = std::min<uint64_t>(length, m_data.size() - offset);
    std::memcpy(buffer, m_data.data() + offset, static_cast<size_t>(n));
    return static_cast<uint32_t>(n);
}

uint32_t CHFSPlusCompressFileReader::Read(int64_t offset, void* buffer, uint32_t length, uint32_t* readError)
{
    if (offset < 0) return 0;
    // Bytes no chunk produced fail as unreadable sectors do: the recovery reads the rest of the
    // range in smaller steps and marks the file as recovered with holes.
    if (Load() && length != 0) {
        const uint64_t from = static_cast<uint64_t>(offset);
        // Cut at the end of the data, and empty when offset lies past it, so that only bytes the
        // caller would really get are tested.
        const uint64_t to =
            from + std::min<uint64_t>(length, m_data.size() > from ? m_data.size() - from : 0);
        for (const auto& [lostFrom, lostTo] : m_damaged) {
            // One damaged byte fails the whole request: with [65536, 131072) lost, reading 65536
            // bytes from 0 works, but 10000 bytes from 60000 returns 0 with the error set.
            if (lostFrom < to && from < lostTo) {
                if (readError) *readError = kFileReadDeviceError;
                return 0;
            }
        }
    }
    const uint32_t n = ReadData(static_cast<uint64_t>(offset), buffer, length);
    // Tells a failed load from the end of the data: both give 0 bytes, but only the first sets the
    // error.
    if (n == 0 && length != 0 && readError && !m_ok) *readError = kFileReadDeviceError;
    return n;
}

uint64_t CHFSPlusCompressFileReader::GetSize()
{
    // Comes from the node and not from m_data, so asking for the size does not start the
    // decompression.
    return m_node ? m_node->GetSize() : 0;
}

uint32_t CHFSPlusCompressFileReader::IsCompressed()
{
    return m_node ? m_node->IsCompressed() : 0;
}
