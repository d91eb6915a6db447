/*
 * Recognises SQLite 3 databases, narrows some down to a specific type by their content, and
 * estimates the file's length from the pages that follow. The first sector fed fills the header
 * fields, and the later steps depend on them. After that, the sector holding the first cell goes
 * to CheckSchema, and each page start may go to CheckAddressBook and then to CheckPage, which
 * judges whether the database still continues. When it does not, or the size limit is passed,
 * Finish combines the walked length with the header's page count.
 */
#include "raw/sqlite/CFCPEvtAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "raw/RawScanContext.h"

namespace BruteForce {

int CFCPEvtAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // Compares the 15 visible characters; the NUL after them is not tested. On a match info is
    // written unconditionally, so it must not be null.
    if (s.size() < 100 || std::memcmp(s.data(), "SQLite format 3", 15) != 0) return 0;
    const uint32_t pageSize = LoadBE16(s.data() + 16);
    // Turns down 512-byte pages, and also the stored value 1 with which SQLite denotes 65536.
    if (pageSize == 0 || pageSize % 1024 != 0) return 0;
    if (s[59] > 3) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CFCPEvtAnalyser::CreateRawFileInfo()
{
    return new CFCPEvtFileInfo();
}

bool CFCPEvtFileInfo::ReadHeader(std::span<const uint8_t> s)
{
    if (s.size() < 112) return false;
    m_pageSize = LoadBE16(s.data() + 16);
    m_databasePages = LoadBE32(s.data() + 28);
    // SQLite's page count is current only if the change counter at 24 equals the copy at 92, which
    // was taken when the count was written.
    m_headerVouches = m_databasePages != 0 && LoadBE32(s.data() + 24) == LoadBE32(s.data() + 92);
    m_freelistPages = LoadBE32(s.data() + 36);
    // Page 1 has its b-tree header after the 100-byte file header, so 105 is that header's offset
    // 5 and 108 its first cell pointer.
    m_contentStart = LoadBE16(s.data() + 105);
    m_firstCell = LoadBE16(s.data() + 108);
    return m_pageSize != 0;
}

bool CFCPEvtFileInfo::CheckSchema(std::span<const uint8_t> s)
{
    uint8_t bytes[34] = {};
    // The modulo turns a file offset into a sector position and wraps at the end, so the read
    // stays inside s.
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = s[(m_firstCell + 10 + i) % 512 % s.size()];
    uint16_t units[17];
    for (size_t i = 0; i < 17; ++i) units[i] = LoadLE16(bytes + 2 * i);
    // The 34 bytes are 17 UTF-16 units, exactly the length of "tableactiveactive".
    const std::string text = Utf16ToUtf8(units, 17);
    if (text.rfind("tableactiveactive", 0) == 0) {
        typeId = kRawTypeMUSE;
        return true;
    }
    char buffer[512] = {};
    for (size_t i = 0; i < 200; ++i)
        buffer[i] = static_cast<char>(s[(m_contentStart + 10 + i) % 512 % s.size()]);
    if (std::strstr(buffer, "payload") && std::strstr(buffer, "metadata")) {
        typeId = kRawTypeSKETCH;
        return true;
    }
    return false;
}

// Looks for two cells on a leaf page whose record body begins with one of the two names; a single
// malformed cell rejects the page.
bool CFCPEvtFileInfo::CheckAddressBook(std::span<const uint8_t> page, uint32_t count)
{
    if (count < 1 || 2 * uint64_t{count} + 8 > page.size()) return false;
    int found = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const int32_t pointer = static_cast<int16_t>(LoadBE16(page.data() + 8 + 2 * k));
        if (pointer < 0 || static_cast<uint64_t>(pointer) + 3 > page.size()) return false;
        // Byte 0 of a cell is its payload size and byte 2 the record header's size. Read as
        // signed, values from 0x80 up, which start longer varints, turn negative and fail.
        const int32_t h = static_cast<int8_t>(page[pointer + 2]);
        if (h < 0 || static_cast<uint64_t>(pointer) + h + 2 > page.size()) return false;
        // Body length: payload 60 with header 7 leaves 53 bytes, starting at pointer + 9.
        const int32_t n = static_cast<int8_t>(page[pointer]) - h;
        if (n < 1 || n > 512) return false;
        char buffer[513] = {};
        const size_t from = static_cast<size_t>(pointer + h + 2);
        std::memcpy(buffer, page.data() + from, std::min<size_t>(static_cast<size_t>(n), page.size() - from));
        if (std::strlen(buffer) > 50) return false;
        if (std::strncmp(buffer, "ABCDRecord", 10) == 0 || std::strncmp(buffer, "ABCDPhoneNumber", 15) == 0) {
            if (++found == 2) return true;
        }
    }
    return false;
}

