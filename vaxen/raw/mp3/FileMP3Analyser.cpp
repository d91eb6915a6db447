#include "raw/mp3/FileMP3Analyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/mp3/Id3TagText.h"
#include "raw/mp3/MpegFrameHeader.h"

uint8_t Mp3WalkRangeReset = 0;

namespace {

// Copies up to n bytes of a candidate from offset, as far as they can be read; how many it copied.
size_t ReadUpTo(CSectorWindowReader& reader, uint64_t offset, uint8_t* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const uint8_t* p = reader.GetData(offset + done);
        if (!p) break;
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(reader.Available(offset + done), n - done));
        if (take == 0) break;
        std::memcpy(out + done, p, take);
        done += take;
    }
    return done;
}

// Past the 128-byte ID3v1 tag that writers may put after a tag ending at offset, when one is there.
uint64_t PastId3v1(CSectorWindowReader& reader, uint64_t offset)
{
    uint8_t id3v1[3];
    return ReadUpTo(reader, offset, id3v1, sizeof id3v1) == sizeof id3v1 && std::memcmp(id3v1, "TAG", 3) == 0
               ? offset + 128
               : offset;
}

}  // namespace

bool Mp3ReadBytes(CSectorWindowReader& reader, uint64_t offset, uint8_t* out, size_t n)
{
    return ReadUpTo(reader, offset, out, n) == n;
}

bool Mp3FrameHeaderAt(const uint8_t* p, int32_t* length)
{
    if (p[0] != 0xFF || p[1] < 0xE0 || p[2] > 0xEF) return false;
    MpegFrameHeader header;
    if (!header.Parse(p)) return false;
    *length = header.FrameLength();
    return *length > 0;
}

namespace {

bool IsId3Start(const uint8_t* p)
{
    return p[0] == 'I' && p[1] == 'D' && p[2] == '3' && (p[3] == 3 || p[3] == 4);
}

bool IsApeFooter(const uint8_t* p)
{
    return std::memcmp(p, "APETAGEX", 8) == 0 && p[8] == 0xD0;
}

// Converts a text field of at most 30 bytes from the character set into a 40-byte result,
// repaired; without a character set the bytes stay as they are and only the repair runs.
std::string ConvertField(const std::string& charset, const char* field, size_t length)
{
    char out[40] = {};
    if (!charset.empty()) {
        ConvertToUtf8(charset.c_str(), field, strnlen(field, length), out, sizeof out);
    } else {
        std::memcpy(out, field, std::min<size_t>(strnlen(field, length), sizeof out - 1));
    }
    return CleanUtf8Text(out, static_cast<int32_t>(sizeof out));
}

}  // namespace

void Mp3DecodeId3v1(const uint8_t* tag, std::string* title, std::string* artist)
{
    char titleField[40] = {};
    char artistField[40] = {};
    std::memcpy(titleField, tag + 3, 30);
    std::memcpy(artistField, tag + 33, 30);
    // The guess reads the title on to its first zero byte, which may lie in the artist field,
    // but never past the tag.
    char guessText[126] = {};
    std::memcpy(guessText, tag + 3, 125);
    const std::string charset = DetectTextCharset(guessText);
    *title = SanitizeTagText(ConvertField(charset, titleField, 30));
    *artist = SanitizeTagText(ConvertField(charset, artistField, 30));
}

uint64_t Mp3StatedStreamBytes(const uint8_t* frame, size_t readable, int32_t length)
{
    for (const size_t k : {size_t{13}, size_t{21}, size_t{36}}) {
        if (k + 16 > readable || length < 0 || static_cast<size_t>(length) < k + 16) break;
        const uint8_t* x = frame + k;
        if (std::memcmp(x, "Xing", 4) != 0 && std::memcmp(x, "Info", 4) != 0) continue;
        const uint32_t flags = RawReadU32(x + 4, false);
        const uint32_t bytes = (flags & 1) ? RawReadU32(x + 12, false) : RawReadU32(x + 8, false);
        return (flags & 2) && bytes >= static_cast<uint32_t>(length) ? bytes : 0;
    }
    // Fraunhofer's "VBRI" header stands 32 bytes after the frame header whatever the version and
    // channels: version, delay and quality (two bytes each), then the stream's bytes.
    if (readable >= 50 && length >= 50 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        const uint32_t bytes = RawReadU32(frame + 46, false);
        return bytes >= static_cast<uint32_t>(length) ? bytes : 0;
    }
    return 0;
}

uint64_t Mp3ApeTagBytes(const uint8_t* p)
{
    if (std::memcmp(p, "APETAGEX", 8) != 0 || RawReadU32(p + 8, true) != 2000) return 0;
    const uint64_t size = RawReadU32(p + 12, true);
    const uint32_t flags = RawReadU32(p + 20, true);
    if (!(flags & (1u << 29)) || size < 32 || size > kMp3ApeTagLimit) return 0;
    return 32 + size;
}

