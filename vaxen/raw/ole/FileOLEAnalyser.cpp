#include "raw/ole/FileOLEAnalyser.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/ole/OleRawFileInfo.h"

namespace {

// Directory entry k's name equals the ASCII text (with its terminating zero).
bool EntryIs(std::span<const uint8_t> dir, size_t k, const char* text)
{
    const size_t at = k * 128;
    const size_t n = std::strlen(text);
    if (at + 128 > dir.size() || n >= 32) return false;
    for (size_t i = 0; i <= n; ++i) {
        const uint16_t expected = i < n ? static_cast<uint8_t>(text[i]) : 0;
        if (LoadLE16(dir.data() + at + 2 * i) != expected) return false;
    }
    return true;
}

}  // namespace

uint32_t FileOLEAnalyser::CompoundSectorBytes(std::span<const uint8_t> header)
{
    return (header.size() >= 32 && LoadLE16(header.data() + 26) == 4 && LoadLE16(header.data() + 30) == 12)
               ? 4096
               : 512;
}

int FileOLEAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    static const uint8_t kSecond[4] = {0xA1, 0xB1, 0x1A, 0xE1};
    if (sector.size() < 8 || std::memcmp(sector.data() + 4, kSecond, 4) != 0) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* FileOLEAnalyser::CreateRawFileInfo()
{
    return new OleRawFileInfo();
}

void FileOLEAnalyser::ClassifyDirectory(std::span<const uint8_t> d, CRawFileInfo* info)
{
    uint32_t kind = kMofTypeId;
    auto e = [&](size_t k, const char* text) { return EntryIs(d, k, text); };
    for (size_t k = 0; k < d.size() / 128; ++k)
        if (e(k, "WordDocument") || e(k, "ObjectPool")) kind = 23;
    if (e(1, "Workbook") || e(1, "Book") || e(2, "Workbook") || e(2, "Book")) kind = 71;
    if (e(1, "PP40")) kind = 52;
    if (e(1, "PowerPoint Document") || e(2, "PowerPoint Document") || e(3, "PowerPoint Document") ||
        e(1, "Pictures"))
        kind = 52;
    if (e(1, "Scene") || e(2, "Scene")) kind = 37;
    if (e(1, "VisioDocument")) kind = 66;
    if (e(1, "PerfectOffice_MAIN") && e(2, "PerfectOffice_OBJECTS")) {
        bool zeroClass = d.size() >= 96;
        for (size_t i = 80; i < 96 && zeroClass; ++i) zeroClass = d[i] == 0;
        kind = e(3, "\x05SummaryInformation") ? 61 : zeroClass ? 69 : 68;
    }
    if (e(1, "RSeStorage") && (e(2, "RSeEmbeddings") || e(3, "RSeEmbeddings"))) kind = 140;
    if (e(1, "Objects") && e(2, "Quill") && (e(3, "Escher") || e(3, "QuillSub"))) kind = 53;
    if (e(1, "NativeContent_MAIN")) kind = 57;
    if (e(1, "properties")) kind = 141;
    if (e(1,
          "\x01"
          "CompObj") &&
        ((e(2, "   19") && e(3, "   29")) || (e(2, "   112") && e(3, "   212"))))
        kind = 47;
    if ((e(1, "PropData") && e(2, "Forms") && e(3, "Reports")) ||
        (e(1, "VBA") && e(2, "VBAProject") && e(3, "VBA")))
        kind = 3;
    info->typeId = kind;
}

bool FileOLEAnalyser::NamesSummary(std::span<const uint8_t> directory)
{
    for (size_t k = 0; k < directory.size() / 128; ++k)
        if (EntryIs(directory, k, "\x05SummaryInformation")) return true;
    return false;
}

