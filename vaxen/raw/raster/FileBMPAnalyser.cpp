#include "raw/raster/FileBMPAnalyser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"

int FileBMPAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 54 || sector[0] != 'B' || sector[1] != 'M') return 0;
    if (LoadLE16(&sector[6]) != 0 || LoadLE16(&sector[8]) != 0) return 0;
    const uint32_t headerSize = LoadLE32(&sector[14]);
    // The information headers of Windows 3 (40 bytes), 95 (108) and 98 (124): the same fields in the
    // first 40 bytes.
    if (headerSize != 40 && headerSize != 108 && headerSize != 124) return 0;
    // A file size that cannot hold the headers is no bitmap: such bytes inside a bitmap's pixels (a
    // top-down picture's dark rows) would otherwise end the whole picture they lie in.
    const uint32_t stated = LoadLE32(&sector[2]);
    if (stated < 14 + headerSize) return 0;
    if (info) {
        info->typeId = kRawTypeBMP;
        info->size = stated;
        // The rows the header gives, for uncompressed pixels: a size that cannot hold them, or that
        // claims far more than they take (without a colour profile after them: only a 124-byte header
        // places one there), is no proof of the file's end.
        const int64_t width = static_cast<int32_t>(LoadLE32(&sector[18]));
        const int64_t height = std::llabs(static_cast<int32_t>(LoadLE32(&sector[22])));
        const uint32_t bits = LoadLE16(&sector[28]);
        const uint32_t compression = LoadLE32(&sector[30]);
        const uint32_t pixels = LoadLE32(&sector[10]);
        const bool plain = compression == 0 || compression == 3;
        if (plain && width > 0 && width <= 1 << 20 && height <= 1 << 20 &&
            (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
            const int64_t stride = (width * bits + 31) / 32 * 4;
            const int64_t rows = int64_t{pixels} + stride * height;
            if (stated < rows || (headerSize != 124 && stated > rows + 1024)) {
                info->size = stated < rows ? rows : stated;
                info->endGuessed = true;
            }
        }
    }
    return 1;
}

namespace {

// Sums of the byte distances of a row to the row before (`down`) and to the same channel of the pixel
// before (`across`), over the row's bytes after its first pixel. Written as the compiler turns into
// sums of absolute differences over 16 bytes a step: a disk of such headers asks this dozens of
// times for every sector. 32-bit sums hold 16 M bytes' distances; longer rows are summed in such
// pieces.
void RowDistances(const uint8_t* row, const uint8_t* before, size_t length, uint32_t pixelBytes,
                  uint64_t* down, uint64_t* across)
{
    *down = 0;
    *across = 0;
    for (size_t from = pixelBytes; from < length;) {
        const size_t to = std::min<size_t>(length, from + (size_t{1} << 24));
        uint32_t d = 0;
        uint32_t c = 0;
        for (size_t i = from; i < to; ++i) {
            d += static_cast<uint32_t>(std::abs(int{row[i]} - int{before[i]}));
            c += static_cast<uint32_t>(std::abs(int{row[i]} - int{row[i - pixelBytes]}));
        }
        *down += d;
        *across += c;
        from = to;
    }
}

// Row bytes that read as old data rather than a picture, by their distances over n bytes: each byte
// far from the same byte of the row before and from the same channel of the pixel before, as in
// compressed or random bytes. A picture's neighbouring pixels are close on the whole, even in a
// rough one.
bool OldRowDistances(uint64_t down, uint64_t across, uint64_t n)
{
    return n > 0 && down > 60 * n && across > 60 * n;
}

// Bytes that take many values: at least half as many as their count, up to 96 (a 512-byte piece of
// compressed or random bytes takes about 220, of a sound's 16-bit samples 100 or more). A drawing's
// or a page of text's rows, a few colours and their blends, read as rough as old data to the
// distances above but take at most about 85 (the rows of 1 412 pictures of this machine's and of 64
// pages of small text).
bool TakesManyValues(const uint8_t* bytes, size_t length)
{
    bool seen[256] = {};
    size_t values = 0;
    for (size_t i = 0; i < length; ++i) {
        values += !seen[bytes[i]];
        seen[bytes[i]] = true;
    }
    return values >= std::min<size_t>(96, length / 2);
}

// Whether a row's distance to the row before reads as another picture's row (below): far from it, and
// 2.2 times as far as from the pixel before. (Another bitmap's 8-bit indices, a picture of their own
// read three bytes a pixel, sit 2.3 to 3.3 times as far from the row before.)
bool FarFromRowBefore(uint64_t down, uint64_t across, uint64_t n)
{
    return down >= 20 * n && 5 * down >= 11 * across;
}

// A row of another picture's pixels, laid out at another width (another bitmap's rows, or a raw
// picture's, left as old data): each pixel close to the one before it, as in any picture, but over
// twice as far from the bytes a row of this picture's width before it (above), and far from those two
// rows before, 1.6 times as far as from the pixel before (which a picture's one-row lines and stripes
// are not: a line's row is far from the row before, the row after it close to the row two before). A
// picture's rows are about as close to the row before as to the pixel before (a smooth one's within
// 1.5 times).
bool LooksLikeOtherPicturesRow(const uint8_t* row, const uint8_t* before, const uint8_t* twoBefore,
                               size_t length, uint32_t pixelBytes)
{
    if (length <= pixelBytes) return false;
    const uint64_t n = length - pixelBytes;
    uint64_t down = 0;
    uint64_t across = 0;
    RowDistances(row, before, length, pixelBytes, &down, &across);
    if (!FarFromRowBefore(down, across, n)) return false;
    RowDistances(row, twoBefore, length, pixelBytes, &down, &across);
    return down >= 12 * n && 5 * down >= 8 * across;
}

// Row bytes that read as text (a page, a list, a program's source, in ASCII or UTF-8): a bitmap's
// row with no control byte, half of it letters and one byte in twenty a space, is words, not pixels
// (a flat dark row of 0x20s has no letters; a grey one has no spaces). Such rows differ from their
// neighbours about as much as a rough picture's, so the test above lets them by. Text's spaces fall
// at any byte of a pixel; a row whose spaces are all the same channel's is a picture's, a nearly
// flat colour with that channel at 0x20 and the others at letters (a dark brown: blue 0x20, green
// 'B', red 'v', as the bottom of a photo stored top down may end), not words.
bool LooksLikeTextRow(const uint8_t* row, size_t length, uint32_t pixelBytes)
{
    if (length < 64) return false;
    size_t spaces = 0;
    size_t letters = 0;
    size_t firstSpace = 0;
    bool spacesInOneChannel = true;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = row[i];
        if (b == ' ') {
            if (spaces == 0)
                firstSpace = i;
            else if ((i - firstSpace) % pixelBytes != 0)
                spacesInOneChannel = false;
            ++spaces;
        } else if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F)
            return false;
        else if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')
            ++letters;
    }
    return spaces * 20 >= length && letters * 2 >= length && !spacesInOneChannel;
}

