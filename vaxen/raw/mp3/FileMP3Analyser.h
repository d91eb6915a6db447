#pragma once
// The MP3 walk on the device: sizes an MPEG audio file by its Xing/Info byte count, by its
// frame chain (after an ID3v2 tag, with resynchronisation over short garbage) and names it
// artist_title from its ID3 tags. Owned by each MP3Analyzer; runs when its tracker hands over.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/ByteOrder.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

class CSectorWindowReader;

// Set whenever a FileMP3Analyser is destroyed: the next frame walk forgets its last carved range.
extern uint8_t Mp3WalkRangeReset;

class FileMP3Analyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMP3;
    static constexpr uint64_t kFrameWalkLimit = 0x81FFFFFF;
    static constexpr uint64_t kId3WalkLimit = 0x104000000;
    static constexpr uint64_t kMinimumChain = 10240;
    // The frames a chain shorter than kMinimumChain needs, besides a proven start and end.
    static constexpr uint64_t kMinimumShortFrames = 8;

    FileMP3Analyser() : IRawFileAnalyser(kTypeId) {}
    ~FileMP3Analyser() override;

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    std::string GetPrimaryTag() override { return m_title; }
    std::string GetSecondaryTag() override { return m_year; }

    bool FindXingEnd(CRawFileInfo* info, IStorageDevice* device);
    bool WalkFrames(CRawFileInfo* info, IStorageDevice* device);
    void GetGroup(int32_t* kind, std::string* name) const;

private:
    bool WalkId3(CRawFileInfo* info, CSectorWindowReader& reader);
    // Reads the ID3v1 tag at offset: title and artist converted, cleaned and made safe.
    void ReadId3v1(CSectorWindowReader& reader, uint64_t offset, std::string* title, std::string* artist);
    // The bytes of a headerless APE tag whose items begin at offset, 0 when none stands there;
    // *cutInside when an item stands there all the same, its tag not sized.
    uint64_t HeaderlessApeTagAt(CSectorWindowReader& reader, uint64_t offset, int64_t startSector,
                                bool* cutInside);

    std::string m_title;
    std::string m_year;
    int32_t m_groupKind = -1;
    std::string m_artist;
    std::string m_charset;
    uint64_t m_lastStart = 0;
    uint64_t m_lastSectors = 0;
    CProofBudget m_budget;  // the longer headerless APE tags read, held to the bytes the scan has passed
};

