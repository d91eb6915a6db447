/*
 * Matches UTF-16LE pages by their first four bytes, then checks the opening tag and finds the end
 * on the device. ReadUnit and UnitsAre do all reads after the first, so an unreadable byte counts
 * as no match.
 */
#include "raw/markup/FileUnicodeHTMAnalyser.h"

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/markup/HTMLAnalyser.h"

namespace {

bool ReadUnit(CSectorWindowReader& reader, uint64_t offset, uint16_t* unit)
{
    const uint8_t* a = reader.GetData(offset);
    if (!a) return false;
    // Copied before the second GetData call, so that nothing depends on the first pointer staying
    // valid.
    const uint8_t low = *a;
    const uint8_t* b = reader.GetData(offset + 1);
    if (!b) return false;
    *unit = static_cast<uint16_t>(low | (*b << 8));
    return true;
}

uint16_t Upper(uint16_t unit)
{
    return unit >= 'a' && unit <= 'z' ? static_cast<uint16_t>(unit - 32) : unit;
}

// The code units from offset spell the text, ignoring case.
bool UnitsAre(CSectorWindowReader& reader, uint64_t offset, const char* text)
{
    for (uint64_t i = 0; text[i]; ++i) {
        uint16_t unit;
        if (!ReadUnit(reader, offset + 2 * i, &unit) || unit == 0) return false;
        if (Upper(unit) != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
}

}  // namespace

int FileUnicodeHTMAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 4 || sector[0] != 0xFF || sector[1] != 0xFE || sector[2] != '<' || sector[3] != 0)
        return 0;
    if (info) info->typeId = kRawTypeHTM;
    return 1;
}

bool FileUnicodeHTMAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->startSector < 0) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    if (!reader.GetData(0)) return false;
    uint16_t bang = 0;
    // The page must open with the tag or have '!' as its second character, as a document type
    // does; the loop below then wants the tag within the first 500 bytes or so.
    if (!UnitsAre(reader, 2, "<HTML>") && !(ReadUnit(reader, 4, &bang) && bang == '!')) return false;
    bool tag = false;
    for (uint64_t at = 2; at <= 498 && !tag; at += 2) tag = UnitsAre(reader, at, "<HTML>");
    if (!tag) return false;
    // Skips the two-byte mark and the 12 bytes of an opening tag.
    uint64_t offset = 14;
    for (; offset <= 1048576; offset += 2) {
        uint16_t unit;
        if (!ReadUnit(reader, offset, &unit)) return false;
        if (unit == '<' && UnitsAre(reader, offset, "</HTML>")) {
            // The tag takes 14 bytes and one more unit is kept: a tag at 1000 gives 1016.
            offset += 16;
            break;
        }
        if (unit == 0 || unit == 0xFFFF || unit == 0xFEFF) break;
    }
    info->size = static_cast<int64_t>(offset);
    return true;
}