ParseResult Mp3HeaderlessApeTag(std::span<const uint8_t> bytes, uint64_t* tagBytes)
{
    constexpr uint32_t kIsHeader = 1u << 29, kHasHeader = 1u << 31;
    uint64_t at = 0;
    uint32_t items = 0;
    for (;;) {
        if (at + 8 > bytes.size()) return ParseResult::kError;
        const uint8_t* p = bytes.data() + at;
        if (std::memcmp(p, "APETAGEX", 8) == 0) {
            if (at + 32 > bytes.size()) return ParseResult::kError;
            const uint32_t version = LoadLE32(p + 8);
            const uint32_t size = LoadLE32(p + 12);
            const uint32_t count = LoadLE32(p + 16);
            const uint32_t flags = LoadLE32(p + 20);
            if ((version != 1000 && version != 2000) || (flags & (kIsHeader | kHasHeader)) || items == 0 ||
                count != items || size != at + 32 || LoadLE64(p + 24) != 0)
                return ParseResult::kNotThisStructure;
            *tagBytes = at + 32;
            return ParseResult::kValid;
        }
        uint64_t itemBytes = 0;
        const ParseResult item = Mp3ApeItem(bytes.subspan(static_cast<size_t>(at)), &itemBytes);
        if (item != ParseResult::kValid) return item;
        at += itemBytes;
        if (at + 32 > kMp3ApeTagLimit) return ParseResult::kNotThisStructure;
        ++items;
    }
}

ParseResult Mp3ApeItem(std::span<const uint8_t> bytes, uint64_t* itemBytes)
{
    if (bytes.size() < 8) return ParseResult::kError;
    const uint8_t* p = bytes.data();
    // Its flags say read-only and the kind of its value, no more.
    const uint32_t valueBytes = LoadLE32(p);
    if (valueBytes > kMp3ApeTagLimit || (LoadLE32(p + 4) & ~7u) != 0) return ParseResult::kNotThisStructure;
    const size_t keyRoom = std::min<size_t>(256, bytes.size() - 8);
    size_t key = 0;
    while (key < keyRoom && p[8 + key] >= 0x20 && p[8 + key] <= 0x7E) ++key;
    if (key == keyRoom) return keyRoom < 256 ? ParseResult::kError : ParseResult::kNotThisStructure;
    if (p[8 + key] != 0 || key < 2) return ParseResult::kNotThisStructure;
    *itemBytes = 8 + key + 1 + uint64_t{valueBytes};
    return ParseResult::kValid;
}

bool Mp3StartsInsideStream(const uint8_t* frame)
{
    // Layer III only; its side information follows the header and, where the header says so, a CRC.
    if (((frame[1] >> 1) & 3) != 1) return false;
    const uint8_t* side = frame + ((frame[1] & 1) ? 4 : 6);
    const bool mpeg1 = ((frame[1] >> 3) & 3) == 3;
    const uint32_t back = mpeg1 ? uint32_t{side[0]} << 1 | side[1] >> 7 : side[0];
    return back != 0;
}

namespace {

// The byte that starts at bit `bit` (counted from the first byte's highest bit); 8 bits must follow it.
uint8_t ByteAtBit(const uint8_t* bytes, size_t bit)
{
    const size_t at = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    if (shift == 0) return bytes[at];
    return static_cast<uint8_t>(bytes[at] << shift | bytes[at + 1] >> (8 - shift));
}

bool BitAt(const uint8_t* bytes, size_t bit)
{
    return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

// Whether the bits [from, end) of bytes, from some start in [from, lastStart], read as what LAME
// drains into a frame's ancillary data when its bit reservoir holds more than the next frames may
// take: runs of its name (whole bytes of "LAME" as far as the room allows, then its short version,
// such as "3.100") and of bits that alternate (or stay 0, with the reservoir off), at any bit
// offset. Followed bit by bit; at each bit, the states the runs before may leave: after a name, or
// after an alternating run's 0 or 1. Other bytes (the next frame's audio) end every run within a few
// bits, and the look with them.
bool ReadsAsLameDrain(const uint8_t* bytes, size_t from, size_t lastStart, size_t end)
{
    constexpr uint8_t kFresh = 1, kLastZero = 2, kLastOne = 4;
    std::vector<uint8_t> reach(end - from + 1, 0);
    for (size_t p = from; p <= lastStart && p <= end; ++p) reach[p - from] |= kFresh;
    size_t furthest = std::min(lastStart, end);  // the furthest bit any run reached
    static const char kName[] = "LAME";
    constexpr size_t kVersionChars = 16;
    for (size_t p = from; p < end && p <= furthest; ++p) {
        const uint8_t state = reach[p - from];
        if (state == 0) continue;
        size_t q = p;
        size_t matched = 0;
        while (matched < 4 && q + 8 <= end && ByteAtBit(bytes, q) == static_cast<uint8_t>(kName[matched])) {
            q += 8;
            ++matched;
            reach[q - from] |= kFresh;
        }
        for (size_t v = 0; matched == 4 && v < kVersionChars && q + 8 <= end; ++v) {
            const uint8_t c = ByteAtBit(bytes, q);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == ' ' || c == '(' ||
                  c == ')'))
                break;
            q += 8;
            reach[q - from] |= kFresh;
        }
        furthest = std::max(furthest, q);
        const bool one = BitAt(bytes, p);
        const bool follows =
            (state & kFresh) || (one ? (state & kLastZero) : (state & (kLastOne | kLastZero)));
        if (follows) {
            reach[p + 1 - from] |= one ? kLastOne : kLastZero;
            furthest = std::max(furthest, p + 1);
        }
    }
    return reach[end - from] != 0;
}