bool FileOLEAnalyser::ReadSummaryStream(CSectorWindowReader* reader, const uint8_t* header,
                                        std::span<const uint8_t> directory, std::vector<uint8_t>* stream)
{
    const uint32_t sectorBytes = CompoundSectorBytes(std::span<const uint8_t>(header, 512));
    const uint32_t entries = sectorBytes / 4;
    for (size_t k = 1; k < directory.size() / 128; ++k) {
        if (!EntryIs(directory, k, "\x05SummaryInformation")) continue;
        const uint8_t* e = directory.data() + k * 128;
        const uint32_t first = LoadLE32(e + 116);
        const uint64_t length = LoadLE32(e + 120);
        if (length < 48 || first >= kFatSect) return false;
        if (length >= LoadLE32(header + 56)) {
            // A stream of its own sectors: its first ones are read, as far as they follow each other.
            stream->resize(static_cast<size_t>(std::min<uint64_t>(length, kMaxSummaryBytes)));
            return reader->Copy((uint64_t{first} + 1) * sectorBytes, stream->data(), stream->size());
        }
        // In the mini stream, which is the root entry's chain: its compound sectors are followed
        // through the FAT sectors the header lists, from the one that holds the stream's first mini
        // sector on (the stream's mini sectors are taken as following each other).
        uint32_t sector = LoadLE32(directory.data() + 116);
        auto next = [&](uint32_t current, uint32_t* after) {
            if (current >= kFatSect || current / entries >= 109) return false;
            const uint32_t fat = LoadLE32(header + 76 + 4 * (current / entries));
            uint8_t bytes[4];
            if (fat >= kFatSect ||
                !reader->Copy((uint64_t{fat} + 1) * sectorBytes + 4 * uint64_t{current % entries}, bytes, 4))
                return false;
            *after = LoadLE32(bytes);
            return true;
        };
        const uint64_t at = uint64_t{first} * 64;
        if (at / sectorBytes > kMaxChainSteps) return false;
        for (uint64_t step = 0; step < at / sectorBytes; ++step)
            if (!next(sector, &sector)) return false;
        uint64_t offset = at % sectorBytes;
        const uint64_t wanted = std::min<uint64_t>(length, kMaxSummaryBytes);
        while (stream->size() < wanted && sector < kFatSect) {
            const uint64_t n = std::min<uint64_t>(wanted - stream->size(), sectorBytes - offset);
            const size_t done = stream->size();
            stream->resize(done + static_cast<size_t>(n));
            if (!reader->Copy((uint64_t{sector} + 1) * sectorBytes + offset, stream->data() + done, n)) {
                stream->resize(done);
                break;
            }
            offset = 0;
            if (stream->size() < wanted && !next(sector, &sector)) break;
        }
        return !stream->empty();
    }
    return false;
}

