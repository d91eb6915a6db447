#include "raw/pdf/PdfAnalyzer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "raw/CSectorWindowReader.h"
#include "raw/pdf/FilePDFAnalyser.h"
#include "raw/pdf/PdfRawFileInfo.h"

namespace BruteForce {

bool PdfUpdateFollows(std::span<const uint8_t> after)
{
    size_t i = 0;
    while (i < after.size() && i < 64 &&
           (after[i] == ' ' || after[i] == '\r' || after[i] == '\n' || after[i] == '\t' || after[i] == '\f'))
        ++i;
    const std::span<const uint8_t> rest = after.subspan(i);
    if (rest.size() >= 4 && std::memcmp(rest.data(), "xref", 4) == 0) return true;
    // "N G obj"
    size_t k = 0;
    auto digits = [&]() {
        const size_t from = k;
        while (k < rest.size() && k - from < 10 && rest[k] >= '0' && rest[k] <= '9') ++k;
        return k > from;
    };
    if (!digits() || k >= rest.size() || rest[k++] != ' ') return false;
    if (!digits() || k >= rest.size() || rest[k++] != ' ') return false;
    return rest.size() - k >= 3 && std::memcmp(rest.data() + k, "obj", 3) == 0;
}

namespace {

bool IsPdfSpace(uint8_t c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0;
}

// Reads a number of at most `most` digits at bytes[*k], then skips the blank space after it.
bool ReadNumber(std::span<const uint8_t> bytes, size_t* k, size_t most, uint64_t* value)
{
    const size_t from = *k;
    *value = 0;
    while (*k < bytes.size() && *k - from < most && bytes[*k] >= '0' && bytes[*k] <= '9')
        *value = *value * 10 + (bytes[(*k)++] - '0');
    if (*k == from) return false;
    while (*k < bytes.size() && IsPdfSpace(bytes[*k])) ++*k;
    return true;
}

// Whether object `number` of generation `generation` starts at the offset: "N G obj", at the
// start of the file or after blank space or a delimiter (not inside a longer number).
bool ObjectStandsAt(CSectorWindowReader* reader, uint64_t size, uint64_t offset, uint64_t number,
                    uint64_t generation)
{
    uint8_t bytes[48] = {};
    if (offset >= size) return false;
    const uint64_t from = offset > 0 ? offset - 1 : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, size - from));
    if (!reader->Copy(from, bytes, n)) return false;
    const std::span<const uint8_t> there(bytes, n);
    size_t k = offset - from;
    if (k == 1 && bytes[0] >= '0' && bytes[0] <= '9') return false;
    uint64_t value = 0;
    if (!ReadNumber(there, &k, 10, &value) || value != number) return false;
    if (!ReadNumber(there, &k, 5, &value) || value != generation) return false;
    return n - k >= 3 && std::memcmp(bytes + k, "obj", 3) == 0;
}

