// Sounds cut short or whole among other files' bytes, carved by the real searcher from raw images:
// MP3s made by ffmpeg (LAME, variable bit rate, an ID3v2 tag and a Xing/Info header in front) and
// WAVs of 8-bit and 16-bit samples (a sweep, synthesised speech), cut at sector boundaries with a
// program's bytes, text, random bytes or zeros after the cut. A cut sound is marked; a whole one
// between other files' bytes is exact and unmarked, also when it ends in silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "CarveImage.h"
#include "raw/CRawFileInfo.h"
#include "raw/mp3/FileMP3Analyser.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

using Carved = carving::CarvedFile;

class CutSound : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!kvtest::HaveTool("ffmpeg")) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        const std::string speech =
            "flite=text='Files found by the deep scan are copied to a safe folder, never "
            "to the disk being read, and listed by type':voice=kal";
        auto ffmpeg = [](std::vector<std::string> args) {
            args.insert(args.begin(), {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i"});
            kvtest::RunOrFail(args);
        };
        // Variable bit rate with an ID3v2 tag and a Xing header: a tone, and speech at 44.1 kHz.
        ffmpeg({"sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-q:a", "4", File("tone.mp3")});
        ffmpeg({speech, "-ar", "44100", "-c:a", "libmp3lame", "-q:a", "2", File("speech.mp3")});
        // Frames alone: no tag in front, no encoder header.
        ffmpeg({"sine=frequency=660:duration=4", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0",
                "-write_xing", "0", File("bare.mp3")});
        // An ID3v2 tag in front, no encoder header: constant and variable bit rate.
        ffmpeg({"sine=frequency=550:duration=4", "-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0",
                File("cbr.mp3")});
        ffmpeg({speech, "-c:a", "libmp3lame", "-q:a", "5", "-write_xing", "0", File("vbr.mp3")});
        // A third of a second: frames alone (fewer bytes than a chain alone needs), and with an ID3v2 tag
        // and a Xing header.
        ffmpeg({"sine=frequency=440:duration=0.3", "-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing",
                "0", File("short-bare.mp3")});
        ffmpeg({"sine=frequency=440:duration=0.3", "-c:a", "libmp3lame", File("short-tagged.mp3")});
        // LAME's bit reservoir off (every frame's audio its own): with a Xing header and without.
        ffmpeg({"sine=frequency=550:duration=3", "-c:a", "libmp3lame", "-b:a", "96k", "-reservoir", "0",
                File("nores.mp3")});
        ffmpeg({"sine=frequency=550:duration=3", "-c:a", "libmp3lame", "-b:a", "96k", "-reservoir", "0",
                "-write_xing", "0", File("nores-noxing.mp3")});
        // 8-bit samples: a sweep at 8 kHz, speech at 8 kHz, stereo speech at 22.05 kHz.
        ffmpeg({"aevalsrc=sin(2*PI*(100+1000*t)*t):s=8000:d=5", "-c:a", "pcm_u8", File("sweep8.wav")});
        ffmpeg({speech, "-c:a", "pcm_u8", File("speech8.wav")});
        ffmpeg({speech, "-ar", "22050", "-ac", "2", "-c:a", "pcm_u8", File("stereo8.wav")});
        // Speech followed by two seconds of silence, 16-bit and 8-bit.
        ffmpeg({speech, "-af", "apad=pad_dur=2", "-c:a", "pcm_s16le", File("quiet16.wav")});
        ffmpeg({speech, "-af", "apad=pad_dur=2", "-c:a", "pcm_u8", File("quiet8.wav")});
        // Shorter speech whose last word fades out, then two seconds of silence.
        ffmpeg(
            {"flite=text='Files found by the deep scan are copied to a safe folder, never to the "
             "disk':voice=kal",
             "-af", "apad=pad_dur=2", "-c:a", "pcm_s16le", File("spoken16.wav")});
        // 16-bit samples, whose bytes may follow an 8-bit sound cut short: music-like chords, loud
        // and soft, at 44.1 kHz in two channels.
        ffmpeg(
            {"aevalsrc=0.7*sin(2*PI*220*t)+0.2*sin(2*PI*331*t)|0.5*sin(2*PI*165*t)+0.3*sin(2*PI*440*t):"
             "s=44100:d=2",
             "-c:a", "pcm_s16le", File("chord16.wav")});
        ffmpeg({"aevalsrc=0.02*sin(2*PI*300*t)+0.01*sin(2*PI*1210*t):s=22050:d=2", "-c:a", "pcm_s16le",
                File("soft16.wav")});
        // Slow loud waves at 8 bits, held far from 0x80 for a while: one channel; two out of step.
        ffmpeg({"aevalsrc=0.9*sin(2*PI*40*t):s=44100:d=1", "-c:a", "pcm_u8", File("bass8.wav")});
        ffmpeg({"aevalsrc=0.9*sin(2*PI*40*t)|0.9*sin(2*PI*40*t+1.5):s=44100:d=1", "-c:a", "pcm_u8",
                File("bass8s.wav")});
        // A dark picture's pixels, as a bitmap's rows hold them (blue, green, red).
        ffmpeg({"gradients=s=320x240:seed=3:c0=0x102040:c1=0x403018:c2=0x183828", "-frames:v", "1",
                "-pix_fmt", "bgr24", File("dark.bmp")});
        // A palette picture (one byte a pixel, runs of a few colours), undithered.
        ffmpeg({"mandelbrot=s=320x240", "-frames:v", "1", "-pix_fmt", "pal8", "-sws_dither", "none",
                File("palette.bmp")});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs ffmpeg");
    }
    static std::string File(const std::string& name) { return s_dir->File(name); }
    static std::vector<uint8_t> Bytes(const std::string& name) { return kvtest::ReadFileBytes(File(name)); }

public:
    static std::vector<uint8_t> Picture() { return Bytes("dark.bmp"); }
    // A sound's bytes from the start of its samples, an even count.
    static std::vector<uint8_t> Samples(const std::string& name)
    {
        const std::vector<uint8_t> sound = Bytes(name);
        const std::string text(sound.begin(), sound.end());
        const size_t data = text.find("data") + 8;
        EXPECT_LT(data, sound.size());
        if (data >= sound.size()) return std::vector<uint8_t>(2, 0);
        return std::vector<uint8_t>(sound.begin() + static_cast<long>(data),
                                    sound.begin() + static_cast<long>(data + (sound.size() - data) / 2 * 2));
    }

protected:
    static inline kvtest::TempDir* s_dir = nullptr;
};

// What lies after a cut: old data as a used disk holds it.
enum class After { kProgram, kText, kRandom, kZeros, kSpeech16, kChord16, kSoft16, kPixels, kFont };