bool FileOLEAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint8_t* h = reader.GetData(0);
    if (!h || reader.Available(0) < 512) return false;
    uint8_t header[512];
    std::memcpy(header, h, 512);
    const uint32_t sectorBytes = CompoundSectorBytes(header);
    m_n = sectorBytes == 4096 && reader.GetSectorSize() < 4096 ? 4096 / reader.GetSectorSize() : 1;
    const uint32_t entries = sectorBytes / 4;
    // Compound sector i starts (i + 1) compound sectors after the file's start.
    auto sectorAt = [&](uint32_t index, uint32_t bytes) -> const uint8_t* {
        const uint64_t offset = (uint64_t{index} + 1) * sectorBytes;
        const uint8_t* p = reader.GetData(offset);
        return p && reader.Available(offset) >= bytes ? p : nullptr;
    };

    uint64_t fatCount = 0;
    uint32_t lastFat = kFreeSect;
    for (uint32_t i = 0; i < 109; ++i) {
        const uint32_t entry = LoadLE32(header + 76 + 4 * i);
        if (entry == kFreeSect) continue;
        ++fatCount;
        lastFat = entry;
    }
    uint32_t difat = LoadLE32(header + 68);
    for (uint32_t hops = 0; difat != kEndOfChain && difat != kFreeSect && hops < kMaxDifatSectors; ++hops) {
        const uint8_t* s = sectorAt(difat, sectorBytes);
        if (!s) return false;
        for (uint32_t i = 0; i + 1 < entries; ++i) {
            const uint32_t entry = LoadLE32(s + 4 * i);
            if (entry == kFreeSect) continue;
            ++fatCount;
            lastFat = entry;
        }
        const uint32_t next = LoadLE32(s + 4 * (entries - 1));
        // The chain must go forward: a loop or a step back ends it.
        if (next == kFreeSect || next <= difat) break;
        difat = next;
    }
    if (fatCount == 0 || lastFat >= kFatSect) return false;  // no FAT: the length is unknown
    const uint8_t* fat = sectorAt(lastFat, sectorBytes);
    if (!fat) return false;
    uint64_t used = 0;
    for (uint32_t j = entries; j > 0; --j) {
        if (LoadLE32(fat + 4 * (j - 1)) != kFreeSect) {
            used = j;
            break;
        }
    }
    const uint64_t size = ((fatCount - 1) * entries + used + 1) * sectorBytes;
    // The FAT marks its own sectors (FATSECT), and the directory starts with the root storage
    // (type 5): a header over zeros or over other headers has neither, and the size its counts
    // give is then no more than a guess.
    const uint32_t firstFat = LoadLE32(header + 76);
    bool proven = false;
    if (firstFat < kFatSect && firstFat / entries < 109) {
        const uint32_t holder = LoadLE32(header + 76 + 4 * (firstFat / entries));
        const uint8_t* s = holder < kFatSect ? sectorAt(holder, sectorBytes) : nullptr;
        proven = s && LoadLE32(s + 4 * (firstFat % entries)) == kFatSect;
    }

    const uint8_t* dir = sectorAt(LoadLE32(header + 48), 1024);
    proven = proven && dir && dir[66] == 5;
    info->endGuessed = !proven;
    if (dir) {
        // A copy: the reader's pointers last only until its next read.
        const std::vector<uint8_t> directory(dir, dir + 1024);
        ClassifyDirectory(directory, info);
        if (auto* tracker = dynamic_cast<OleRawFileInfo*>(info); tracker && !tracker->SummaryRead()) {
            std::vector<uint8_t> stream;
            if (ReadSummaryStream(&reader, header, directory, &stream)) tracker->TakeSummary(stream);
        }
    } else {
        if (size > 10485760) return false;
        info->typeId = kMofTypeId;
    }
    info->size = ClampToDevice(static_cast<int64_t>(size), device, info->startSector);
    return true;
}

void SetOfficeGroup(CRawFileInfo* info, const std::string& name)
{
    if (info->typeId != kRawTypeDOC && info->typeId != kRawTypePPT && info->typeId != kRawTypeXLS) return;
    info->SetGroup(kRawGroupOffice, name);
    if (!info->nameStem.empty()) info->nameStem = info->groupName + "_" + info->nameStem;
}

