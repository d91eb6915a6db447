#include "raw/audio/AudioAnalysers.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/media/TrackerSpan.h"
#include "raw/mp3/FileMP3Analyser.h"

void SetSectorRangeName(CRawFileInfo* info, int64_t sectorNumber, const char* tail)
{
    char stem[64];
    std::snprintf(stem, sizeof stem, "%lld-%lld%s", static_cast<long long>(info->startSector),
                  static_cast<long long>(sectorNumber), tail);
    info->SetName(stem);
}

namespace {

bool IsMidiHeader(std::span<const uint8_t> s)
{
    return s.size() >= 14 && std::memcmp(s.data(), "MThd", 4) == 0 && RawReadU32(s.data() + 4, false) == 6 &&
           RawReadU16(s.data() + 8, false) <= 2 && RawReadU16(s.data() + 10, false) != 0;
}

}  // namespace

int CFileAIFAnalyzer::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 12 || std::memcmp(s.data() + 8, "AIF", 3) != 0) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

bool CFileAIFAnalyzer::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[12];
    info->size = 0;
    if (reader.Copy(0, head, sizeof head) && std::memcmp(head, "FORM", 4) == 0 &&
        std::memcmp(head + 8, "AIF", 3) == 0)
        info->size = ClampToDevice(int64_t{RawReadU32(head + 4, false)} + 8, device, info->startSector);
    return true;
}

int FileAUAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 12) return 0;
    const uint32_t offset = RawReadU32(s.data() + 4, false);
    const uint32_t length = RawReadU32(s.data() + 8, false);
    if (length == 0xFFFFFFFF || offset < 24) return 0;
    if (info) {
        info->typeId = kTypeId;
        info->size = int64_t{offset} + length;
    }
    return 1;
}

int FileMIDAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!IsMidiHeader(s)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

bool FileMIDAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    int64_t offset = 14;
    uint8_t chunk[8];
    while (offset <= kWalkLimit && reader.Copy(static_cast<uint64_t>(offset), chunk, sizeof chunk) &&
           strncasecmp(reinterpret_cast<const char*>(chunk), "MTrk", 4) == 0)
        offset += int64_t{RawReadU32(chunk + 4, false)} + 8;
    info->typeId = kTypeId;
    info->size = ClampToDevice(offset, device, info->startSector);
    return true;
}

int FileRIFFAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 44) return 0;
    const char* form = reinterpret_cast<const char*>(s.data() + 8);
    const char* chunk = reinterpret_cast<const char*>(s.data() + 12);
    auto is = [](const char* p, const char* text) { return strncasecmp(p, text, 4) == 0; };
    uint32_t type = kTypeId;
    if (is(form, "WAVE") && is(chunk, "fmt ")) {
        type = 67;
    } else if (is(form, "AVI ") && is(chunk, "LIST")) {
        type = 10;
    } else if (is(form, "ACON") && (is(chunk, "LIST") || is(chunk, "anih"))) {
        type = 4;
    } else if (is(form, "CMX1") && std::memcmp(s.data() + 20, "{Corel Binary Meta File}", 24) == 0) {
        type = 16;
    } else if (is(form, "CARC") && is(chunk, "vrsn")) {
        type = 15;
    } else if (is(form, "CSL2") && is(chunk, "vrsn")) {
        type = 19;
    } else if (is(chunk, "vrsn")) {
        for (const char* cdr : {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"})
            if (std::memcmp(form, cdr, 4) == 0) type = 13;
    }
    if (info) info->typeId = type;
    return 1;
}

namespace {

bool IsFourCC(const uint8_t* id)
{
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
}

// Follows the chunks from `from` to `to` (a RIFF form's stated end, or a list's); a list of a
// movie's data or headers is followed inside too, so every chunk header of a movie is read. Returns
// the offset where the chain stopped: `to` when it reached it, else the first place where no chunk
// stands (the bytes after a copy cut short), or where the walk's budget ran out (*spent set).
uint64_t WalkRiffChunks(CSectorWindowReader* reader, uint64_t from, uint64_t to, int depth, uint64_t* steps,
                        bool* spent)
{
    uint64_t offset = from;
    while (offset < to) {
        if (++*steps > FileRIFFAnalyser::kMaxChunkSteps) {
            *spent = true;
            return offset;
        }
        uint8_t chunk[12];
        if (to - offset < 8 || !reader->Copy(offset, chunk, 8) || !IsFourCC(chunk)) return offset;
        const uint64_t length = RawReadU32(chunk + 4, true);
        const uint64_t next = offset + 8 + length + (length & 1);
        // The last chunk may leave out the pad byte of an odd length.
        if (next > to && next - (length & 1) != to) return offset;
        if (depth < 2 && std::memcmp(chunk, "LIST", 4) == 0 && length >= 4 &&
            reader->Copy(offset + 8, chunk + 8, 4) &&
            (std::memcmp(chunk + 8, "movi", 4) == 0 || std::memcmp(chunk + 8, "rec ", 4) == 0 ||
             std::memcmp(chunk + 8, "hdrl", 4) == 0)) {
            const uint64_t listEnd = offset + 8 + length;
            const uint64_t stopped = WalkRiffChunks(reader, offset + 12, listEnd, depth + 1, steps, spent);
            if (stopped != listEnd) return stopped;
        }
        offset = std::min(next, to);
    }
    return to;
}

// A character of text as UTF-16 stores it in its low byte (its high byte zero): printable ASCII,
// tab or a line end, or a Latin-1 letter.
bool IsWideTextByte(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// The byte values between the tenth and the ninetieth hundredth of n counted bytes (counts: how
// many of each value): how many values that range spans, and how many of them never occur.
struct MiddleValues {
    uint32_t span = 0;
    uint32_t missing = 0;
};
MiddleValues MiddleValuesOf(const uint32_t (&counts)[256], size_t n)
{
    size_t below = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        if (below <= n / 10) low = v;
        below += counts[v];
        high = v;
        if (below > n * 9 / 10) break;
    }
    MiddleValues middle;
    middle.span = high - low + 1;
    for (uint32_t v = low; v <= high; ++v) middle.missing += counts[v] == 0;
    return middle;
}

// Whether `n` characters (at least 64) read as text, not as samples: they jump between neighbours as
// far as between any two (not a tone, nor a slow or quiet sound), take many values with one no more
// than 45 % of them (not clicks on a steady level), and repeat as words do: some characters often
// (a page's letters and spaces, a name's zeros), or pairs of characters far more often than their
// values' spread explains (a path's mixed-case names). Noise that stays among the printable bytes
// is spread evenly over them: its values and pairs repeat only by chance, and in a run of a hundred
// or so samples chance alone gives a few repeats more than usual about once in ten thousand runs. A
// sound is looked at in dozens of places: repeats must stand beyond what noise as spread out gives,
// or come with the gaps text leaves among its values.
bool ReadsAsText(const uint8_t* c, size_t n)
{
    uint32_t counts[256] = {};
    for (size_t i = 0; i < n; ++i) ++counts[c[i]];
    uint64_t same = 0;
    uint32_t distinct = 0;
    uint32_t mode = 0;
    for (const uint32_t k : counts) {
        if (k > 1) same += uint64_t{k} * (k - 1) / 2;
        distinct += k > 0;
        mode = std::max(mode, k);
    }
    if (distinct < 16 || mode * 100 > n * 45) return false;
    // Mean distance to the character one to sixteen on: text's is about the same at each; a tone's
    // falls close to zero at one of them (its period, or a multiple of it that lands near a whole
    // number of samples).
    double nearest = 0;
    double farthest = 0;
    double spread = 0;  // the mean of the sixteen
    for (size_t k = 1; k <= 16; ++k) {
        uint64_t sum = 0;
        for (size_t i = 0; i + k < n; ++i)
            sum += static_cast<uint64_t>(c[i] > c[i + k] ? c[i] - c[i + k] : c[i + k] - c[i]);
        const double mean = static_cast<double>(sum) / static_cast<double>(n - k);
        if (k == 1) {
            if (mean < 12) return false;
            nearest = farthest = mean;
        }
        nearest = std::min(nearest, mean);
        farthest = std::max(farthest, mean);
        spread += mean / 16;
    }
    if (nearest * 2 < farthest) return false;
    const uint64_t pairs = uint64_t{n} * (n - 1) / 2;
    // Values alike: at least 4.5 % of all pairs, and 2.5 times what noise as spread out could give.
    // Noise whose values lie `spread` apart on average is alike in at most one pair in 3 * spread
    // (evenly spread over as many values; a bell's shape, less). Text's letters and spaces, or a
    // name's zeros, give 2.7 times that and more.
    if (same * 200 >= pairs * 9 && static_cast<double>(same) * 3 * spread >= 2.5 * static_cast<double>(pairs))
        return true;
    // Pairs of neighbours alike, against what as many draws from the same values would give.
    std::vector<uint16_t> bigrams(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) bigrams[i] = static_cast<uint16_t>(c[i] << 8 | c[i + 1]);
    std::sort(bigrams.begin(), bigrams.end());
    uint64_t alike = 0;
    for (size_t i = 0, j = 0; i < bigrams.size(); i = j) {
        while (j < bigrams.size() && bigrams[j] == bigrams[i]) ++j;
        alike += uint64_t{j - i} * (j - i - 1) / 2;
    }
    const double chance = static_cast<double>(same) / static_cast<double>(pairs);
    const double expected = static_cast<double>((n - 1) * (n - 2) / 2) * chance * chance;
    if (alike < 12 || static_cast<double>(alike) < 3 * expected) return false;
    // So few pairs are alike by chance about once in ten thousand runs of noise; text shows it
    // otherwise too: its characters leave gaps among the values they span (digits, capitals, small
    // letters, a few signs), where noise takes nearly every value between its middle ones. Of the
    // values between the tenth and the ninetieth hundredth of the run, at least 30 % are missing
    // (text: 35 % and more; noise of 64 samples and more: rarely over 30 %, once in a thousand up to
    // 38 %).
    const MiddleValues middle = MiddleValuesOf(counts, n);
    return middle.missing * 10 >= middle.span * 3;
}

// A run of at least 64 characters of UTF-16 text among the bytes, at either byte of a sample: a
// document's or a program's strings. A sound's samples would have to stay within the printable
// bytes, above zero, for as long, and still read so.
bool HoldsWideText(const uint8_t* bytes, size_t length)
{
    constexpr size_t kRun = 64;
    uint8_t run[256];
    for (size_t phase = 0; phase < 2; ++phase) {
        size_t n = 0;
        for (size_t p = phase; p + 1 < length; p += 2) {
            const bool text = bytes[p + 1] == 0 && IsWideTextByte(bytes[p]);
            if (text && n < sizeof run) run[n++] = bytes[p];
            const bool last = p + 3 >= length;
            if (!text || last || n == sizeof run) {
                if (n >= kRun && ReadsAsText(run, n)) return true;
                n = 0;
            }
        }
    }
    return false;
}

// Frames of `step` bytes that come in equal pairs (nine in ten pairs or more, at either phase) while
// they move between the pairs (three in four pairs or more, by 32 or more on average, per sample): a sound of
// twice as many channels, its channels alike (a one-channel recording stored as two), read at this sound's
// frames. A recording's neighbouring frames are equal only where it is quiet or slow, then at both
// phases alike; one stored so from its start says nothing (its start reads so too).
bool HoldsFramesInEqualPairs(const uint8_t* bytes, size_t length, size_t step)
{
    const size_t pairs = length / (2 * step);
    if (pairs < 16) return false;
    for (size_t phase = 0; phase < 2; ++phase) {
        // Pairs looked at: each frame at this phase against the next, and that one against the one
        // after it. More than a tenth of the pairs unequal: not at this phase (a sound's frames
        // are, at once).
        const size_t looked = (length - phase * step - 3 * step) / (2 * step) + 1;
        size_t unequal = 0;
        for (size_t at = phase * step; at + 3 * step <= length && unequal * 10 <= looked; at += 2 * step)
            unequal += std::memcmp(bytes + at, bytes + at + step, step) != 0;
        if (unequal * 10 > looked) continue;
        size_t moved = 0;  // pairs that differ from the next pair
        uint64_t moving = 0;
        for (size_t at = phase * step; at + 3 * step <= length; at += 2 * step) {
            moved += std::memcmp(bytes + at + step, bytes + at + 2 * step, step) != 0;
            for (size_t i = 0; i < step; i += 2) {
                const int32_t x = static_cast<int16_t>(bytes[at + step + i] | bytes[at + step + i + 1] << 8);
                const int32_t y =
                    static_cast<int16_t>(bytes[at + 2 * step + i] | bytes[at + 2 * step + i + 1] << 8);
                moving += static_cast<uint64_t>(x > y ? x - y : y - x);
            }
        }
        // Steps between flat stretches (a square wave) move seldom; a sound moves all along.
        if (moved * 4 >= looked * 3 && moving >= 32 * looked * (step / 2)) return true;
    }
    return false;
}

// Whether loud 16-bit samples read as a table's fields rather than sound: rough at every lag of one to
// eight frames (no tone, not even one near a third of its rate, moves smoothly at any of them), yet
// the same values again and again in a channel while some of its values lie one or two apart (a
// font's glyphs, a program's records, read as samples). A loud rough sound spreads over thousands of
// values and meets the same one a few times in 512 bytes at most (speech, noise of every colour and
// music-like sounds: 9 pairs at most where 24 are asked); one that repeats its values takes few of
// them, all steps apart (mu-law or 8-bit sound widened, bits crushed, a square wave's levels), or
// repeats its extremes (a clipped one's plateaus, not counted).
bool ReadsAsFieldsNotSound(const uint8_t* bytes, size_t length, uint32_t channels)
{
    constexpr size_t kMaxSamples = 2048;
    const size_t count = length / 2;
    if (channels == 0 || count < 64 * size_t{channels} || count > kMaxSamples) return false;
    int32_t values[kMaxSamples];
    uint64_t level = 0;
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        level += static_cast<uint64_t>(values[i] < 0 ? -values[i] : values[i]);
    }
    // A mean level of 5 000 and more (loud sounds that repeat values reach 3 600).
    if (level < 5000 * count) return false;
    // Jumps to the same channel's sample one to eight frames on, each at least 0.7 of the mean level
    // (sounds that repeat values: 0.44 at most).
    for (size_t k = 1; k <= 8; ++k) {
        const size_t lag = k * channels;
        uint64_t jumps = 0;
        for (size_t i = 0; i + lag < count; ++i) {
            const int32_t d = values[i] - values[i + lag];
            jumps += static_cast<uint64_t>(d < 0 ? -d : d);
        }
        if (jumps * 10 * count < 7 * level * (count - lag)) return false;
    }
    uint64_t same = 0;
    bool near = false;
    int32_t channel[kMaxSamples];
    for (size_t c = 0; c < channels; ++c) {
        size_t n = 0;
        for (size_t i = c; i < count; i += channels) channel[n++] = values[i];
        std::sort(channel, channel + n);
        const int32_t lowest = channel[0];
        const int32_t highest = channel[n - 1];
        for (size_t i = 0, j = 0; i < n; i = j) {
            while (j < n && channel[j] == channel[i]) ++j;
            const int32_t v = channel[i];
            if ((v >= 256 || v <= -256) && v != lowest && v != highest)
                same += uint64_t{j - i} * (j - i - 1) / 2;
            near = near || (j < n && channel[j] - v <= 2);
        }
    }
    return near && same >= 24;
}

// A stretch of 16-bit samples that reads as old data rather than sound: text, or samples spread over
// the whole range (a mean level no recording keeps) that jump between neighbours as much as between
// any two. Sound is loud or rough, rarely both; compressed and random bytes are always both.
bool LooksLikeOldData(const uint8_t* bytes, size_t length, uint32_t channels)
{
    const size_t step = 2 * size_t{channels};
    if (length < step * 32) return false;
    // Text (a page, a script, a document's words): no control byte but tab, line end and form feed,
    // and most bytes printable ASCII. Samples of sound never read so: a quiet one's high bytes are 0
    // or FF, and a loud one would have to stay above a quarter of the full range, of one sign, with
    // nearly every low byte printable too.
    size_t printable = 0;
    bool control = false;
    for (size_t i = 0; i < length && !control; ++i) {
        const uint8_t c = bytes[i];
        control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
        printable += c >= 0x20 && c < 0x7F;
    }
    if (!control && printable * 4 >= length * 3) return true;
    // The same as UTF-16: every other byte zero.
    if (HoldsWideText(bytes, length)) return true;
    if (HoldsFramesInEqualPairs(bytes, length, step)) return true;
    // Another sound's 8-bit unsigned samples (silence at 0x80): both bytes of each sample near 0x80.
    // A 16-bit sample's high byte stays near 0x80 only at nearly full scale, its low byte then anything.
    uint64_t lowOff = 0;
    uint64_t highOff = 0;
    for (size_t at = 0; at + 1 < length; at += 2) {
        lowOff += static_cast<uint64_t>(bytes[at] >= 0x80 ? bytes[at] - 0x80 : 0x80 - bytes[at]);
        highOff += static_cast<uint64_t>(bytes[at + 1] >= 0x80 ? bytes[at + 1] - 0x80 : 0x80 - bytes[at + 1]);
    }
    if (lowOff * 2 < 32 * length && highOff * 2 < 32 * length) return true;
    auto sample = [&](size_t at) { return int32_t{static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8)}; };
    auto distance = [](int32_t x, int32_t y) { return static_cast<uint64_t>(x > y ? x - y : y - x); };
    // Another sound's samples a byte off this one's frames (old data after a cut at an odd offset of
    // it): read a byte on they are a signal far smoother than on these frames, where each sample
    // takes its bytes from two of them. A sound's own samples never read smoother a byte off, but
    // where their low bytes stand still (8-bit sound made 16-bit): then a byte off they move within
    // one byte only.
    uint64_t own = 0;
    uint64_t off = 0;
    int32_t offLowest = INT32_MAX;
    int32_t offHighest = INT32_MIN;
    for (size_t at = 0; at + step + 3 <= length; at += 2) {
        own += distance(sample(at), sample(at + step));
        const int32_t y = sample(at + 1);
        off += distance(y, sample(at + 1 + step));
        offLowest = std::min(offLowest, y);
        offHighest = std::max(offHighest, y);
    }
    if (offHighest - offLowest >= 512 && own > 8 * off) return true;
    if (ReadsAsFieldsNotSound(bytes, length, channels)) return true;
    // Jumps to the same channel's sample one, two and three frames on.
    uint64_t level = 0;
    uint64_t jumps = 0;
    uint64_t jumps2 = 0;
    uint64_t jumps3 = 0;
    size_t n = 0;
    for (size_t at = 0; at + 3 * step + 2 <= length; at += 2, ++n) {
        const int32_t x = sample(at);
        level += static_cast<uint64_t>(x < 0 ? -x : x);
        jumps += distance(x, sample(at + step));
        jumps2 += distance(x, sample(at + 2 * step));
        jumps3 += distance(x, sample(at + 3 * step));
    }
    if (n == 0 || level / n <= 11000) return false;
    // Loud samples that jump between neighbours as much as between any two; or that jump between
    // neighbours twice as far as to the sample two or three frames on: a picture's pixels (three or
    // four bytes each, their channels apart, each channel close to the next pixel's). Sound does not
    // read so: the one sound that would, a loud tone near a third of its rate, jumps between
    // neighbours more than the first test allows.
    return jumps * 100 > level * 115 || jumps > 2 * std::min(jumps2, jumps3);
}

