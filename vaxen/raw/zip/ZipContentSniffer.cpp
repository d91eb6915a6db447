/*
 * Measures the ZIP record at the start of a byte span and narrows the archive's type id from
 * member names and the bytes behind them. ReadTrackedRecord and ReadRecord share Read, which
 * identifies the record, works out its length and hands names to ClassifyZipMember. The caller
 * keeps one kind variable across an archive's records, since later verdicts depend on earlier
 * ones. ZipDirectoryFit gathers offsets from central records, which have to be noted before Closes
 * judges the end record.
 */
#include "raw/zip/ZipContentSniffer.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace {

constexpr uint32_t kDocx = 73, kXlsx = 74, kPptx = 75, kPages = 110, kKey = 111, kNumbers = 112, kEpub = 114,
                   kOlm = 120, kOdt = 123, kOds = 124, kOdp = 125, kTax = 145;

// Where the pattern begins within the first maxStart + 1 positions of the bytes, -1 when not.
int64_t FindAt(std::span<const uint8_t> bytes, const char* pattern, size_t maxStart)
{
    const size_t length = std::strlen(pattern);
    for (size_t i = 0; i <= maxStart && i + length <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, pattern, length) == 0) return static_cast<int64_t>(i);
    return -1;
}

// The probe as the reader sees it: n bytes after the name, zero past the bytes it was given.
struct Probe {
    uint8_t bytes[1024] = {};
    size_t size = 0;
    Probe(std::span<const uint8_t> from, size_t n)
    {
        size = std::min<size_t>(n, sizeof(bytes));
        std::memcpy(bytes, from.data(), std::min(size, from.size()));
    }
    std::span<const uint8_t> View() const { return {bytes, size}; }
};

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

uint32_t ProbeA(std::span<const uint8_t> after, bool tracker)
{
    // The limits below let a match start within the first 256 bytes. The larger probe allows a
    // tracker match to start at 255 and run on past them; in the small one it has to end inside.
    const size_t n = (!tracker || after.size() > 1054) ? 1024 : 256;
    const Probe probe(after, n);
    const int64_t numbers = FindAt(probe.View(), "<string>numbers-trunk", tracker ? 255 : 256 - 21);
    const int64_t pages = FindAt(probe.View(), "<string>pages-trunk", tracker ? 255 : 256 - 19);
    // With both markers present the tracker takes the earlier one, while the other reader takes
    // kNumbers. With neither, both answer kNumbers.
    if (tracker) {
        if (pages >= 0 && (numbers < 0 || pages < numbers)) return kPages;
        return kNumbers;
    }
    if (numbers >= 0) return kNumbers;
    return pages >= 0 ? kPages : kNumbers;
}

uint32_t ProbeAny(std::span<const uint8_t> after, bool tracker, std::initializer_list<const char*> patterns,
                  uint32_t found, uint32_t none)
{
    const Probe probe(after, 256);
    for (const char* p : patterns)
        if (FindAt(probe.View(), p, tracker ? 255 : 256 - std::strlen(p)) >= 0) return found;
    return none;
}

void ProbeD(std::span<const uint8_t> after, uint32_t* kind)
{
    // The probe starts right behind the name, so extra field bytes may come before the media type
    // and it has to be searched for. The first pattern's 17 bytes fit in 64 when they start at 47
    // or earlier. With no match the kind stays as it was.
    const Probe probe(after, 64);
    if (FindAt(probe.View(), "application/epub+", 47) >= 0) *kind = kEpub;
    if (FindAt(probe.View(), "application/vnd.oasis.opendocument.text", 25) >= 0) *kind = kOdt;
    if (FindAt(probe.View(), "application/vnd.oasis.opendocument.spreadsheet", 19) >= 0) *kind = kOds;
    if (FindAt(probe.View(), "application/vnd.oasis.opendocument.presentation", 18) >= 0) *kind = kOdp;
}

}  // namespace

