/*
 * Follows a movie candidate from box to box as its sectors arrive. FeedSector keeps the offset of
 * the next box header in m_nextBox, passes over sectors before it, and returns 2 to go on or 1
 * when the candidate is over. A moov box is searched for Exif tags on the way. Finish then settles
 * type, names and size from the counts and texts gathered, looking for a device name only if no
 * make is known. EndTracking closes a candidate that is still open and hands it to the walk on the
 * device.
 */
#include "raw/mov/MovRawFileInfo.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/media/TrackerSpan.h"
#include "raw/mov/FileMP4Analyser.h"
#include "raw/tiff/TiffDirectory.h"

using BruteForce::MovAnalyzer;

namespace {

// The comparison is exact, letter case included. ftyp is accepted here, so FeedSector has to catch
// the start of a following movie by itself.
bool IsAcceptedBox(const uint8_t* type, bool* large)
{
    static const char* const kPlain[] = {"ftyp", "free", "skip", "wide", "moov", "mvhd", "mvex", "trak",
                                         "udta", "meta", "meco", "moof", "mfra", "uuid", "pdin", "pnot"};
    static const char* const kLarge[] = {"mdat", "TSCM", "TSCR"};
    for (const char* t : kLarge) {
        if (std::memcmp(type, t, 4) == 0) {
            *large = true;
            return true;
        }
    }
    *large = false;
    for (const char* t : kPlain)
        if (std::memcmp(type, t, 4) == 0) return true;
    return false;
}

// A tag text: upper case, made safe for names and kept only when it is plain.
std::string DeviceText(const uint8_t* p, size_t n)
{
    std::string text(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    text = SanitizeTagText(text);
    return IsPlainTagText(text) ? text : std::string();
}

}  // namespace

void MovAnalyzer::MovRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t sectorNumber)
{
    // The empty span and null context make FindDeviceName return at once, so only what was
    // gathered earlier is used.
    Finish({}, sectorNumber, nullptr);
    // Without a proven end the walk on the device decides: a size left here would make the
    // searcher drop the candidate at the end of the scan.
    size = 0;
    // The walk belongs to the MovAnalyzer, so the pointer is good only as long as that analyser
    // lives. Any other analyser leaves it null.
    auto* owner = dynamic_cast<MovAnalyzer*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int MovAnalyzer::MovRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t sectorSize = static_cast<int64_t>(sector.size());
    // The brand test and the box headers need 16 bytes, and an empty sector would make the
    // division below divide by zero.
    if (sectorSize < 16) return 1;
    // A sector before the start ends a candidate that has boxes; one without boxes gets a negative
    // rel below and waits.
    if (startSector > sectorNumber && m_nextBox > 0) {
        Finish({}, sectorNumber, nullptr);
        return 1;
    }
    const int64_t rel = sectorNumber - startSector;
    const int64_t sectorStart = rel * sectorSize;
    // With 512-byte sectors and m_nextBox at 1300, sectors 0 and 1 are passed over and the header
    // is read in sector 2 (1300 / 512).
    if (rel < m_nextBox / sectorSize) return 2;
    // Only at offset 0 do bytes 8 to 10 belong to the major brand. Finish uses the flag to tell
    // MP4 from QuickTime.
    if (m_nextBox == 0 && std::memcmp(sector.data() + 8, "iso", 3) == 0) m_iso = 1;

    for (int n = 0; n < kBoxesPerSector; ++n) {
        const std::span<const uint8_t> box = TrackerSpanFrom(sector, context, sectorStart, m_nextBox);
        // A header across the end of the bytes in memory is read when the next block is in.
        if (box.size() < 16) return 2;
        uint64_t boxSize = RawReadU32(box.data(), false);
        if (boxSize < 8 && size != 1) {
            Finish(sector, sectorNumber, context);
            return 1;
        }
        bool large = false;
        if (!IsAcceptedBox(box.data() + 4, &large)) {
            Finish(sector, sectorNumber, context);
            return 1;
        }
        if (boxSize == 1 && large) {
            boxSize =
                (uint64_t{RawReadU32(box.data() + 8, false)} << 32) | RawReadU32(box.data() + 12, false);
            if (boxSize == 0 || boxSize < 16) {
                Finish(sector, sectorNumber, context);
                return 1;
            }
        }
        // An ftyp after two or more boxes is taken as the start of another file, so this one ends
        // before it. As the second box it is still let through.
        if (std::memcmp(box.data() + 4, "ftyp", 4) == 0 && m_boxCount > 1) {
            Finish(sector, sectorNumber, context);
            return 1;
        }
        // A size past any device ends the file before the box rather than wrapping around.
        if (boxSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - m_nextBox)) {
            Finish(sector, sectorNumber, context);
            return 1;
        }
        const bool moov = std::memcmp(box.data() + 4, "moov", 4) == 0;
        if (moov) ++m_moovCount;
        ++m_boxCount;
        m_nextBox += static_cast<int64_t>(boxSize);
        // m_nextBox is already past the moov box here, so the margin is counted from its end. The
        // span is cut to the box to keep the tag search out of the next one.
        if (moov && context &&
            m_nextBox + sectorNumber * sectorSize + 1024 < context->blockEndSector * sectorSize)
            ReadExifTags(box.first(std::min<size_t>(box.size(), boxSize)));
        // Small boxes can share a sector: after an ftyp of 24 bytes and a free of 8 the next
        // header is at 32, so the loop goes on without a new sector.
        if (m_nextBox >= sectorStart + sectorSize) return 2;
    }
    // Reached when the cap on boxes for one call runs out; the file then ends with the boxes
    // counted so far.
    Finish(sector, sectorNumber, context);
    return 1;
}