// Where a Layer III frame's audio lies: it begins `back` bytes before the frame's data (which follows
// the side information), in the frames before it, and runs on for ownBits; dataBits are the frame's own.
struct Layer3Audio {
    size_t back = 0;
    size_t ownBits = 0;
    const uint8_t* data = nullptr;
    size_t dataBits = 0;
};

// Reads the side information of the Layer III frame at `frame` (all its `length` bytes): false when it
// is no such frame, or states more audio than the frames hold.
bool ReadLayer3Audio(const uint8_t* frame, size_t length, Layer3Audio* out)
{
    MpegFrameHeader header;
    if (length < 4 || frame[0] != 0xFF || !header.Parse(frame) || header.layer != 2 ||
        static_cast<size_t>(header.FrameLength()) != length)
        return false;
    // The side information: main_data_begin (9 bits in MPEG-1, 8 in MPEG-2 and 2.5), private bits
    // and, in MPEG-1, the scale factor selection; then each granule's fields for each channel, the
    // first 12 of them the bits of its audio (part2_3_length).
    const bool mpeg1 = header.version == 3;
    const size_t channels = header.channelMode == 3 ? 1 : 2;
    const size_t sideBytes = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    const size_t sideStart = header.protection ? 6 : 4;
    if (sideStart + sideBytes >= length) return false;
    const uint8_t* side = frame + sideStart;
    out->back = mpeg1 ? size_t{side[0]} << 1 | side[1] >> 7 : side[0];
    size_t bit = mpeg1 ? 9 + (channels == 1 ? 5 : 3) + 4 * channels : 8 + (channels == 1 ? 1 : 2);
    const size_t granules = mpeg1 ? 2 : 1;
    const size_t granuleBits = mpeg1 ? 59 : 63;
    out->ownBits = 0;
    for (size_t g = 0; g < granules * channels; ++g, bit += granuleBits)
        out->ownBits += size_t{ByteAtBit(side, bit)} << 4 | ByteAtBit(side, bit + 8) >> 4;
    out->data = side + sideBytes;
    out->dataBits = (length - sideStart - sideBytes) * 8;
    return out->ownBits <= out->back * 8 + out->dataBits;
}

}  // namespace

bool Mp3LendsToNextFrame(const uint8_t* frame, size_t length)
{
    Layer3Audio audio;
    if (!ReadLayer3Audio(frame, length, &audio)) return false;
    // What follows the frame's audio in this frame is the bit reservoir.
    const uint8_t* data = audio.data;
    const size_t dataBits = audio.dataBits;
    if (audio.ownBits >= audio.back * 8) {
        const size_t from = audio.ownBits - audio.back * 8;
        return from < dataBits && !ReadsAsLameDrain(data, from, from, dataBits);
    }
    // The audio ended in a frame before this one: a drain begun there may run on into this frame's
    // data with the rest of its name and version (at most 13 bytes).
    return !ReadsAsLameDrain(data, 0, std::min<size_t>(dataBits, 13 * 8), dataBits);
}

bool Mp3EndsInLameNameAndZeros(const uint8_t* frame, size_t length)
{
    Layer3Audio audio;
    if (!ReadLayer3Audio(frame, length, &audio) || audio.back != 0) return false;
    // LAME's name right where the audio ends, at any bit, then its short version, then zero bits only.
    size_t bit = audio.ownBits;
    static const char kName[] = "LAME";
    for (size_t k = 0; k < 4; ++k, bit += 8)
        if (bit + 8 > audio.dataBits || ByteAtBit(audio.data, bit) != static_cast<uint8_t>(kName[k]))
            return false;
    size_t version = 0;
    for (; bit + 8 <= audio.dataBits; bit += 8, ++version) {
        const uint8_t c = ByteAtBit(audio.data, bit);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) break;
    }
    if (version == 0) return false;
    for (; bit < audio.dataBits; ++bit)
        if (BitAt(audio.data, bit)) return false;
    return true;
}

bool Mp3LameFilled(const uint8_t* lastBytes)
{
    const uint8_t* end = lastBytes + kMp3LastBytes;
    if (std::all_of(end - 4, end, [](uint8_t c) { return c == 0x55; }) ||
        std::all_of(end - 4, end, [](uint8_t c) { return c == 0xAA; }))
        return true;
    // Its name and version run to the frame's end ("LAME3.100", maybe cut short by the frame's end, then
    // fill).
    static const char kName[] = "LAME";
    const uint8_t* name = std::search(lastBytes, end, kName, kName + 4);
    if (name == end) return false;
    return std::all_of(name + 4, end, [](uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == 0x55 || c == 0xAA;
    });
}