// Whether 8-bit unsigned samples read as another sound's 16-bit little-endian ones: the bytes at
// even and odd offsets are two different kinds. A 16-bit sound's high bytes keep near its level 0,
// 0x00 above and 0xFF below it, far from 0x80 on average, while its low bytes spread over every
// value; or, loud, its high bytes move smoothly while its low bytes jump as far between
// neighbours as between any two. An 8-bit sound's bytes at even and odd offsets are alike: the
// same signal (one channel) or two channels of one recording near 0x80 (two); one of two
// channels' bytes stays at its very extremes only where it is clipped hard.
bool HoldsSixteenBitSamples(const uint8_t* bytes, size_t length, uint32_t channels)
{
    if (length < 256) return false;
    uint64_t offMiddle[2] = {};  // summed distances from 0x80
    uint64_t jumps[2] = {};      // summed distances to the byte of the same kind four bytes on
    uint32_t counts[2][256] = {};
    for (size_t i = 0; i < length; ++i) {
        const size_t kind = i & 1;
        offMiddle[kind] += static_cast<uint64_t>(bytes[i] >= 0x80 ? bytes[i] - 0x80 : 0x80 - bytes[i]);
        ++counts[kind][bytes[i]];
        if (i + 4 < length)
            jumps[kind] += static_cast<uint64_t>(bytes[i] > bytes[i + 4] ? bytes[i] - bytes[i + 4]
                                                                         : bytes[i + 4] - bytes[i]);
    }
    const double half = static_cast<double>(length / 2);
    for (size_t high = 0; high < 2; ++high) {
        const size_t low = 1 - high;
        const double highOff = static_cast<double>(offMiddle[high]) / half;
        const double lowOff = static_cast<double>(offMiddle[low]) / half;
        // Two channels may differ in level (a slow wave loud in one, near 0x80 in the other): the
        // high bytes must then stay at the very ends, as a quiet 16-bit sound's do (0x00 or 0xFF).
        if (highOff >= (channels == 1 ? 96 : 120) && highOff >= lowOff + 32) return true;
    }
    if (channels > 2) return false;
    // The mean distance between any two bytes of each kind, against their jumps: with one channel
    // both kinds are the same signal; two channels of one recording move alike, so they must differ
    // the more.
    double rough[2] = {};
    double spread[2] = {};
    for (size_t kind = 0; kind < 2; ++kind) {
        uint64_t below = 0;
        uint64_t belowSum = 0;
        uint64_t pairSum = 0;
        for (uint32_t v = 0; v < 256; ++v) {
            pairSum += counts[kind][v] * (v * below - belowSum);
            below += counts[kind][v];
            belowSum += uint64_t{v} * counts[kind][v];
        }
        spread[kind] = 2.0 * static_cast<double>(pairSum) / (half * half);
        rough[kind] = spread[kind] > 0 ? static_cast<double>(jumps[kind]) / (half - 2) / spread[kind] : 0;
    }
    for (size_t high = 0; high < 2; ++high) {
        const size_t low = 1 - high;
        const bool apart = channels == 1 ? rough[low] >= 0.75 && rough[high] <= 0.3
                                         : rough[low] >= 0.85 && rough[high] <= 0.2;
        if (spread[low] >= 48 && spread[high] >= 8 && apart) return true;
    }
    return false;
}