// Row bytes that hold UTF-16 text (a document's or a program's strings): a run of 64 characters or
// more, each a letter, space, sign or line end in its low byte and zero in its high one, or (one in
// four at most) a letter beyond Latin-1 (a high byte of 1 to 6: Polish, Greek, Cyrillic letters),
// half of them letters and one in 32 a space (paths and names hold fewer spaces than prose), the
// spaces not all the same channel's. Every other byte zero or nearly is, for pixels, every channel of
// every other pixel (24-bit) or the same two channels throughout (32-bit), with letters and spaces
// between.
bool LooksLikeWideTextRow(const uint8_t* row, size_t length, uint32_t pixelBytes)
{
    constexpr size_t kRun = 64;
    constexpr uint8_t kHighest = 6;  // the highest high byte of a letter taken
    // A run's 128 bytes or more take in at least seven pairs of bytes at a multiple of 16, one of each
    // pair a high byte: those pairs are looked at first (a disk of bitmap headers asks this at dozens
    // of rows per sector, and most rows hold few such bytes).
    size_t pairs = 0;
    for (size_t i = 0; i + 1 < length; i += 16) pairs += row[i] <= kHighest || row[i + 1] <= kHighest;
    if (pairs < 7) return false;
    for (size_t phase = 0; phase < 2; ++phase) {
        size_t n = 0;
        size_t spaces = 0;
        size_t letters = 0;
        size_t beyond = 0;  // letters beyond Latin-1
        size_t firstSpace = 0;
        bool spacesInOneChannel = true;
        for (size_t p = phase; p + 1 < length; p += 2) {
            const uint8_t b = row[p];
            const uint8_t high = row[p + 1];
            const bool latin = high == 0 && ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' ||
                                             (b >= 0xC0 && b != 0xD7 && b != 0xF7));
            const bool character = latin || (high >= 1 && high <= kHighest);
            if (character) {
                ++n;
                if (!latin) {
                    ++beyond;
                    ++letters;
                } else if (b == ' ') {
                    if (spaces == 0)
                        firstSpace = p;
                    else if ((p - firstSpace) % pixelBytes != 0)
                        spacesInOneChannel = false;
                    ++spaces;
                } else if (((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b >= 0xC0) {
                    ++letters;
                }
            }
            if (!character || p + 3 >= length) {
                if (n >= kRun && spaces * 32 >= n && letters * 2 >= n && beyond * 4 <= n &&
                    !spacesInOneChannel)
                    return true;
                n = spaces = letters = beyond = 0;
                spacesInOneChannel = true;
            }
        }
    }
    return false;
}

// A row of 24- or 32-bit pixels (`look` bytes of it, and of the row before) that reads as old data:
// compressed or random bytes (far from the row before and from the pixel before, of many values),
// or text in ASCII, UTF-8 or UTF-16. `down` and `across` are given the row's distances.
bool OldTrueColourRow(const uint8_t* row, const uint8_t* before, size_t look, uint32_t pixelBytes,
                      uint64_t* down, uint64_t* across)
{
    *down = *across = 0;
    if (look <= pixelBytes) return false;
    RowDistances(row, before, look, pixelBytes, down, across);
    return (OldRowDistances(*down, *across, look - pixelBytes) && TakesManyValues(row, look)) ||
           LooksLikeTextRow(row, look, pixelBytes) || LooksLikeWideTextRow(row, look, pixelBytes);
}

// Bytes that change along the rows: at least one in eight differs from the same channel of the pixel
// before. A flat or grey stretch matches itself at many distances; a stretch that changes does not.
bool ChangesAlongRows(const uint8_t* bytes, size_t length, uint32_t pixelBytes)
{
    size_t changes = 0;
    for (size_t i = pixelBytes; i < length; ++i) changes += bytes[i] != bytes[i - pixelBytes];
    return changes * 8 >= length;
}

// Bytes that read as text in ASCII or UTF-8 (a page, a program's source, Cyrillic or Greek words):
// no control byte but tab and line ends, every sequence of bytes above 0x7F a whole UTF-8 character
// (one cut at either end of the bytes aside), half the characters letters and one in 32 a space.
// A row of palette indices seldom holds no index below 32 and no byte that breaks UTF-8.
bool LooksLikeUtf8Text(const uint8_t* bytes, size_t length)
{
    if (length < 64) return false;
    size_t i = 0;
    while (i < length && i < 3 && (bytes[i] & 0xC0) == 0x80) ++i;  // a character cut at the start
    size_t characters = 0;
    size_t letters = 0;
    size_t spaces = 0;
    while (i < length) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) return false;
            spaces += b == ' ';
            letters += (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
            ++characters;
            ++i;
            continue;
        }
        const size_t more = b >= 0xC2 && b <= 0xDF   ? 1
                            : b >= 0xE0 && b <= 0xEF ? 2
                            : b >= 0xF0 && b <= 0xF4 ? 3
                                                     : 0;
        if (more == 0) return false;
        for (size_t k = 1; k <= more; ++k)
            if (i + k < length && (bytes[i + k] & 0xC0) != 0x80) return false;
        ++characters;
        ++letters;
        i += more + 1;
    }
    return characters > 0 && letters * 2 >= characters && spaces * 32 >= characters;
}

// Rows of palette indices that read as old data: `bytes` holds `rows` + 1 rows of `width` bytes each
// (the first the row before them). Random or compressed bytes: hardly any index the same as the one
// above it or before it and many values: under one in 16 and three quarters of the values that many
// random bytes take, or under one in 8 and 85 % of them (a few of a picture's bytes in the look, an
// icon's last rows). Among 30 pictures of this machine's at 1, 4 and 8 bits (photos dithered,
// diagrams, pages, icons), looks with under one in 8 took at most 0.70 of those values, with under
// one in 16 at most 0.62; random bytes take all, compressed ones 0.87 or more. Text (ASCII or UTF-8), where
// fewer than half the bytes are the same as the one above or before them (a smooth grey ramp's run of letters
// is more alike).
bool OldPaletteRows(const uint8_t* bytes, size_t width, size_t rows)
{
    const size_t n = width * rows;
    if (n < 64) return false;
    const uint8_t* first = bytes + width;
    size_t same = 0;
    bool seen[256] = {};
    size_t values = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = first[i];
        same += (b == bytes[i]) + (i > 0 && b == first[i - 1]);  // the byte above it, the one before it
        values += !seen[b];
        seen[b] = true;
    }
    if (same * 2 < n && LooksLikeUtf8Text(first, n)) return true;
    // The values n random bytes take: 256 (1 - (1 - 1/256)^n).
    const double random = 256 * (1 - std::pow(255.0 / 256.0, static_cast<double>(n)));
    return (same * 16 < n && static_cast<double>(values) >= 0.75 * random) ||
           (same * 8 < n && static_cast<double>(values) >= 0.85 * random);
}

