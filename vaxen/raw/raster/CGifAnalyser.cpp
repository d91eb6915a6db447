#include "raw/raster/CGifAnalyser.h"

#include <algorithm>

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

void GifLzwCheck::Start(uint8_t minimumCodeSize, uint64_t pixels)
{
    if (!m_lengths) m_lengths = std::make_unique<uint16_t[]>(4096);
    m_expected = pixels;
    m_pixels = 0;
    m_bits = m_bitCount = 0;
    m_previous = -1;
    m_ended = false;
    // A picture's codes start at 2 to 8 bits (its colours' bits, at least 2).
    m_broken = minimumCodeSize < 2 || minimumCodeSize > 8;
    m_minimum = m_broken ? 2 : minimumCodeSize;
    m_clear = 1u << m_minimum;
    m_next = m_clear + 2;
    m_codeSize = m_minimum + 1u;
    for (uint32_t i = 0; i < m_clear; ++i) m_lengths[i] = 1;
}

void GifLzwCheck::Code(uint32_t code)
{
    if (code == m_clear) {
        m_next = m_clear + 2;
        m_codeSize = m_minimum + 1u;
        m_previous = -1;
        return;
    }
    if (code == m_clear + 1) {
        m_ended = true;
        return;
    }
    if (m_previous < 0) {
        // The first code after a clear is a colour.
        if (code >= m_clear) {
            m_broken = true;
            return;
        }
        ++m_pixels;
        m_previous = static_cast<int32_t>(code);
        return;
    }
    uint32_t length = 0;
    if (code < m_next) {
        length = m_lengths[code];
    } else if (code == m_next && m_next < 4096) {
        length = m_lengths[m_previous] + 1u;  // the previous string and its own first colour
    } else {
        m_broken = true;
        return;
    }
    m_pixels += length;
    if (m_next < 4096) {
        m_lengths[m_next] = static_cast<uint16_t>(std::min<uint32_t>(m_lengths[m_previous] + 1u, 4096));
        ++m_next;
        if (m_next == (1u << m_codeSize) && m_codeSize < 12) ++m_codeSize;
    }
    m_previous = static_cast<int32_t>(code);
}

void GifLzwCheck::Data(std::span<const uint8_t> bytes)
{
    for (const uint8_t b : bytes) {
        if (m_ended || m_broken) return;
        m_bits |= uint32_t{b} << m_bitCount;
        m_bitCount += 8;
        while (m_bitCount >= m_codeSize && !m_ended && !m_broken) {
            const uint32_t code = m_bits & ((1u << m_codeSize) - 1);
            m_bits >>= m_codeSize;
            m_bitCount -= m_codeSize;
            Code(code);
        }
    }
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
    // A sector left out: the pictures' data can no longer be followed byte for byte.
    if (m_lastSector >= 0 && sectorNumber != m_lastSector + 1) m_checking = false;
    m_lastSector = sectorNumber;
    auto feed = [&](int64_t from, int64_t n) {
        if (!m_inPicture || !m_checking || !m_check) return;
        const int64_t in = std::max<int64_t>(0, std::min(n, sectorSize - from));
        if (in > 0) m_check->Data(sector.subspan(static_cast<size_t>(from), static_cast<size_t>(in)));
        m_dataLeft = static_cast<uint32_t>(n - in);
    };
    if (m_firstSector) {
        m_firstSector = false;
        m_position = 13;
        if (sector[10] & 0x80) m_position += 3 * (int64_t{2} << (sector[10] & 7));
    } else if (m_dataLeft != 0) {
        const int64_t left = m_dataLeft;
        m_dataLeft = 0;
        feed(0, left);
    }
    while (m_position >= 0 && m_position < sectorSize) {
        const uint8_t b = sector[static_cast<size_t>(m_position)];
        if (m_inSubBlocks) {
            // A chain of data sub-blocks: each a length byte and its bytes, a zero length ends it.
            feed(m_position + 1, b);
            m_position += b + 1;
            if (b == 0) {
                m_inSubBlocks = false;
                if (m_inPicture && m_checking && m_check && !m_check->End()) m_pictureBroken = true;
                m_inPicture = false;
            }
        } else if (b == ',') {
            const int64_t packed = byteAt(m_position + 9);
            const uint8_t* dimensions = TrackerBytesAt(sector, context, 0, m_position + 5, 4);
            const uint64_t pixels = dimensions ? uint64_t{uint16_t(dimensions[0] | dimensions[1] << 8)} *
                                                     uint16_t(dimensions[2] | dimensions[3] << 8)
                                               : 0;
            m_position += 10;
            if (packed & 0x80) m_position += 3 * (int64_t{2} << (packed & 7));
            // The LZW code size, then the picture's sub-blocks.
            const uint8_t* codeSize = TrackerBytesAt(sector, context, 0, m_position, 1);
            if (!dimensions || !codeSize) m_checking = false;
            if (m_checking) {
                if (!m_check) m_check = std::make_unique<GifLzwCheck>();
                m_check->Start(*codeSize, pixels);
            }
            m_inPicture = true;
            m_position += 1;
            m_inSubBlocks = true;
        } else if (b == ';') {
            // The trailer is the file's last byte. A picture whose codes broke or stopped short
            // before it: the blocks after the break are another file's, which happened to end so.
            size += m_position + 1 - sectorSize;
            endGuessed = m_pictureBroken;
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