// Whether 8-bit frames of `step` bytes come in equal pairs at one phase (nine in ten pairs or more)
// and not at the other (two in five or fewer): a sound of twice as many channels, its channels
// alike (a one-channel recording stored as two), read at this sound's frames. A recording's own
// frames are alike at both phases, equal only where it is quiet or slow.
bool HoldsEightBitFramesInEqualPairs(const uint8_t* bytes, size_t length, size_t step)
{
    const size_t pairs = length / (2 * step);
    if (pairs < 32) return false;
    size_t equal[2] = {};
    for (size_t phase = 0; phase < 2; ++phase)
        for (size_t at = phase * step; at + 2 * step <= length; at += 2 * step)
            equal[phase] += std::memcmp(bytes + at, bytes + at + step, step) == 0;
    const size_t looked = (length - step) / (2 * step);
    for (size_t phase = 0; phase < 2; ++phase)
        if (equal[phase] * 10 >= looked * 9 && equal[1 - phase] * 5 <= looked * 2) return true;
    return false;
}

// Whether bytes read as a palette picture's rows (or another table of a few values) rather than 8-bit
// samples: a quarter or more of the neighbours equal, the others jumping 10 or more apart on average,
// and a fifth or more of the values between the tenth and the ninetieth hundredth of them missing. A
// sound that rests on a value (quiet or slow) moves by small steps when it moves, and one that jumps
// far neither rests nor leaves values out of its range.
bool ReadsAsPaletteRows(const uint8_t* bytes, size_t length)
{
    if (length < 64) return false;
    uint32_t counts[256] = {};
    size_t equal = 0;
    uint64_t jumps = 0;
    for (size_t i = 0; i < length; ++i) {
        ++counts[bytes[i]];
        if (i + 1 == length) break;
        if (bytes[i] == bytes[i + 1])
            ++equal;
        else
            jumps += static_cast<uint64_t>(std::abs(bytes[i] - bytes[i + 1]));
    }
    const size_t moved = length - 1 - equal;
    if (equal * 4 < length - 1 || moved == 0 || jumps < 10 * moved) return false;
    const MiddleValues middle = MiddleValuesOf(counts, length);
    return middle.missing * 5 >= middle.span;
}