// Bytes of 1-bit rows that read as old data though they pass the looks above: a quiet sound's 16-bit
// samples (every other byte a high byte of a few values, 0x00, 0xFF and their neighbours, between low
// bytes of many), a run-length picture's pairs (a count of 1 to 3, then an index), or 8-bit samples
// (bytes close to 0x80, each near the one before it, as 1-bit pixels a dot or a gap every eighth
// pixel). A dithered picture's bytes are alike at both phases (a dark part's zeros at both, a light
// part's many values at both); its dots fall anywhere, not in bytes close to 0x80 throughout. Over
// the looks at every row of 393 whole 1-bit pictures (photos, this machine's pictures and icons,
// dithered and not, in bands and turned, pages and drawings), none reads so.
bool OldOneBitRows(const uint8_t* bytes, size_t n)
{
    if (n < 64) return false;
    // A phase's four most common values and how many values it takes.
    uint32_t counts[2][256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[i % 2][bytes[i]];
    size_t top[2] = {};
    size_t values[2] = {};
    for (size_t p = 0; p < 2; ++p) {
        uint32_t best[4] = {};
        for (uint32_t c : counts[p]) {
            values[p] += c != 0;
            for (uint32_t& b : best)
                if (c > b) std::swap(b, c);
        }
        top[p] = size_t{best[0]} + best[1] + best[2] + best[3];
    }
    for (size_t p = 0; p < 2; ++p) {
        const size_t in = (n + 1 - p) / 2;
        const size_t other = n - in;
        if (top[p] * 8 >= 7 * in && values[1 - p] >= 24 && top[1 - p] * 2 < other) return true;
    }
    size_t near = 0;
    uint64_t steps = 0;
    size_t taken = 0;  // values at either phase
    for (size_t v = 0; v < 256; ++v) taken += counts[0][v] + counts[1][v] != 0;
    for (size_t i = 0; i < n; ++i) {
        near += bytes[i] >= 0x60 && bytes[i] <= 0xA0;
        if (i > 0) steps += static_cast<uint64_t>(std::abs(int{bytes[i]} - int{bytes[i - 1]}));
    }
    return near * 8 >= 7 * n && steps <= 12 * n && taken >= 8;
}

// How far the dots of 1-bit rows move from a row to the next, against as many random dots: the set
// bits of each 32-pixel piece of a row (up to 128 bytes of it) against those of the same piece of the
// row before, their mean distance over the mean distance two pieces of random dots of the look's
// density take (0.8 sqrt(64 p (1 - p))), for each pair of rows; the smaller of the pairs' median and
// their mean (an edge along a row, a band's, moves one pair only); `least`, the smoothest pair's.
// `bytes` holds `rows` + 1 rows of `width` bytes each, the first the row before them. A dithered picture's
// tones move smoothly down its rows and its dots keep each piece close to its tone: 0.2 to 0.9, a rough
// texture's (granite) or a drawing's up to 1.4, random or compressed bytes about 1. A sound's 16-bit samples,
// a font's outlines, a document's records, a picture's bytes laid out at another width: 1.4 to 2 and more. 0
// when the look says nothing: under 4 pairs of rows or 4 pieces a row, or its dots under a fifth or over four
// fifths of it.
double DotRowRoughness(const uint8_t* bytes, size_t width, size_t rows, uint64_t across, double* least)
{
    *least = 0;
    constexpr size_t kPiece = 4;
    constexpr size_t kMostPairs = 64;
    const size_t pieces = static_cast<size_t>(std::min<uint64_t>({width, across / 8, 128})) / kPiece;
    if (pieces < 4 || rows < 4 || rows > kMostPairs) return 0;
    auto dots = [&](size_t r, size_t k) {
        const uint8_t* p = bytes + r * width + k * kPiece;
        return std::popcount(LoadLE32(p));
    };
    uint64_t ones = 0;
    uint32_t distances[kMostPairs] = {};
    for (size_t r = 1; r <= rows; ++r) {
        for (size_t k = 0; k < pieces; ++k) {
            const int d = dots(r, k);
            ones += static_cast<uint64_t>(d);
            distances[r - 1] += static_cast<uint32_t>(std::abs(d - dots(r - 1, k)));
        }
    }
    const double p = static_cast<double>(ones) / static_cast<double>(rows * pieces * 8 * kPiece);
    if (p < 0.2 || p > 0.8) return 0;
    std::sort(distances, distances + rows);
    uint64_t sum = 0;
    for (size_t r = 0; r < rows; ++r) sum += distances[r];
    const double random = 0.8 * std::sqrt(2.0 * 8 * kPiece * p * (1 - p)) * static_cast<double>(pieces);
    const double median = distances[rows / 2] / random;
    const double mean = static_cast<double>(sum) / static_cast<double>(rows) / random;
    *least = distances[0] / random;
    return std::min(median, mean);
}

// A look at 1-bit rows that reads as old data by its dots (above) in a picture that did not read so
// before it: 1.55 at least, 1.5 times the roughest look taken before it (a rough texture, a drawing,
// reads near its own level all along), and every pair of its rows 1 at least (old data is rough
// throughout; a screenshot's or a diagram's lines of small text, as rough, hold smooth rows between
// and about them). Among 699 whole 1-bit pictures (this machine's pictures, diagrams and screenshots
// and photos, dithered and not, turned, darkened towards the top, under black bands), 29 hold looks of
// 1.55 and more, their text's; none so at the looks the walk takes. The first look only sets the
// level; `roughest` carries it from look to look.
bool RougherThanItsPicture(const uint8_t* bytes, size_t width, size_t rows, uint64_t across, bool first,
                           double* roughest)
{
    double least = 0;
    const double r = DotRowRoughness(bytes, width, rows, across, &least);
    if (!first && r >= 1.55 && r >= 1.5 * *roughest && least >= 1) return true;
    *roughest = std::max(*roughest, r);
    return false;
}

// The colours of a palette picture's indices, for the look below: the palette's entries (blue,
// green, red, as stored) and the mean distance between two of them, in the sum of the channels'
// distances over 256 (from up to 768 pairs: each entry against the next and two far ones).
struct PaletteColours {
    const uint8_t* table = nullptr;  // 4 bytes an entry
    size_t entries = 0;
    uint32_t bits = 0;    // 4 or 8; 0: the look is not taken
    uint64_t spread = 0;  // the mean distance of two entries, times 256
};

uint32_t ColourDistance(const uint8_t* a, const uint8_t* b)
{
    return static_cast<uint32_t>(std::abs(int{a[0]} - int{b[0]}) + std::abs(int{a[1]} - int{b[1]}) +
                                 std::abs(int{a[2]} - int{b[2]}));
}

PaletteColours ColoursOf(const uint8_t* table, size_t entries, uint32_t bits)
{
    PaletteColours colours;
    if ((bits != 4 && bits != 8) || entries < 2) return colours;
    uint64_t sum = 0;
    uint64_t pairs = 0;
    for (size_t i = 0; i < entries; ++i) {
        for (const size_t step : {entries / 2, entries / 3 + 1, size_t{1}}) {
            sum += ColourDistance(table + i * 4, table + (i + step) % entries * 4);
            ++pairs;
        }
    }
    colours = {table, entries, bits, sum * 256 / pairs};
    return colours;
}

// Rows of palette indices whose colours lie as far apart as any two of the look's own pixels and as
// the palette's entries on the whole: indices that are no picture's, as a program's code, tables and
// headers (many zero bytes among bytes of any value; 8-bit photos' rows read alike in bytes). A
// picture's neighbouring pixels take close colours: the mean distance of a pixel to the one before
// it and to the one above it is under 0.55 of the palette's (at most 0.53 among 84 pictures of this
// machine's: photos, drawings, icons and pages at 4 and 8 bits, dithered or not) or, in a screenshot's
// rows of small text and lines, where it is not, far larger than that of two pixels half a look
// apart (the same lines and letters), or nearly every index is the one before it or above it. A
// program's code: 0.8 to 1.6 of the palette's, about as far as two pixels half a look apart; its
// tables (runs of zeros, other bytes between them) up to 1.8, the zeros making far pixels alike.
// `bytes` holds `rows` + 1 rows of `width` bytes each, as above; `across` the pixels of a row.
bool FarApartColours(const uint8_t* bytes, size_t width, size_t rows, size_t across, const PaletteColours& c)
{
    if (c.bits == 0 || rows == 0) return false;
    constexpr size_t kMost = 2 * 512 + 2 * 512;
    const size_t perRow = std::min(across, width * 8 / c.bits);
    if (perRow < 2 || (rows + 1) * perRow > kMost) return false;
    uint8_t index[kMost];
    for (size_t r = 0; r <= rows; ++r)
        for (size_t x = 0; x < perRow; ++x) {
            const uint8_t b = bytes[r * width + (c.bits == 8 ? x : x / 2)];
            index[r * perRow + x] = c.bits == 8 ? b : (x % 2 ? b & 0x0F : b >> 4);
        }
    auto colour = [&](uint8_t i) { return c.table + size_t{i} * 4; };
    uint64_t near = 0;
    uint64_t nearPairs = 0;
    uint64_t changed = 0;  // near's distances between pixels of different indices
    uint64_t changes = 0;
    uint64_t same = 0;
    bool seen[256] = {};
    size_t values = 0;
    for (size_t r = 1; r <= rows; ++r) {
        for (size_t x = 1; x < perRow; ++x) {
            const uint8_t i = index[r * perRow + x];
            values += !seen[i];
            seen[i] = true;
            for (const uint8_t other : {index[r * perRow + x - 1], index[(r - 1) * perRow + x]}) {
                same += i == other;
                if (i >= c.entries || other >= c.entries) continue;
                const uint32_t d = ColourDistance(colour(i), colour(other));
                near += d;
                ++nearPairs;
                changed += d;
                changes += i != other;
            }
        }
    }
    const size_t n = rows * perRow;
    uint64_t far = 0;
    uint64_t farPairs = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t i = index[perRow + k];
        const uint8_t j = index[perRow + (k + n / 2 + 7) % n];
        if (i >= c.entries || j >= c.entries) continue;
        far += ColourDistance(colour(i), colour(j));
        ++farPairs;
    }
    if (nearPairs < 64 || farPairs == 0 || far == 0) return false;
    const uint64_t comparisons = 2 * (n - rows);
    // A program's tables among a picture's dark colours (zero bytes, index 0, one of them): most
    // pixels the one before them, the others any colour, as far from it as 0.9 of the palette's
    // spread at least and of 32 values or more. A picture's 8-bit rows change by less (at most 0.62
    // among the pictures above), a screenshot's by more in a few values only. A small icon's rows
    // may change so (an outline, its highlights and shades, 0.94 of the spread over 39 values), on a
    // ground of one colour: every row of the look starts and ends in one index other than 0, as a
    // program's bytes at a picture's width do not.
    const uint8_t ground = index[0];
    bool framed = ground != 0;
    for (size_t r = 0; r <= rows && framed; ++r)
        framed = index[r * perRow] == ground && index[r * perRow + perRow - 1] == ground;
    if (c.bits == 8 && !framed && same * 4 < 3 * comparisons && values >= 32 && changes > 0 &&
        changed * 256 * 10 >= 9 * c.spread * changes)
        return true;
    // Under half the comparisons the same index; near at least 0.6 of the palette's spread and
    // between 0.75 and 2 times far, or at least 1.3 times the palette's spread.
    if (same * 2 >= comparisons) return false;
    if (near * 256 * 10 >= 13 * c.spread * nearPairs) return true;
    return near * 256 * 10 >= 6 * c.spread * nearPairs && near * farPairs * 4 >= 3 * far * nearPairs &&
           near * farPairs <= 2 * far * nearPairs;
}

// Where a run-length stream of 8- or 4-bit indices ([from, to) of the file) stops being one: the
// offset of the row its fault lies in (a run past the row's end, rows past the picture's height, a
// literal past the stated end, or no end-of-bitmap mark within a few bytes of the stated end).
// kRleWhole when the stream ends where the file does; kRleUnknown when a read fails. Each pair is a
// count and a value, or a zero and an escape: 0 a row's end, 1 the bitmap's end, 2 a move right and
// up, 3 to 255 that many indices as they are, padded to a 16-bit boundary.
constexpr uint64_t kRleWhole = UINT64_MAX;
constexpr uint64_t kRleUnknown = UINT64_MAX - 1;

uint64_t RleStreamFault(CSectorWindowReader& reader, uint64_t from, uint64_t to, uint64_t width,
                        uint64_t height, uint32_t bits)
{
    // Rows are written whole: a run may reach into a row's last padding byte, no further.
    const uint64_t widest = (width + 7) / 8 * 8;
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t row = from;     // where the current row's pairs start
    uint64_t before = from;  // where the row before it starts
    const uint8_t* held = nullptr;
    uint64_t heldFrom = 0;
    uint64_t heldEnd = 0;
    auto byteAt = [&](uint64_t at, uint8_t* out) {
        if (at < heldFrom || at >= heldEnd) {
            held = reader.GetData(at);
            if (!held) return false;
            heldFrom = at;
            heldEnd = at + reader.Available(at);
        }
        *out = held[at - heldFrom];
        return true;
    };
    for (uint64_t at = from; at + 2 <= to;) {
        uint8_t count = 0;
        uint8_t escape = 0;
        if (!byteAt(at, &count) || !byteAt(at + 1, &escape)) return kRleUnknown;
        if (count != 0) {
            x += count;
            if (x > widest) return before;
            at += 2;
            continue;
        }
        if (escape == 0) {
            if (++y > height) return before;
            x = 0;
            before = row;
            row = at + 2;
            at += 2;
        } else if (escape == 1) {
            // Rows left out at the end are the picture's background; bytes after the mark are not.
            return to - (at + 2) < 4 ? kRleWhole : row;
        } else if (escape == 2) {
            uint8_t right = 0;
            uint8_t up = 0;
            if (at + 4 > to) return before;
            if (!byteAt(at + 2, &right) || !byteAt(at + 3, &up)) return kRleUnknown;
            x += right;
            y += up;
            if (x > widest || y > height) return before;
            at += 4;
        } else {
            const uint64_t bytes = bits == 8 ? escape : (escape + 1u) / 2;
            x += escape;
            if (x > widest) return before;
            at += 2 + (bytes + 1) / 2 * 2;
            if (at > to) return before;
        }
    }
    return before;
}

