#pragma once
// HTML pages (type 33, HTM): 8-bit pages that begin with an html or doctype tag and
// UTF-16LE pages that begin with a byte-order mark. The tracker ends a page at its
// closing tag, or, with its end guessed, where its text stops or at zero fill before
// that tag; when it gives up, the owned FileHTMAnalyser searches for the closing tag.

#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileHTMAnalyser;

namespace RawSpeed {

class HTMLAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeHTM;
    class HTMLRawFileInfo;

    HTMLAnalyser();
    ~HTMLAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileHTMAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileHTMAnalyser> m_older;
};

class HTMLAnalyser::HTMLRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 1048576;

    HTMLRawFileInfo();
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    bool m_utf16 = false;
    bool m_highSurrogate = false;  // a UTF-16 page's last unit is the first half of a character pair
    bool m_utf8 = false;           // the page declares UTF-8: its bytes must read as UTF-8
    uint32_t m_continuation = 0;   // continuation bytes the last UTF-8 lead byte still asks for
    bool m_notUtf8 = false;        // bytes that are no UTF-8 met in a page that declares it
    bool m_sawHtml = false;        // the page's own <html> tag was read
    bool m_inComment = false;
    const char* m_rawClose = nullptr;  // the end tag of the script or text area the page is in
    bool m_sawLf = false;              // the page's line ends: line feeds met
    bool m_sawCr = false;              // carriage returns met
    // The page's tags, read byte by byte outside comments, scripts and text areas: which of the
    // common elements it opened, and whether it closed one it never opened (markup of another page
    // after a copy cut short: the end tags of elements that page opened before the cut).
    enum class TagState : uint8_t {
        Text,
        Open,
        EndOpen,
        Name,
        Attributes,
        AfterEquals,
        Quoted,
        Declaration,
        DeclarationDash,
        Comment,
        Bogus,
        Processing
    };
    void StepTag(uint8_t c);
    void EndTagName();
    TagState m_tag = TagState::Text;
    bool m_endTag = false;
    uint8_t m_quote = 0;       // the quote that ends the attribute value, or the processing text's "?" or "%"
    uint16_t m_history = 0;    // the two bytes before, the last in the low byte
    uint8_t m_nameLength = 0;  // kMaxName + 1 for a name no common element has
    static constexpr uint8_t kMaxName = 12;
    char m_name[kMaxName] = {};
    uint64_t m_opened[2] = {};       // the common elements whose start tag was met, by index
    uint64_t m_openedOther[2] = {};  // the other names whose start tag was met, by a hash of the name
    uint64_t m_strayOther[2] = {};   // the other names whose end tag came first, by the same hash
    uint8_t m_strayOtherNames = 0;   // how many of those (up to 2)
    bool m_tagsUnread = false;       // a sector was fed without its window: the tags are not all known
    bool m_strayEndTag = false;
};

// Steps 1 and 2 of the header check: "<HTML" or "<!DOCTYPE HTML", any case.
bool IsHtmlTagHeader(std::span<const uint8_t> sector);
// A UTF-16LE byte-order mark, then "<HTML>" in any case, or "<!".
bool IsUnicodeHtmlHeader(std::span<const uint8_t> sector);

}  // namespace RawSpeed