const char* AfterName(After after)
{
    return after == After::kProgram    ? "a program's bytes"
           : after == After::kText     ? "text"
           : after == After::kRandom   ? "random bytes"
           : after == After::kZeros    ? "zeros"
           : after == After::kSpeech16 ? "16-bit speech"
           : after == After::kChord16  ? "16-bit loud chords"
           : after == After::kSoft16   ? "16-bit soft tones"
           : after == After::kPixels   ? "a dark picture's pixels"
                                       : "a font's glyphs";
}

std::vector<uint8_t> OldBytes(After after, size_t n)
{
    if (after == After::kText) return carving::OldText(n, 7);
    if (after == After::kRandom) return carving::OldData(n, 11);
    if (after == After::kZeros) return std::vector<uint8_t>(n, 0);
    if (after == After::kPixels) {
        // Rows from the middle of the picture, past its 54-byte header.
        const std::vector<uint8_t> picture = CutSound::Picture();
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = picture[54 + (picture.size() / 3 + i) % (picture.size() - 54)];
        return out;
    }
    if (after == After::kSpeech16 || after == After::kChord16 || after == After::kSoft16) {
        // Another sound's samples from the middle of its data, as many times over as needed.
        const std::vector<uint8_t> other = CutSound::Samples(after == After::kSpeech16  ? "quiet16.wav"
                                                             : after == After::kChord16 ? "chord16.wav"
                                                                                        : "soft16.wav");
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = other[other.size() / 4 + i % (other.size() / 2)];
        return out;
    }
    if (after == After::kFont) {
        // A font's tables from its middle (its glyphs' outlines), as many times over as needed.
        const std::vector<uint8_t> font =
            kvtest::ReadFileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n && font.size() > 100000; ++i)
            out[i] = font[font.size() / 2 + i % (font.size() / 2)];
        return out;
    }
    // A program's code and tables of this machine's, past its headers (not this test program's own:
    // its bytes change with every change to the engine it links, and the cases with them).
    const std::vector<uint8_t> program = kvtest::ReadFileBytes("/usr/bin/ls");
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n && program.size() > 50000; ++i)
        out[i] = program[40000 + i % (program.size() - 40000)];
    return out;
}

// The sound at 64 KiB, the first `cut` bytes of it, then `after` up to 64 KiB past its whole length;
// the carved file that starts there.
Carved CarveAfterCut(const std::vector<uint8_t>& sound, size_t cut, After after, uint32_t sectorSize,
                     bool* found)
{
    std::vector<uint8_t> image(65536, 0);
    image.insert(image.end(), sound.begin(), sound.begin() + static_cast<long>(cut));
    const std::vector<uint8_t> old = OldBytes(after, sound.size() - cut + 65536);
    image.insert(image.end(), old.begin(), old.end());
    image.resize((image.size() + 4095) / 4096 * 4096 + 4096, 0);
    for (const Carved& f : carving::CarveImage(image, sectorSize, 64)) {
        if (f.firstSector == static_cast<int64_t>(65536 / sectorSize)) {
            *found = true;
            return f;
        }
    }
    *found = false;
    return {};
}

// A copy cut short carved: marked, the original's start; whole: exact and unmarked.
void ExpectCarved(const std::vector<uint8_t>& sound, size_t cut, After after, uint32_t sectorSize)
{
    SCOPED_TRACE(std::string("cut to ") + std::to_string(cut) + " of " + std::to_string(sound.size()) +
                 ", then " + AfterName(after) + " at " + std::to_string(sectorSize));
    bool found = false;
    const Carved carved = CarveAfterCut(sound, cut, after, sectorSize, &found);
    ASSERT_TRUE(found);
    if (cut < sound.size()) {
        EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
    } else {
        EXPECT_FALSE(carved.guessed) << carved.name;
        EXPECT_EQ(carved.size, sound.size()) << carved.name;
    }
}

// The walk on the device from the file's start (a program's bytes after it) ends it at `whole` bytes,
// unmarked.
void ExpectWalkedWhole(const std::vector<uint8_t>& file, size_t whole, uint32_t sectorSize)
{
    std::vector<uint8_t> image = file;
    const std::vector<uint8_t> after = OldBytes(After::kProgram, 65536);
    image.insert(image.end(), after.begin(), after.end());
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    kvtest::MemoryDevice device(image, sectorSize);
    FileMP3Analyser walk;
    CRawFileInfo info;
    ASSERT_TRUE(walk.FindFileEnd(&info, &device));
    EXPECT_FALSE(info.endGuessed);
    EXPECT_EQ(info.size, static_cast<int64_t>(whole));
}

// An MP3 whose Xing header states its length, cut a few KiB in (its frames too short a chain for the
// tracker, so the walk on the device ends it) or further: its frames stop before that length, so it
// is marked, whatever follows. Whole, it is exact.
TEST_F(CutSound, Mp3CutBeforeTheLengthItsHeaderStatesIsMarked)
{
    for (const char* name : {"tone.mp3", "speech.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ASSERT_GT(sound.size(), 12000u);
        ASSERT_EQ(std::string(sound.begin(), sound.begin() + 3), "ID3");
        for (const size_t cut :
             {size_t{3584}, size_t{4096}, size_t{8192}, sound.size() * 3 / 4 / 512 * 512, sound.size()})
            for (const After after : {After::kProgram, After::kText, After::kZeros})
                for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, after, sectorSize);
    }
}

// The same with Fraunhofer's VBRI header in place of the Xing header (32 bytes after the frame
// header: version, delay, quality, then the stream's bytes), as other encoders write it.
TEST_F(CutSound, Mp3CutBeforeTheLengthItsVbriHeaderStatesIsMarked)
{
    std::vector<uint8_t> sound = Bytes("speech.mp3");
    const size_t frame =
        10 + (size_t{sound[6]} << 21 | size_t{sound[7]} << 14 | size_t{sound[8]} << 7 | sound[9]);
    ASSERT_LT(frame + 64, sound.size());
    ASSERT_EQ(sound[frame], 0xFF);
    // MPEG-1, one channel: the Xing header after 17 bytes of side information; blanked.
    ASSERT_EQ(std::string(sound.begin() + static_cast<long>(frame + 21),
                          sound.begin() + static_cast<long>(frame + 25)),
              "Xing");
    std::fill(sound.begin() + static_cast<long>(frame + 4), sound.begin() + static_cast<long>(frame + 64),
              uint8_t{0});
    const uint32_t bytes = static_cast<uint32_t>(sound.size() - frame);
    const uint8_t vbri[] = {'V',
                            'B',
                            'R',
                            'I',
                            0,
                            1,
                            0x04,
                            0x40,
                            0,
                            75,
                            uint8_t(bytes >> 24),
                            uint8_t(bytes >> 16),
                            uint8_t(bytes >> 8),
                            uint8_t(bytes)};
    std::copy(std::begin(vbri), std::end(vbri), sound.begin() + static_cast<long>(frame + 36));
    for (const size_t cut : {size_t{4096}, sound.size() * 3 / 4 / 512 * 512, sound.size()})
        for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, After::kProgram, sectorSize);
}

