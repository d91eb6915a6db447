#pragma once
// HTML pages (type 33, HTM): 8-bit pages that begin with an html or doctype tag and
// UTF-16LE pages that begin with a byte-order mark. The tracker ends a page at the
// first sector after its header that ends in zero fill; when it gives up, the owned
// FileHTMAnalyser searches for the closing tag.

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
    bool m_utf8 = false;          // the page declares UTF-8: its bytes must read as UTF-8
    uint32_t m_continuation = 0;  // continuation bytes the last UTF-8 lead byte still asks for
    bool m_notUtf8 = false;       // bytes that are no UTF-8 met in a page that declares it
    bool m_sawHtml = false;       // the page's own <html> tag was read
    bool m_inComment = false;
    const char* m_rawClose = nullptr;  // the end tag of the script or text area the page is in
};

// Steps 1 and 2 of the header check: "<HTML" or "<!DOCTYPE HTML", any case.
bool IsHtmlTagHeader(std::span<const uint8_t> sector);
// A UTF-16LE byte-order mark, then "<HTML>" in any case, or "<!".
bool IsUnicodeHtmlHeader(std::span<const uint8_t> sector);

}  // namespace RawSpeed