// Shared with the tracker: copies n bytes of a candidate from offset; false when one cannot be read.
bool Mp3ReadBytes(CSectorWindowReader& reader, uint64_t offset, uint8_t* out, size_t n);
// A frame header at p (FF, second byte >= E0, third <= EF, parses); its frame length in *length.
bool Mp3FrameHeaderAt(const uint8_t* p, int32_t* length);
// What every frame of one stream shares: the MPEG version, the layer and the sampling rate (the
// masked second and third header bytes; never 0 for a header that parses).
inline uint16_t Mp3StreamKey(const uint8_t* p)
{
    return static_cast<uint16_t>((p[1] & 0x1E) << 8 | (p[2] & 0x0C));
}
// The bytes an encoder's "Xing"/"Info" header in a stream's first frame (at `frame`, `length` bytes
// long, `readable` of them in memory) states for the stream from that frame on; 0 when it states none.
// The header lies after the side information: 13, 21 or 36 bytes in, by version and channels; a
// "VBRI" header 36 bytes in.
uint64_t Mp3StatedStreamBytes(const uint8_t* frame, size_t readable, int32_t length);
// The bytes of an APEv2 tag (its header, items and footer) whose header begins at `p` (32 bytes:
// "APETAGEX", version 2000, the bytes of its items and footer, their count, flags that say it is the
// header); 0 when no such header stands there or it states more than kMp3ApeTagLimit bytes.
inline constexpr uint64_t kMp3ApeTagLimit = 16 << 20;
uint64_t Mp3ApeTagBytes(const uint8_t* p);
// An APE tag without a header, as most writers append one (APEv1 tags never have one): its items from
// the first byte of `bytes` on (each the bytes of its value and its flags, then a key of 2 to 255
// printable ASCII characters ended by a zero, then the value), then its 32-byte footer ("APETAGEX",
// version 1000 or 2000, the bytes of the items and the footer, the item count, flags that say it is a
// footer and that no header came first). Valid, with those bytes in *tagBytes, when the footer's size
// and count are those of the items walked; an error when `bytes` ends before the footer.
ParseResult Mp3HeaderlessApeTag(std::span<const uint8_t> bytes, uint64_t* tagBytes);
// One item of an APE tag at the start of `bytes`: valid, with its bytes (its value's included, which
// may run past `bytes`) in *itemBytes, when its flags and its key (up to the zero that ends it) read as
// an item's; an error when `bytes` ends inside its key. Frames followed by an item that no footer
// closes are a copy cut inside its tag.
ParseResult Mp3ApeItem(std::span<const uint8_t> bytes, uint64_t* itemBytes);
// The bytes read after a stream's frames to find a headerless APE tag's footer: a larger tag is left
// unsized.
inline constexpr size_t kMp3HeaderlessApeRead = 64 << 10;
// The last bytes of a chain's last frame that its end is judged by.
inline constexpr size_t kMp3LastBytes = 16;
// Whether the Layer III frame at `frame` (8 bytes readable) takes part of its audio from the frames before
// it (its main data begins before its header, in the bit reservoir): a stream's first frame has none
// before it, so frames alone that start so are a piece from a stream's middle, not a whole file.
bool Mp3StartsInsideStream(const uint8_t* frame);
// LAME fills what a frame's audio leaves unused with alternating bits (bytes 0x55 or 0xAA) or with its
// name and version: the last frame of a stream it wrote ends so (`lastBytes`, kMp3LastBytes of
// them), one cut inside a frame rarely does, the rest of that frame being other bytes.
bool Mp3LameFilled(const uint8_t* lastBytes);
// The longest Layer III frame: 320 kbit/s at 32 kHz (MPEG-1), or 160 kbit/s at 8 kHz (MPEG-2.5), padded.
inline constexpr size_t kMp3MaxLayer3Frame = 1441;
// Whether the Layer III frame at `frame` (all its `length` bytes) holds, after its own audio, the start
// of the next frame's: the bit reservoir lets a frame's audio begin in the frames before it, where
// the ones before left room. A stream's true last frame has no next one to give room to: what its
// audio leaves is LAME's fill (its name and version, then alternating bits, or zeros with the
// reservoir off), or nothing. So the frame's end is no stream's end when the bits after its audio
// read as anything else. Among whole streams by LAME (bit rates 32 to 320 kbit/s, variable and
// average rates, 8 to 48 kHz, one and two channels, tone, noise, speech, music) no last frame does;
// an encoder without the reservoir (shine) leaves nothing after a frame's audio.
bool Mp3LendsToNextFrame(const uint8_t* frame, size_t length);
// Whether the Layer III frame at `frame` (all its `length` bytes) takes none of its audio from the
// frames before it and holds, right after its audio, LAME's name and short version ("LAME3.100", at any
// bit), then zero bits to its end: so LAME ends every frame that leaves room with its bit reservoir
// off, the stream's last one too. A copy cut inside such a frame's audio and filled with zeros after
// has lost the name. Such a stream that states no length cannot be told from a copy cut at one of its
// frames' ends (a constant bit rate puts many of them on sector boundaries), so its end stays a guess;
// but the zeros that end its last frame are the frame's own, kept with it.
bool Mp3EndsInLameNameAndZeros(const uint8_t* frame, size_t length);
// A chain of frames that stops at `tail` (`have` bytes: the rest of the sector the chain ends in, no
// tag closing the stream among them) and whose first frame stated no length (`statedBytes` 0): when its
// last frame (`lastFrame`, `lastFrameLength` bytes, null when not in memory) lends to a next one
// (Mp3LendsToNextFrame), the stream went on past it: its end is a guess. Otherwise, unless
// its last frame ends in LAME's fill (`lastBytes`, null when not known), where those bytes are old
// data, not all zeros as a whole file's slack is (a program's fields may hold a few zeros right where
// a frame cut short says the next one starts), the frames are as likely a piece of a longer stream (a
// copy cut short, or part of one left as old data) as a whole one, and nothing holds them against a
// length. Their end is then a guess. So it is where the zero fill starts inside the last frame (its
// last 3 bytes zero, or zeros after LAME's fill): a stream cut inside a frame, whose rest the zeros
// after it filled. So, too, where the next frame's header begins and zeros follow its first bytes.
bool Mp3ChainEndGuessed(uint64_t statedBytes, const uint8_t* lastFrame, size_t lastFrameLength,
                        const uint8_t* lastBytes, const uint8_t* tail, size_t have);
// Title and artist from the 30-byte fields of an ID3v1 tag (128 bytes at tag): converted
// from the guessed character set, repaired and made safe for names.
void Mp3DecodeId3v1(const uint8_t* tag, std::string* title, std::string* artist);