// Frames alone cut at a sector boundary inside a frame, before a program's fields that hold a few
// zeros right where that frame says the next one starts, and other bytes after them in the same
// sector: the zeros are no whole stream's slack (that runs to the sector's end). Marked, by the
// tracker and by the walk on the device.
TEST_F(CutSound, FramesAloneCutBeforeAFewZerosAmongOtherBytesAreMarked)
{
    const std::vector<uint8_t> sound = Bytes("bare.mp3");
    ASSERT_EQ(sound[0], 0xFF);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        // The frame that holds the sector boundary a little past the middle.
        const size_t cut = (sound.size() / 2 / sectorSize + 1) * sectorSize;
        size_t frame = 0;
        int32_t length = 0;
        while (Mp3FrameHeaderAt(sound.data() + frame, &length) && frame + static_cast<size_t>(length) <= cut)
            frame += static_cast<size_t>(length);
        const size_t next = frame + static_cast<size_t>(length);
        ASSERT_GT(next, cut);
        std::vector<uint8_t> file(sound.begin(), sound.begin() + static_cast<long>(cut));
        std::vector<uint8_t> fields = carving::OldData(65536, 5);
        std::fill(fields.begin() + static_cast<long>(next - cut),
                  fields.begin() + static_cast<long>(next - cut + 32), uint8_t{0});
        file.insert(file.end(), fields.begin(), fields.end());
        SCOPED_TRACE("cut to " + std::to_string(cut) + ", zeros at " + std::to_string(next) + " at " +
                     std::to_string(sectorSize));
        bool found = false;
        const Carved carved = CarveAfterCut(file, file.size(), After::kZeros, sectorSize, &found);
        ASSERT_TRUE(found);
        EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
        std::vector<uint8_t> image = file;
        image.resize((image.size() + 65536) / 4096 * 4096, 0);
        kvtest::MemoryDevice device(image, sectorSize);
        FileMP3Analyser walk;
        CRawFileInfo info;
        ASSERT_TRUE(walk.FindFileEnd(&info, &device));
        EXPECT_TRUE(info.endGuessed) << info.size;
    }
}

// MP3s that state no length (no Xing/Info header; an ID3v2 tag in front or frames alone) cut inside a
// frame, at a sector boundary or inside a sector, before a program's bytes, text, random bytes or zeros:
// the last frame, whose rest is those bytes, does not end in the fill LAME leaves in a stream's last
// frame, so the copy is marked. Whole, before the same bytes, each is exact and unmarked.
TEST_F(CutSound, Mp3WithoutStatedLengthCutInsideAFrameIsMarked)
{
    for (const char* name : {"cbr.mp3", "vbr.mp3", "bare.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ASSERT_GT(sound.size(), 16000u);
        for (const size_t cut : {sound.size() / 2 / 512 * 512, sound.size() / 3 + 77, sound.size()})
            for (const After after : {After::kProgram, After::kText, After::kRandom, After::kZeros})
                for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, after, sectorSize);
    }
}

// MP3s of a third of a second (frames alone; an ID3v2 tag and a Xing header in front) whole between
// other files' bytes: exact and unmarked, though frames alone that short are fewer bytes than a chain
// needs by itself. Cut inside a frame, at a sector boundary or inside a sector, a copy is marked or not
// carved at all.
TEST_F(CutSound, ShortMp3IsCarvedWholeAndItsCutCopiesAreNot)
{
    for (const char* name : {"short-bare.mp3", "short-tagged.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ASSERT_LT(sound.size(), 4096u);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            for (const After after : {After::kProgram, After::kRandom, After::kZeros})
                ExpectCarved(sound, sound.size(), after, sectorSize);
            for (const size_t cut : {size_t{1536}, sound.size() / 2 + 77})
                for (const After after : {After::kProgram, After::kZeros}) {
                    SCOPED_TRACE("cut to " + std::to_string(cut) + " then " + AfterName(after));
                    bool found = false;
                    const Carved carved = CarveAfterCut(sound, cut, after, sectorSize, &found);
                    if (found) {
                        EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
                    }
                }
        }
    }
}

// MP3s LAME wrote with its bit reservoir off: every frame's audio is its own, LAME's name and zeros
// after it. With a Xing header, whole between other files' bytes, exact and unmarked. Without one,
// a whole stream cannot be told from a copy cut at one of its frames' ends (at a constant bit rate
// many lie on sector boundaries): marked, but with all its bytes, the zeros that end its last frame
// kept. Cut inside a frame, marked.
TEST_F(CutSound, Mp3WithoutBitReservoirKeepsItsLastFrame)
{
    const std::vector<uint8_t> stated = Bytes("nores.mp3");
    const std::vector<uint8_t> bare = Bytes("nores-noxing.mp3");
    for (const uint32_t sectorSize : {512u, 4096u})
        for (const After after : {After::kProgram, After::kZeros}) {
            SCOPED_TRACE(std::string(AfterName(after)) + " at " + std::to_string(sectorSize));
            ExpectCarved(stated, stated.size(), after, sectorSize);
            for (const size_t cut : {bare.size() / 2 / 512 * 512 + 100, bare.size() * 2 / 3 / 512 * 512})
                ExpectCarved(bare, cut, after, sectorSize);
            bool found = false;
            const Carved carved = CarveAfterCut(bare, bare.size(), after, sectorSize, &found);
            ASSERT_TRUE(found);
            EXPECT_TRUE(carved.guessed);
            EXPECT_EQ(carved.size, bare.size()) << carved.name;
        }
}

// An MP3 that states no length (an ID3v2 tag in front, variable bit rate: its frames nearly all end in
// LAME's fill) cut one or two bytes into the frame after one that ends so, zeros after: the next
// frame's header begun and cut. Marked.
TEST_F(CutSound, Mp3CutInsideTheNextFramesHeaderIsMarked)
{
    const std::vector<uint8_t> sound = Bytes("vbr.mp3");
    ASSERT_EQ(std::string(sound.begin(), sound.begin() + 3), "ID3");
    size_t frame = 10 + (size_t{sound[6]} << 21 | size_t{sound[7]} << 14 | size_t{sound[8]} << 7 | sound[9]);
    int32_t length = 0;
    // The first frame past 4 KiB whose end is LAME's fill.
    while (Mp3FrameHeaderAt(sound.data() + frame, &length) &&
           (frame < 4096 || !Mp3LameFilled(sound.data() + frame - kMp3LastBytes)))
        frame += static_cast<size_t>(length);
    ASSERT_EQ(sound[frame], 0xFF);
    for (const size_t cut : {frame + 1, frame + 2})
        for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, After::kZeros, sectorSize);
}