int CFCPEvtFileInfo::Finish(int64_t sectorNumber)
{
    // Once CheckSchema has recognised the file, freelist pages are not added to the walked length.
    if (!m_schemaPending) m_freelistPages = 0;
    // Takes the trailing zero pages off again. With 1024-byte pages, an end at offset 11264 after
    // five zero pages gives 11264 - 5120 = 6144, plus any freelist pages.
    const int64_t walked =
        std::min<int64_t>(int64_t{m_freelistPages} * m_pageSize + static_cast<int64_t>(m_offset) -
                              int64_t{m_zeroPages} * m_pageSize,
                          kLimit);
    size = walked;
    const int64_t header = int64_t{m_databasePages} * m_pageSize;
    if (typeId == kRawTypeSKETCH && header >= walked - 3 * int64_t{m_pageSize} &&
        header <= walked + 3 * int64_t{m_pageSize})
        size = header;
    // The header's page count holds the freelist pages already; it is the length when the
    // header vouches for it and the pages walked reach that far.
    if (m_headerVouches && header > 0 && header <= kLimit &&
        header <= static_cast<int64_t>(m_offset) + int64_t{m_pageSize})
        size = header;
    if (size < 0) size = 0;
    char stem[64];
    std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
    nameStem = stem;
    return 1;
}

// Judges a page by its first byte: the listed values continue the file and reset the zero run, 0
// needs a closer look, and anything else ends it.
FeedResult CFCPEvtFileInfo::CheckPage(std::span<const uint8_t> s)
{
    const uint8_t b = s[0];
    switch (b) {
        case 1:
        case 2:
        case 5:
        case 8:
        case 10:
        case 13:
        case 0x41:
            m_runStarted = false;
            m_zeroPages = 0;
            m_lastLink = 0;
            return FeedResult::kMoreWanted;
        case 0: {
            // Low byte of the big-endian number in the page's first four bytes, where SQLite's
            // overflow and freelist trunk pages link to the next page.
            const int32_t c = static_cast<int8_t>(s[3]);
            if (!m_runStarted && c != 0) {
                m_lastLink = c;
                m_runStarted = true;
                ++m_zeroPages;
                return FeedResult::kMoreWanted;
            }
            // Links that rise by one, such as 7, 8, 9, show a chain still in use, so the zero
            // count starts over.
            if (m_lastLink + 1 == c) {
                m_zeroPages = 0;
                m_lastLink = c;
                return FeedResult::kMoreWanted;
            }
            m_lastLink = c;
            // After a b-tree page, five all-zero pages raise the count to 5 and the sixth ends the
            // file.
            if (m_zeroPages >= 5) return FeedResult::kEnded;
            if (s[4] == 0)
                ++m_zeroPages;
            else
                m_zeroPages = 0;
            return FeedResult::kMoreWanted;
        }
        default:
            return FeedResult::kEnded;
    }
}

int CFCPEvtFileInfo::FeedSector(std::span<const uint8_t> s, int64_t sectorNumber, RawScanContext* context)
{
    if (!context || sectorNumber < startSector || s.size() < 512) return 2;
    m_offset = static_cast<uint64_t>(sectorNumber - startSector) * s.size();
    if (m_pageSize == 0) {
        if (ReadHeader(s)) return 2;
        size = 0;
        return 1;
    }
    if (m_schemaPending && m_offset <= m_firstCell && m_firstCell < m_offset + s.size() &&
        context->blockEndSector - sectorNumber >= 2 && CheckSchema(s))
        m_schemaPending = false;
    // From here on only page starts matter: with 4096-byte pages and 512-byte sectors, every
    // eighth sector.
    if (m_offset % m_pageSize != 0) return 2;
    const uint32_t cells = LoadBE16(s.data() + 3);
    if (cells >= 26 && cells <= 34) {
        const int64_t perPage = m_pageSize / s.size();
        if (context->blockEndSector - sectorNumber < perPage) return 2;
        const uint64_t at = context->sectorOffset;
        // The cells may lie anywhere on the page, so the check runs only if the window holds all
        // of it.
        if (at + m_pageSize <= context->window.size() &&
            CheckAddressBook(context->window.subspan(at, m_pageSize), cells))
            typeId = kRawTypeABCDDB;
    }
    if (size > kLimit) {
        size = 0;
        return 1;
    }
    if (static_cast<int64_t>(m_offset) > kLimit) return Finish(sectorNumber);
    return CheckPage(s) == FeedResult::kEnded ? Finish(sectorNumber) : 2;
}

}  // namespace BruteForce