// The index of pixel x of a row of `bits`-bit indices (1, 4 or 8), the first pixel in a byte's high
// bits.
uint8_t PixelIndex(const uint8_t* row, uint64_t x, uint32_t bits)
{
    if (bits == 8) return row[x];
    if (bits == 4) return x % 2 ? row[x / 2] & 0x0F : row[x / 2] >> 4;
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

}  // namespace

uint64_t FileBMPAnalyser::ZeroTailStart(CSectorWindowReader& reader, uint64_t from, uint64_t to)
{
    uint8_t piece[512];
    while (to > from) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, to - from));
        if (!reader.Copy(to - n, piece, n)) return UINT64_MAX;
        for (size_t i = n; i-- > 0;)
            if (piece[i] != 0) return to - n + i + 1;
        to -= n;
    }
    return from;
}

uint64_t FileBMPAnalyser::WalkedZeroTailStart(CSectorWindowReader& reader, uint64_t from, uint64_t to,
                                              uint64_t allowance, uint8_t* last)
{
    uint8_t piece[512];
    while (to > from) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof piece, to - from));
        if (m_walked + n > allowance) return UINT64_MAX;
        m_walked += n;
        if (!reader.Copy(to - n, piece, n)) return UINT64_MAX;
        size_t i = n;
        while (i > 0 && piece[i - 1] == 0) --i;
        to -= n - i;
        if (i > 0) {
            if (last) *last = piece[i - 1];
            break;
        }
    }
    return to;
}

bool FileBMPAnalyser::ZeroTailCutsARow(CRawFileInfo* info, CSectorWindowReader& reader,
                                       const PalettePicture& picture)
{
    // Zeros a copy cut short leaves up to the stated end (space never written) start wherever the
    // cut fell along a row: after a pixel not index 0, the rest of that row (8 pixels and an eighth
    // of the row at least) and every row after it index 0, while the row before holds other colours
    // under them (under a quarter index 0) and the cut row's own pixels are under a third index 0. A
    // picture's own rows of its first colour (a black sky, a letterbox, an icon's dark margin) do not
    // start so: their edge runs along the rows below too, or those rows darken first. Among 6 862
    // whole pictures (this machine's icons and pictures at 1, 4 and 8 bits as bitmaps and icons, also
    // on black, darkened towards the top or under a black band, each turned four ways; 1 141 of them
    // ending in a row or more of index 0) none starts so (the nearest: half the cut row index 0, or
    // three quarters of the row before); of their copies cut at random before zeros it takes about
    // 45 % at 4 and 8 bits, 55 to 70 % of the 4- and 8-bit icons, few at 1 bit (a dithered picture's
    // rows hold index 0 all along, a page's rows are mostly its paper's).
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    const uint64_t count = picture.rows;
    const uint64_t across = picture.across;
    const uint32_t bits = picture.bits;
    const uint64_t size = static_cast<uint64_t>(info->size);
    if ((bits != 1 && bits != 4 && bits != 8) || count < 3 || across == 0 || stride * 8 < across * bits ||
        pixels + stride * count > size)
        return false;
    // Read back from the end, as far as the picture's second row, against the bytes the scan has
    // passed. An icon's rows end in the zeros where its mask after them is old data (the next file
    // written after the cut): none of 3 148 whole icons (of 1, 4 and 8 bits, turned four ways) has
    // rows that end so, whatever its mask.
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    uint8_t last = 0;  // the last byte that is not zero
    const uint64_t zeros = WalkedZeroTailStart(
        reader, pixels + stride, picture.endsTheFile ? size : pixels + stride * count, allowance, &last);
    if (zeros == UINT64_MAX || last == 0) return false;
    // The row the zeros start in, with a row before it and a whole row of zeros after it.
    const uint64_t row = (zeros - 1 - pixels) / stride;
    if (row < 1 || row + 1 >= count) return false;
    const uint64_t perByte = 8 / bits;
    // The zeros start after the last pixel not index 0 in that byte; a byte of the padding, or a
    // row whose pixels all came before the cut, says nothing.
    uint64_t start = (zeros - 1 - (pixels + row * stride)) * perByte;
    for (uint64_t k = perByte; k > 0; --k) {
        if (PixelIndex(&last, k - 1, bits) != 0) {
            start += k;
            break;
        }
    }
    if (DotsStopAtASector(info, reader, picture, zeros)) return true;
    if (start >= across || across - start < std::max<uint64_t>(8, across / 8)) return false;
    // Up to kLookBytes' worth of pixels either side of where they start.
    const uint64_t span = uint64_t{kLookBytes} * perByte;
    uint8_t bytes[kLookBytes + 1];
    auto zerosIn = [&](uint64_t r, uint64_t a, uint64_t b, uint64_t* found) {
        const uint64_t first = a / perByte;
        const size_t n = static_cast<size_t>((b - 1) / perByte - first + 1);
        if (m_walked + n > allowance) return false;
        m_walked += n;
        if (!reader.Copy(pixels + r * stride + first, bytes, n)) return false;
        for (uint64_t x = a; x < b; ++x) *found += PixelIndex(bytes, x - first * perByte, bits) == 0;
        return true;
    };
    const uint64_t partFrom = start > span ? start - span : 0;
    const uint64_t underTo = std::min(across, start + span);
    uint64_t under = 0;
    uint64_t part = 0;
    if (!zerosIn(row - 1, start, underTo, &under) || !zerosIn(row, partFrom, start, &part)) return false;
    if (under * 4 < underTo - start && part * 3 < start - partFrom) return true;
    // At 1 bit, a dithered picture (a photo's tones as dots of its two colours) holds index 0 all
    // along its rows, the cut row's too: there the pixels under the zeros hold a fifth of the other
    // colour at least (a cut in a dark part: a fifth to a quarter), and nearly every row of the picture (nine
    // in ten of up to 64 spread over it) holds both colours. A dithered picture's own black band or region
    // does not start so: the rows under it darken first (their dots thin out), or its edge runs along a row,
    // after the row's last dot. Among 991 whole 1-bit pictures of black first (photos, icons on white and on
    // black, pictures darkened towards the top or under a black band, turned four ways; 184 ending in index
    // 0) the nearest held under a tenth (among 657 more, dithered and not, letterboxed, under and over a
    // band, darkened, turned: 0.125); of their copies cut at random before zeros it takes about 35 %. Pages
    // of text (white first or black) seldom hold both colours in a row: none is taken. (An icon's 1-bit rows
    // are drawn, not dithered, their zeros its transparent margin: not looked at.) A picture of fewer than 32
    // rows before the cut row says too little by its rows: a small icon's drawing (an outline of one-pixel
    // lines) holds both colours in every row as well.
    if (bits != 1 || !picture.endsTheFile || (underTo - start - under) * 5 < underTo - start) return false;
    return Dithered(info, reader, picture, row);
}

bool FileBMPAnalyser::Dithered(CRawFileInfo* info, CSectorWindowReader& reader, const PalettePicture& picture,
                               uint64_t row)
{
    constexpr uint64_t kSampled = 64;
    if (row < kSampled / 2) return false;
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    const uint64_t sampled = std::min(kSampled, row);
    const uint64_t look = std::min<uint64_t>(picture.across, uint64_t{kLookBytes} * 8);
    const size_t n = static_cast<size_t>((look + 7) / 8);
    uint8_t bytes[kLookBytes];
    uint64_t mixed = 0;
    for (uint64_t k = 0; k < sampled; ++k) {
        const uint64_t r = k * row / sampled;
        if (m_walked + n > allowance) return false;
        m_walked += n;
        if (!reader.Copy(picture.pixels + r * picture.stride, bytes, n)) return false;
        uint64_t ones = 0;
        for (uint64_t x = 0; x < look; ++x) ones += PixelIndex(bytes, x, 1);
        mixed += ones > 0 && ones < look;
    }
    return mixed * 10 >= sampled * 9;
}