// A stretch of 8-bit unsigned samples (silence at 0x80) that reads as old data rather than sound.
// Sound keeps near its middle level and moves little between neighbours; its extremes, 0x00 and
// 0xFF, are the loudest it can be. Old data reads so: text (printable, with spaces or, as a
// program's names, zeros between its words); many zeros with few 0xFF and values between them (a
// program's or document's fields: a sound clipped at the bottom is clipped at the top too, and a
// run of zeros alone moves nowhere); or loud bytes that jump between neighbours and between
// samples up to eight frames apart as far as between any two (compressed data, machine code).
// Noise recorded loud reads so too: a sound that starts so is never ended by it.
bool LooksLikeOldData8(const uint8_t* bytes, size_t length, uint32_t channels)
{
    const size_t step = channels;
    if (length < step * 64) return false;
    uint32_t counts[256] = {};
    for (size_t i = 0; i < length; ++i) ++counts[bytes[i]];
    uint32_t printable = 0;
    uint32_t control = 0;
    for (uint32_t v = 0x20; v < 0x7F; ++v) printable += counts[v];
    for (uint32_t v = 1; v < 0x20; ++v)
        if (v != '\t' && v != '\n' && v != '\r' && v != '\f') control += counts[v];
    if (control == 0 && printable * 4 >= length * 3 && (counts[0] + counts[' ']) * 32 >= length) return true;
    // Zeros throughout: space never written (a sound's silence is 0x80; it never stays at its
    // lowest level for a whole stretch).
    if (counts[0] == length) return true;
    auto jump = [&](size_t k) {
        uint64_t sum = 0;
        for (size_t i = 0; i + k * step < length; ++i)
            sum += static_cast<uint64_t>(bytes[i] > bytes[i + k * step] ? bytes[i] - bytes[i + k * step]
                                                                        : bytes[i + k * step] - bytes[i]);
        return static_cast<double>(sum) / static_cast<double>(length - k * step);
    };
    const double neighbours = jump(1);
    if (counts[0] * 4 >= length && counts[255] * 4 <= counts[0] && neighbours >= 8) return true;
    // A picture's pixels (three or four bytes each, one per colour): a mean level far from 0x80, the
    // bytes nearer the same colour's a pixel or two on (at a whole number of frames) than the next
    // frame's. Sound keeps near 0x80 on average; where a slow wave holds it away for a while, its
    // samples are nearer the next frame's than those further on.
    if (channels <= 2) {
        uint64_t sum = 0;
        for (size_t i = 0; i < length; ++i) sum += bytes[i];
        const double mean = static_cast<double>(sum) / static_cast<double>(length);
        if ((mean <= 0x80 - 40 || mean >= 0x80 + 40) && std::min({jump(2), jump(3), jump(4)}) < neighbours)
            return true;
    }
    // The mean distance between any two of the bytes, from their values' counts.
    uint64_t below = 0;
    uint64_t belowSum = 0;
    uint64_t pairSum = 0;
    for (uint32_t v = 0; v < 256; ++v) {
        pairSum += counts[v] * (v * below - belowSum);
        below += counts[v];
        belowSum += uint64_t{v} * counts[v];
    }
    const double spread = 2.0 * static_cast<double>(pairSum) / (static_cast<double>(length) * length);
    if (HoldsSixteenBitSamples(bytes, length, channels)) return true;
    if (HoldsEightBitFramesInEqualPairs(bytes, length, step)) return true;
    if (ReadsAsPaletteRows(bytes, length / 2) && ReadsAsPaletteRows(bytes + length / 2, length - length / 2))
        return true;
    if (spread < 40) return false;
    double nearest = neighbours;
    for (size_t k = 2; k <= 8; ++k) nearest = std::min(nearest, jump(k));
    const bool extremes = (counts[0] + counts[255]) * 16 >= length;
    return nearest >= 0.8 * spread || (extremes && nearest >= 0.6 * spread);
}

// Three MP3 frames (MPEG audio layer III) of one stream, each header where the one before it says,
// the first in the first `unit` bytes: compressed sound (another file's frames), never samples,
// whose chance of holding such a chain is nil. (Layer I headers are left out: quiet samples around
// -1 read as their FF FF start often enough, and their short frames make chains easy.)
bool HoldsMpegFrames(const uint8_t* bytes, size_t length, size_t unit)
{
    for (size_t p = 0; p < unit && p + 4 <= length; ++p) {
        int32_t frame = 0;
        if (bytes[p] != 0xFF || (bytes[p + 1] & 0x06) != 0x02 || !Mp3FrameHeaderAt(bytes + p, &frame))
            continue;
        const uint16_t stream = Mp3StreamKey(bytes + p);
        size_t next = p + static_cast<size_t>(frame);
        int found = 1;
        while (found < 3 && next + 4 <= length && Mp3FrameHeaderAt(bytes + next, &frame) &&
               Mp3StreamKey(bytes + next) == stream) {
            ++found;
            next += static_cast<size_t>(frame);
        }
        if (found == 3) return true;
    }
    return false;
}

// A movie's stream chunk header ("00dc", "01wb" and the like: the stream's two digits, then what it
// holds) at p, whose length stays within a movie's frame sizes; *next is where the chunk after it
// starts.
bool MovieChunkAt(const uint8_t* bytes, size_t length, size_t p, uint64_t* next)
{
    if (p + 8 > length || bytes[p] < '0' || bytes[p] > '9' || bytes[p + 1] < '0' || bytes[p + 1] > '9')
        return false;
    bool known = false;
    for (const char* kind : {"dc", "db", "wb", "pc", "tx"})
        known = known || std::memcmp(bytes + p + 2, kind, 2) == 0;
    if (!known) return false;
    const uint64_t size = RawReadU32(bytes + p + 4, true);
    if (size > (16u << 20)) return false;
    *next = p + 8 + size + (size & 1);
    return true;
}

// Two of a movie's stream chunks, the second where the first's length says, the first in the first
// `unit` bytes: another file's movie data (a RIFF movie's frames and sound between them), never
// samples, whose chance of holding such a pair is nil. A movie's sound chunks read as sound and its
// frames are short: a unit that holds part of a frame among sound may read as sound too.
bool HoldsMovieChunks(const uint8_t* bytes, size_t length, size_t unit)
{
    for (size_t p = 0; p < unit && p + 8 <= length; ++p) {
        uint64_t next = 0;
        uint64_t after = 0;
        if (MovieChunkAt(bytes, length, p, &next) && next < length &&
            MovieChunkAt(bytes, length, static_cast<size_t>(next), &after))
            return true;
    }
    return false;
}

