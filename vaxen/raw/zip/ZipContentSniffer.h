#pragma once
// The ZIP records the carver steps through (local and central directory headers, the
// end record and its Zip64 forms) and the rules that tell a document kind from the
// archive's member names and the bytes after them: Office Open XML, OpenDocument,
// EPUB, iWork, Outlook for Mac archives and tax files. All reads stay inside the
// bytes handed in; bytes past them count as zero.

#include <cstdint>
#include <span>
#include <string>

enum class ZipRecordKind { kNone, kLocal, kCentral, kEnd, kZip64End, kZip64Locator };

// The record's kind by its signature; a local header counts only with a compression
// method of at most 10 and a name shorter than 4097 bytes. Needs 4 bytes (30 for a local header).
ZipRecordKind GetZipRecordKind(std::span<const uint8_t> record);
// True when bytes[i] starts an end-of-central-directory record that stands at file offset `at`
// of an archive starting at offset 0: one disk, and its central directory ends right before it
// (or before the Zip64 end record and locator that precede it; bytes before i are readable). Such
// a record ends the archive (after its comment) whatever follows.
bool IsZipEndAt(std::span<const uint8_t> bytes, size_t i, uint64_t at);
// What the central directory says of where its archive starts, gathered as its records are walked
// from the carved start: an archive whose start was overwritten, carved from a member's header in its
// middle, names members before that header.
class ZipDirectoryFit {
public:
    // The central directory record `record` stands at `at` of the carved bytes.
    void NoteCentral(std::span<const uint8_t> record, uint64_t at);
    // The end record at bytes[i], offset `at` of the carved bytes, closes an archive that starts
    // where carving began: its directory lies where it says (IsZipEndAt), begins where the walk met
    // it, and its lowest member offset is 0.
    bool Closes(std::span<const uint8_t> bytes, size_t i, uint64_t at) const;

private:
    uint64_t m_firstCentral = UINT64_MAX;
    uint64_t m_lowestMember = UINT64_MAX;  // Zip64 members (offset 0xFFFFFFFF) are not counted
};

inline bool IsZipRecord(std::span<const uint8_t> record)
{
    return GetZipRecordKind(record) != ZipRecordKind::kNone;
}

struct ZipRecordRead {
    ZipRecordKind kind = ZipRecordKind::kNone;
    uint64_t length = 0;           // the step to the next record
    std::string name;              // member name of a local or central directory header
    uint16_t flags = 0;            // general-purpose flags of a local header
    bool coreFound = false;        // a local header named docProps/core.xml
    uint8_t savedHeader[30] = {};  // its first 30 bytes
    bool truncated = false;        // the record's fixed part or name runs past the bytes given
};

class ZipContentSniffer {
public:
    // The tracker's reader: names over 1024 bytes are refused; a 36-character name is
    // looked at for the tax-file rule only.
    static bool ReadTrackedRecord(std::span<const uint8_t> record, bool office, uint32_t* kind,
                                  ZipRecordRead* out);
    // The deferred walk's reader.
    static bool ReadRecord(std::span<const uint8_t> record, bool office, uint32_t* kind, ZipRecordRead* out);

private:
    static bool Read(std::span<const uint8_t> record, bool office, uint32_t* kind, ZipRecordRead* out,
                     bool tracker);
};

// The document kind a member name sets (the ordered rules); probe: the bytes after the name.
void ClassifyZipMember(bool central, const std::string& name, bool office, std::span<const uint8_t> probe,
                       bool tracker, uint32_t* kind);