bool FileBMPAnalyser::DotsStopAtASector(CRawFileInfo* info, CSectorWindowReader& reader,
                                        const PalettePicture& picture, uint64_t zeros)
{
    // A dithered 1-bit picture (black its first colour) whose dots stop all at once where the zeros
    // start, and those zeros start at a sector's boundary or a few bytes before one (the cut row's own
    // black up to the boundary): a copy cut short at a sector before space never written. The rows
    // before the zeros hold white dots, each of the last four one in 32 of its pixels at least and
    // together half as many a row as the eight before them (a picture darkening into black thins
    // its dots out first), and the picture's first rows hold dots too (a letterbox's black band lies
    // at both edges). A picture's own black band at its end (under which its dots stop so too) has its
    // edge that near a sector's end 17 times in 512.
    constexpr uint64_t kSlack = 16;   // bytes of black before the boundary
    constexpr uint64_t kBefore = 12;  // rows looked at before the zeros
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    if (picture.bits != 1 || !picture.endsTheFile || zeros <= pixels ||
        (zeros + 511) / 512 * 512 - zeros > kSlack)
        return false;
    const uint64_t row = (zeros - 1 - pixels) / stride;
    if (row < 32 || row + 1 >= picture.rows) return false;
    uint8_t colours[8];
    if (picture.entries < 2 || !reader.Copy(picture.palette, colours, sizeof colours)) return false;
    const int dark = colours[0] + colours[1] + colours[2];
    const int light = colours[4] + colours[5] + colours[6];
    if (light - dark < 3 * 0x80) return false;
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    const uint64_t look = std::min<uint64_t>(picture.across, uint64_t{kLookBytes} * 8);
    const size_t n = static_cast<size_t>((look + 7) / 8);
    uint8_t bytes[kLookBytes];
    // The white dots of row r's look; UINT64_MAX when it cannot be read within the allowance.
    auto dots = [&](uint64_t r) -> uint64_t {
        if (m_walked + n > allowance) return UINT64_MAX;
        m_walked += n;
        if (!reader.Copy(pixels + r * stride, bytes, n)) return UINT64_MAX;
        uint64_t ones = 0;
        for (uint64_t x = 0; x < look; ++x) ones += PixelIndex(bytes, x, 1);
        return ones;
    };
    for (uint64_t r = 0; r < 4; ++r) {
        const uint64_t d = dots(r);
        if (d == 0 || d == UINT64_MAX) return false;
    }
    uint64_t last = 0;
    uint64_t earlier = 0;
    for (uint64_t k = 1; k <= kBefore; ++k) {
        const uint64_t d = dots(row - k);
        if (d == UINT64_MAX) return false;
        if (k <= 4 && d < std::max<uint64_t>(4, look / 32)) return false;
        (k <= 4 ? last : earlier) += d;
    }
    return 4 * last >= earlier && Dithered(info, reader, picture, row);
}

bool FileBMPAnalyser::OwnBlackRowsAtTheTop(CRawFileInfo* info, CSectorWindowReader& reader, uint64_t pixels,
                                           uint64_t stride, uint64_t rowBytes, uint64_t count)
{
    // A copy cut short stops at a sector's boundary: the file written over the rest, or space never
    // written, starts there. Zeros that start at a row's start (or in the padding before it), with
    // no sector boundary there or within the next few pixels, are then the picture's own black rows
    // (a band at its top, stored last), unless the picture's own zero bytes could run from that row's
    // start up to a later boundary where a cut fell: its rows before start black as far (a black bar
    // down its left side), and then the zeros are taken as a cut's, as before.
    constexpr uint64_t kSlack = 16;      // bytes of a row's start a cut at a boundary may leave alike
    constexpr uint64_t kRowsBefore = 8;  // rows before the black ones looked at for a black bar
    const uint64_t end = pixels + stride * count;
    if (count < 2 || rowBytes == 0 || rowBytes > stride) return false;
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    const uint64_t zeros = WalkedZeroTailStart(reader, pixels, end, allowance);
    if (zeros == UINT64_MAX) return false;
    // The first black row's start: the zeros begin there or in the padding of the row before.
    const uint64_t row = (zeros - pixels + stride - 1) / stride;
    const uint64_t rowStart = pixels + row * stride;
    if (row == 0 || row >= count || rowStart - zeros > stride - rowBytes) return false;
    const uint64_t boundary = (zeros + 511) / 512 * 512;
    if (boundary <= rowStart + kSlack) return false;
    const uint64_t lead = std::min(boundary - rowStart, rowBytes);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(lead, 512)));
    for (uint64_t r = row - std::min(row, kRowsBefore); r < row; ++r) {
        if (m_walked + bytes.size() > allowance) return false;
        m_walked += bytes.size();
        if (!reader.Copy(pixels + r * stride, bytes.data(), bytes.size())) return false;
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return false;
    }
    return true;
}

bool FileBMPAnalyser::PageLineCutShort(CRawFileInfo* info, CSectorWindowReader& reader,
                                       const PalettePicture& picture)
{
    // A page of text stored bottom up: its lines of ink are bands of rows between white ones, the
    // last stored the page's top line. A copy cut short inside a line before space never written
    // keeps only that line's lower rows: its last band is at most 0.7 as high as the three lines
    // below it (which agree in height within a fifth), no further from them than they are from each
    // other, and its last row is one of a line's middle rows, across the words, not the sparse tops
    // of tall letters or capitals a whole line ends in: eight runs of ink or more along the bytes
    // that row kept, and at least 55 % of the most any row of the band holds along them (a row cut
    // near its start keeps too few: the whole row before it is read so), and not the same as the row
    // under it (a dashed rule's rows are). Among 1 164 whole 1-bit pictures on white (pages of this
    // machine's manuals and manual pages at 72 to 300 dpi, upright and turned, nearly blank ones, a
    // title, a figure, a copyright page's low lines, running titles in capitals, a poem, tables,
    // drawings) none reads so; of copies of them cut at a sector at random before zeros, one in eight
    // does. A cut between two lines leaves a page whose words end lower on it, as whole ones do.
    constexpr size_t kBands = 4;         // the last band and the three below it
    constexpr uint64_t kRowsBack = 512;  // rows walked back from the last row of ink
    constexpr uint64_t kWidest = 4096;   // bytes of a row looked at
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    const uint64_t count = picture.rows;
    const uint64_t across = picture.across;
    if (picture.bits != 1 || count < 16 || across < 64 || stride > kWidest || stride * 8 < across ||
        pixels + stride * count > static_cast<uint64_t>(info->size))
        return false;
    // Stored bottom up (its header's height above 0): a page stored top down ends in its foot,
    // whose last line may be a short one of any height (two of 694 such whole pages read as cut).
    uint8_t height4[4];
    if (!reader.Copy(22, height4, sizeof height4) || static_cast<int32_t>(LoadLE32(height4)) <= 0)
        return false;
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    // Where the zeros start: read back from the rows' end.
    const uint64_t zeros = WalkedZeroTailStart(reader, pixels, pixels + stride * count, allowance);
    if (zeros == UINT64_MAX || zeros <= pixels) return false;
    const uint64_t last = (zeros - 1 - pixels) / stride;
    // The pixels of a row (its padding bits cleared) and the runs of ink along those the last row
    // kept: up to its last byte that is not zero (the rest of a row cut along may have held ink).
    const size_t n = static_cast<size_t>((across + 7) / 8);
    const auto kept = static_cast<size_t>(std::min<uint64_t>(n, (zeros - 1 - pixels) % stride + 1));
    const auto tail = static_cast<uint8_t>(across % 8 ? 0xFF << (8 - across % 8) : 0xFF);
    std::vector<uint8_t> both(2 * n);  // row r in one half, the row after it in the other
    // The runs of ink in row r along the kept bytes, and along the whole row (0: a white row).
    auto runsOf = [&](uint64_t r, uint8_t* row, uint64_t* whole) -> uint64_t {
        if (m_walked + n > allowance) return UINT64_MAX;
        m_walked += n;
        if (!reader.Copy(pixels + r * stride, row, n)) return UINT64_MAX;
        row[n - 1] &= tail;
        uint64_t runs = 0;
        *whole = 0;
        unsigned before = 0;  // the pixel before the byte
        for (size_t i = 0; i < n; ++i) {
            const unsigned b = row[i];
            *whole += static_cast<uint64_t>(std::popcount(b & ~((b >> 1) | (before << 7)) & 0xFFu));
            before = b & 1u;
            if (i + 1 == kept) runs = *whole;
        }
        return runs;
    };
    uint64_t height[kBands] = {};
    uint64_t gap[kBands] = {};  // white rows under each band
    uint64_t lastRuns = 0;
    uint64_t mostRuns = 0;
    uint64_t beforeRuns = 0;  // the row before the last, along the whole row
    uint64_t mostWholeRuns = 0;
    size_t band = 0;
    bool inBand = true;
    bool complete = false;  // the white row under the lowest band was met
    const uint64_t lowest = last > kRowsBack ? last - kRowsBack : 0;
    for (uint64_t r = last + 1; r-- > lowest;) {
        uint8_t* row = both.data() + (last - r) % 2 * n;
        uint64_t whole = 0;
        const uint64_t runs = runsOf(r, row, &whole);
        if (runs == UINT64_MAX) return false;
        const bool ink = whole != 0;
        if (r == last) {
            if (!ink) return false;
            lastRuns = runs;
        } else if (r + 1 == last) {
            if (std::memcmp(row, both.data(), n) == 0) return false;
            beforeRuns = whole;
        }
        if (!ink) {
            if (!inBand) {
                ++gap[band];
                continue;
            }
            if (band + 1 == kBands) {
                complete = true;
                break;
            }
            inBand = false;
            ++gap[band];
            continue;
        }
        if (!inBand) {
            inBand = true;
            ++band;
        }
        ++height[band];
        if (band == 0) {
            mostRuns = std::max(mostRuns, runs);
            mostWholeRuns = std::max(mostWholeRuns, whole);
        }
    }
    if (!complete || height[0] < 2) return false;
    const uint64_t lowestLine = std::min(height[1], std::min(height[2], height[3]));
    const uint64_t highestLine = std::max(height[1], std::max(height[2], height[3]));
    if (highestLine - lowestLine > std::max<uint64_t>(1, highestLine / 5) || height[0] * 10 > lowestLine * 7)
        return false;
    // Not set further apart from them than they are from each other (a heading, a page's running
    // title, a line with no letter below its baseline).
    const uint64_t widestGap = std::max(gap[1], gap[2]);
    if (gap[0] > widestGap + std::max<uint64_t>(1, widestGap / 4)) return false;
    if (lastRuns >= 8) return lastRuns * 100 >= mostRuns * 55;
    // A row cut near its start keeps too little to tell: the row before it, whole, tells.
    return height[0] >= 3 && beforeRuns >= 8 && beforeRuns * 100 >= mostWholeRuns * 55;
}