namespace {

// A stream laid out by its FAT chain: stream offsets to file offsets.
class ChainedStream {
public:
    ChainedStream(CSectorWindowReader* reader, std::vector<uint32_t> chain, uint32_t sectorBytes,
                  uint64_t size)
        : m_reader(reader), m_chain(std::move(chain)), m_sectorBytes(sectorBytes), m_size(size)
    {
    }
    uint64_t Size() const { return m_size; }
    // The file offset of a stream offset (the sector it lies in).
    uint64_t FileOffset(uint64_t at) const
    {
        return (uint64_t{m_chain[at / m_sectorBytes]} + 1) * m_sectorBytes + at % m_sectorBytes;
    }
    bool Copy(uint64_t at, uint8_t* out, size_t n) const
    {
        if (at + n > m_size || at / m_sectorBytes >= m_chain.size()) return false;
        for (size_t i = 0; i < n;) {
            const uint64_t here = at + i;
            const size_t part = std::min<size_t>(n - i, m_sectorBytes - here % m_sectorBytes);
            if (here / m_sectorBytes >= m_chain.size() || !m_reader->Copy(FileOffset(here), out + i, part))
                return false;
            i += part;
        }
        return true;
    }

private:
    CSectorWindowReader* m_reader;
    std::vector<uint32_t> m_chain;
    uint32_t m_sectorBytes;
    uint64_t m_size;
};

// The stream offset where a workbook's records stop before its end (its size when they do not).
uint64_t WorkbookRecordsEnd(const ChainedStream& s)
{
    uint64_t at = 0;
    uint32_t last = 0;
    for (uint32_t n = 0; n < FileOLEAnalyser::kMaxProofRecords && at + 4 <= s.Size(); ++n) {
        uint8_t h[4];
        if (!s.Copy(at, h, 4)) return at;
        const uint32_t type = LoadLE16(h);
        const uint32_t length = LoadLE16(h + 2);
        if (type == 0 && length == 0 && last == 0x000A) return s.Size();  // zero fill after an end record
        // A workbook starts with a beginning-of-file record.
        if (n == 0 && (type & 0x00FF) != 0x09) return 0;
        if (type > 0x1200 || length > 8224 || at + 4 + length > s.Size()) return at;
        at += 4 + length;
        last = type;
    }
    return s.Size();
}

// The same for a presentation's record tree: containers (version 0xF) are entered, atoms skipped.
uint64_t PresentationRecordsEnd(const ChainedStream& s)
{
    uint64_t at = 0;
    for (uint32_t n = 0; n < FileOLEAnalyser::kMaxProofRecords && at + 8 <= s.Size(); ++n) {
        uint8_t h[8];
        if (!s.Copy(at, h, 8)) return at;
        const uint32_t type = LoadLE16(h + 2);
        const uint64_t length = LoadLE32(h + 4);
        const bool known = (type >= 0x03E8 && type <= 0x2F00) || (type >= 0xF000 && type <= 0xF200);
        if (!known || at + 8 + length > s.Size()) return at;
        at += (h[0] & 0x0F) == 0x0F ? 8 : 8 + length;
    }
    return s.Size();
}

// A directory entry the tree reaches: a storage or a stream, its name of 1 to 31 characters ending
// in a zero at the length given, a colour, and links that are entry numbers or none.
bool ValidEntry(const uint8_t* e)
{
    const uint16_t nameBytes = LoadLE16(e + 64);
    if ((e[66] != 1 && e[66] != 2) || e[67] > 1 || nameBytes < 4 || nameBytes > 64 || nameBytes % 2 != 0)
        return false;
    if (LoadLE16(e + nameBytes - 2) != 0) return false;
    for (uint32_t c = 0; c + 2 < nameBytes; c += 2)
        if (LoadLE16(e + c) == 0) return false;
    return true;
}

// A Word document's stream starts with its file information block: the identifier of Word 97 and
// later (0xA5EC) or of Word 6 and 95 (0xA5DC), then the format's version, from Word 6's 101 to Word
// 2007's 274 (later versions keep 193 there).
bool IsFibStart(const uint8_t* got)
{
    const uint16_t ident = LoadLE16(got);
    const uint16_t version = LoadLE16(got + 2);
    return (ident == 0xA5EC || ident == 0xA5DC) && version >= 101 && version <= 274;
}

// The fixed first bytes of a stream, by its name (mask bits set where the byte is fixed, or a check
// of its own where no mask says it).
struct StreamLead {
    uint8_t bytes[4] = {};
    uint8_t mask[4] = {};
    size_t length = 0;
    bool (*check)(const uint8_t*) = nullptr;
    bool Holds(const uint8_t* got) const
    {
        if (check) return check(got);
        for (size_t i = 0; i < length; ++i)
            if ((got[i] & mask[i]) != bytes[i]) return false;
        return true;
    }
};

StreamLead LeadOf(const std::string& name, uint64_t size)
{
    StreamLead lead;
    auto fixed = [&](std::initializer_list<uint8_t> bytes, std::initializer_list<uint8_t> mask) {
        size_t i = 0;
        for (const uint8_t b : bytes) lead.bytes[i++] = b;
        i = 0;
        for (const uint8_t m : mask) lead.mask[i++] = m;
        lead.length = bytes.size();
    };
    if (name == "\x05SummaryInformation" || name == "\x05DocumentSummaryInformation")
        fixed({0xFE, 0xFF}, {0xFF, 0xFF});  // the byte order; the version after it may be 0 or 1
    else if (name == "WordDocument") {
        lead.length = 4;
        lead.check = IsFibStart;
    } else if (name == "_VBA_PROJECT")
        fixed({0xCC, 0x61}, {0xFF, 0xFF});
    else if (name == "\x01CompObj")
        fixed({0x01, 0x00, 0xFE, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF});
    else if (name == "\x01Ole")
        fixed({0x01, 0x00, 0x00, 0x02}, {0xFF, 0xFF, 0xFF, 0xFF});
    else if (name == "PROJECT")
        fixed({'I', 'D', '=', '"'}, {0xFF, 0xFF, 0xFF, 0xFF});
    else if (name == "dir")
        fixed({0x01, 0x00, 0x30}, {0xFF, 0x00, 0x70});  // a compressed container and its first chunk
    else if (name == "\x01Ole10Native" && size >= 4 && size - 4 <= 0xFFFFFFFF) {
        // The native data's length, then the data.
        const uint32_t n = static_cast<uint32_t>(size - 4);
        fixed({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)},
              {0xFF, 0xFF, 0xFF, 0xFF});
    }
    return lead;
}

