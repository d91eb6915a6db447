#include "raw/raster/CGifAnalyser.h"

#include "raw/TrackerWindow.h"

namespace BruteForce {

int CGifAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 6 || (sector[4] != '7' && sector[4] != '9') || sector[5] != 'a') return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* CGifAnalyser::CreateRawFileInfo()
{
    return new CGifFileInfo();
}

int CGifFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context)
{
    const auto sectorSize = static_cast<int64_t>(sector.size());
    if (sectorSize < 16) return 2;
    if (size > CGifAnalyser::kSizeCap - sectorSize) {
        size = CGifAnalyser::kSizeCap;
        endGuessed = true;
        return 1;
    }
    size += sectorSize;
    // A byte the blocks need beyond the readable bytes counts as zero, as stale buffer
    // bytes past the block's end would.
    auto byteAt = [&](int64_t pos) -> int64_t {
        const uint8_t* p = TrackerBytesAt(sector, context, 0, pos, 1);
        return p ? *p : 0;
    };
    (void)sectorNumber;
    if (m_firstSector) {
        m_firstSector = false;
        m_position = 13;
        if (sector[10] & 0x80) m_position += 3 * (int64_t{2} << (sector[10] & 7));
    }
    while (m_position >= 0 && m_position < sectorSize) {
        const uint8_t b = sector[static_cast<size_t>(m_position)];
        if (m_inSubBlocks) {
            // A chain of data sub-blocks: each a length byte and its bytes, a zero length ends it.
            m_position += b + 1;
            if (b == 0) m_inSubBlocks = false;
        } else if (b == ',') {
            const int64_t packed = byteAt(m_position + 9);
            m_position += 10;
            if (packed & 0x80) m_position += 3 * (int64_t{2} << (packed & 7));
            m_position += 1;  // the LZW code size, then the picture's sub-blocks
            m_inSubBlocks = true;
        } else if (b == ';') {
            // The trailer is the file's last byte.
            size += m_position + 1 - sectorSize;
            return 1;
        } else if (b == '!') {
            m_position += 2;  // the introducer and the label, then the extension's sub-blocks
            m_inSubBlocks = true;
        } else {
            // Between blocks stands a picture, an extension or the trailer; anything else is where
            // a picture cut short meets zeros or another file: it ends before it, as far as known.
            size += m_position - sectorSize;
            endGuessed = true;
            return 1;
        }
    }
    m_position -= sectorSize;
    return 2;
}

}  // namespace BruteForce