// Where an MP3's frames begin: after its ID3v2 tag, if any.
size_t FirstFrame(const std::vector<uint8_t>& sound)
{
    if (sound.size() < 10 || std::string(sound.begin(), sound.begin() + 3) != "ID3") return 0;
    return 10 + (size_t{sound[6]} << 21 | size_t{sound[7]} << 14 | size_t{sound[8]} << 7 | sound[9]);
}

// MP3s that state no length cut exactly at a frame boundary past their middle, after a frame whose last
// bytes are no LAME fill: before zeros (a whole stream's slack, to look at) the frames say nothing,
// but the frame before the cut gave its end to the next frame's audio (the bit reservoir), which a
// stream's last frame never does. Or cut inside such a frame before another LAME stream's bytes whose
// fill ends where the cut frame does (of another sampling rate: no frame of the cut one's stream).
// Marked; each stream's own last frame gives nothing on.
TEST_F(CutSound, Mp3CutAfterAFrameThatLendsToTheNextIsMarked)
{
    for (const auto& [name, otherName] : {std::pair{"bare.mp3", "vbr.mp3"}, std::pair{"cbr.mp3", "vbr.mp3"},
                                          std::pair{"vbr.mp3", "tone.mp3"}}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        const std::vector<uint8_t> other = Bytes(otherName);
        // A frame header at `at` of bytes, read only where its four bytes lie inside them.
        auto headerAt = [](const std::vector<uint8_t>& bytes, size_t at, int32_t* n) {
            return at + 4 <= bytes.size() && Mp3FrameHeaderAt(bytes.data() + at, n);
        };
        ASSERT_NE(Mp3StreamKey(sound.data() + FirstFrame(sound)),
                  Mp3StreamKey(other.data() + FirstFrame(other)));
        // The end of a frame of the other stream, past its first quarter, that ends in LAME's fill.
        size_t fillEnd = FirstFrame(other);
        int32_t length = 0;
        while (headerAt(other, fillEnd, &length) &&
               (fillEnd < other.size() / 4 || !Mp3LameFilled(other.data() + fillEnd - kMp3LastBytes)))
            fillEnd += static_cast<size_t>(length);
        ASSERT_LT(fillEnd, other.size());
        size_t frame = FirstFrame(sound);
        size_t previous = frame;
        while (headerAt(sound, frame, &length) && frame + static_cast<size_t>(length) <= sound.size())
            previous = std::exchange(frame, frame + static_cast<size_t>(length));
        ASSERT_EQ(frame, sound.size());
        EXPECT_FALSE(Mp3LendsToNextFrame(sound.data() + previous, sound.size() - previous));
        // The first frame past the middle that lends to the next and does not end in fill.
        frame = FirstFrame(sound);
        while (headerAt(sound, frame, &length) && frame + static_cast<size_t>(length) <= sound.size() &&
               (frame < sound.size() / 2 || Mp3LameFilled(sound.data() + frame + length - kMp3LastBytes) ||
                !Mp3LendsToNextFrame(sound.data() + frame, static_cast<size_t>(length))))
            frame += static_cast<size_t>(length);
        const size_t next = frame + static_cast<size_t>(length);
        ASSERT_LT(next, sound.size());
        for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, next, After::kZeros, sectorSize);
        {
            // The walk on the device, where the tracker hands a chain over, judges it so too.
            std::vector<uint8_t> image(sound.begin(), sound.begin() + static_cast<long>(next));
            image.resize((image.size() + 65536) / 4096 * 4096, 0);
            kvtest::MemoryDevice device(image, 512);
            FileMP3Analyser walk;
            CRawFileInfo info;
            ASSERT_TRUE(walk.FindFileEnd(&info, &device));
            EXPECT_TRUE(info.endGuessed) << info.size;
        }
        // Cut halfway into that frame, the other stream's bytes after it up to its fill's end and on.
        const size_t cut = frame + static_cast<size_t>(length) / 2;
        std::vector<uint8_t> file(sound.begin(), sound.begin() + static_cast<long>(cut));
        file.insert(file.end(), other.begin() + static_cast<long>(fillEnd - (next - cut)), other.end());
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + ", then another stream, at " +
                         std::to_string(sectorSize));
            bool found = false;
            const Carved carved = CarveAfterCut(file, file.size(), After::kZeros, sectorSize, &found);
            ASSERT_TRUE(found);
            EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
        }
    }
}

// Frames alone from a frame in a stream's middle to its end (its last frame in LAME's fill), as old data
// keeps a file's tail, before random bytes or zeros: that frame draws on the bit reservoir of frames
// before it, which a stream's first frame never does, so the piece is marked. The whole stream is not.
TEST_F(CutSound, Mp3FramesFromAStreamsMiddleAreMarked)
{
    const std::vector<uint8_t> sound = Bytes("bare.mp3");
    ASSERT_EQ(sound[0], 0xFF);
    EXPECT_FALSE(Mp3StartsInsideStream(sound.data()));
    size_t frame = 0;
    int32_t length = 0;
    while (Mp3FrameHeaderAt(sound.data() + frame, &length) && frame < sound.size() / 3)
        frame += static_cast<size_t>(length);
    ASSERT_TRUE(Mp3StartsInsideStream(sound.data() + frame));
    const std::vector<uint8_t> tail(sound.begin() + static_cast<long>(frame), sound.end());
    for (const After after : {After::kRandom, After::kZeros})
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string("from ") + std::to_string(frame) + ", then " + AfterName(after) +
                         " at " + std::to_string(sectorSize));
            bool found = false;
            const Carved carved = CarveAfterCut(tail, tail.size(), after, sectorSize, &found);
            ASSERT_TRUE(found);
            EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
        }
}