bool Mp3ChainEndGuessed(uint64_t statedBytes, const uint8_t* lastFrame, size_t lastFrameLength,
                        const uint8_t* lastBytes, const uint8_t* tail, size_t have)
{
    if (statedBytes != 0) return false;
    // The last frame lends its end to a next frame that is not there: whatever its last bytes and
    // the bytes after it hold, the stream went on.
    if (lastFrame && Mp3LendsToNextFrame(lastFrame, lastFrameLength)) return true;
    // The next frame's header begun, then zero fill: its sync byte (and at most two more of a header's
    // bytes), then four zeros. A copy cut a byte or three into that frame, whatever the last one ends
    // in: LAME fills the end of most frames of a variable bit rate stream, not only the last one's.
    if (have >= 5 && tail[0] == 0xFF) {
        size_t header = 1;
        if (tail[1] >= 0xE0) header = tail[2] != 0 && tail[2] <= 0xEF ? 3 : 2;
        if (have >= header + 4 &&
            std::all_of(tail + header, tail + header + 4, [](uint8_t c) { return c == 0; }))
            return true;
    }
    if (lastBytes) {
        if (Mp3LameFilled(lastBytes)) return false;
        // Zeros at the last frame's end: three or more, or any after LAME's fill (which runs to the
        // frame's end), are the zero fill after a copy cut inside the frame.
        size_t zeros = 0;
        while (zeros < kMp3LastBytes && lastBytes[kMp3LastBytes - 1 - zeros] == 0) ++zeros;
        if (zeros >= 3) return true;
        static const char kName[] = "LAME";
        const uint8_t* end = lastBytes + kMp3LastBytes;
        if (zeros > 0 && (end[-1 - static_cast<ptrdiff_t>(zeros)] == 0x55 ||
                          end[-1 - static_cast<ptrdiff_t>(zeros)] == 0xAA ||
                          std::search(lastBytes, end, kName, kName + 4) != end))
            return true;
    }
    for (size_t k = 0; k < have; ++k)
        if (tail[k] != 0) return true;
    return false;
}

FileMP3Analyser::~FileMP3Analyser()
{
    Mp3WalkRangeReset = 1;
}

int FileMP3Analyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (sector.size() < 4) return 0;
    int32_t length = 0;
    if (!IsId3Start(sector.data()) && !Mp3FrameHeaderAt(sector.data(), &length)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

void FileMP3Analyser::GetGroup(int32_t* kind, std::string* name) const
{
    if (kind) *kind = m_groupKind;
    if (name) *name = m_artist;
}

bool FileMP3Analyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    m_title.clear();
    m_year.clear();
    m_artist.clear();
    m_groupKind = -1;
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[40];
    if (!Mp3ReadBytes(reader, 0, head, sizeof head)) return false;
    if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') return WalkId3(info, reader);
    if (head[0] == 0xFF && head[1] == 0xFB) {
        if ((head[2] == 0xE0 || head[2] == 0xB0) &&
            (std::memcmp(head + 36, "Info", 4) == 0 || std::memcmp(head + 36, "Xing", 4) == 0))
            return FindXingEnd(info, device);
        return WalkFrames(info, device);
    }
    MpegFrameHeader header;
    if (header.Parse(head)) return WalkFrames(info, device);
    return WalkId3(info, reader);
}