uint64_t FileBMPAnalyser::IconRowCutAlongByZeros(CRawFileInfo* info, CSectorWindowReader& reader,
                                                 const PalettePicture& picture)
{
    // The same reading as of zeros up to the end, at every row of an icon (256 rows of 256 bytes at
    // most): none of 3 726 whole pictures of 1, 4 and 8 bits up to 300 pixels across (those above)
    // holds such zeros inside its rows either.
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    const uint64_t count = picture.rows;
    const uint64_t across = picture.across;
    const uint32_t bits = picture.bits;
    if (picture.endsTheFile || (bits != 1 && bits != 4 && bits != 8) || count < 3 || count > 256 ||
        across == 0 || across > 256 || stride > kLookBytes || stride * 8 < across * bits ||
        pixels + stride * count > static_cast<uint64_t>(info->size))
        return 0;
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    uint8_t rows[3][kLookBytes];
    auto zerosIn = [&](const uint8_t* row, uint64_t a, uint64_t b) {
        uint64_t found = 0;
        for (uint64_t x = a; x < b; ++x) found += PixelIndex(row, x, bits) == 0;
        return found;
    };
    for (uint64_t r = 0; r < count; ++r) {
        if (m_walked + stride > allowance) return 0;
        m_walked += stride;
        if (!reader.Copy(pixels + r * stride, rows[r % 3], static_cast<size_t>(stride))) return 0;
        // Row r - 1 (not index 0 throughout) followed by row r (index 0 throughout), row r - 2 before.
        if (r < 2 || zerosIn(rows[r % 3], 0, across) != across) continue;
        const uint8_t* row = rows[(r - 1) % 3];
        const uint8_t* before = rows[(r - 2) % 3];
        uint64_t start = across;
        while (start > 0 && PixelIndex(row, start - 1, bits) == 0) --start;
        if (start == 0 || across - start < std::max<uint64_t>(8, across / 8)) continue;
        if (zerosIn(before, start, across) * 4 < across - start && zerosIn(row, 0, start) * 3 < start)
            return r - 1;
    }
    return 0;
}

bool FileBMPAnalyser::EndsInOwnEarlierBytes(CRawFileInfo* info, IStorageDevice* device, uint64_t pixels,
                                            uint64_t rowsEnd, uint64_t stride, uint32_t pixelBytes)
{
    constexpr size_t kProbe = 512;
    constexpr uint64_t kPiece = 64 * 1024;
    if (rowsEnd < pixels + 2 * kProbe) return false;
    // Probes and the copy's start are read through small windows, the pieces looked through in
    // large ones.
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    CSectorWindowReader pieces;
    pieces.Open(device, static_cast<uint64_t>(info->startSector));
    // What is read back here is held to the bytes the scan has passed, as the searchers bound their
    // work per sector.
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    const uint32_t sectorSize = reader.GetSectorSize();
    if (m_searched >= allowance || sectorSize == 0) return false;
    std::vector<uint8_t> piece(kPiece + kProbe);
    // The distance back to the nearest earlier start of the probe's bytes (0: none, or not looked for).
    // The pieces grow from 4 KiB: rows that repeat (a pattern, a flat area) are met close by.
    auto nearestCopy = [&](uint64_t probeAt, const uint8_t* probe) -> uint64_t {
        uint64_t first8;
        std::memcpy(&first8, probe, sizeof first8);
        uint64_t step = 4096;
        for (uint64_t hi = probeAt; hi > pixels; step = std::min(kPiece, step * 2)) {
            const uint64_t lo = hi - std::min(step, hi - pixels);
            const size_t n = static_cast<size_t>(hi - lo) + kProbe - 1;
            if (m_searched + n > allowance) return 0;
            m_searched += n;
            // In place where the device holds the piece intact (the deep scan's current block).
            const uint64_t first = static_cast<uint64_t>(info->startSector) + lo / sectorSize;
            const uint8_t* held = device->PeekSectors(static_cast<int64_t>(first),
                                                      (lo % sectorSize + n + sectorSize - 1) / sectorSize);
            const uint8_t* bytes = held ? held + lo % sectorSize : piece.data();
            if (!held && !pieces.Copy(lo, piece.data(), n)) return 0;
            for (size_t i = static_cast<size_t>(hi - lo); i-- > 0;) {
                uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                if (word == first8 && std::memcmp(bytes + i, probe, kProbe) == 0) return probeAt - lo - i;
            }
            hi = lo;
        }
        return 0;
    };
    // A copy cut short and followed by older sectors of itself holds each byte after the cut twice,
    // while the bytes it copies lie before the cut: a probe from the end of the rows, then from three
    // quarters, half and a quarter of the way.
    const uint64_t rows = rowsEnd - pixels;
    for (const uint64_t probeAt :
         {rowsEnd - kProbe, pixels + rows / 4 * 3, pixels + rows / 2, pixels + rows / 4}) {
        if (probeAt < pixels + kProbe) continue;
        uint8_t probe[kProbe];
        m_searched += kProbe;
        if (!reader.Copy(probeAt, probe, kProbe)) return false;
        if (!ChangesAlongRows(probe, kProbe, pixelBytes)) continue;
        const uint64_t distance = nearestCopy(probeAt, probe);
        // A picture repeats itself moved by whole rows down and whole pixels along: such a copy lies
        // a number of rows back, give or take whole pixels. At any other distance each pixel of the
        // copy takes its colours from two pixels of the picture, channels shifted: a copy the disk
        // made (old sectors of the same file after a copy cut short), not one the picture holds.
        const uint64_t across = distance % stride;
        if (distance < kProbe || across % pixelBytes == 0 || (stride - across) % pixelBytes == 0) continue;
        // Where the copy starts: followed back from the probe, a piece at a time.
        uint64_t seam = probeAt;
        uint8_t copy[4096];
        uint8_t source[4096];
        while (seam > pixels + distance) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof copy, seam - pixels - distance));
            if (!reader.Copy(seam - n, copy, n) || !reader.Copy(seam - n - distance, source, n)) break;
            size_t same = 0;
            while (same < n && copy[n - 1 - same] == source[n - 1 - same]) ++same;
            seam -= same;
            if (same < n) break;
        }
        const uint64_t end = std::max<uint64_t>(seam / 512 * 512, 512);
        info->size = std::min<int64_t>(info->size, static_cast<int64_t>(end));
        info->endGuessed = true;
        return true;
    }
    return false;
}