// An MP3 that states no length cut at a sector boundary inside a frame, right before another file's
// first sector (a bitmap's header, its rows zeros): that sector goes to the bitmap, not to the MP3's
// tracker, and the frame runs on into it. The frame's end is read where it lies (not at its offset in
// the next sector fed, all zeros), so the copy is marked.
TEST_F(CutSound, Mp3CutBeforeAnotherFilesHeaderIsMarked)
{
    const std::vector<uint8_t> sound = Bytes("cbr.mp3");
    std::vector<uint8_t> header(54, 0);
    const uint8_t fields[] = {
        'B', 'M', 0x36, 0xF9, 0x15, 0, 0, 0,    0, 0, 54, 0, 0, 0, 40,
        0,   0,   0,    0x20, 3,    0, 0, 0x58, 2, 0, 0,  1, 0, 24};  // 800 x 600, 24 bits
    std::copy(std::begin(fields), std::end(fields), header.begin());
    for (const uint32_t sectorSize : {512u, 4096u}) {
        const size_t cut = sound.size() / 2 / sectorSize * sectorSize;
        SCOPED_TRACE("cut to " + std::to_string(cut) + " at " + std::to_string(sectorSize));
        std::vector<uint8_t> image(65536, 0);
        image.insert(image.end(), sound.begin(), sound.begin() + static_cast<long>(cut));
        image.insert(image.end(), header.begin(), header.end());
        image.resize(image.size() + 131072, 0);
        bool found = false;
        for (const Carved& f : carving::CarveImage(image, sectorSize, 64)) {
            if (f.firstSector != static_cast<int64_t>(65536 / sectorSize)) continue;
            found = true;
            EXPECT_TRUE(f.guessed) << f.name << " " << f.size;
        }
        EXPECT_TRUE(found);
    }
}

// A tagged MP3 cut at a sector boundary inside a frame, right before a whole MP3 of frames alone: the
// cut one's tracker, still following its frames, does not keep the whole one from starting there, nor
// does any of the whole one's frames at a later sector start begin another. The whole one is exact and
// unmarked, the cut one marked.
TEST_F(CutSound, Mp3CutBeforeAWholeOneLetsItStart)
{
    const std::vector<uint8_t> cut = Bytes("cbr.mp3");
    const std::vector<uint8_t> whole = Bytes("bare.mp3");
    for (const uint32_t sectorSize : {512u, 4096u}) {
        const size_t length = cut.size() / 2 / sectorSize * sectorSize;
        SCOPED_TRACE("cut to " + std::to_string(length) + " at " + std::to_string(sectorSize));
        std::vector<uint8_t> image(65536, 0);
        image.insert(image.end(), cut.begin(), cut.begin() + static_cast<long>(length));
        const size_t at = image.size();
        image.insert(image.end(), whole.begin(), whole.end());
        const std::vector<uint8_t> after = carving::OldData(65536, 9);
        image.insert(image.end(), after.begin(), after.end());
        image.resize((image.size() + 4095) / 4096 * 4096, 0);
        bool foundCut = false, foundWhole = false;
        for (const Carved& f : carving::CarveImage(image, sectorSize, 64)) {
            if (f.firstSector == static_cast<int64_t>(65536 / sectorSize)) {
                foundCut = true;
                EXPECT_TRUE(f.guessed) << f.name << " " << f.size;
            } else if (f.firstSector == static_cast<int64_t>(at / sectorSize)) {
                foundWhole = true;
                EXPECT_FALSE(f.guessed) << f.name;
                EXPECT_EQ(f.size, whole.size()) << f.name;
            } else {
                // Nothing starts inside the whole one: its frames at later sector starts are its own.
                EXPECT_FALSE(f.firstSector > static_cast<int64_t>(at / sectorSize) &&
                             f.firstSector < static_cast<int64_t>((at + whole.size()) / sectorSize))
                    << f.name << " " << f.size;
            }
        }
        EXPECT_TRUE(foundCut);
        EXPECT_TRUE(foundWhole);
    }
}

// A whole MP3 whose frame header starts in the last bytes of a block the scan reads (and runs on into
// the next): the tracker reads it with the next block, so the stream is followed to its end, exact
// and unmarked, not stopped there before the length its Xing header states.
TEST_F(CutSound, Mp3FrameAcrossABlockEndIsFollowed)
{
    const std::vector<uint8_t> sound = Bytes("speech.mp3");
    constexpr size_t kBlock = 64 * 512;  // the blocks CarveImage reads, in bytes
    // A frame after the ID3v2 tag that starts 1 to 3 bytes before a sector's end.
    ASSERT_EQ(std::string(sound.begin(), sound.begin() + 3), "ID3");
    size_t frame = 10 + (size_t{sound[6]} << 21 | size_t{sound[7]} << 14 | size_t{sound[8]} << 7 | sound[9]);
    int32_t length = 0;
    while (Mp3FrameHeaderAt(sound.data() + frame, &length) && frame % 512 < 509)
        frame += static_cast<size_t>(length);
    ASSERT_GE(frame % 512, 509u) << "no frame starts in a sector's last bytes";
    const size_t at = 2 * kBlock + (frame + kBlock) / kBlock * kBlock - (frame + 512 - frame % 512);
    SCOPED_TRACE("frame at " + std::to_string(frame) + ", file at " + std::to_string(at));
    std::vector<uint8_t> image = carving::OldData(at, 3);
    image.insert(image.end(), sound.begin(), sound.end());
    const std::vector<uint8_t> after = carving::OldData(65536, 5);
    image.insert(image.end(), after.begin(), after.end());
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    bool found = false;
    for (const Carved& f : carving::CarveImage(image, 512, 64)) {
        if (f.firstSector != static_cast<int64_t>(at / 512)) continue;
        found = true;
        EXPECT_FALSE(f.guessed) << f.name << " " << f.size;
        EXPECT_EQ(f.size, sound.size()) << f.name;
    }
    EXPECT_TRUE(found);
}

// An APEv2 tag as taggers append it after the audio: its header (unless `header` is false, as most
// writers leave it out), two text items, its footer.
std::vector<uint8_t> ApeTag(bool header = true)
{
    std::vector<uint8_t> items;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"Title", "A song kept whole"},
                                     std::pair<std::string, std::string>{"Artist", "Someone"}}) {
        const uint32_t n = static_cast<uint32_t>(value.size());
        const uint8_t head[8] = {uint8_t(n), uint8_t(n >> 8), 0, 0, 0, 0, 0, 0};
        items.insert(items.end(), std::begin(head), std::end(head));
        items.insert(items.end(), key.begin(), key.end());
        items.push_back(0);
        items.insert(items.end(), value.begin(), value.end());
    }
    const uint32_t size = static_cast<uint32_t>(items.size() + 32);
    auto part = [&](uint8_t flagsHigh) {
        std::vector<uint8_t> p = {
            'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07,     0, 0, uint8_t(size), uint8_t(size >> 8),
            0,   0,   2,   0,   0,   0,   0,   0,   0,    flagsHigh};
        p.resize(32, 0);
        return p;
    };
    std::vector<uint8_t> tag =
        header ? part(0xA0) : std::vector<uint8_t>();  // the header (and the tag has one)
    tag.insert(tag.end(), items.begin(), items.end());
    const std::vector<uint8_t> footer = part(header ? 0x80 : 0x00);
    tag.insert(tag.end(), footer.begin(), footer.end());
    return tag;
}