void MovAnalyzer::MovRawFileInfo::Finish(std::span<const uint8_t> sector, int64_t sectorNumber,
                                         RawScanContext* context)
{
    // A lone ftyp box is no movie, and size 0 says that no end was found.
    if (m_boxCount < 2) {
        size = 0;
        return;
    }
    // An iso major brand with one moov turns the QuickTime fallback of CompatibleBrands into MP4,
    // and the device search is skipped.
    if (typeId == kTypeMov && m_moovCount == 1 && m_iso) {
        typeId = kTypeMp4;
    } else if (m_make.empty()) {
        FindDeviceName(sector, sectorNumber, context);
    }
    // FindDeviceName may have just filled m_make, so it is tested again here; the group is cleared
    // only when neither make nor model is known.
    if (!m_model.empty()) {
        SetName(m_model);
    } else if (m_make.empty()) {
        SetGroup(kRawGroupNone, std::string());
    }
    // The file ends where the first box not counted would begin: ftyp 32, wide 8, mdat 10000 and
    // moov 2000 give 12040.
    size = m_nextBox;
    // A movie's index (its moov box) is part of it: a chain that ended without one stopped where
    // the copy was cut, before the index written after the media data.
    endGuessed = m_moovCount == 0;
}

void MovAnalyzer::MovRawFileInfo::FindDeviceName(std::span<const uint8_t> sector, int64_t sectorNumber,
                                                 RawScanContext* context)
{
    // The bytes before this sector are read from the window, so it must reach back two sectors.
    // EndTracking's empty span stops here too.
    if (sector.empty() || !context || sectorNumber - 2 < context->windowFirstSector) return;
    const int64_t sectorSize = static_cast<int64_t>(sector.size());
    const int64_t here = (sectorNumber - startSector) * sectorSize;
    const std::span<const uint8_t> around = TrackerSpanFrom(sector, context, here, here - 16);
    if (around.empty()) return;
    // Looks through 512 bytes from 16 before the sector; a key of 4 bytes can begin at 509 places
    // in them (512 - 4 + 1).
    const bool trex =
        FindBytes(around.first(std::min<size_t>(around.size(), 16 + 492 + 4)), "trex", 4, 509) >= 0;
    std::span<const uint8_t> keys;
    size_t positions = 512;
    if (trex) {
        // Going back 1298 bytes takes three sectors of 512 (1536), as two give only 1024.
        if (sectorNumber - 3 < context->windowFirstSector) return;
        keys = TrackerSpanFrom(sector, context, here, here - 1298);
        positions = 1024;
    } else {
        keys = around;
    }
    // Both keys start with 'i': a disk of movie headers asks this for every one of them.
    const size_t reach = std::min(positions, keys.size());
    for (size_t k = 0; k < reach; ++k) {
        const void* i = std::memchr(keys.data() + k, 'i', reach - k);
        if (!i) break;
        // k jumps to the 'i' found, and the loop's own step then moves past it if neither key
        // matches.
        k = static_cast<size_t>(static_cast<const uint8_t*>(i) - keys.data());
        for (const char* key : {"iPhone ", "iPad "}) {
            const size_t n = std::strlen(key);
            if (k + n > keys.size() || std::memcmp(keys.data() + k, key, n) != 0) continue;
            m_make = DeviceText(keys.data() + k, std::min<size_t>(20, keys.size() - k));
            if (!m_make.empty()) SetGroup(kRawGroupMov, m_make);
            // The first key found ends the search, even when DeviceText refused its text.
            return;
        }
    }
}