ZipRecordKind GetZipRecordKind(std::span<const uint8_t> r)
{
    if (r.size() < 4 || r[0] != 'P' || r[1] != 'K') return ZipRecordKind::kNone;
    const uint16_t tag = LoadLE16(r.data() + 2);
    switch (tag) {
        case 0x0403:
            // Four matching bytes can turn up in other data, so a local header also needs its 30
            // fixed bytes, a method number of at most 10 and a name of at most 4096 bytes. The
            // other records pass on their signature, and Read checks the sizes of central and end
            // records itself.
            if (r.size() < 30 || LoadLE16(r.data() + 8) > 10 || LoadLE16(r.data() + 26) >= 4097)
                return ZipRecordKind::kNone;
            return ZipRecordKind::kLocal;
        case 0x0201:
            return ZipRecordKind::kCentral;
        case 0x0605:
            return ZipRecordKind::kEnd;
        case 0x0606:
            return ZipRecordKind::kZip64End;
        case 0x0706:
            return ZipRecordKind::kZip64Locator;
        default:
            return ZipRecordKind::kNone;
    }
}

// kind is read as well as written: a name that says nothing leaves it alone, and what it already
// holds decides which names may still change it. The order of the tests is their precedence.
void ClassifyZipMember(bool central, const std::string& name, bool office, std::span<const uint8_t> probe,
                       bool tracker, uint32_t* kind)
{
    const uint32_t current = *kind;
    if (central) {
        if (!office) return;
        if (name == "word/_rels/document.xml.rels")
            *kind = kDocx;
        else if (name == "xl/_rels/workbook.xml.rels")
            *kind = kXlsx;
        else if (name == "ppt/_rels/presentation.xml.rels")
            *kind = kPptx;
        else if (name == "Accounts/Outlook/")
            *kind = kOlm;
        else if (name.size() >= 5 && StartsWith(name, "word"))
            *kind = kDocx;
        return;
    }
    if (office && name == "word/_rels/document.xml.rels") {
        *kind = kDocx;
        return;
    }
    if (office && tracker && name == "word/theme/theme1.xml") {
        *kind = kDocx;
        return;
    }
    if (office && name == "xl/_rels/workbook.xml.rels") {
        *kind = kXlsx;
        return;
    }
    if (office && name == "ppt/_rels/presentation.xml.rels") {
        *kind = kPptx;
        return;
    }
    if (tracker && name.size() == 36) {
        // A tax file's members are named by UUIDs; inside an Office package such a name is
        // some other part and says nothing about the kind.
        if (!office && std::count(name.begin(), name.end(), '-') == 4) *kind = kTax;
        return;
    }
    if (!office) {
        if (name.find("numbers/") != std::string::npos && current != kPages && current != kKey) {
            *kind = kNumbers;
            return;
        }
        if (name == "Index/Slide1.iwa" || name == "Index/Slide2.iwa" || name == "index.apxl") {
            *kind = kKey;
            return;
        }
        // kPages and kKey are settled from here on, but kNumbers is not: an archive given it for a
        // "numbers/" name can still become kPages by the probes below.
        if (current == kPages || current == kKey) return;
        if (name == "buildVersionHistory.plist") {
            *kind = ProbeA(probe, tracker);
            return;
        }
        if (name == "Index/DocumentStylesheet.iwa" ||
            (tracker && name == "Index/Tables/HeaderStorageBuckt-1.iwa")) {
            *kind =
                ProbeAny(probe, tracker, {"layout-style-", "imported-paragraph-style-"}, kPages, kNumbers);
            return;
        }
        if (tracker && (name == "Index/Metadata.iwa" || name == "Metadata/Properties.plist")) {
            *kind = ProbeAny(probe, tracker, {"CalculationEngine", "DocumentMetadata", "Xrevision"}, kPages,
                             kNumbers);
            return;
        }
        if (current == kPages || current == kKey || current == kNumbers) return;
        if (tracker && (StartsWith(name, "OEBPS/Text/chapter") || name == "OPS/chapter.html")) {
            *kind = kEpub;
            return;
        }
        if (name == "mimetype") {
            ProbeD(probe, kind);
            return;
        }
        return;
    }
    if (name == "Accounts/Outlook/com.microsoft.__Messages/" || name == "Accounts/Outlook/" ||
        name == "Local/com.microsoft.__Messages/") {
        *kind = kOlm;
        return;
    }
    // Five characters are asked for so that a bare "word" does not count, while "word/" does.
    if (name.size() >= 5 && StartsWith(name, "word")) *kind = kDocx;
}