// An ID3v1 tag: "TAG", then title, artist, album, year, comment and genre.
std::vector<uint8_t> Id3v1Tag()
{
    std::vector<uint8_t> tag(128, 0);
    const std::string fields = "TAGA song kept whole";
    std::copy(fields.begin(), fields.end(), tag.begin());
    const std::string artist = "Someone";
    std::copy(artist.begin(), artist.end(), tag.begin() + 33);
    tag[127] = 12;
    return tag;
}

// Whole MP3s whose frames end where their Xing/Info header says, then their tags (an APEv2 tag, an
// ID3v1 tag, or both), another stream of the same kind that states its own length (its first frame
// right after the last one), or other bytes with an ID3v1 tag among them: between a program's bytes,
// each is carved exact and unmarked, with its tags, without the next stream or the other bytes' tag.
// The walk on the device ends each so too, and takes its ID3v1 tag though other bytes follow it in its
// sector.
TEST_F(CutSound, WholeMp3EndsAfterItsTagsAndBeforeTheNextStream)
{
    const std::vector<uint8_t> tone = Bytes("tone.mp3");
    const std::vector<uint8_t> speech = Bytes("speech.mp3");
    ASSERT_EQ(Mp3StreamKey(tone.data() + FirstFrame(tone)), Mp3StreamKey(speech.data() + FirstFrame(speech)));
    const std::vector<uint8_t> ape = ApeTag();
    const std::vector<uint8_t> id3v1 = Id3v1Tag();
    const std::vector<uint8_t> next(speech.begin() + static_cast<long>(FirstFrame(speech)), speech.end());
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> tail;  // the whole file's tags, then what follows it
        size_t whole;                            // how many of the tail's parts are the file's
    };
    const Case cases[] = {
        {"an APEv2 tag", {ape}, 1},
        {"an APEv2 tag and an ID3v1 tag", {ape, id3v1}, 2},
        {"an ID3v1 tag", {id3v1}, 1},
        {"the next stream", {next}, 0},
        {"other bytes with an ID3v1 tag among them", {OldBytes(After::kRandom, 60), id3v1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = tone;
        for (size_t i = 0; i < c.tail.size(); ++i)
            file.insert(file.end(), c.tail[i].begin(), c.tail[i].end());
        size_t whole = tone.size();
        for (size_t i = 0; i < c.whole; ++i) whole += c.tail[i].size();
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(sectorSize);
            bool found = false;
            const Carved carved = CarveAfterCut(file, file.size(), After::kProgram, sectorSize, &found);
            ASSERT_TRUE(found);
            EXPECT_FALSE(carved.guessed) << carved.name;
            EXPECT_EQ(carved.size, whole) << carved.name;
            ExpectWalkedWhole(file, whole, sectorSize);
        }
    }
}

// Whole MP3s (a Xing header stating their length, an ID3v2 tag alone, frames alone) ending in an APEv2
// tag without a header, as most writers append one (its items, then its footer), maybe an ID3v1 tag
// after it, between a program's bytes: exact and unmarked, by the tracker and by the walk on the device.
// Cut inside the tag's items, before a program's bytes or zeros, marked.
TEST_F(CutSound, WholeMp3EndsAfterAnApeTagWithoutHeader)
{
    const std::vector<uint8_t> ape = ApeTag(false);
    const std::vector<uint8_t> id3v1 = Id3v1Tag();
    for (const char* name : {"tone.mp3", "cbr.mp3", "bare.mp3"})
        for (const bool withId3v1 : {false, true}) {
            SCOPED_TRACE(std::string(name) + (withId3v1 ? " and an ID3v1 tag" : ""));
            std::vector<uint8_t> file = Bytes(name);
            const size_t frames = file.size();
            file.insert(file.end(), ape.begin(), ape.end());
            if (withId3v1) file.insert(file.end(), id3v1.begin(), id3v1.end());
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(sectorSize);
                ExpectCarved(file, file.size(), After::kProgram, sectorSize);
                for (const size_t cut : {frames + 20, frames + 60})
                    for (const After after : {After::kProgram, After::kZeros})
                        ExpectCarved(file, cut, after, sectorSize);
                ExpectWalkedWhole(file, file.size(), sectorSize);
            }
        }
}

// A headerless APE tag read from its first item: sized when its footer's size and count are those of
// the items; an error when the bytes end before the footer; something else when a field rules it out.
// One item read alone.
TEST(Mp3HeaderlessApeTag, SizesTheTagByItsItemsAndFooter)
{
    const std::vector<uint8_t> tag = ApeTag(false);
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> t = tag;
        t[at] = value;
        return t;
    };
    const size_t footer = tag.size() - 32;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        ParseResult result;
    };
    std::vector<uint8_t> longer = tag;
    longer.resize(tag.size() + 100, 0xAB);
    const Case cases[] = {
        {"the tag", tag, ParseResult::kValid},
        {"the tag, other bytes after it", longer, ParseResult::kValid},
        {"its footer cut", std::vector<uint8_t>(tag.begin(), tag.end() - 8), ParseResult::kError},
        {"an item cut", std::vector<uint8_t>(tag.begin(), tag.begin() + 12), ParseResult::kError},
        {"a count one short", with(footer + 16, 1), ParseResult::kNotThisStructure},
        {"a size one more", with(footer + 12, static_cast<uint8_t>(tag[footer + 12] + 1)),
         ParseResult::kNotThisStructure},
        {"a footer that says a header came first", with(footer + 23, 0x80), ParseResult::kNotThisStructure},
        {"a key with a control character", with(9, 0x01), ParseResult::kNotThisStructure},
        {"an item's undefined flag set", with(5, 0x01), ParseResult::kNotThisStructure},
        {"zeros", std::vector<uint8_t>(64, 0), ParseResult::kNotThisStructure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t bytes = 0;
        EXPECT_EQ(Mp3HeaderlessApeTag(c.bytes, &bytes), c.result);
        if (c.result == ParseResult::kValid) {
            EXPECT_EQ(bytes, tag.size());
        }
    }
    // Its first item alone ("Title" and 17 bytes of value), also where its value runs past the bytes;
    // not with its key cut.
    uint64_t item = 0;
    EXPECT_EQ(Mp3ApeItem(std::span<const uint8_t>(tag.data(), 20), &item), ParseResult::kValid);
    EXPECT_EQ(item, 8u + 6u + 17u);
    EXPECT_EQ(Mp3ApeItem(std::span<const uint8_t>(tag.data(), 11), &item), ParseResult::kError);
}