// The samples of a 16-bit or 8-bit PCM sound (`bytesPerSample` 2 or 1) whose data chunk holds
// [from, to): where they stop reading as sound and read as old data (the bytes after a copy cut
// short), the first 512-byte unit of old data; `to` when they never do, or when the sound's start
// already reads so (a recording of noise). Looked at every 4 KiB over the first 64 KiB, then at steps of an
// eighth of the way so far (a few dozen looks for the largest sound, each one or two sectors read), and
// between the last unit of sound and the first of old data by halves.
uint64_t WaveDataEnd(IStorageDevice* device, int64_t startSector, uint64_t from, uint64_t to,
                     uint32_t channels, uint32_t bytesPerSample)
{
    constexpr uint64_t kUnit = 512;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0 || sectorSize > 4096) return to;
    // Another RIFF form's header at a sector start inside the data starts a file of its own, where
    // this one ends at the latest: the looks go no further (a disk of such headers costs a look or
    // two for each, not dozens).
    uint64_t limit = to;
    const uint64_t align = uint64_t{bytesPerSample} * channels;
    // The unit, and after it as much as three of the longest MPEG audio frames take.
    constexpr uint64_t kFramesAfter = 3 * 1441 + 4;
    std::vector<uint8_t> sectors(kUnit + kFramesAfter + 2 * size_t{sectorSize});
    auto oldDataAt = [&](uint64_t offset) {
        // From the first whole sample frame at or after the offset.
        const uint64_t first = from + (offset > from ? (offset - from + align - 1) / align * align : 0);
        if (first + kUnit > limit) return false;
        const uint64_t last = std::min(limit, first + kUnit + kFramesAfter);
        const uint64_t sector = first / sectorSize;
        uint64_t count = (last - 1) / sectorSize - sector + 1;
        // Where the device ends (or cannot be read) before the frames' room, the unit alone.
        if (!device->ReadSectors(sectors.data(), startSector + static_cast<int64_t>(sector), count)) {
            count = (first + kUnit - 1) / sectorSize - sector + 1;
            if (!device->ReadSectors(sectors.data(), startSector + static_cast<int64_t>(sector), count))
                return false;
        }
        for (uint64_t k = 0; k < count; ++k) {
            const uint8_t* s = sectors.data() + k * sectorSize;
            const uint64_t at = (sector + k) * sectorSize;
            if (at > 0 && at < limit && std::memcmp(s, "RIFF", 4) == 0 && IsFourCC(s + 8)) limit = at;
        }
        const uint8_t* unit = sectors.data() + first % sectorSize;
        const size_t held =
            static_cast<size_t>(std::min<uint64_t>(last - first, count * sectorSize - first % sectorSize));
        const bool old = bytesPerSample == 1 ? LooksLikeOldData8(unit, kUnit, channels)
                                             : LooksLikeOldData(unit, kUnit, channels);
        return old || HoldsMpegFrames(unit, held, kUnit) || HoldsMovieChunks(unit, held, kUnit);
    };
    if (to - from < 16 * kUnit || oldDataAt(from)) return limit;
    uint64_t good = from;
    // The first unit of old data after the last one that read as sound, found by halves.
    auto firstOld = [&](uint64_t bad) {
        while (bad - good > kUnit) {
            const uint64_t mid = good + (bad - good) / 2 / kUnit * kUnit;
            if (mid == good) break;
            (oldDataAt(mid) ? bad : good) = mid;
        }
        return std::min(bad, limit);
    };
    uint64_t looked = from;
    for (uint64_t at = from + 4096; at + kUnit <= limit; at += at - from < 65536 ? 4096 : (at - from) / 8) {
        looked = at;
        if (oldDataAt(at)) return firstOld(at);
        good = at;
    }
    // The data's last unit too, where the steps passed over it.
    const uint64_t last = limit >= from + kUnit ? from + (limit - kUnit - from) / align * align : from;
    if (last > looked + kUnit && oldDataAt(last)) return firstOld(last);
    return limit;
}

// Samples looked at on each side of a sector edge, in each channel.
constexpr uint64_t kEdgeFrames = 64;

// Whether one channel of 8-bit samples breaks off at a sector edge into another sound: `before` is
// the last of kEdgeFrames samples before the edge, `after` the first of as many after it (`frame`
// bytes apart). A sound moves from one sample to the next as its neighbours do; a copy cut short goes
// on with whatever the disk held there, another sound's samples among it. At the edge (over it, or in
// the step right after it, where the other sound passes the same level) the samples jump far beyond
// every step of those before it, and those after it keep moving four times as far on average: a quiet
// stretch that gives way at once, exactly at a sector edge, to a rough one. (16-bit speech is left
// out: its voiced sounds move slowly and then jump at each pulse of the voice, which looks the same.)
bool BreaksAtEdge(const uint8_t* before, const uint8_t* after, size_t frame)
{
    auto steps = [&](const uint8_t* last) {
        uint32_t sum = 0;
        uint32_t most = 0;
        for (size_t k = 1; k < kEdgeFrames; ++k) {
            const uint32_t d =
                static_cast<uint32_t>(std::abs(*(last - (k - 1) * frame) - *(last - k * frame)));
            sum += d;
            most = std::max(most, d);
        }
        return std::pair{sum, most};
    };
    const auto [sumBefore, mostBefore] = steps(before);
    const uint32_t sumAfter = steps(after + (kEdgeFrames - 1) * frame).first;
    const uint32_t jump =
        static_cast<uint32_t>(std::max(std::abs(after[0] - before[0]), std::abs(after[frame] - after[0])));
    return jump > 3 * mostBefore + 8 && sumAfter > 4 * sumBefore + 8 * (kEdgeFrames - 1);
}

// The 8-bit samples of a sound whose data chunk holds [from, to), read through: the first 512-byte
// edge where a channel breaks off into another sound (BreaksAtEdge); `to` when none does, or when the
// budget does not allow the read.
uint64_t WaveEdgeBreak(IStorageDevice* device, int64_t startSector, uint64_t from, uint64_t to,
                       uint32_t channels, CProofBudget* budget)
{
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t frame = channels;
    const uint64_t side = kEdgeFrames * frame;
    if (sectorSize == 0 || sectorSize > 4096 || frame == 0 || to - from < 2 * side + 512 || !budget ||
        !budget->Take(startSector, sectorSize, to - from))
        return to;
    constexpr uint64_t kChunk = 1 << 16;
    std::vector<uint8_t> bytes;
    // Edges from the first with a whole side of frames before it, each judged in the chunk that
    // holds it with a side's bytes on either hand.
    uint64_t edge = (from + side + 511) / 512 * 512;
    while (edge < to) {
        const uint64_t first = (edge - side - frame) / sectorSize * sectorSize;
        const uint64_t last = std::min(to, edge + kChunk + side + frame);
        const uint64_t count = (last - first + sectorSize - 1) / sectorSize;
        bytes.resize(count * sectorSize);
        if (!device->ReadSectors(bytes.data(), startSector + static_cast<int64_t>(first / sectorSize), count))
            return to;
        for (const uint64_t stop = std::min(last, edge + kChunk); edge < stop; edge += 512) {
            // The frames that end at or before the edge, and those from the first whole one after it.
            const uint64_t ends = from + (edge - from) / frame * frame;
            const uint64_t starts = from + (edge - from + frame - 1) / frame * frame;
            if (starts + side > last) return to;
            for (uint64_t channel = 0; channel < channels; ++channel)
                if (BreaksAtEdge(bytes.data() + (ends - frame + channel - first),
                                 bytes.data() + (starts + channel - first), frame))
                    return edge;
        }
    }
    return to;
}

