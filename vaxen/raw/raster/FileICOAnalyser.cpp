#include "raw/raster/FileICOAnalyser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"

namespace {

// An icon's image is a bitmap without its file header (an information header of one of the known
// sizes) or a whole PNG.
bool IconImageStartsAt(std::span<const uint8_t> sector, uint64_t at)
{
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (at + sizeof kPng > sector.size()) return false;
    if (std::memcmp(&sector[at], kPng, sizeof kPng) == 0) return true;
    const uint32_t header = LoadLE32(&sector[at]);
    return header == 12 || header == 40 || header == 52 || header == 56 || header == 108 || header == 124;
}

// The index of pixel x of a row of `bits`-bit indices (1, 4 or 8), the first pixel in a byte's high
// bits.
uint8_t IndexAt(const uint8_t* row, uint64_t x, uint32_t bits)
{
    if (bits == 8) return row[x];
    if (bits == 4) return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

// Whether every pixel of the rows [0, rows) of a 32-bit picture is wholly opaque (alpha 255); false
// when a read fails.
bool RowsAllOpaque(CSectorWindowReader& reader, const FileBMPAnalyser::PalettePicture& picture, uint64_t rows)
{
    uint8_t row[256 * 4];
    const size_t length = static_cast<size_t>(picture.stride);
    if (picture.bits != 32 || length > sizeof row) return false;
    for (uint64_t r = 0; r < rows; ++r) {
        if (!reader.Copy(picture.pixels + r * picture.stride, row, length)) return false;
        for (uint64_t x = 0; x < picture.across; ++x)
            if (row[x * 4 + 3] != 0xFF) return false;
    }
    return true;
}

}  // namespace

int FileICOAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 6 + 16 * 16) return 0;
    const uint16_t kind = LoadLE16(&sector[2]);
    const uint16_t count = LoadLE16(&sector[4]);
    if ((kind != 1 && kind != 2) || count < 1 || count > 16) return 0;
    const uint64_t directoryEnd = 6 + uint64_t{count} * 16;
    uint64_t size = 6;
    uint64_t firstImage = UINT64_MAX;
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = &sector[6 + size_t{i} * 16];
        if (entry[3] != 0 || LoadLE16(entry + 6) > 256) return 0;
        // An icon's colour planes are 0 or 1 (a cursor keeps its hot spot there).
        if (kind == 1 && LoadLE16(entry + 4) > 1) return 0;
        const uint32_t imageSize = LoadLE32(entry + 8);
        const uint32_t imageAt = LoadLE32(entry + 12);
        if (imageSize > 0xA00000 || imageAt > 0xA00000 || imageAt < directoryEnd) return 0;
        firstImage = std::min<uint64_t>(firstImage, imageAt);
        size += uint64_t{imageSize} + 16;
    }
    if (size > 0x100000) return 0;
    // The images follow the directory, the first right after it: a run of bytes that only looks like
    // a directory points elsewhere, or at no image.
    if (firstImage != directoryEnd || !IconImageStartsAt(sector, firstImage)) return 0;
    if (info) {
        info->typeId = kind == 1 ? kRawTypeICO : kRawTypeCUR;
        info->size = static_cast<int64_t>(size);
    }
    return 1;
}

void FileICOAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    uint8_t directory[6 + 16 * 16];
    if (!reader.Copy(0, directory, 6)) return;
    const uint16_t count = LoadLE16(directory + 4);
    if (count < 1 || count > 16 || !reader.Copy(6, directory + 6, size_t{count} * 16)) return;
    const uint16_t kind = LoadLE16(directory + 2);
    const uint64_t size = static_cast<uint64_t>(info->size);
    for (uint16_t i = 0; i < count && !info->endGuessed; ++i) {
        const uint8_t* entry = directory + 6 + size_t{i} * 16;
        const uint64_t imageSize = LoadLE32(entry + 8);
        const uint64_t imageAt = LoadLE32(entry + 12);
        uint8_t header[40];
        if (imageAt + imageSize > size || imageSize < 12 || !reader.Copy(imageAt, header, 12)) continue;
        // A bitmap without its file header, its height counting the rows of the mask after its own:
        // an information header of 12 bytes (16-bit fields, 3-byte palette entries) or of 40 and more
        // (the same first 40 bytes).
        const uint32_t headerSize = LoadLE32(header);
        int64_t width = 0;
        int64_t height = 0;
        uint32_t bits = 0;
        uint32_t compression = 0;
        uint32_t used = 0;
        if (headerSize == 12) {
            width = LoadLE16(header + 4);
            height = LoadLE16(header + 6) / 2;
            bits = LoadLE16(header + 10);
        } else if ((headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 ||
                    headerSize == 124) &&
                   imageSize >= sizeof header && reader.Copy(imageAt, header, sizeof header)) {
            width = static_cast<int32_t>(LoadLE32(header + 4));
            height = static_cast<int32_t>(LoadLE32(header + 8)) / 2;
            bits = LoadLE16(header + 14);
            compression = LoadLE32(header + 16);
            used = LoadLE32(header + 32);
        } else {
            continue;
        }
        if (width <= 0 || width > 256 || height < 2 || height > 256) continue;
        FileBMPAnalyser::PalettePicture picture;
        picture.bits = bits;
        picture.across = static_cast<uint64_t>(width);
        picture.stride = static_cast<uint64_t>((width * bits + 31) / 32 * 4);
        picture.rows = static_cast<uint64_t>(height);
        // The mask's rows follow the picture's in the image.
        picture.endsTheFile = false;
        if (bits == 24 || bits == 32) {
            // A 32-bit picture's channel masks follow a 40-byte header (compression 3).
            if (compression != 0 && !(compression == 3 && bits == 32)) continue;
            picture.pixels = imageAt + headerSize + (compression == 3 && headerSize == 40 ? 12 : 0);
            if (picture.pixels + picture.stride * picture.rows > imageAt + imageSize) continue;
            if (bits == 32 && EndsInZerosAfterCut(info, reader, picture, imageAt + imageSize)) return;
            if (const uint64_t old = bits == 32 ? AlphaTurnsToOldData(info, reader, picture) : 0) {
                // The row before the first old one may hold the cut too: the file keeps the sectors
                // before it.
                const uint64_t end = (picture.pixels + (old - 1) * picture.stride) / 512 * 512;
                info->size = static_cast<int64_t>(std::max<uint64_t>(end, 512));
                info->endGuessed = true;
                return;
            }
            m_rows.ProveIconRows(info, device, picture);
            if (bits == 32 && compression == 0 && !info->endGuessed &&
                MaskDisagrees(info, reader, picture, imageAt + imageSize)) {
                info->endGuessed = true;
                return;
            }
            continue;
        }
        // Palette pictures: 4-byte entries (a 12-byte header's are 3 bytes: not looked at).
        if (headerSize == 12 || compression != 0 || (bits != 1 && bits != 4 && bits != 8) || height < 3 ||
            used > (1u << bits))
            continue;
        picture.palette = imageAt + headerSize;
        picture.entries = used ? used : 1u << bits;
        picture.pixels = picture.palette + picture.entries * 4;
        if (picture.pixels + picture.stride * picture.rows > imageAt + imageSize) continue;
        m_rows.ProvePaletteRows(info, device, picture);
        if (!info->endGuessed && ZeroRowsAfterAnEdge(info, reader, picture, imageAt + imageSize)) {
            info->endGuessed = true;
            info->keepsZeroEnd = true;
            return;
        }
        // (A cursor's mask may invert the screen under its pixels on purpose.)
        if (kind == 1 && !info->endGuessed && MaskDisagrees(info, reader, picture, imageAt + imageSize)) {
            info->endGuessed = true;
            return;
        }
    }
}

bool FileICOAnalyser::EndsInZerosAfterCut(CRawFileInfo* info, CSectorWindowReader& reader,
                                          const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd)
{
    // The zeros start a row or more before the picture's last, its mask (when it has one) all zero.
    const uint64_t lastRow = picture.pixels + (picture.rows - 1) * picture.stride;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(), imageEnd - picture.pixels)) return false;
    const uint64_t zeros = FileBMPAnalyser::ZeroTailStart(reader, picture.pixels, imageEnd);
    if (zeros > lastRow) return false;
    // The rows before the one the zeros start in: a picture opaque throughout them does not turn
    // wholly transparent (zero alpha) in the rows after them all at once, its mask saying opaque.
    const uint64_t rows = (zeros - picture.pixels) / picture.stride;
    if (rows == 0 || !RowsAllOpaque(reader, picture, rows)) return false;
    info->endGuessed = true;
    info->keepsZeroEnd = true;
    return true;
}