// A whole MP3 (its ID3v2 tag padded so that it ends at a 4 KiB boundary) right before another stream of
// the same kind whose first frame states its length: the first one's frames, followed, reach the sector
// where the second starts, which begins a file of its own all the same. Both exact and unmarked.
TEST_F(CutSound, Mp3StreamRightAfterAWholeOneAtASectorStartIsFound)
{
    const std::vector<uint8_t> tone = Bytes("tone.mp3");
    const std::vector<uint8_t> speech = Bytes("speech.mp3");
    const size_t tag = FirstFrame(tone);
    const size_t pad = (4096 - tone.size() % 4096) % 4096;
    std::vector<uint8_t> first(tone.begin(), tone.begin() + static_cast<long>(tag));
    first.insert(first.end(), pad, 0);
    const size_t body = tag - 10 + pad;  // the tag's size, synchsafe
    first[6] = uint8_t(body >> 21 & 0x7F), first[7] = uint8_t(body >> 14 & 0x7F);
    first[8] = uint8_t(body >> 7 & 0x7F), first[9] = uint8_t(body & 0x7F);
    first.insert(first.end(), tone.begin() + static_cast<long>(tag), tone.end());
    ASSERT_EQ(first.size() % 4096, 0u);
    const std::vector<uint8_t> next(speech.begin() + static_cast<long>(FirstFrame(speech)), speech.end());
    std::vector<uint8_t> image(65536, 0);
    image.insert(image.end(), first.begin(), first.end());
    image.insert(image.end(), next.begin(), next.end());
    const std::vector<uint8_t> after = OldBytes(After::kProgram, 65536);
    image.insert(image.end(), after.begin(), after.end());
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        bool foundFirst = false, foundNext = false;
        for (const Carved& f : carving::CarveImage(image, sectorSize, 64)) {
            if (f.firstSector == static_cast<int64_t>(65536 / sectorSize)) {
                foundFirst = true;
                EXPECT_FALSE(f.guessed) << f.name;
                EXPECT_EQ(f.size, first.size()) << f.name;
            } else if (f.firstSector == static_cast<int64_t>((65536 + first.size()) / sectorSize)) {
                foundNext = true;
                EXPECT_FALSE(f.guessed) << f.name;
                EXPECT_EQ(f.size, next.size()) << f.name;
            }
        }
        EXPECT_TRUE(foundFirst);
        EXPECT_TRUE(foundNext);
    }
}

// 8-bit samples cut short before a program's bytes, text, random bytes or zeros (never 8-bit silence,
// which is 0x80; also where fewer of them follow than a 16-bit sound's silence could fill): where
// they stop reading as sound the copy ends, marked. Cut late, only the data's last unit lies past
// the cut. Whole before the same bytes, each keeps its size unmarked.
TEST_F(CutSound, EightBitSoundCutBeforeOldDataIsMarked)
{
    for (const char* name : {"sweep8.wav", "speech8.wav", "stereo8.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ASSERT_GT(sound.size(), 36000u);
        for (const size_t cut :
             {size_t{12288}, size_t{24576}, (sound.size() - 6000) / 512 * 512, sound.size()})
            for (const After after : {After::kProgram, After::kText, After::kRandom, After::kZeros})
                for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, after, sectorSize);
    }
}