bool FileMP3Analyser::WalkId3(CRawFileInfo* info, CSectorWindowReader& reader)
{
    uint8_t head[10];
    if (!Mp3ReadBytes(reader, 0, head, sizeof head)) return false;
    uint32_t tagSize = 0;
    if (!ReadId3TagSize(head + 6, &tagSize)) return false;
    char title[1024] = {};
    char artist[1024] = {};
    char year[1024] = {};
    // ID3v2 frames.
    for (uint64_t offset = 0; tagSize != 0 && offset < tagSize;) {
        uint8_t frame[10];
        if (!Mp3ReadBytes(reader, 10 + offset, frame, sizeof frame)) break;
        const uint32_t size = LoadBE32(frame + 4);
        if (size == 0) break;
        const bool artistFrame = std::memcmp(frame, "TPE1", 4) == 0;
        const bool yearFrame = std::memcmp(frame, "TYER", 4) == 0;
        const bool titleFrame = std::memcmp(frame, "TIT2", 4) == 0;
        if (artistFrame || yearFrame || titleFrame) {
            // Text frames are cut to what a name can use.
            uint8_t data[1024];
            const size_t take = std::min<size_t>(size, sizeof data);
            if (Mp3ReadBytes(reader, 20 + offset, data, take)) {
                char* out = artistFrame ? artist : yearFrame ? year : title;
                DecodeId3Text(data, static_cast<int32_t>(take), out, 1024, titleFrame, &m_charset);
            }
        }
        offset += 10 + uint64_t{size};
    }

    // Frames after the tag, resynchronising over short runs of garbage.
    const uint64_t sectorSize = reader.GetSectorSize();
    uint64_t pos = uint64_t{tagSize} + 10;
    uint64_t skip = 0, pending = 0;
    int resynced = 0;
    bool ape = false;
    bool tagClosed = false;          // an ID3v1 tag ends the stream
    bool crossedOtherBytes = false;  // the frames went on past bytes that are no frame's
    bool apeCut = false;             // an APE tag's items after the frames, no footer closing them
    uint16_t stream = 0;             // a header of another version, layer or rate is not this file's
    uint64_t statedEnd = 0;    // where the first frame's encoder header says the stream ends, 0 when none
    uint64_t lastFrameAt = 0;  // the last frame followed: where it starts, and its length
    uint64_t lastFrameLength = 0;
    for (;;) {
        const uint64_t at = pos + skip;
        uint8_t b[12];
        if (at > kId3WalkLimit || !Mp3ReadBytes(reader, at, b, 4)) {
            pos -= pending;  // frames found past garbage and never followed by one more
            break;
        }
        bool garbage = false;
        int32_t length = 0;
        if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G') {
            const uint64_t end = at + 128;
            // Right after the last frame, or ending the file's sector (zeros after it).
            bool accept = (skip == 0 && lastFrameLength != 0) || end % sectorSize == 0;
            if (!accept) {
                const uint64_t sectorEnd = (end / sectorSize + 1) * sectorSize;
                uint8_t rest[4096];
                accept = sectorEnd - end <= sizeof rest && Mp3ReadBytes(reader, end, rest, sectorEnd - end) &&
                         std::all_of(rest, rest + (sectorEnd - end), [](uint8_t c) { return c == 0; });
            }
            if (accept) {
                uint8_t tag[128];
                if (Mp3ReadBytes(reader, at, tag, sizeof tag)) {
                    if (!title[0]) std::memcpy(title, tag + 3, 30);
                    if (!artist[0]) std::memcpy(artist, tag + 33, 30);
                    if (!year[0]) std::memcpy(year, tag + 93, 4);
                    pos = end;
                    tagClosed = true;
                }
                break;
            }
            garbage = true;
        } else if (b[0] < 0xFF) {
            uint8_t more[10];
            if (at % sectorSize == 0 && Mp3ReadBytes(reader, at, more, 10) && IsId3Start(more)) {
                uint32_t next = 0;
                if (ReadId3TagSize(more + 6, &next)) break;  // the next file begins here
            }
            uint8_t apeHeader[32];
            if (b[0] == 'A' && Mp3ReadBytes(reader, at, apeHeader, sizeof apeHeader)) {
                if (const uint64_t bytes = Mp3ApeTagBytes(apeHeader)) {
                    // A header states the tag's bytes; an ID3v1 tag may follow it.
                    pos = PastId3v1(reader, at + bytes);
                    tagClosed = true;
                    break;
                }
                if (IsApeFooter(apeHeader)) {
                    ape = true;
                    break;
                }
            }
            garbage = true;
        } else if (Mp3FrameHeaderAt(b, &length) && (stream == 0 || Mp3StreamKey(b) == stream)) {
            uint8_t first[52];
            // A frame after the first that states a length of its own begins the next stream.
            if (stream != 0 && Mp3ReadBytes(reader, at, first, sizeof first) &&
                Mp3StatedStreamBytes(first, sizeof first, length) != 0)
                break;
            if (stream == 0 && Mp3ReadBytes(reader, at, first, sizeof first))
                if (const uint64_t bytes = Mp3StatedStreamBytes(first, sizeof first, length))
                    statedEnd = at + bytes;
            stream = Mp3StreamKey(b);
            lastFrameAt = at;
            lastFrameLength = static_cast<uint64_t>(length);
            if (skip != 0) {
                pending += skip + static_cast<uint64_t>(length);
                ++resynced;
            } else {
                // Frames found past bytes that are no frame's, and followed: the stream holds other bytes.
                if (pending != 0) crossedOtherBytes = true;
                pending = 0;
                resynced = 0;
            }
            pos += skip + static_cast<uint64_t>(length);
            skip = 0;
        } else {
            garbage = true;
        }
        if (garbage && skip == 0 && pending == 0 && lastFrameLength != 0 &&
            at == lastFrameAt + lastFrameLength) {
            // Right after a frame, the items of an APE tag without a header, then its footer.
            bool cutInside = false;
            const uint64_t bytes = HeaderlessApeTagAt(reader, at, info->startSector, &cutInside);
            if (cutInside) apeCut = true;
            if (bytes != 0) {
                pos = PastId3v1(reader, at + bytes);
                tagClosed = true;
                break;
            }
        }
        if (garbage) {
            if (resynced == 2) {
                pos -= pending;
                break;
            }
            // The bytes after it that can begin nothing the walk looks for (a frame's 0xFF, "TAG",
            // "APETAGEX", an ID3 tag at a sector's start) are garbage too: passed in one go, as the
            // walk would pass them one at a time.
            if (const uint8_t* next = reader.GetData(at + 1)) {
                const uint64_t available = reader.Available(at + 1);
                for (uint64_t k = 0;
                     skip < 4096 && k + 4 <= available && at + 1 + k <= kId3WalkLimit &&
                     (at + 1 + k) % sectorSize != 0 && next[k] != 0xFF && next[k] != 'T' && next[k] != 'A';
                     ++k)
                    ++skip;
            }
            if (++skip >= 4096) {
                // A frame header found in the garbage that no frame follows is random bytes after
                // the file, not more of it.
                pos -= pending;
                break;
            }
        }
    }

    if (ape) {
        // The APE tag runs to the file's zero-filled sector end or to an ID3v1 tag after it.
        uint64_t cursor = pos / sectorSize * sectorSize;
        uint64_t counted = 0;
        std::vector<uint8_t> sector(sectorSize);
        for (;;) {
            if (counted > 102400 || !Mp3ReadBytes(reader, cursor, sector.data(), sectorSize)) {
                pos = cursor;
                break;
            }
            const uint8_t* tail = sector.data() + sectorSize;
            if (LoadBE32(tail - 4) != 0) {
                counted += sectorSize;
                cursor += sectorSize;
                continue;
            }
            if (std::all_of(tail - 12, tail, [](uint8_t c) { return c == 0; })) {
                pos = cursor + sectorSize;
                break;
            }
            bool found = false;
            for (uint64_t k = 0; k + 4 <= sectorSize; ++k) {
                if (sector[k] == 0 && std::memcmp(&sector[k + 1], "TAG", 3) == 0) {
                    pos = cursor + k + 129;
                    found = true;
                    break;
                }
            }
            if (found) break;
            cursor += sectorSize;
        }
    }

    if (pos <= uint64_t{tagSize} + 10) return false;
    // The frames stopped before the end the first one states: the copy was cut.
    if (statedEnd != 0 && pos < statedEnd) info->endGuessed = true;
    // Frames after other bytes (a copy cut short, then another stream's frames): not one stream.
    if (crossedOtherBytes) info->endGuessed = true;
    // The frames' tag begun and cut.
    if (apeCut && !tagClosed) info->endGuessed = true;
    if (!ape && !tagClosed && statedEnd == 0) {
        // No length stated: the frames' own end and the bytes after them tell a copy cut inside a frame.
        uint8_t last[kMp3LastBytes];
        const bool lastRead = pos - (uint64_t{tagSize} + 10) >= sizeof last &&
                              Mp3ReadBytes(reader, pos - sizeof last, last, sizeof last);
        std::vector<uint8_t> slack(static_cast<size_t>(sectorSize - pos % sectorSize));
        const bool slackRead = Mp3ReadBytes(reader, pos, slack.data(), slack.size());
        // The frame the stream stops after, when the walk's end is that frame's end.
        uint8_t frame[kMp3MaxLayer3Frame];
        const bool frameRead = lastFrameLength != 0 && lastFrameLength <= sizeof frame &&
                               lastFrameAt + lastFrameLength == pos &&
                               Mp3ReadBytes(reader, lastFrameAt, frame, static_cast<size_t>(lastFrameLength));
        if (Mp3ChainEndGuessed(0, frameRead ? frame : nullptr, static_cast<size_t>(lastFrameLength),
                               lastRead ? last : nullptr, slack.data(), slackRead ? slack.size() : 0)) {
            info->endGuessed = true;
            // The zeros that end a frame LAME wrote without its reservoir are that frame's own.
            if (frameRead && Mp3EndsInLameNameAndZeros(frame, static_cast<size_t>(lastFrameLength)))
                info->keepsZeroEnd = true;
        }
    }
    std::string titleText, artistText;
    const std::string charset = DetectTextCharset(title);
    if (!charset.empty()) {
        titleText = ConvertField(charset, title, 30);
        artistText = ConvertField(charset, artist, 30);
    }
    m_title = SanitizeTagText(titleText);
    const std::string cleanArtist = SanitizeTagText(artistText);
    m_year = CleanUtf8Text(year, 1024);
    info->timeText = m_year;
    if (!cleanArtist.empty()) {
        m_groupKind = kRawGroupArtists;
        info->SetGroup(kRawGroupArtists, cleanArtist);
    }
    m_artist = cleanArtist + "_" + m_title;
    info->SetName(m_artist);
    info->size = static_cast<int64_t>(pos);
    info->typeId = kTypeId;
    return true;
}