void FileBMPAnalyser::ProveExtent(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    if (info->startSector < m_lastStart) m_searched = m_walked = 0;
    m_lastStart = info->startSector;
    // A few rows here and there: small windows, so that a look costs a few sectors.
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    uint8_t h[54];
    if (!reader.Copy(0, h, sizeof h)) return;
    const int64_t width = static_cast<int32_t>(LoadLE32(h + 18));
    const int64_t height = std::llabs(static_cast<int32_t>(LoadLE32(h + 22)));
    const uint32_t bits = LoadLE16(h + 28);
    const uint32_t compression = LoadLE32(h + 30);
    const uint64_t pixels = LoadLE32(h + 10);
    if (((bits == 8 && compression == 1) || (bits == 4 && compression == 2)) && width > 0 &&
        width <= 1 << 20 && height > 0 && height <= 1 << 20) {
        ProveRunLengthExtent(info, device, pixels, static_cast<uint64_t>(width),
                             static_cast<uint64_t>(height), bits);
        return;
    }
    if ((bits == 1 || bits == 4 || bits == 8) && compression == 0 && width > 0 && width <= 1 << 20 &&
        height >= 3 && height <= 1 << 20) {
        const uint64_t palette = 14 + uint64_t{LoadLE32(h + 14)};
        PalettePicture picture;
        picture.palette = palette;
        picture.entries = pixels > palette ? (pixels - palette) / 4 : 0;
        picture.pixels = pixels;
        picture.bits = bits;
        picture.across = static_cast<uint64_t>(width);
        picture.stride = static_cast<uint64_t>((width * bits + 31) / 32 * 4);
        picture.rows = static_cast<uint64_t>(height);
        ProvePaletteExtent(info, reader, picture);
        return;
    }
    if ((bits != 24 && bits != 32) || (compression != 0 && compression != 3) || width <= 0 ||
        width > 1 << 20 || height < 64 || height > 1 << 20)
        return;
    const uint32_t pixelBytes = bits / 8;
    const uint64_t stride = static_cast<uint64_t>((width * bits + 31) / 32 * 4);
    const uint64_t size = static_cast<uint64_t>(info->size);
    if (pixels + stride * static_cast<uint64_t>(height) > size) return;
    const size_t look = static_cast<size_t>(std::min<uint64_t>(stride, kLookBytes));
    uint8_t copies[2][kLookBytes];
    const uint32_t sectorSize = reader.GetSectorSize();
    if (sectorSize == 0) return;
    // The look's bytes of the row at offset at, in place where the device holds them intact (the deep
    // scan's current block); null when it does not.
    auto heldRow = [&](uint64_t at) -> const uint8_t* {
        const uint64_t first = static_cast<uint64_t>(info->startSector) + at / sectorSize;
        const uint64_t sectors = (at % sectorSize + look + sectorSize - 1) / sectorSize;
        const uint8_t* held = device->PeekSectors(static_cast<int64_t>(first), sectors);
        return held ? held + at % sectorSize : nullptr;
    };
    const uint64_t count = static_cast<uint64_t>(height);
    // Row r (in file order, r >= 1) against row r - 1. Rows not both held are both copied: a read
    // may change what the device holds. `flat`, when given, tells whether row r's look holds one
    // byte value throughout. Rough distances count only with many values: a page of text's or a
    // drawing's rows, black on white and their blends, read as rough as old data at any look.
    auto oldRow = [&](uint64_t r, bool* flat = nullptr) {
        const uint64_t at = pixels + r * stride;
        const uint8_t* before = heldRow(at - stride);
        const uint8_t* row = before ? heldRow(at) : nullptr;
        if (!row) {
            if (!reader.Copy(at - stride, copies[0], look) || !reader.Copy(at, copies[1], look)) return false;
            before = copies[0];
            row = copies[1];
        }
        if (flat) *flat = std::memcmp(row, row + 1, look - 1) == 0;
        if (look <= pixelBytes) return false;
        uint64_t down = 0;
        uint64_t across = 0;
        if (OldTrueColourRow(row, before, look, pixelBytes, &down, &across)) return true;
        // Another picture's rows: rows r to r + 11, each against the two before it (copied: seldom
        // asked). A real picture's rows read so a few at a time (an edge, a line of small text in a
        // diagram: at most 6 in a row among 255 pictures of this machine's; at most 5 among 235 more,
        // photos, drawings and screenshots, turned, scaled and under a black band), another picture's
        // all along.
        constexpr uint64_t kRows = 12;
        if (r < 2 || r + kRows > count) return false;
        if (!FarFromRowBefore(down, across, look - pixelBytes)) return false;
        uint8_t rows[kRows + 2][kLookBytes];
        for (uint64_t k = 0; k < kRows + 2; ++k)
            if (!reader.Copy(pixels + (r + k - 2) * stride, rows[k], look)) return false;
        for (uint64_t k = 2; k < kRows + 2; ++k)
            if (!LooksLikeOtherPicturesRow(rows[k], rows[k - 1], rows[k - 2], look, pixelBytes)) return false;
        return true;
    };
    // A picture that reads as noise from its start says nothing.
    bool goodFlat = false;
    if (oldRow(1) || oldRow(2, &goodFlat)) return;
    // Whether row r's look holds one byte value throughout; false when it cannot be read.
    auto flatRow = [&](uint64_t r) {
        const uint64_t at = pixels + r * stride;
        const uint8_t* row = heldRow(at);
        if (!row) {
            if (!reader.Copy(at, copies[1], look)) return false;
            row = copies[1];
        }
        return std::memcmp(row, row + 1, look - 1) == 0;
    };
    // The first row that reads as old data among the rows just before the first flat one after row
    // `from` (not flat) up to row `to` (flat), 0 when none does. A copy cut short whose old data reads
    // so for a few rows and then as flat rows up to the stated end (space never written, a table's
    // free entries: 0x00s, 0xFFs) may show no old row where the sparse looks fall: on its nearly
    // empty rows and on the flat ones. A picture seldom turns flat all at once: the first flat row is
    // found by halves, and the rows before it are each looked at, once per file, up to kWalkBytes of
    // their bytes (rows of a narrow picture count as 64 bytes at least), before the last good look
    // too (it may have fallen on the old data's nearly empty rows, after the cut).
    auto oldRowBeforeFlat = [&](uint64_t from, uint64_t to) -> uint64_t {
        // A picture's flat band may come first: any flat row after one that is not will do.
        for (uint64_t after = from; to - after > 1;) {
            const uint64_t mid = after + (to - after) / 2;
            (flatRow(mid) ? to : after) = mid;
        }
        // Each row looked at counts as a sector's worth against the bytes the scan has passed (a disk
        // of narrow bitmaps' headers would otherwise ask hundreds of rows at every sector).
        const uint64_t allowance =
            kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
        const uint64_t rows = kWalkBytes / std::max<size_t>(look, 64);
        for (uint64_t r = to - std::min(rows, to - 3); r < to && m_walked + kLookBytes <= allowance; ++r) {
            m_walked += kLookBytes;
            if (oldRow(r)) return r;
        }
        return 0;
    };
    // Every few rows over the first 64 KiB, then at steps of an eighth of the way so far (a few
    // dozen looks for the largest picture), and between the last good row and the first bad by
    // halves.
    const uint64_t near = std::max<uint64_t>(1, 4096 / stride);
    uint64_t good = 2;
    bool walked = false;
    for (uint64_t r = std::min(2 + near, count - 1); good < count - 1;
         r = std::min(count - 1, r + (r * stride < 65536 ? near : std::max<uint64_t>(1, r / 8)))) {
        bool flat = false;
        uint64_t bad = oldRow(r, &flat) ? r : 0;
        if (!bad && flat && !goodFlat && !walked) {
            walked = true;
            bad = oldRowBeforeFlat(good, r);
            // The walk looked at every row before the one it found: the file ends there.
            if (bad) good = bad - 1;
        }
        if (!bad) {
            good = r;
            goodFlat = flat;
            continue;
        }
        while (bad - good > 1) {
            const uint64_t mid = good + (bad - good) / 2;
            (oldRow(mid) ? bad : good) = mid;
        }
        // Another picture's rows left after a cut read as such (over twice as far from the row before
        // as from the pixel before) only here and there, where its width and this picture's fall out
        // so: the rows before the first that reads so, as long as each lies far from the row before it
        // (16 a byte, twice a photo's, and 1.2 times as far as from the pixel before, at least), are the
        // same old data. Up to 64 rows, each counted as a look against the bytes the scan has passed.
        // (A file found cut keeps fewer sectors, no more.)
        const uint64_t allowance =
            kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
        for (uint64_t k = 0; k < 64 && bad > 2 && m_walked + kLookBytes <= allowance; ++k) {
            m_walked += kLookBytes;
            uint64_t down = 0;
            uint64_t across = 0;
            if (!reader.Copy(pixels + (bad - 2) * stride, copies[0], look) ||
                !reader.Copy(pixels + (bad - 1) * stride, copies[1], look))
                break;
            RowDistances(copies[1], copies[0], look, pixelBytes, &down, &across);
            if (down < 16 * (look - pixelBytes) || 5 * down < 6 * across) break;
            --bad;
        }
        // The row before the first old one may hold the cut too: the file keeps the sectors before it.
        const uint64_t end = (pixels + (bad - 1) * stride) / 512 * 512;
        info->size = static_cast<int64_t>(std::max<uint64_t>(end, 512));
        info->endGuessed = true;
        return;
    }
    // Rows that give way to zeros up to the stated end: black rows, or a copy cut short before space
    // never written. Marked, with its zeros, unless they are the picture's own as a cut cannot leave them.
    if (EndsInZeroStretch(&reader, pixels, pixels + stride * count, size)) {
        if (OwnBlackRowsAtTheTop(info, reader, pixels, stride, static_cast<uint64_t>(width) * pixelBytes,
                                 count)) {
            info->ownsZeroEnd = true;
            return;
        }
        info->endGuessed = true;
        info->keepsZeroEnd = true;
        return;
    }
    EndsInOwnEarlierBytes(info, device, pixels, pixels + stride * count, stride, pixelBytes);
}

void FileBMPAnalyser::ProveRunLengthExtent(CRawFileInfo* info, IStorageDevice* device, uint64_t pixels,
                                           uint64_t width, uint64_t height, uint32_t bits)
{
    uint64_t to = static_cast<uint64_t>(info->size);
    // A colour profile may follow the pixels (a 124-byte header gives its offset from that header's
    // start): the stream ends where it starts.
    uint8_t profile[8];
    CSectorWindowReader small;
    small.Open(device, static_cast<uint64_t>(info->startSector), 2);
    if (!small.Copy(14, profile, 4)) return;
    if (LoadLE32(profile) == 124 && small.Copy(14 + 112, profile, 8) && LoadLE32(profile + 4) != 0) {
        const uint64_t at = 14 + uint64_t{LoadLE32(profile)};
        if (at > pixels && at < to) to = at;
    }
    if (pixels >= to) return;
    // The stream is walked pair by pair, against the bytes the scan has passed as the rows' looks are.
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * small.GetSectorSize();
    if (m_walked + (to - pixels) > allowance) return;
    m_walked += to - pixels;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint64_t fault = RleStreamFault(reader, pixels, to, width, height, bits);
    if (fault == kRleWhole || fault == kRleUnknown) return;
    info->size = static_cast<int64_t>(std::max<uint64_t>(fault / 512 * 512, 512));
    info->endGuessed = true;
}