// 8-bit samples cut short before another sound's 16-bit ones (speech, loud chords in two channels,
// soft tones): the old bytes read at 8 bits are two kinds in turn, the high bytes near 0x00 and 0xFF
// or smooth, the low ones spread. Or before a dark picture's pixels: a level far from 0x80, each
// byte nearer the same colour's a pixel on. Marked; whole before the same bytes, exact and unmarked.
TEST_F(CutSound, EightBitSoundCutBeforeSixteenBitSamplesOrPixelsIsMarked)
{
    for (const char* name : {"sweep8.wav", "speech8.wav", "stereo8.wav", "quiet8.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        for (const size_t cut : {size_t{24576}, sound.size() / 2 / 4096 * 4096 + 512, sound.size()})
            for (const After after : {After::kSpeech16, After::kChord16, After::kSoft16, After::kPixels})
                for (const uint32_t sectorSize : {512u, 4096u})
                    if (cut % sectorSize == 0 || cut == sound.size())
                        ExpectCarved(sound, cut, after, sectorSize);
    }
}

// Whole 8-bit sounds of slow loud waves (one channel, and two out of step, one loud where the other
// is near 0x80) between other files' bytes: their level away from 0x80 is no picture's, their
// channels' different levels no 16-bit sound's. Exact and unmarked.
TEST_F(CutSound, WholeSlowEightBitWavesAreExactAndUnmarked)
{
    for (const char* name : {"bass8.wav", "bass8s.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        for (const After after : {After::kProgram, After::kText, After::kRandom, After::kPixels})
            for (const uint32_t sectorSize : {512u, 4096u})
                ExpectCarved(sound, sound.size(), after, sectorSize);
    }
}

// The sound cut at each of cuts and filled up to its stated size with samples (from their index
// first on, round): carved at 512- and 4096-byte sectors, before program bytes, it is marked.
void ExpectCutsBeforeSamplesMarked(const std::vector<uint8_t>& sound, std::initializer_list<size_t> cuts,
                                   const std::vector<uint8_t>& samples, size_t first)
{
    ASSERT_FALSE(samples.empty());
    for (const size_t cut : cuts) {
        std::vector<uint8_t> file(sound.begin(), sound.begin() + static_cast<long>(cut));
        for (size_t i = 0; file.size() < sound.size(); ++i)
            file.push_back(samples[(first + i) % samples.size()]);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE("cut to " + std::to_string(cut) + " at " + std::to_string(sectorSize));
            bool found = false;
            const Carved carved = CarveAfterCut(file, file.size(), After::kProgram, sectorSize, &found);
            ASSERT_TRUE(found);
            EXPECT_TRUE(carved.guessed) << carved.name << " " << carved.size;
        }
    }
}

// One-channel 8-bit samples cut short before another sound's two channels of one recording (the
// same speech at 22.05 kHz): read at one channel, its bytes come in equal pairs at one phase and not
// at the other. Marked.
TEST_F(CutSound, EightBitSoundCutBeforeTwoAlikeChannelsIsMarked)
{
    const std::vector<uint8_t> samples = Samples("stereo8.wav");
    for (const char* name : {"speech8.wav", "sweep8.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ExpectCutsBeforeSamplesMarked(sound, {size_t{24576}, sound.size() * 2 / 3 / 512 * 512}, samples,
                                      samples.size() / 3);
    }
}

// 8-bit samples cut short before a palette picture's rows (one byte a pixel): runs of equal bytes
// between far jumps, among a few of the values they span. Marked.
TEST_F(CutSound, EightBitSoundCutBeforePaletteRowsIsMarked)
{
    const std::vector<uint8_t> rows = Bytes("palette.bmp");
    ASSERT_GT(rows.size(), 60000u);
    for (const char* name : {"speech8.wav", "sweep8.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        ExpectCutsBeforeSamplesMarked(sound, {size_t{24576}, sound.size() * 2 / 3 / 512 * 512}, rows,
                                      rows.size() / 3);
    }
}

// 16-bit samples cut short before another sound's 8-bit ones (speech in two channels, a sweep): read
// as 16-bit samples both their bytes sit near 0x80, a level no recording keeps. Marked.
TEST_F(CutSound, SixteenBitSoundCutBeforeEightBitSamplesIsMarked)
{
    const std::vector<uint8_t> sound = Bytes("quiet16.wav");
    for (const char* other : {"stereo8.wav", "sweep8.wav"}) {
        SCOPED_TRACE(other);
        ExpectCutsBeforeSamplesMarked(sound, {size_t{24576}, sound.size() / 2 / 4096 * 4096}, Samples(other),
                                      0);
    }
}

// 16-bit sounds (soft tones, speech, loud chords in two channels) cut at an odd byte before a font's
// glyphs: read at the sound's frames a byte off, the font's fields are loud and rough at every lag, yet
// take the same values again and again, some of them a step apart. Marked. Whole before the same bytes,
// exact and unmarked.
TEST_F(CutSound, SixteenBitSoundCutAtAnOddByteBeforeAFontsGlyphsIsMarked)
{
    for (const char* name : {"soft16.wav", "spoken16.wav", "chord16.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        for (const size_t cut : {sound.size() / 3 | 1, sound.size() * 2 / 3 | 1, sound.size()})
            for (const uint32_t sectorSize : {512u, 4096u})
                ExpectCarved(sound, cut, After::kFont, sectorSize);
    }
}

// 8-bit speech cut at a sector edge in its pauses, before another sound's loud samples (a sweep's, past
// half the sampling rate) that read as sound wherever they are looked at: at the edge the samples jump
// out of a stretch that barely moved and go on far rougher. Marked.
TEST_F(CutSound, EightBitSpeechCutInAPauseBeforeAnotherSoundIsMarked)
{
    const std::vector<uint8_t> sweep = Samples("sweep8.wav");
    ExpectCutsBeforeSamplesMarked(Bytes("speech8.wav"), {20480, 29184}, sweep, sweep.size() / 2);
}

// A whole sound whose last seconds are silence (zero samples, or 0x80 ones at 8 bits) between other
// files' bytes is exact and unmarked. Before zeros, this 16-bit one is marked, with its zeros: its
// silence begins 20 bytes before a sector edge, runs of zero bytes as long lie in its speech, and its
// last word is not quiet for 64 ms before it (a copy cut short there looks the same).
TEST_F(CutSound, WholeSoundEndingInSilenceIsExactAndUnmarked)
{
    for (const char* name : {"quiet16.wav", "quiet8.wav"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> sound = Bytes(name);
        for (const After after : {After::kProgram, After::kText, After::kRandom})
            for (const uint32_t sectorSize : {512u, 4096u})
                ExpectCarved(sound, sound.size(), after, sectorSize);
    }
    const std::vector<uint8_t> sound = Bytes("quiet16.wav");
    bool found = false;
    const Carved carved = CarveAfterCut(sound, sound.size(), After::kZeros, 512, &found);
    ASSERT_TRUE(found);
    EXPECT_TRUE(carved.guessed);
    EXPECT_EQ(carved.size, sound.size());
}

// 16-bit speech that fades into two seconds of silence, whole before zeros: its silence begins off a
// sector edge, after the speech has been quiet for 64 ms, and no run of zero bytes in the speech
// reaches from there to the edge. Exact and unmarked, as between other files' bytes.
TEST_F(CutSound, WholeSpeechFadingIntoSilenceBeforeZerosIsExactAndUnmarked)
{
    const std::vector<uint8_t> sound = Bytes("spoken16.wav");
    for (const After after : {After::kZeros, After::kProgram})
        for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, sound.size(), after, sectorSize);
}

// Where the samples start in a sound made by ffmpeg.
size_t DataStart(const std::vector<uint8_t>& sound)
{
    const std::string text(sound.begin(), sound.end());
    const size_t at = text.find("data");
    return at == std::string::npos ? sound.size() : at + 8;
}

// The same speech cut before zeros: at each 4 KiB edge of its speech, and at bytes inside a sector
// where a word is loud (a cut there leaves it at its level). Marked.
TEST_F(CutSound, SixteenBitSpeechCutBeforeZerosIsMarked)
{
    const std::vector<uint8_t> sound = Bytes("spoken16.wav");
    ASSERT_GT(sound.size(), 100000u);
    std::vector<size_t> cuts;
    for (size_t cut = 4096; cut + 32000 < sound.size(); cut += 4096) cuts.push_back(cut);
    for (const size_t cut : {size_t{60001}, size_t{66667}, size_t{71111}, size_t{74447}}) cuts.push_back(cut);
    for (const size_t cut : cuts)
        for (const uint32_t sectorSize : {512u, 4096u}) ExpectCarved(sound, cut, After::kZeros, sectorSize);
}

// Speech with pauses of zero samples inside it (each after a tenth of a second of near silence, as a
// word fades), then two seconds of silence, cut at a sector edge inside a pause before zeros: its
// zeros then begin where the pause does, off an edge, after a quiet stretch. In the later pause, an
// earlier one is as long as the stretch from where they begin to the next edge; in the first, the
// zeros fill most of the file. Marked.
TEST_F(CutSound, SixteenBitSpeechCutInAPauseOfZerosBeforeZerosIsMarked)
{
    const std::vector<uint8_t> spoken = Bytes("spoken16.wav");
    const size_t data = DataStart(spoken);
    ASSERT_LT(data + 78000, spoken.size());
    std::vector<uint8_t> sound(spoken.begin(), spoken.begin() + static_cast<long>(data));
    std::vector<size_t> pauses;  // where each pause's zeros start
    size_t from = data;
    for (const size_t end : {size_t{19500}, size_t{58500}, size_t{77996}}) {
        sound.insert(sound.end(), spoken.begin() + static_cast<long>(from),
                     spoken.begin() + static_cast<long>(data + end));
        from = data + end;
        if (end == 77996) break;
        for (int i = 0; i < 800; ++i) sound.insert(sound.end(), {1, 0});  // samples of 1
        pauses.push_back(sound.size());
        sound.insert(sound.end(), 4000, 0);
    }
    sound.insert(sound.end(), 32000, 0);
    auto put32 = [&](size_t at, size_t value) {
        for (int i = 0; i < 4; ++i) sound[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put32(4, sound.size() - 8);
    put32(data - 4, sound.size() - data);
    for (const size_t pause : pauses)
        for (const uint32_t sectorSize : {512u, 4096u})
            ExpectCarved(sound, (pause + 2048) / 512 * 512, After::kZeros, sectorSize);
}

}  // namespace
