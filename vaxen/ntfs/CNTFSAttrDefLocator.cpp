/*
 * Builds the standard $AttrDef table once in memory and recognises its sectors and records as a
 * scan delivers them. MatchSector fills m_sectors and AddRecord fills m_records; Evaluate joins
 * the two for one candidate, so it belongs after the scan. Records must be added in ascending
 * sector order, because the lookup in Evaluate is a binary search and nothing here sorts them.
 */
#include "ntfs/CNTFSAttrDefLocator.h"

#include <cstring>
#include <string_view>

#include "base/ByteOrder.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"

namespace {

struct Definition {
    std::u16string_view name;
    uint32_t type;
    uint32_t flags;
    int64_t minSize;
    int64_t maxSize;
};

// A maxSize of -1 sets no upper limit and is stored as eight 0xFF bytes.
constexpr Definition kDefinitions[] = {
    {u"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
    {u"$ATTRIBUTE_LIST", 0x20, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0x42, 68, 578},
    {u"$OBJECT_ID", 0x40, 0x40, 0, 256},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {u"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {u"$DATA", 0x80, 0x00, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0x80, 0, -1},
    {u"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
    {u"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {u"$EA", 0xE0, 0x00, 0, 65536},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
};

// The 15 definitions fill 15 * 160 = 2400 bytes; the zeroed rest of the array serves as the
// closing entry, the name padding and the two rule fields at 132 and 136.
std::array<uint8_t, CNTFSAttrDefLocator::kContentBytes> MakeContent()
{
    std::array<uint8_t, CNTFSAttrDefLocator::kContentBytes> out{};
    size_t at = 0;
    for (const Definition& d : kDefinitions) {
        for (size_t i = 0; i < d.name.size(); ++i) StoreLE16(out.data() + at + 2 * i, d.name[i]);
        StoreLE32(out.data() + at + 128, d.type);
        StoreLE32(out.data() + at + 140, d.flags);
        StoreLE64(out.data() + at + 144, static_cast<uint64_t>(d.minSize));
        StoreLE64(out.data() + at + 152, static_cast<uint64_t>(d.maxSize));
        at += 160;
    }
    return out;
}

}  // namespace

const std::array<uint8_t, CNTFSAttrDefLocator::kContentBytes>& CNTFSAttrDefLocator::StandardContent()
{
    static const std::array<uint8_t, kContentBytes> content = MakeContent();
    return content;
}

bool CNTFSAttrDefLocator::MatchSector(uint64_t s, std::span<const uint8_t> sector)
{
    // Only the first 512 bytes are compared, even when the span is longer.
    if (sector.size() < 512) return false;
    // The first 8 bytes of each of the five sectors turn almost every sector away before the
    // whole compare: read once, they cost one load and five compares per sector. A sector of
    // the table may start with zeros (inside a name), so its first nonzero 8 bytes are
    // compared next, and a zero sector is turned away there too.
    struct Probe {
        uint64_t head = 0;
        size_t at = 0;  // offset of the first nonzero 8 bytes
        uint64_t word = 0;
    };
    static const std::array<Probe, kContentBytes / 512> probes = [] {
        std::array<Probe, kContentBytes / 512> out{};
        for (size_t k = 0; k < out.size(); ++k) {
            const uint8_t* part = StandardContent().data() + 512 * k;
            std::memcpy(&out[k].head, part, 8);
            // Part 1 starts at byte 512, which is byte 32 of the $OBJECT_ID entry and past its
            // 20-byte name. Its head is therefore zero, and the first nonzero word is the type
            // field at offset 128 - 32 = 96.
            for (size_t at = 0; at < 512; at += 8) {
                std::memcpy(&out[k].word, part + at, 8);
                out[k].at = at;
                if (out[k].word != 0) break;
            }
        }
        return out;
    }();
    uint64_t head = 0;
    std::memcpy(&head, sector.data(), 8);
    for (size_t k = 0; k < kContentBytes / 512; ++k) {
        // Parts 1, 2 and 3 all begin with zeros, so a failed later check must go on to the next
        // part.
        if (head != probes[k].head) continue;
        uint64_t word = 0;
        std::memcpy(&word, sector.data() + probes[k].at, 8);
        if (word != probes[k].word) continue;
        if (std::memcmp(sector.data(), StandardContent().data() + 512 * k, 512) == 0) {
            m_sectors.Add(s);
            return true;
        }
    }
    return false;
}

void CNTFSAttrDefLocator::AddRecord(uint64_t s, std::span<const uint8_t> record, uint32_t sectorSize)
{
    // Bounds the memory a disk can make the scan use; further records are dropped.
    if (m_records.size() >= kMaxRecords) return;
    CNTFSAttributeStream stream;
    if (stream.Load(record, s, sectorSize)) m_records.push_back(std::move(stream));
}

void CNTFSAttrDefLocator::Evaluate(CSearchedNTFSPartitionInfo* c, uint32_t recordSectors) const
{
    const CNTFSAttributeStream* r = FindNTFSMetafileStream(m_records, *c, 4, recordSectors);
    // Without a record there are no runs to count in; attrDefRecordSector keeps its value.
    if (!r) {
        c->attrDefSectorsFound = 0;
        return;
    }
    c->attrDefRecordSector = r->recordSector;
    c->attrDefSectorsFound = m_sectors.CountInRuns(r->runs, c->startSector, c->sectorsPerCluster);
}