// i is the record's place in the bytes, at its offset from the supposed start of the archive. The
// directory fields count from the true start, so a wrong guess makes the sums miss.
bool IsZipEndAt(std::span<const uint8_t> bytes, size_t i, uint64_t at)
{
    if (i > bytes.size() || bytes.size() - i < 22) return false;
    const uint8_t* r = bytes.data() + i;
    if (LoadLE32(r) != 0x06054B50) return false;
    if (LoadLE16(r + 4) != 0 || LoadLE16(r + 6) != 0) return false;
    if (LoadLE16(r + 8) != LoadLE16(r + 10)) return false;
    // Held in 64 bits so that two 32-bit values cannot wrap when added. A directory of 200 bytes
    // at 1000 fits an end record at 1200.
    const uint64_t directorySize = LoadLE32(r + 12);
    const uint64_t directoryOffset = LoadLE32(r + 16);
    if (directoryOffset + directorySize == at) return true;
    // Zip64: the locator (20 bytes) and the end record (56 bytes) stand between.
    if (i < 76 || at < 76) return false;
    const uint8_t* end64 = r - 76;
    if (LoadLE32(r - 20) != 0x07064B50 || LoadLE32(end64) != 0x06064B50) return false;
    const uint64_t size64 = LoadLE64(end64 + 40);
    const uint64_t offset64 = LoadLE64(end64 + 48);
    // The directory has to end where the zip64 end record starts: with at 5000 and a size of 924,
    // its offset must be 4000.
    return size64 <= at && offset64 == at - 76 - size64;
}

void ZipDirectoryFit::NoteCentral(std::span<const uint8_t> record, uint64_t at)
{
    if (record.size() < 46 || LoadLE32(record.data()) != 0x02014B50) return;
    m_firstCentral = std::min(m_firstCentral, at);
    const uint32_t member = LoadLE32(record.data() + 42);
    // All ones means the offset stands in the zip64 extra field, which is not read here, so the
    // member is left out of the minimum.
    if (member != 0xFFFFFFFF) m_lowestMember = std::min<uint64_t>(m_lowestMember, member);
}

bool ZipDirectoryFit::Closes(std::span<const uint8_t> bytes, size_t i, uint64_t at) const
{
    if (!IsZipEndAt(bytes, i, at)) return false;
    // A lowest offset of, say, 700 means the directory's first member does not lie at this start,
    // so the end record is refused. UINT64_MAX means no offset was noted, and the test is passed
    // over.
    if (m_lowestMember != UINT64_MAX && m_lowestMember != 0) return false;
    const uint32_t directory = LoadLE32(bytes.data() + i + 16);
    // The directory offset has to equal the place where the walk met its first central record. All
    // ones defers to the zip64 record, which leaves nothing to compare.
    return m_firstCentral == UINT64_MAX || directory == 0xFFFFFFFF || directory == m_firstCentral;
}

bool ZipContentSniffer::ReadTrackedRecord(std::span<const uint8_t> record, bool office, uint32_t* kind,
                                          ZipRecordRead* out)
{
    return Read(record, office, kind, out, true);
}