void FileMP3Analyser::ReadId3v1(CSectorWindowReader& reader, uint64_t offset, std::string* title,
                                std::string* artist)
{
    uint8_t tag[128];
    if (!Mp3ReadBytes(reader, offset, tag, sizeof tag)) return;
    Mp3DecodeId3v1(tag, title, artist);
}

uint64_t FileMP3Analyser::HeaderlessApeTagAt(CSectorWindowReader& reader, uint64_t offset,
                                             int64_t startSector, bool* cutInside)
{
    // Most tags are a few items of text: their first bytes hold them whole. A longer one is read on
    // only while its items hold, and within what the scan has passed.
    uint8_t first[512];
    const size_t have = ReadUpTo(reader, offset, first, sizeof first);
    uint64_t bytes = 0;
    // An item here that no footer is found to close: the tag was cut (or is longer than read).
    *cutInside = Mp3ApeItem(std::span<const uint8_t>(first, have), &bytes) == ParseResult::kValid;
    const ParseResult read = Mp3HeaderlessApeTag(std::span<const uint8_t>(first, have), &bytes);
    if (read == ParseResult::kValid) {
        *cutInside = false;
        return bytes;
    }
    if (read != ParseResult::kError || have < sizeof first ||
        !m_budget.Take(startSector, reader.GetSectorSize(), kMp3HeaderlessApeRead))
        return 0;
    std::vector<uint8_t> more(kMp3HeaderlessApeRead);
    more.resize(ReadUpTo(reader, offset, more.data(), more.size()));
    if (Mp3HeaderlessApeTag(more, &bytes) != ParseResult::kValid) return 0;
    *cutInside = false;
    return bytes;
}