uint64_t FileICOAnalyser::AlphaTurnsToOldData(CRawFileInfo* info, CSectorWindowReader& reader,
                                              const FileBMPAnalyser::PalettePicture& picture)
{
    // Looked at: the first row not wholly opaque from its first pixel that is not (and the one before
    // it), and the two rows after it. There other data's bytes in the alpha lane are seldom 255 (under
    // one in eight of these pixels), and they jump from pixel to pixel by 0x20 and more over a third of
    // them at least (random bytes over nine in ten, a program's tables or a document's records over a
    // third). A picture opaque up to that row does not lose its whole opaque body there at once but
    // along its shape's outline (rounded corners, a jagged edge, letters cut out of it: 255 over most
    // of the row), or along a straight edge into an even alpha (0 or one blend) that does not jump.
    // Among 1 694 whole icons (this machine's as ImageMagick and icotool write them, 16 to 256 pixels,
    // 4 to 32 bits, with and without masks; photos at 16 to 128 pixels; photos with rounded corners,
    // a jagged top or letters cut out of them) none reads so; of opaque 32-bit icons cut at random
    // before other files' bytes, about three in four do.
    constexpr uint64_t kLooked = 3;
    constexpr uint64_t kJumps = 8;
    const uint64_t across = picture.across;
    const uint64_t stride = picture.stride;
    if (picture.bits != 32 || across == 0 || across > 256 || stride != across * 4 || picture.rows < 2 ||
        picture.rows > 256)
        return 0;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(), stride * picture.rows)) return 0;
    uint8_t row[256 * 4];
    uint64_t r = 0;
    uint64_t x = 0;
    for (; r < picture.rows; ++r) {
        if (!reader.Copy(picture.pixels + r * stride, row, static_cast<size_t>(stride))) return 0;
        for (x = 0; x < across && row[x * 4 + 3] == 0xFF; ++x) {
        }
        if (x < across) break;
    }
    if (r == 0 || r == picture.rows) return 0;
    uint64_t pairs = 0;
    uint64_t jumps = 0;
    uint64_t opaque = 0;
    for (uint64_t k = r; k < std::min(picture.rows, r + kLooked); ++k) {
        if (k != r && !reader.Copy(picture.pixels + k * stride, row, static_cast<size_t>(stride))) return 0;
        for (uint64_t i = (k == r ? std::max<uint64_t>(x, 1) : 1); i < across; ++i) {
            const int a = row[(i - 1) * 4 + 3];
            const int b = row[i * 4 + 3];
            const bool edge = (a == 0 || a == 0xFF) && (b == 0 || b == 0xFF);
            ++pairs;
            opaque += b == 0xFF;
            jumps += !edge && (a > b ? a - b : b - a) >= 0x20;
        }
    }
    return jumps >= kJumps && jumps * 3 >= pairs && opaque * 8 < pairs ? r : 0;
}

bool FileICOAnalyser::ZeroRowsAfterAnEdge(CRawFileInfo* info, CSectorWindowReader& reader,
                                          const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd)
{
    // The rows before the zeros: the last kClear of them hold no pixel of index 0 (up to where the
    // zeros start), the rows before those do (its first colour is one of the picture's), and none is
    // index 0 throughout (a band of it at the other edge: a letterbox). None of the 1 694 whole icons
    // above (among them photos under a band at their top, black or shading into black, and
    // letterboxed) reads so.
    constexpr uint64_t kClear = 4;
    constexpr uint64_t kUsed = 4;  // pixels of index 0 before the clear rows, at least
    const uint64_t across = picture.across;
    const uint64_t stride = picture.stride;
    const uint64_t maskStride = (across + 31) / 32 * 4;
    const uint64_t mask = picture.pixels + picture.rows * stride;
    if ((picture.bits != 4 && picture.bits != 8) || across == 0 || across > 256 || stride > 256 ||
        stride * 8 < across * picture.bits || picture.rows < kClear + 2 || picture.rows > 256 ||
        mask + maskStride * picture.rows > imageEnd)
        return false;
    // A band a program draws (a letterbox, a frame) is black, white or a grey: where the first
    // colour is one, its rows at the top tell nothing.
    uint8_t colour[3];
    if (picture.entries == 0 || !reader.Copy(picture.palette, colour, sizeof colour) ||
        (colour[0] == colour[1] && colour[1] == colour[2]))
        return false;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(), imageEnd - picture.pixels)) return false;
    const uint64_t zeros = FileBMPAnalyser::ZeroTailStart(reader, picture.pixels, imageEnd);
    if (zeros == UINT64_MAX || zeros >= mask || zeros == picture.pixels) return false;
    // The first row of index 0 throughout, up to the end of the picture and of its mask.
    const uint64_t zeroRow = (zeros - picture.pixels + stride - 1) / stride;
    if (zeroRow < kClear + 1 || zeroRow >= picture.rows) return false;
    uint8_t row[256];
    uint64_t used = 0;
    for (uint64_t r = 0; r < zeroRow; ++r) {
        if (!reader.Copy(picture.pixels + r * stride, row, static_cast<size_t>(stride))) return false;
        // The cut row's pixels up to the zeros (a byte of them holds its own pixels' indices).
        const uint64_t rowStart = picture.pixels + r * stride;
        const uint64_t end =
            r + 1 < zeroRow ? across : std::min(across, (zeros - rowStart) * 8 / picture.bits);
        uint64_t first = 0;
        for (uint64_t x = 0; x < end; ++x) first += IndexAt(row, x, picture.bits) == 0;
        if (r + 1 < zeroRow && first == across) return false;
        if (r + kClear >= zeroRow) {
            if (first != 0) return false;
        } else {
            used += first;
        }
    }
    return used >= kUsed;
}