bool ZipContentSniffer::ReadRecord(std::span<const uint8_t> record, bool office, uint32_t* kind,
                                   ZipRecordRead* out)
{
    return Read(record, office, kind, out, false);
}

// Callers have to test truncated as well as the result: a header whose name is cut still returns
// true. False with truncated set means more bytes are needed; false without it means the record is
// not accepted.
bool ZipContentSniffer::Read(std::span<const uint8_t> r, bool office, uint32_t* kind, ZipRecordRead* out,
                             bool tracker)
{
    *out = ZipRecordRead{};
    out->kind = GetZipRecordKind(r);
    const uint8_t* p = r.data();
    switch (out->kind) {
        case ZipRecordKind::kNone:
            return false;
        case ZipRecordKind::kLocal: {
            const uint16_t nameLength = LoadLE16(p + 26);
            const uint16_t extraLength = LoadLE16(p + 28);
            // Tighter than the limit in GetZipRecordKind: a name of 1025 to 4096 bytes stops the
            // tracker but not ReadRecord.
            if (tracker && nameLength > 1024) return false;
            uint64_t packed = LoadLE32(p + 18);
            if (packed == 0xFFFFFFFF) {
                // Zip64: the low half of the packed size in the extra field, which comes after the
                // unpacked size when that one is in the extra field too.
                const size_t at = 30 + size_t{nameLength} + 4 + (LoadLE32(p + 22) == 0xFFFFFFFF ? 8 : 0);
                // With both sizes moved to the extra field this asks for 20 bytes of it, 4 for the
                // field's header and 8 for each size; with the packed size alone, 12.
                if (extraLength >= at + 8 - 30 - nameLength && at + 4 <= r.size())
                    packed = LoadLE32(p + at);
                else if (at + 4 > r.size())
                    out->truncated = true;
            }
            // A name of 10, no extra field and 500 packed bytes give 540. A data descriptor is not
            // counted, and a member that leaves its sizes to one usually has 0 here, so the flags
            // go out for the caller to test.
            out->length = 30 + uint64_t{nameLength} + extraLength + packed;
            out->flags = LoadLE16(p + 6);
            if (30 + size_t{nameLength} > r.size()) out->truncated = true;
            out->name.assign(reinterpret_cast<const char*>(p + 30),
                             std::min<size_t>(nameLength, r.size() - 30));
            // The min keeps subspan in range when the name runs past the end; the probe is then
            // empty and reads as zeros.
            const std::span<const uint8_t> after = r.subspan(std::min(r.size(), 30 + size_t{nameLength}));
            ClassifyZipMember(false, out->name, office, after, tracker, kind);
            if (tracker && out->name == "docProps/core.xml") {
                out->coreFound = true;
                std::memcpy(out->savedHeader, p, 30);
            }
            return true;
        }
        case ZipRecordKind::kCentral: {
            if (r.size() < 46) {
                out->truncated = true;
                return false;
            }
            const uint16_t nameLength = LoadLE16(p + 28);
            if (tracker && nameLength > 1024) return false;
            out->length = 46 + uint64_t{nameLength} + LoadLE16(p + 30) + LoadLE16(p + 32);
            if (46 + size_t{nameLength} > r.size()) out->truncated = true;
            out->name.assign(reinterpret_cast<const char*>(p + 46),
                             std::min<size_t>(nameLength, r.size() - 46));
            ClassifyZipMember(true, out->name, office, {}, tracker, kind);
            return true;
        }
        case ZipRecordKind::kEnd:
            if (r.size() < 22) {
                out->truncated = true;
                return false;
            }
            out->length = 22 + uint64_t{LoadLE16(p + 20)};
            return true;
        case ZipRecordKind::kZip64End:
            // Taken at a fixed length, the same 56 bytes that IsZipEndAt steps back over together
            // with the locator's 20.
            out->length = 56;
            return true;
        case ZipRecordKind::kZip64Locator:
            out->length = 20;
            return true;
    }
    return false;
}