bool FileMP3Analyser::FindXingEnd(CRawFileInfo* info, IStorageDevice* device)
{
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[52];
    if (!Mp3ReadBytes(reader, 0, head, sizeof head)) return false;
    const uint64_t n = LoadBE32(head + 48);
    // The frames must reach the length the header states: a chain that stops before it is a copy
    // cut short, whose stated length runs over what follows it. Frames of the stream past it are its
    // own too, up to a frame that states a length of its own (the next stream's first).
    uint64_t offset = 0;
    uint16_t stream = 0;
    for (uint8_t b[52]; offset <= kFrameWalkLimit;) {
        MpegFrameHeader header;
        if (!Mp3ReadBytes(reader, offset, b, 4) || b[0] != 0xFF || !header.Parse(b)) break;
        if (stream == 0) stream = Mp3StreamKey(b);
        if (Mp3StreamKey(b) != stream || header.FrameLength() < 1) break;
        if (offset != 0 && Mp3ReadBytes(reader, offset, b, sizeof b) &&
            Mp3StatedStreamBytes(b, sizeof b, header.FrameLength()) != 0)
            break;
        offset += static_cast<uint64_t>(header.FrameLength());
    }
    info->endGuessed = offset < n;
    uint64_t end = std::max(offset, n);
    uint8_t at[32];
    if (!Mp3ReadBytes(reader, end, at, 3)) return false;
    if (Mp3ReadBytes(reader, end, at, sizeof at)) {
        uint64_t ape = Mp3ApeTagBytes(at);
        bool cutInside = false;
        if (ape == 0) ape = HeaderlessApeTagAt(reader, end, info->startSector, &cutInside);
        if (cutInside) info->endGuessed = true;  // the tag begun and cut
        if (ape != 0) {
            end += ape;
            if (!Mp3ReadBytes(reader, end, at, 3)) std::memset(at, 0, 3);
        }
    }
    if (std::memcmp(at, "TAG", 3) == 0) {
        std::string title, artist;
        ReadId3v1(reader, end, &title, &artist);
        m_title = title;
        info->SetName(artist + "_" + title);
        info->SetGroup(kRawGroupArtists, artist);
        end += 128;
    }
    info->size = static_cast<int64_t>(end);
    info->typeId = kTypeId;
    return true;
}