// A summary's thumbnail as a metafile (clipboard format 3): its records are followed to the end
// record. Returns the stream offset where they stop before it, or the stream's size when they reach
// it (or there is no such thumbnail).
uint64_t SummaryPictureEnd(const ChainedStream& s)
{
    uint8_t b[48];
    if (s.Size() < 48 || !s.Copy(0, b, 48)) return s.Size();
    const uint64_t section = LoadLE32(b + 44);
    uint8_t h[8];
    if (section + 8 > s.Size() || !s.Copy(section, h, 8)) return s.Size();
    const uint32_t count = std::min<uint32_t>(LoadLE32(h + 4), 1024);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t pair[8];
        if (section + 16 + 8 * uint64_t{i} > s.Size() || !s.Copy(section + 8 + 8 * uint64_t{i}, pair, 8))
            return s.Size();
        if (LoadLE32(pair) != 17) continue;  // the thumbnail
        const uint64_t value = section + LoadLE32(pair + 4);
        uint8_t v[20];
        // The type (VT_CF), the clipboard data's size, the format -1 (a Windows clipboard format) and
        // 3 (a metafile picture), the picture's 8-byte header (mapping mode and extent), then the
        // metafile.
        if (value + 20 > s.Size() || !s.Copy(value, v, 20)) return s.Size();
        // The thumbnail is always clipboard data: another type there is bytes of something else.
        if (LoadLE32(v) != 0x47) return value;
        if (LoadLE32(v + 8) != 0xFFFFFFFF || LoadLE32(v + 12) != 3) return s.Size();
        const uint64_t end = std::min<uint64_t>(s.Size(), value + 8 + LoadLE32(v + 4));
        uint64_t at = value + 16 + 8;
        uint8_t m[18];
        if (at + 18 > end || !s.Copy(at, m, 18)) return s.Size();
        if ((LoadLE16(m) != 1 && LoadLE16(m) != 2) || LoadLE16(m + 2) != 9) return s.Size();  // no metafile
        at += 18;
        // Where no record follows, the one before it (a picture's rows, often most of the
        // thumbnail) is not proven either.
        uint64_t last = at;
        for (uint32_t n = 0; n < FileOLEAnalyser::kMaxProofRecords; ++n) {
            uint8_t r[6];
            if (at + 6 > end || !s.Copy(at, r, 6)) return last;
            const uint64_t words = LoadLE32(r);
            if (words < 3 || at + 2 * words > end) return last;
            if (LoadLE16(r + 4) == 0) return s.Size();  // the end record
            last = at;
            at += 2 * words;
        }
        return s.Size();
    }
    return s.Size();
}

}  // namespace

void FileOLEAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t header[512];
    if (!reader.Copy(0, header, sizeof header)) return;
    const uint32_t sectorBytes = CompoundSectorBytes(header);
    const uint32_t entries = sectorBytes / 4;
    const uint64_t claimed = static_cast<uint64_t>(info->size);
    // The FAT, from the header's list and the DIFAT chain.
    std::vector<uint32_t> fatSectors;
    for (uint32_t i = 0; i < 109; ++i) {
        const uint32_t entry = LoadLE32(header + 76 + 4 * i);
        if (entry < kFatSect) fatSectors.push_back(entry);
    }
    std::vector<uint8_t> sector(sectorBytes);
    uint32_t difat = LoadLE32(header + 68);
    for (uint32_t n = 0; difat < kFatSect && n < kMaxDifatSectors && fatSectors.size() < kMaxProofFatSectors;
         ++n) {
        if (!reader.Copy((uint64_t{difat} + 1) * sectorBytes, sector.data(), sectorBytes)) return;
        for (uint32_t i = 0; i + 1 < entries; ++i) {
            const uint32_t entry = LoadLE32(sector.data() + 4 * i);
            if (entry < kFatSect) fatSectors.push_back(entry);
        }
        const uint32_t next = LoadLE32(sector.data() + 4 * (entries - 1));
        if (next <= difat) break;
        difat = next;
    }
    // No more FAT than the claimed extent needs is read: what is read stays within what is claimed.
    if (fatSectors.empty() || fatSectors.size() >= kMaxProofFatSectors ||
        fatSectors.size() > claimed / sectorBytes / entries + 1)
        return;
    std::vector<uint32_t> fat;
    fat.reserve(fatSectors.size() * entries);
    for (const uint32_t f : fatSectors) {
        if (!reader.Copy((uint64_t{f} + 1) * sectorBytes, sector.data(), sectorBytes)) return;
        for (uint32_t i = 0; i < entries; ++i) fat.push_back(LoadLE32(sector.data() + 4 * i));
    }
    const uint64_t claimedSectors = claimed / sectorBytes;
    auto chainOf = [&](uint32_t first, uint64_t limit) {
        std::vector<uint32_t> chain;
        for (uint32_t at = first; at < fat.size() && at + 1 < claimedSectors && chain.size() < limit;
             at = fat[at])
            chain.push_back(at);
        return chain;
    };
    // The directory, and its tree from the root: every entry the tree reaches is a storage or a
    // stream with a name, in a directory sector the FAT gives. Old data or zeros where a referenced
    // entry should be show the copy stops before that sector.
    const uint32_t cutoff = LoadLE32(header + 56);
    const std::vector<uint32_t> directory =
        chainOf(LoadLE32(header + 48), std::min<uint64_t>(4096, (uint64_t{4} << 20) / sectorBytes));
    uint64_t proven = claimed;
    struct Entry {
        std::string name;
        uint8_t type;
        uint32_t start;
        uint64_t size;
    };
    std::vector<Entry> streams;
    const uint32_t perSector = sectorBytes / 128;
    std::vector<uint8_t> table(directory.size() * sectorBytes);
    for (size_t d = 0; d < directory.size(); ++d)
        if (!reader.Copy((uint64_t{directory[d]} + 1) * sectorBytes, table.data() + d * sectorBytes,
                         sectorBytes))
            return;
    const uint64_t entryCount = directory.size() * perSector;
    auto entryAt = [&](uint64_t k) { return table.data() + k * 128; };
    auto entryOffset = [&](uint64_t k) { return (uint64_t{directory[k / perSector]} + 1) * sectorBytes; };
    if (entryCount != 0 && entryAt(0)[66] == 5) {
        std::vector<uint64_t> pending{uint64_t{LoadLE32(entryAt(0) + 76)}};
        std::vector<bool> seen(entryCount, false);
        while (!pending.empty()) {
            const uint64_t k = pending.back();
            pending.pop_back();
            if (k == kFreeSect) continue;
            if (k >= entryCount || seen[k]) continue;  // past the directory, or a loop: not judged here
            seen[k] = true;
            const uint8_t* e = entryAt(k);
            if (!ValidEntry(e)) {
                proven = std::min(proven, entryOffset(k));
                continue;
            }
            for (const uint32_t link : {LoadLE32(e + 68), LoadLE32(e + 72), LoadLE32(e + 76)})
                if (link != kFreeSect) pending.push_back(link);
        }
    }
    for (uint64_t k = 0; k < entryCount; ++k) {
        const uint8_t* e = entryAt(k);
        if (e[66] != 2 && e[66] != 5) continue;  // streams and the root (the mini stream)
        const uint16_t nameBytes = LoadLE16(e + 64);
        std::string name;
        for (uint32_t c = 0; c + 2 <= nameBytes && c < 64; c += 2) {
            const uint16_t ch = LoadLE16(e + c);
            if (ch == 0) break;
            name += ch < 0x80 ? static_cast<char>(ch) : '?';
        }
        const uint64_t size = sectorBytes == 512 ? LoadLE32(e + 120) : LoadLE64(e + 120);
        streams.push_back({name, e[66], LoadLE32(e + 116), size});
    }
    auto streamOf = [&](uint32_t first, uint64_t size) -> std::optional<ChainedStream> {
        const uint64_t count = (size + sectorBytes - 1) / sectorBytes;
        std::vector<uint32_t> chain = chainOf(first, count);
        if (chain.empty() || chain.size() < count) return std::nullopt;  // not given whole: not judged here
        return ChainedStream(&reader, std::move(chain), sectorBytes, size);
    };
    std::optional<ChainedStream> mini;
    for (const Entry& e : streams)
        if (e.type == 5 && e.size != 0 && !mini) mini = streamOf(e.start, e.size);
    for (const Entry& e : streams) {
        if (e.type != 2 || e.size == 0) continue;
        const bool workbook = e.name == "Workbook" || e.name == "Book";
        const bool presentation = e.name == "PowerPoint Document";
        const bool summary = e.name == "\x05SummaryInformation";
        // Streams whose first bytes are fixed: property sets, a Word document's text, a macro
        // project's streams, an embedded object's.
        const StreamLead lead = LeadOf(e.name, e.size);
        if (!workbook && !presentation && !summary && lead.length == 0) continue;
        if (e.size < cutoff) {
            // In the mini stream: 64-byte units of the root's stream.
            const uint64_t at = uint64_t{e.start} * 64;
            uint8_t bytes[4];
            if (!mini || lead.length == 0 || at + lead.length > mini->Size() || e.size < lead.length)
                continue;
            if (mini->Copy(at, bytes, lead.length) && !lead.Holds(bytes))
                proven = std::min(proven, mini->FileOffset(at) / sectorBytes * sectorBytes);
            continue;
        }
        const std::optional<ChainedStream> stream = streamOf(e.start, e.size);
        if (!stream) continue;
        uint64_t stop = e.size;
        if (workbook) stop = WorkbookRecordsEnd(*stream);
        if (presentation) stop = PresentationRecordsEnd(*stream);
        if (summary) stop = SummaryPictureEnd(*stream);
        uint8_t bytes[4];
        if (lead.length != 0 && stream->Copy(0, bytes, lead.length) && !lead.Holds(bytes)) stop = 0;
        if (stop < e.size) proven = std::min(proven, stream->FileOffset(stop) / sectorBytes * sectorBytes);
    }
    if (proven < claimed) {
        info->size = static_cast<int64_t>(std::max<uint64_t>(proven, sectorBytes));
        info->endGuessed = true;
    }
}