void MovAnalyzer::MovRawFileInfo::ReadExifTags(std::span<const uint8_t> box)
{
    const int64_t exif = FindBytes(box.first(std::min<size_t>(box.size(), 1024)), "Exif", 4, 1021);
    if (exif < 0) return;
    // The TIFF header follows "Exif" and two more bytes. Offsets in the directory count from this
    // header, hence the subspan.
    const size_t tiff = static_cast<size_t>(exif) + 6;
    if (tiff + 8 > box.size()) return;
    const std::span<const uint8_t> t = box.subspan(tiff);
    if (t[0] == 'I' && t[1] == 'I') {
        m_littleEndian = 1;
    } else if (t[0] != 'M' || t[1] != 'M') {
        return;
    }
    const bool le = m_littleEndian != 0;
    // Held in 64 bits so that adding 2 to a huge offset cannot wrap and pass the check.
    const uint64_t directory = RawReadU32(t.data() + 4, le);
    if (directory + 2 > t.size()) return;
    const uint32_t count = RawReadU16(t.data() + directory, le);
    // The offset of entry number count is the end of the table, so this one test covers every
    // entry read below.
    if (count < 1 || count > 512 || TiffEntryOffset(directory, count) > t.size()) return;
    for (uint32_t i = 0; i < count; ++i) {
        const TiffEntry entry = ReadTiffEntry(t.data() + TiffEntryOffset(directory, i), le);
        const uint16_t tag = entry.tag;
        if (tag != TiffTag::kMake && tag != TiffTag::kModel && tag != TiffTag::kDateTime) continue;
        const uint64_t value = entry.value;
        if (value >= t.size()) continue;
        const size_t n = std::min<size_t>(63, t.size() - value);
        if (tag == TiffTag::kMake) {
            m_make = DeviceText(t.data() + value, n);
            // A make that is empty or longer than 30 characters is dropped, which lets the model
            // take its place.
            if (!m_make.empty() && m_make.size() <= 30) {
                SetGroup(kRawGroupMov, m_make);
            } else {
                m_make.clear();
            }
        } else if (tag == TiffTag::kModel) {
            m_model = DeviceText(t.data() + value, n);
            // Without a make the model serves as the group, and m_model is cleared so that Finish
            // does not use it as the name as well.
            if (m_make.empty() && !m_model.empty()) {
                m_make = m_model;
                SetGroup(kRawGroupMov, m_make);
                m_model.clear();
            }
        } else {
            const std::string date(reinterpret_cast<const char*>(t.data() + value),
                                   strnlen(reinterpret_cast<const char*>(t.data() + value), n));
            // Only the length is checked: "2024:01:02 03:04:05" has 19 characters, and the bare
            // date has the least allowed, 10.
            if (date.size() >= 10 && date.size() <= 40) timeText = date;
        }
    }
}