bool FileMP3Analyser::WalkFrames(CRawFileInfo* info, IStorageDevice* device)
{
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t b[4];
    MpegFrameHeader header;
    if (!Mp3ReadBytes(reader, 0, b, 4) || !header.Parse(b)) return false;
    const int32_t first = header.FrameLength();
    int32_t second = 0;
    if (first < 1 || first > 352800 || !Mp3ReadBytes(reader, static_cast<uint64_t>(first), b, 4) ||
        !Mp3FrameHeaderAt(b, &second))
        return false;
    info->typeId = kTypeId;
    uint8_t firstBytes[8];
    if (Mp3ReadBytes(reader, 0, firstBytes, sizeof firstBytes) && Mp3StartsInsideStream(firstBytes))
        info->endGuessed = true;
    const uint64_t start = static_cast<uint64_t>(info->startSector);
    if (Mp3WalkRangeReset) {
        m_lastStart = 0;
        m_lastSectors = 0;
        Mp3WalkRangeReset = 0;
    } else if (start > m_lastStart && start < m_lastStart + m_lastSectors) {
        info->size = 0;
        return false;
    }

    // What the first frame states of the stream's bytes, if anything: the frames must reach it.
    uint8_t firstFrame[52] = {};
    const uint64_t stated = Mp3ReadBytes(reader, 0, firstFrame, sizeof firstFrame)
                                ? Mp3StatedStreamBytes(firstFrame, sizeof firstFrame, first)
                                : 0;

    uint64_t offset = 0;
    bool capped = false;
    uint16_t stream = 0;
    int32_t lastLength = 0;
    uint64_t frames = 0;
    for (;;) {
        // The sync byte is checked too: four bytes of tag text or zeros may parse. Every frame
        // keeps the first one's version, layer and sampling rate.
        int32_t length = 0;
        if (!Mp3ReadBytes(reader, offset, b, 4) || b[0] != 0xFF || !header.Parse(b)) break;
        if (stream == 0) stream = Mp3StreamKey(b);
        if (Mp3StreamKey(b) != stream) break;
        length = header.FrameLength();
        // A frame after the first that states a length of its own begins the next stream.
        uint8_t next[52];
        if (offset != 0 && Mp3ReadBytes(reader, offset, next, sizeof next) &&
            Mp3StatedStreamBytes(next, sizeof next, length) != 0)
            break;
        lastLength = length;
        ++frames;
        offset += static_cast<uint64_t>(length);
        if (offset > kFrameWalkLimit) {
            capped = true;
            break;
        }
    }
    const uint64_t chainEnd = offset;
    if (!capped) {
        // Up to 128 bytes of tail; fewer where the device ends (the rest reads as zeros).
        uint8_t tail[128] = {};
        bool readable = Mp3ReadBytes(reader, offset, tail, sizeof tail);
        if (!readable) readable = Mp3ReadBytes(reader, offset, tail, 3);
        uint64_t ape = readable ? Mp3ApeTagBytes(tail) : 0;
        bool cutInside = false;
        if (ape == 0 && readable) ape = HeaderlessApeTagAt(reader, offset, info->startSector, &cutInside);
        if (cutInside) info->endGuessed = true;  // the tag begun and cut
        if (ape != 0) {
            offset = PastId3v1(reader, offset + ape);
        } else if (readable && std::memcmp(tail, "TAG", 3) == 0) {
            std::string title, artist;
            Mp3DecodeId3v1(tail, &title, &artist);
            m_title = title;
            if (!artist.empty()) {
                m_groupKind = kRawGroupArtists;
                info->SetGroup(kRawGroupArtists, artist);
            }
            m_artist = artist + "_" + title;
            info->SetName(m_artist);
            offset += 128;
        } else if (readable && IsApeFooter(tail)) {
            offset += 260;
        } else if (readable) {
            // A tag shortly after the frames, unless they end right where the first one states.
            bool tagged = false;
            for (uint64_t k = 0; k < 126 && !tagged && chainEnd != stated; ++k) {
                if (std::memcmp(tail + k, "TAG", 3) == 0) {
                    offset += k + 128;
                    tagged = true;
                }
            }
            uint8_t last[kMp3LastBytes];
            const bool lastRead =
                chainEnd >= sizeof last && Mp3ReadBytes(reader, chainEnd - sizeof last, last, sizeof last);
            // The rest of the chain's last sector (its slack), or the tail where the device ends.
            const uint64_t sectorSize = reader.GetSectorSize();
            std::vector<uint8_t> slack(static_cast<size_t>(sectorSize - chainEnd % sectorSize));
            const bool slackRead = Mp3ReadBytes(reader, chainEnd, slack.data(), slack.size());
            uint8_t frame[kMp3MaxLayer3Frame];
            const size_t frameLength = static_cast<size_t>(lastLength);
            const bool frameRead = frameLength != 0 && frameLength <= sizeof frame &&
                                   chainEnd >= frameLength &&
                                   Mp3ReadBytes(reader, chainEnd - frameLength, frame, frameLength);
            if (!tagged && Mp3ChainEndGuessed(stated, frameRead ? frame : nullptr, frameLength,
                                              lastRead ? last : nullptr, slackRead ? slack.data() : tail,
                                              slackRead ? slack.size() : sizeof tail)) {
                info->endGuessed = true;
                // The zeros that end a frame LAME wrote without its reservoir are that frame's own.
                if (frameRead && Mp3EndsInLameNameAndZeros(frame, frameLength)) info->keepsZeroEnd = true;
            }
        }
        // The chain stopped before the end its first frame states: the copy was cut.
        if (stated != 0 && chainEnd < stated) info->endGuessed = true;
        // A short chain is a file only when it proves itself whole: its first frame starts the stream,
        // its end is no guess, and the frames end where the first one states or the last one ends in
        // LAME's fill (a tag after them alone does not do: a stream's tail left as old data from a sector
        // start on ends so too).
        if (offset < kMinimumChain) {
            uint8_t last[kMp3LastBytes];
            const bool lameEnd = chainEnd >= sizeof last &&
                                 Mp3ReadBytes(reader, chainEnd - sizeof last, last, sizeof last) &&
                                 Mp3LameFilled(last);
            if (info->endGuessed || frames < kMinimumShortFrames || !(chainEnd == stated || lameEnd)) {
                info->size = 0;
                return false;
            }
        }
    }
    const uint64_t sectorSize = reader.GetSectorSize();
    const uint64_t sectors = (offset + sectorSize - 1) / sectorSize;
    if (start + sectors < m_lastStart || start + sectors > m_lastStart + m_lastSectors) {
        m_lastStart = start;
        m_lastSectors = sectors;
        info->size = static_cast<int64_t>(offset);
        return true;
    }
    info->size = 0;
    return false;
}