bool FileICOAnalyser::MaskDisagrees(CRawFileInfo* info, CSectorWindowReader& reader,
                                    const FileBMPAnalyser::PalettePicture& picture, uint64_t imageEnd)
{
    const uint64_t maskStride = (picture.across + 31) / 32 * 4;
    const uint64_t mask = picture.pixels + picture.rows * picture.stride;
    const bool palette = picture.bits == 1 || picture.bits == 4 || picture.bits == 8;
    if ((!palette && picture.bits != 32) || picture.across > 256 || picture.stride > 256 * 4 ||
        picture.stride * 8 < picture.across * picture.bits || mask + maskStride * picture.rows > imageEnd)
        return false;
    const uint64_t entries = palette ? std::min<uint64_t>(picture.entries, 256) : 0;
    if (!m_budget.Take(info->startSector, reader.GetSectorSize(),
                       entries * 4 + (picture.stride + maskStride) * picture.rows))
        return false;
    // Which entries are black (an index past the palette is not).
    bool black[256] = {};
    for (uint64_t e = 0; e < entries; ++e) {
        uint8_t colour[3];
        if (!reader.Copy(picture.palette + e * 4, colour, 3)) return false;
        black[e] = colour[0] == 0 && colour[1] == 0 && colour[2] == 0;
    }
    uint8_t row[256 * 4];
    uint8_t bits[256 / 8];
    uint64_t setOverColour = 0;   // palette: mask set over a pixel not black
    uint64_t setOverOpaque = 0;   // 32 bits: mask set, alpha 255
    uint64_t clearOverClear = 0;  // 32 bits: mask clear, alpha 0
    bool maskSet = false;
    bool alphaUsed = false;
    for (uint64_t r = 0; r < picture.rows; ++r) {
        if (!reader.Copy(picture.pixels + r * picture.stride, row, static_cast<size_t>(picture.stride)) ||
            !reader.Copy(mask + r * maskStride, bits, static_cast<size_t>((picture.across + 7) / 8)))
            return false;
        for (uint64_t x = 0; x < picture.across; ++x) {
            const bool set = (bits[x / 8] >> (7 - x % 8)) & 1;
            maskSet |= set;
            if (palette) {
                setOverColour += set && !black[IndexAt(row, x, picture.bits)];
                continue;
            }
            const uint8_t alpha = row[x * 4 + 3];
            alphaUsed |= alpha != 0;
            setOverOpaque += set && alpha == 0xFF;
            clearOverClear += !set && alpha == 0;
        }
    }
    // Pixels that disagree: a few, not one (a writer's slip at an edge); for a palette picture one in
    // 16 of its pixels too (an old editor's "inverse screen" colour, a detail or two).
    constexpr uint64_t kPixels = 8;
    if (palette) return setOverColour >= kPixels && setOverColour * 16 >= picture.across * picture.rows;
    return setOverOpaque >= kPixels || (maskSet && alphaUsed && clearOverClear >= kPixels);
}