// Whether the document of `size` bytes has its cross-reference section at the offset: a table most
// of whose entries looked at give where their objects start, or a cross-reference stream's object.
// The table is read through `reader`, the objects through `objects` (small windows: a look costs a
// sector or two).
bool CrossReferenceStandsAt(CSectorWindowReader* reader, CSectorWindowReader* objects, uint64_t size,
                            uint64_t offset)
{
    // Room for the section's start and the entries looked at: a few kilobytes of a table.
    constexpr size_t kTableBytes = 8192;
    if (offset >= size) return false;
    std::vector<uint8_t> table(static_cast<size_t>(std::min<uint64_t>(kTableBytes, size - offset)));
    if (!reader->Copy(offset, table.data(), table.size())) return false;
    const std::span<const uint8_t> bytes(table);
    size_t k = 0;
    while (k < bytes.size() && k < 64 && IsPdfSpace(bytes[k])) ++k;
    if (bytes.size() - k >= 4 && std::memcmp(bytes.data() + k, "xref", 4) == 0) {
        // A table: its in-use entries give where each object starts. Those of the document whose
        // trailer this is stand there; those of another document point at this one's bytes, or
        // at old data, where the same object stands only by chance. Up to 32 entries are looked
        // at, spread over the first subsections; most must hold (a writer may leave one wrong).
        k += 4;
        while (k < bytes.size() && IsPdfSpace(bytes[k])) ++k;
        struct Entry {
            uint64_t number, offset, generation;
        };
        std::vector<Entry> entries;
        uint64_t first = 0;
        uint64_t count = 0;
        bool read = true;
        // Subsections, each "first count" and its entries "offset generation n|f", until the
        // trailer or the bytes read end.
        while (read && ReadNumber(bytes, &k, 10, &first) && ReadNumber(bytes, &k, 10, &count)) {
            for (uint64_t i = 0; i < count && read; ++i) {
                uint64_t at = 0;
                uint64_t generation = 0;
                read = ReadNumber(bytes, &k, 10, &at) && ReadNumber(bytes, &k, 5, &generation) &&
                       k < bytes.size() && (bytes[k] == 'n' || bytes[k] == 'f');
                if (!read) break;
                if (bytes[k++] == 'n' && at > 0) entries.push_back({first + i, at, generation});
                while (k < bytes.size() && IsPdfSpace(bytes[k])) ++k;
            }
        }
        if (entries.empty()) return true;  // nothing to tell by (a table of free entries, or cut short)
        const size_t looks = std::min<size_t>(entries.size(), 32);
        size_t held = 0;
        for (size_t i = 0; i < looks; ++i) {
            const Entry& e = entries[i * entries.size() / looks];
            held += ObjectStandsAt(objects, size, e.offset, e.number, e.generation);
        }
        return held * 2 > looks;
    }
    // A cross-reference stream: an object at the offset (not inside a longer number) whose
    // dictionary names its type.
    uint64_t number = 0;
    uint64_t generation = 0;
    size_t j = k;
    if (!ReadNumber(bytes, &j, 10, &number) || !ReadNumber(bytes, &j, 5, &generation) ||
        !ObjectStandsAt(objects, size, offset + k, number, generation))
        return false;
    const std::span<const uint8_t> dictionary = bytes.subspan(j, std::min<size_t>(bytes.size() - j, 1024));
    return memmem(dictionary.data(), dictionary.size(), "/XRef", 5) != nullptr;
}

}  // namespace

void ProvePdfExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->endGuessed || info->size < 32 || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[5];
    if (!reader.Copy(0, head, 5) || std::memcmp(head, "%PDF-", 5) != 0) return;
    const uint64_t size = static_cast<uint64_t>(info->size);
    const uint64_t tailBytes = std::min<uint64_t>(size, 1024);
    std::vector<uint8_t> tail(static_cast<size_t>(tailBytes));
    if (!reader.Copy(size - tailBytes, tail.data(), tail.size())) return;
    static const char kStartXref[] = "startxref";
    auto found = std::find_end(tail.begin(), tail.end(), kStartXref, kStartXref + 9);
    if (found == tail.end()) return;
    size_t i = static_cast<size_t>(found - tail.begin()) + 9;
    while (i < tail.size() && (tail[i] == ' ' || tail[i] == '\r' || tail[i] == '\n' || tail[i] == '\t')) ++i;
    uint64_t offset = 0;
    size_t digits = 0;
    for (; i < tail.size() && tail[i] >= '0' && tail[i] <= '9' && digits < 19; ++i, ++digits)
        offset = offset * 10 + (tail[i] - '0');
    if (digits == 0) return;
    CSectorWindowReader objects;
    objects.Open(device, static_cast<uint64_t>(info->startSector), 2);
    if (!CrossReferenceStandsAt(&reader, &objects, size, offset)) info->endGuessed = true;
}

bool IsPdfOrAiHeader(std::span<const uint8_t> sector)
{
    if (sector.size() >= 5 && std::memcmp(sector.data(), "%PDF-", 5) == 0) return true;
    if (sector.size() < 10 || std::memcmp(sector.data(), "%!PS-Adobe", 10) != 0) return false;
    char text[513] = {};
    std::memcpy(text, sector.data(), std::min<size_t>(sector.size(), 512));
    return !std::strstr(text, " EPSF-") && std::strstr(text, "Adobe Illustrator");
}

PdfAnalyzer::PdfAnalyzer() : IRawFileAnalyser(kTypeId), m_older(new FilePDFAnalyser()) {}

PdfAnalyzer::~PdfAnalyzer() = default;

int PdfAnalyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsPdfOrAiHeader(sector)) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* PdfAnalyzer::CreateRawFileInfo()
{
    return new PdfRawFileInfo();
}

}  // namespace BruteForce
