/*
 * Decides whether a sector starts a JPEG picture and makes the tracker that then follows it. A
 * sector passes by its label at offset 6 or by its first four bytes. The in-block check trusts a
 * label alone, but sends an unlabelled start through its marker segments first, so it can refuse a
 * start that the plain header check accepts. Nothing read from one header is kept for the next.
 */
#include "raw/jpeg/JpegAnalyzer.h"

#include "base/ByteOrder.h"
#include "raw/jpeg/FileJPGAnalyser.h"
#include "raw/jpeg/JpegRawFileInfo.h"

namespace BruteForce {

namespace {

bool LabelAt6(std::span<const uint8_t> s, const char* label)
{
    if (s.size() < 10) return false;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = s[6 + static_cast<size_t>(i)];
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        uint8_t l = static_cast<uint8_t>(label[i]);
        if (l >= 'a' && l <= 'z') l = static_cast<uint8_t>(l - 32);
        if (c != l) return false;
    }
    return true;
}

bool StartsDbOrEe(std::span<const uint8_t> s)
{
    return s.size() >= 4 && s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF && (s[3] == 0xDB || s[3] == 0xEE);
}

bool IsFrameCode(uint8_t m)
{
    // C4, C8 and CC lie in the frame range but are no frame headers: Huffman tables, a reserved
    // code and arithmetic conditioning.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

bool IsPictureComponentCount(uint8_t count)
{
    return count == 3 || count == 4;
}

bool IsJpegHeader(std::span<const uint8_t> sector)
{
    return LabelAt6(sector, "JFIF") || LabelAt6(sector, "Exif") || StartsDbOrEe(sector);
}

bool JpegCheckSegmentsInBlock(std::span<const uint8_t> bytes)
{
    const uint64_t r = bytes.size();
    uint64_t p = 2;
    if (r < 3 || bytes[p] != 0xFF) return false;
    uint8_t components = 0;  // the frame's, once read
    for (int segment = 0; segment < 20480; ++segment) {
        if (p + 6 > r) return false;
        const uint8_t m = bytes[p + 1];
        bool scan = false;
        if (IsFrameCode(m)) {
            if (p + 10 > r) return false;
            if (bytes[p + 4] != 8 || !IsPictureComponentCount(bytes[p + 9])) return false;
            components = bytes[p + 9];
        } else if (m == 0xDA) {
            // A scan before any frame header fails here, as components is still 0.
            if (components == 0 || p + 10 > r) return false;
            // The first scan holds all the frame's components.
            if (bytes[p + 4] != components) return false;
            scan = true;
        }
        // The length counts its own two bytes but not the marker's, hence the 2 added below: a
        // segment at 2 with length 67 leads to 71. Code FF is given no length and moves on by two.
        const uint64_t length = m == 0xFF ? 0 : LoadBE16(&bytes[p + 2]);
        p += length + 2;
        // Even after the scan header, six more bytes must lie in the block.
        if (p + 6 > r) return false;
        if (scan) return true;
    }
    return true;
}

JpegAnalyzer::JpegAnalyzer() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileJPGAnalyser>()) {}

// Defined here because the header only declares FileJPGAnalyser, and unique_ptr needs the whole
// type to delete it.
JpegAnalyzer::~JpegAnalyzer() = default;

int JpegAnalyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsJpegHeader(sector)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

int JpegAnalyzer::MatchHeaderInBlock(std::span<const uint8_t> toBlockEnd, CRawFileInfo* info,
                                     uint32_t /*sectorSize*/, int64_t /*sectorNumber*/,
                                     int64_t /*windowFirstSector*/, int64_t /*blockEndSector*/)
{
    if (LabelAt6(toBlockEnd, "JFIF") || LabelAt6(toBlockEnd, "Exif")) {
        if (info) info->typeId = kTypeId;
        return 1;
    }
    if (!StartsDbOrEe(toBlockEnd) || !JpegCheckSegmentsInBlock(toBlockEnd)) return 0;
    // The hit map tells the FAT start-cluster recovery what starts here, so these
    // pictures are recorded as JPG too.
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* JpegAnalyzer::CreateRawFileInfo()
{
    return new JpegRawFileInfo();
}

}  // namespace BruteForce