// Whether a byte other than zero lies right after a file's stated end (`end`): in the rest of its
// 4 KiB cluster or in the first sector after that. A whole file that ends in silence has the next
// file's or old data's bytes there; a copy cut short before never-written space has zeros there as
// well as before its end.
bool BytesRightAfter(CSectorWindowReader* reader, uint64_t end)
{
    const uint64_t until = (end + 4095) / 4096 * 4096 + 512;
    uint8_t look[512];
    for (uint64_t at = end; at < until;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof look, until - at));
        if (!reader->Copy(at, look, n)) return false;
        if (std::any_of(look, look + n, [](uint8_t b) { return b != 0; })) return true;
        at += n;
    }
    return false;
}

// A sound's PCM samples as its "fmt " chunk gives them.
struct PcmLayout {
    uint32_t channels = 0;
    uint32_t sampleBytes = 0;  // bytes of one channel's sample
    uint32_t rate = 0;         // frames a second
};

// Where a copy cut short before space never written meets the zeros, and how long and how loud
// the sound's own silence is before them.
constexpr uint64_t kCutEdge = 512;   // a cut lies at a sector edge of the disk, the file's start at one
constexpr uint64_t kQuietMs = 64;    // the sound's last stretch before its own silence...
constexpr int32_t kQuietLevel = 64;  // ...stays within this of zero, of 32768

// Whether the zeros that end a sound's data [from, to) are its own silence, not space never written
// after a copy cut short. A cut lets the zeros begin at a sector edge, or before it where it fell in
// a pause of the sound's own zeros; a sound's own silence begins at any sample, once the sound has
// died away. So: the zeros begin off an edge; no run of zero bytes inside the sound is as long as
// the stretch from their start to the next edge (no pause of its own that a cut could have fallen
// in); and the sound's last 64 ms before them stay quiet (a copy cut inside a sector leaves a tone
// or a word at its level). Synthesised speech fades for 2 to 190 ms at this level into its silence;
// cut at a random byte, it is as quiet for 64 ms about once in thirty. A sound that stops at its
// level, or pauses in zeros, cannot be told from a copy cut short there: it stays marked. (Zeros
// over more than half a file, a cut in the first pause of its first half, the search cuts off.)
// Reads the data once, held to the budget; false where the budget does not allow it.
bool EndsInOwnSilence(CSectorWindowReader* reader, int64_t startSector, uint64_t from, uint64_t to,
                      const PcmLayout& pcm, CProofBudget* budget)
{
    const uint64_t frame = uint64_t{pcm.sampleBytes} * pcm.channels;
    const uint64_t quietFrames = uint64_t{pcm.rate} * kQuietMs / 1000;
    if (pcm.sampleBytes < 2 || pcm.sampleBytes > 4 || pcm.channels == 0 || pcm.channels > 8 ||
        pcm.rate < 1000 || pcm.rate > 768000 || to <= from || to - from < quietFrames * frame || !budget ||
        !budget->Take(startSector, reader->GetSectorSize(), to - from))
        return false;
    constexpr uint64_t kChunk = 1 << 16;
    std::vector<uint8_t> bytes(kChunk);
    // Where the zeros begin: after the data's last byte other than zero.
    uint64_t zeros = to;
    while (zeros > from) {
        const uint64_t at = zeros - std::min(kChunk, zeros - from);
        if (!reader->Copy(at, bytes.data(), static_cast<size_t>(zeros - at))) return false;
        size_t kept = static_cast<size_t>(zeros - at);
        while (kept > 0 && bytes[kept - 1] == 0) --kept;
        zeros = at + kept;
        if (kept > 0) break;
    }
    const uint64_t toEdge = (zeros + kCutEdge - 1) / kCutEdge * kCutEdge - zeros;
    // The frames up to the one that holds the sound's last byte.
    const uint64_t end = from + (zeros - from + frame - 1) / frame * frame;
    if (toEdge == 0 || end - from < quietFrames * frame) return false;
    const uint64_t quietFrom = end - quietFrames * frame;
    uint64_t run = 0;
    for (uint64_t at = from; at < end;) {
        const size_t n = static_cast<size_t>(std::min(kChunk / frame * frame, end - at));
        if (!reader->Copy(at, bytes.data(), n)) return false;
        for (size_t i = 0; i < n; ++i) {
            run = bytes[i] == 0 ? run + 1 : 0;
            if (run >= toEdge && at + i < zeros) return false;
        }
        // Each sample's two highest bytes (little-endian, signed).
        for (size_t i = quietFrom > at ? static_cast<size_t>(quietFrom - at) : 0; i < n;
             i += pcm.sampleBytes) {
            const int32_t level =
                static_cast<int16_t>(bytes[i + pcm.sampleBytes - 2] | bytes[i + pcm.sampleBytes - 1] << 8);
            if (level > kQuietLevel || level < -kQuietLevel) return false;
        }
        at += n;
    }
    return true;
}

}  // namespace