void FileBMPAnalyser::ProveIconRows(CRawFileInfo* info, IStorageDevice* device, const PalettePicture& picture)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    if (picture.bits != 24 && picture.bits != 32) return;
    if (info->startSector < m_lastStart) m_searched = m_walked = 0;
    m_lastStart = info->startSector;
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    const uint64_t count = picture.rows;
    const uint32_t pixelBytes = picture.bits / 8;
    if (count < 2 || stride == 0 || pixels + stride * count > static_cast<uint64_t>(info->size)) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    // Each row against the one before it: an icon's rows are few and short.
    const size_t look = static_cast<size_t>(std::min<uint64_t>(stride, kLookBytes));
    uint8_t rows[2][kLookBytes];
    if (!reader.Copy(pixels, rows[0], look)) return;
    for (uint64_t r = 1; r < count; ++r) {
        if (m_walked + kLookBytes > allowance) return;
        m_walked += kLookBytes;
        uint8_t* before = rows[(r - 1) % 2];
        uint8_t* row = rows[r % 2];
        if (!reader.Copy(pixels + r * stride, row, look)) return;
        uint64_t down = 0;
        uint64_t across = 0;
        // Text in UTF-8 too (a short row of letters beyond ASCII). (An icon's alpha tells nothing
        // here: a symbol drawn in one colour keeps its whole shape, blends and all, in its alpha.)
        if (!OldTrueColourRow(row, before, look, pixelBytes, &down, &across) && !LooksLikeUtf8Text(row, look))
            continue;
        // The row before the first old one may hold the cut too: the file keeps the sectors before it.
        const uint64_t end = (pixels + (r - 1) * stride) / 512 * 512;
        info->size = static_cast<int64_t>(std::max<uint64_t>(end, 512));
        info->endGuessed = true;
        return;
    }
}

void FileBMPAnalyser::ProvePaletteRows(CRawFileInfo* info, IStorageDevice* device,
                                       const PalettePicture& picture)
{
    if (!info || !device || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    if (info->startSector < m_lastStart) m_searched = m_walked = 0;
    m_lastStart = info->startSector;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector), 2);
    ProvePaletteExtent(info, reader, picture);
}

void FileBMPAnalyser::ProvePaletteExtent(CRawFileInfo* info, CSectorWindowReader& reader,
                                         const PalettePicture& picture)
{
    const uint64_t pixels = picture.pixels;
    const uint64_t stride = picture.stride;
    const uint64_t count = picture.rows;
    const uint64_t size = static_cast<uint64_t>(info->size);
    if (count < 3 || stride == 0 || pixels + stride * count > size) return;
    // A look takes up to kLookBytes of each row, over as many rows as make kLookBytes (a narrow
    // picture's), each against the row before it; in an icon, a quarter of its rows, 64 bytes at
    // least.
    const size_t width = static_cast<size_t>(std::min<uint64_t>(stride, kLookBytes));
    const uint64_t lookRows =
        std::min<uint64_t>(kLookBytes / width, std::max<uint64_t>({1, count / 4, (64 + width - 1) / width}));
    uint8_t bytes[2 * kLookBytes + kLookBytes];
    uint8_t table[256 * 4];
    PaletteColours colours;  // taken once the palette is read
    bool zeroRows = false;   // a look of zeros met before one that is not
    bool zerosFirst = false;
    double roughest = 0;  // the roughest look at a 1-bit picture's dots so far
    // Rows r to r + lookRows - 1, r >= 1; near the end, the last lookRows rows.
    // What is looked at counts against the bytes the scan has passed, as the walk's rows do (a disk
    // of such headers would otherwise ask dozens of looks at every sector): past that, no row reads
    // as old data.
    const uint64_t allowance =
        kRepeatSearchFloor + static_cast<uint64_t>(info->startSector) * reader.GetSectorSize();
    auto oldRows = [&](uint64_t r) {
        const uint64_t rows = std::min(lookRows, count - 1);
        r = std::max<uint64_t>(1, std::min(r, count - rows));
        if (m_walked + 2 * kLookBytes > allowance) return false;
        m_walked += 2 * kLookBytes;
        bool read = true;
        if (stride <= kLookBytes) {
            read = reader.Copy(pixels + (r - 1) * stride, bytes, static_cast<size_t>((rows + 1) * stride));
        } else {
            read = reader.Copy(pixels + (r - 1) * stride, bytes, width) &&
                   reader.Copy(pixels + r * stride, bytes + width, width);
        }
        if (!read) return false;
        const size_t n = static_cast<size_t>(rows) * width;
        const bool zero = std::all_of(bytes + width, bytes + width + n, [](uint8_t b) { return b == 0; });
        if (zero) zeroRows = true;
        if (!zero && zeroRows) zerosFirst = true;
        return OldPaletteRows(bytes, width, static_cast<size_t>(rows)) ||
               (picture.bits == 1 && OldOneBitRows(bytes + width, n)) ||
               FarApartColours(bytes, width, static_cast<size_t>(rows), picture.across, colours) ||
               (picture.bits == 1 && RougherThanItsPicture(bytes, width, static_cast<size_t>(rows),
                                                           picture.across, r == 1, &roughest));
    };
    // A palette whose entries' fourth bytes (zero as written, or one value throughout where a
    // writer fills them) take two values or more from some entry on was cut inside it: the file
    // ends at the sector of the first entry that breaks the rule, marked.
    const uint64_t palette = picture.palette;
    const uint64_t entries = std::min<uint64_t>(256, picture.entries);
    if (!reader.Copy(palette, table, static_cast<size_t>(entries * 4))) return;
    colours = ColoursOf(table, static_cast<size_t>(entries), picture.bits);
    // A picture whose first rows read so (a texture's speckles, stored in few colours) says nothing
    // by its colours. This look counts as the others do; past the allowance none is taken.
    if (colours.bits != 0 && m_walked + 2 * kLookBytes > allowance) colours.bits = 0;
    if (colours.bits != 0) {
        m_walked += 2 * kLookBytes;
        const uint64_t rows = std::min(lookRows, count - 1);
        const bool read =
            stride <= kLookBytes
                ? reader.Copy(pixels, bytes, static_cast<size_t>((rows + 1) * stride))
                : reader.Copy(pixels, bytes, width) && reader.Copy(pixels + stride, bytes + width, width);
        if (read && FarApartColours(bytes, width, static_cast<size_t>(rows), picture.across, colours))
            colours.bits = 0;
    }
    for (uint64_t e = 1; e < entries; ++e) {
        if (table[e * 4 + 3] == table[3]) continue;
        info->size = static_cast<int64_t>(std::max<uint64_t>((palette + e * 4) / 512 * 512, 512));
        info->endGuessed = true;
        return;
    }
    // Rows that read as old data from the picture's first ones on: a copy cut inside them, or a
    // picture of noise (a small icon of as many colours as pixels). Marked, its size kept: the zeros
    // it may end in (an opaque icon's mask) are not cut off.
    if (oldRows(1)) {
        info->endGuessed = true;
        info->keepsZeroEnd = true;
        return;
    }
    const uint64_t near = std::max<uint64_t>(lookRows, 4096 / stride);
    uint64_t good = 1;
    for (uint64_t r = std::min(1 + near, count - 1); good < count - 1;
         r = std::min(count - 1, r + (r * stride < 65536 ? near : std::max<uint64_t>(1, r / 8)))) {
        if (!oldRows(r)) {
            good = r;
            continue;
        }
        uint64_t bad = r;
        while (bad - good > 1) {
            const uint64_t mid = good + (bad - good) / 2;
            (oldRows(mid) ? bad : good) = mid;
        }
        // The look at the last good row may reach a few rows into the old data: the file keeps the
        // sectors before the first old row's.
        const uint64_t end = (pixels + bad * stride) / 512 * 512;
        info->size = static_cast<int64_t>(std::max<uint64_t>(end, 512));
        info->endGuessed = true;
        return;
    }
    // Zeros from where a cut fell along a row up to the stated end: a copy cut short before space
    // never written. Marked, with its zeros.
    if (ZeroTailCutsARow(info, reader, picture)) {
        info->endGuessed = true;
        info->keepsZeroEnd = true;
        return;
    }
    if (const uint64_t row = IconRowCutAlongByZeros(info, reader, picture)) {
        info->size = static_cast<int64_t>(std::max<uint64_t>((pixels + row * stride) / 512 * 512, 512));
        info->endGuessed = true;
        return;
    }
    // Zero rows up to the stated end: the picture's own where zero bytes are its background (it
    // holds rows of them before others, or its first colour is white, a page's paper), else as
    // likely a copy cut short before space never written: marked, with its zeros.
    if (picture.endsTheFile && EndsInZeroStretch(&reader, pixels, pixels + stride * count, size)) {
        uint8_t colour[3] = {};
        const bool white =
            reader.Copy(palette, colour, 3) && colour[0] >= 0xF0 && colour[1] >= 0xF0 && colour[2] >= 0xF0;
        if (white && picture.bits == 1 && PageLineCutShort(info, reader, picture)) {
            // Marked, its stated size kept: the rows it lost read as its paper.
            info->endGuessed = true;
            info->keepsZeroEnd = true;
            info->ownsZeroEnd = true;
        } else if (zerosFirst || white) {
            info->ownsZeroEnd = true;
        } else {
            info->endGuessed = true;
            info->keepsZeroEnd = true;
        }
    }
}