bool FileRIFFAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[12];
    if (!reader.Copy(0, head, sizeof head)) return true;
    const int64_t stated = int64_t{RawReadU32(head + 4, true)} + 8;
    info->size = ClampToDevice(stated, device, info->startSector);
    // The length is the header's claim: the chunks after it must reach it. Where they stop early,
    // the form ends there at most, and its end is a guess.
    uint64_t steps = 0;
    bool spent = false;
    const uint64_t stopped = WalkRiffChunks(&reader, 12, static_cast<uint64_t>(stated), 0, &steps, &spent);
    if (stopped < static_cast<uint64_t>(stated) && !spent) {
        info->size = std::min<int64_t>(info->size, static_cast<int64_t>(std::max<uint64_t>(stopped, 12)));
        info->endGuessed = true;
        return true;
    }
    if (info->size < stated) info->endGuessed = true;
    if (std::memcmp(head + 8, "WAVE", 4) == 0) {
        // A sound's samples cannot show where they end, but old data after a copy cut short can.
        uint8_t chunk[24];
        uint64_t offset = 12;
        uint32_t channels = 0;
        uint32_t sampleBytes = 0;  // 2 for 16-bit PCM, 1 for 8-bit; 0 for samples not looked at
        PcmLayout pcm;             // PCM samples of 16 bits and more, for their silence
        bool samples = false;      // a data chunk was met
        for (int n = 0; n < 64 && offset + 8 <= static_cast<uint64_t>(info->size); ++n) {
            if (!reader.Copy(offset, chunk, 8)) break;
            const uint64_t length = RawReadU32(chunk + 4, true);
            if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16 &&
                reader.Copy(offset + 8, chunk + 8, 16)) {
                const uint32_t format = RawReadU16(chunk + 8, true);
                channels = RawReadU16(chunk + 10, true);
                const uint32_t bits = RawReadU16(chunk + 22, true);
                const bool isPcm = (format == 1 || format == 0xFFFE) && channels >= 1 && channels <= 8;
                sampleBytes = isPcm && (bits == 16 || bits == 8) ? bits / 8 : 0;
                pcm = {};
                if (isPcm && (bits == 16 || bits == 24 || bits == 32))
                    pcm = {channels, bits / 8, RawReadU32(chunk + 12, true)};
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                samples = true;
                const uint64_t to =
                    std::min<uint64_t>(offset + 8 + length, static_cast<uint64_t>(info->size));
                uint64_t end = sampleBytes ? WaveDataEnd(device, info->startSector, offset + 8, to, channels,
                                                         sampleBytes)
                                           : to;
                // The samples read as sound wherever they were looked at; between the looks, a sound
                // may still give way to another one's samples at a sector edge.
                if (sampleBytes == 1)
                    end = WaveEdgeBreak(device, info->startSector, offset + 8, end, channels, &m_budget);
                if (end < to) {
                    info->size = static_cast<int64_t>(end);
                    info->endGuessed = true;
                } else if (EndsInZeroStretch(&reader, offset + 8, to, static_cast<uint64_t>(info->size)) &&
                           to + 8 > static_cast<uint64_t>(info->size) &&
                           !BytesRightAfter(&reader, static_cast<uint64_t>(info->size)) &&
                           !EndsInOwnSilence(&reader, info->startSector, offset + 8, to, pcm, &m_budget)) {
                    // Samples that give way to zeros up to the stated end, and zeros after it: silence,
                    // or a copy cut short before space never written. Marked, with its zeros. Where a
                    // chunk follows the samples (the walk read it) or other bytes follow the stated end
                    // at once, or the zeros begin as the sound's own silence does, they are its own.
                    info->endGuessed = true;
                    info->keepsZeroEnd = true;
                }
                break;
            }
            offset += 8 + length + (length & 1);
        }
        // Chunks that run to the stated end with no samples among them: a sound has samples, so
        // the chunk before them took old bytes for its own (a copy cut short inside its tags).
        if (!samples && offset + 8 > static_cast<uint64_t>(info->size)) info->endGuessed = true;
    }
    // A movie's chunks were all read, its frames' headers included: what starts inside it is its own.
    info->structureProven = !spent && !info->endGuessed && std::memcmp(head + 8, "AVI ", 4) == 0;
    return true;
}

int FileITLAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 12 || std::memcmp(s.data(), "hdfm", 4) != 0 || RawReadU32(s.data() + 8, true) == 0)
        return 0;
    if (info) {
        info->typeId = kTypeId;
        info->size = RawReadU32(s.data() + 8, false);
    }
    return 1;
}

namespace RawSpeed {

MIDAnalyser::MIDAnalyser() : IRawFileAnalyser(kRawTypeMID), m_older(std::make_unique<FileMIDAnalyser>()) {}
MIDAnalyser::~MIDAnalyser() = default;

int MIDAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!IsMidiHeader(s)) return 0;
    if (info) info->typeId = kRawTypeMID;
    return 1;
}

CRawFileInfo* MIDAnalyser::CreateRawFileInfo()
{
    return new MIDRawFileInfo();
}

void MIDAnalyser::MIDRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<MIDAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int MIDAnalyser::MIDRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t base = (sectorNumber - startSector) * s;
    if (base > m_limit) {
        SetSectorRangeName(this, sectorNumber);
        size = m_nextChunk;
        return 1;
    }
    // Each chunk header is read where it lies, also when it begins in a sector's first bytes or
    // runs across a sector's end (the window around the sector holds it).
    for (int n = 0; n < 4096; ++n) {
        if (m_nextChunk >= base + s) return 2;
        const std::span<const uint8_t> chunk = TrackerSpanFrom(sector, context, base, m_nextChunk);
        if (chunk.size() < 8) return 2;
        if (strncasecmp(reinterpret_cast<const char*>(chunk.data()), "MTrk", 4) != 0) {
            SetSectorRangeName(this, sectorNumber);
            size = m_nextChunk;  // the chunks give the exact end
            return 1;
        }
        // Lengths are unsigned: a chain never steps back over itself.
        m_nextChunk += int64_t{RawReadU32(chunk.data() + 4, false)} + 8;
    }
    return 2;
}

int SIBAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 9 || s[0] != 0x0F ||
        strncasecmp(reinterpret_cast<const char*>(s.data() + 1), "SIBELIUS", 8) != 0)
        return 0;
    if (info) info->typeId = kRawTypeSIB;
    return 1;
}

CRawFileInfo* SIBAnalyser::CreateRawFileInfo()
{
    return new SIBRawFileInfo();
}

int SIBAnalyser::SIBRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t base = (sectorNumber - startSector) * static_cast<int64_t>(sector.size());
    if (base > m_limit) {
        size = base;
        SetSectorRangeName(this, sectorNumber);
        return 1;
    }
    if (!context || context->zeroTail < 8 || base < work0) return 2;
    size = base + FindZeroTail(sector.data(), static_cast<int32_t>(sector.size()));
    SetSectorRangeName(this, sectorNumber);
    return 1;
}

}  // namespace RawSpeed
