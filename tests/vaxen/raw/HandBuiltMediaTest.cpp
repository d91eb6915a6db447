// Formats no Debian tool writes, built from their published layouts: Jet and ACE databases,
// Outlook Express folders, personal folder files, Money files, MIDI, Monkey's Audio, Sibelius,
// media-library databases and Magic Lantern video. Each is carved by the real searcher from a
// raw image (or fed to its tracker) and must end where its layout says.
#include <gtest/gtest.h>

#include "MediaCarveSupport.h"
#include "raw/audio/AudioAnalysers.h"
#include "raw/audio/AudioStreamAnalysers.h"
#include "raw/maildb/MailDatabaseAnalysers.h"

namespace {

using namespace media;

// A carved file of the given extension, from an image holding only this file at sector 50.
const Added* CarveOne(Builder& builder, const std::vector<uint8_t>& file, const std::string& ext,
                      size_t tail = 120)
{
    std::vector<uint8_t> image(((file.size() + 511) / 512 + 50 + tail) * 512, 0);
    Place(image, file, 50);
    kvtest::MemoryDevice device(image);
    Scan(device, builder, 64);
    for (const Added& a : builder.added)
        if (!a.folder && a.name.size() > ext.size() &&
            a.name.compare(a.name.size() - ext.size(), ext.size(), ext) == 0)
            return &a;
    return nullptr;
}

std::vector<uint8_t> JetDatabase(const char* kind, int pages, int emptyInside)
{
    std::vector<uint8_t> db(4096, 0);
    db[1] = 1;
    std::memcpy(db.data() + 4, kind, 15);
    for (int p = 1; p < pages; ++p) {
        std::vector<uint8_t> page;
        if (p >= pages / 2 && p < pages / 2 + emptyInside) {
            page.assign(4096, 0);
        } else {
            page.push_back(static_cast<uint8_t>(1 + p % 9));
            page.push_back(1);
            Noise(page, 4094, static_cast<uint32_t>(p));
        }
        Put(db, page.data(), page.size());
    }
    return db;
}

}  // namespace

TEST(HandBuiltMedia, DatabasesAndMailStores)
{
    {
        // Pages of known types with a run of empty pages inside: the end is the end of the pages.
        Builder b;
        const std::vector<uint8_t> jet = JetDatabase("Standard Jet DB", 12, 3);
        const Added* a = CarveOne(b, jet, ".MDB", 320);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, jet.size());
    }
    {
        Builder b;
        const std::vector<uint8_t> ace = JetDatabase("Standard ACE DB", 9, 0);
        const Added* a = CarveOne(b, ace, ".ACCDB", 60);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, ace.size());
    }
    {
        // An unknown type on the second page: ended at the first later page start in zero fill.
        std::vector<uint8_t> jet = JetDatabase("Standard Jet DB", 6, 0);
        jet[4096] = 0x77, jet[4097] = 0x77;
        std::unique_ptr<RawSpeed::CMDBAnalyser> analyser(new RawSpeed::CMDBAnalyser());
        std::unique_ptr<CRawFileInfo> tracker(analyser->CreateRawFileInfo());
        ASSERT_GE(FeedBlock(*tracker, WithZeros(jet, 40), 0), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(jet.size()));
    }
    {
        // DBX with the CF AD 12 FE signature: the size at 124, bounded by 500,000,000.
        for (uint32_t recorded : {3000u, 600000000u}) {
            std::vector<uint8_t> dbx = {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F,
                                        0x66, 0xE3, 0xD1, 0x11, 0x9A, 0x4E, 0x00, 0xC0};
            Noise(dbx, 6000, 3);
            SetLE32(dbx, 124, recorded);
            RawSpeed::DbxAnalyser analyser;
            CRawFileInfo scratch;
            ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(dbx.data(), 512), &scratch), 1);
            std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
            ASSERT_EQ(FeedBlock(*tracker, WithZeros(dbx, 4), 0), 0);
            EXPECT_EQ(tracker->size, std::min<int64_t>(recorded, 500000000));
        }
        // The F7 signature ends in zero fill, named with a full stop.
        std::vector<uint8_t> f7 = {0xF7, 0x89, 0x34, 0x2C, 0xF7, 0xF0, 0xEE, 0x6D,
                                   0xAF, 0x22, 0x89, 0xD1, 0x00, 0xFF, 0xF0, 0xB0};
        Noise(f7, 3000, 9);
        Builder b;
        const Added* a = CarveOne(b, f7, ".DBX");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, f7.size());
        EXPECT_EQ(a->name.rfind("50-55.", 0), 0u) << a->name;
    }
    {
        // PST: ANSI size at 168, Unicode 64-bit size at 184 (0: dropped).
        auto pst = [](uint8_t version, uint64_t recorded) {
            std::vector<uint8_t> p = {'!', 'B', 'D', 'N'};
            Noise(p, 9000, 5);
            p[10] = version;
            SetLE32(p, 168, static_cast<uint32_t>(recorded));
            SetLE32(p, 184, static_cast<uint32_t>(recorded));
            SetLE32(p, 188, static_cast<uint32_t>(recorded >> 32));
            return p;
        };
        FilePSTAnalyser analyser;
        CRawFileInfo info;
        ASSERT_EQ(analyser.MatchHeader(pst(14, 9004), &info), 1);
        EXPECT_EQ(info.size, 9004);
        ASSERT_EQ(analyser.MatchHeader(pst(23, 0x123456789ULL), &info), 1);
        EXPECT_EQ(info.size, 0x123456789LL);
        Builder b;
        EXPECT_EQ(CarveOne(b, pst(23, 0), ".PST"), nullptr);
    }
    {
        // A Money file (MSISAM, beginning 00 01 00 00) is reached through the 00 01 key. Its
        // header gives no size: of the megabyte taken for it, the zeros after its data are not its.
        std::vector<uint8_t> mny = {0, 1, 0, 0};
        Put(mny, "MSISAM Database");
        Noise(mny, 3000, 11);
        Builder b;
        const Added* a = CarveOne(b, mny, ".MNY", 2100);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, mny.size());
    }
}

TEST(HandBuiltMedia, MidiApeSibeliusAndLibraries)
{
    {
        // MIDI: header and two tracks of 1000 and 2000 bytes: 3030 bytes, the size the chunks give.
        std::vector<uint8_t> mid;
        Put(mid, "MThd");
        BE32(mid, 6);
        BE16(mid, 1), BE16(mid, 2), BE16(mid, 96);
        for (uint32_t length : {1000u, 2000u}) {
            Put(mid, "MTrk");
            BE32(mid, length);
            Noise(mid, length, length);
        }
        ASSERT_EQ(mid.size(), 3030u);
        Builder b;
        const Added* a = CarveOne(b, mid, ".MID");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 3030u);
        // A track that begins in a sector's first bytes is still read (not run on to 10 MB).
        std::vector<uint8_t> edge(mid.begin(), mid.begin() + 14);
        for (uint32_t length : {490u, 100u}) {
            Put(edge, "MTrk");
            BE32(edge, length);
            Noise(edge, length, length);
        }
        Builder e;
        const Added* x = CarveOne(e, edge, ".MID");
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->size, 620u);  // 14 + 498 + 108
    }
    {
        // APE 3990: sized from its descriptor at the first sector.
        std::vector<uint8_t> ape = {'M', 'A', 'C', ' ', 0x96, 0x0F, 0, 0};
        for (uint32_t v : {52u, 24u, 4000u, 44u, 1000000u, 0u, 0u}) LE32(ape, v);
        ape.resize(52, 0);
        std::vector<uint8_t> header(24, 0);
        header[16] = 16;  // bits per sample
        header[18] = 2;   // channels
        Put(ape, header.data(), header.size());
        Noise(ape, 2000, 1);
        BruteForce::CAPEAnalyser analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        ASSERT_EQ(FeedBlock(*tracker, WithZeros(ape, 2), 0), 0);
        EXPECT_EQ(tracker->size, 1004120);
    }
    {
        // Sibelius: never ended in its first sector; the next sector's zero fill ends it.
        std::vector<uint8_t> sib = {0x0F};
        Put(sib, "SIBELIUS");
        Noise(sib, 900, 4);
        RawSpeed::SIBAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(sib.data(), 512), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        ASSERT_EQ(FeedBlock(*tracker, WithZeros(sib, 2), 0), 1);
        EXPECT_EQ(tracker->size, 900 + 9);
    }
    {
        // Library database: its big-endian length; AU of unknown length is refused.
        std::vector<uint8_t> itl = {'h', 'd', 'f', 'm', 0, 0, 0, 0};
        BE32(itl, 5000);
        Noise(itl, 5000 - 12, 8);
        Builder b;
        const Added* a = CarveOne(b, itl, ".ITL");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 5000u);
        std::vector<uint8_t> au = {'.', 's', 'n', 'd'};
        BE32(au, 24), BE32(au, 0xFFFFFFFF);
        au.resize(512, 0);
        FileAUAnalyser auAnalyser;
        CRawFileInfo info;
        EXPECT_EQ(auAnalyser.MatchHeader(au, &info), 0);
    }
    {
        // RIFF forms are typed without regard to case; a length of 1024 whose chunks reach it gives
        // 1032 bytes.
        std::vector<uint8_t> riff = {'R', 'I', 'F', 'F'};
        LE32(riff, 1024);
        Put(riff, "wavEFMT ");
        LE32(riff, 16);
        Noise(riff, 16, 2);
        Put(riff, "data");
        LE32(riff, 988);
        Noise(riff, 988, 3);
        FileRIFFAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(riff.data(), 512), &scratch), 1);
        EXPECT_EQ(scratch.typeId, 67u);
        Builder b;
        const Added* a = CarveOne(b, riff, ".WAV");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 1032u);
    }
}

#include "raw/mov/MovAnalyzer.h"
#include "raw/mov/MovRawFileInfo.h"
#include "raw/mov/Mp4Analyzer.h"
#include "raw/stream/StreamAnalysers.h"
#include "raw/video/VideoContainerAnalysers.h"

namespace {

std::vector<uint8_t> Ftyp(uint32_t size, const char* major, const std::vector<const char*>& compatible)
{
    std::vector<uint8_t> out;
    BE32(out, size);
    Put(out, "ftyp");
    Put(out, major, 4);
    BE32(out, 0);
    for (const char* c : compatible) Put(out, c, 4);
    out.resize(std::max<size_t>(out.size(), size), 0);
    out.resize(512, 0);
    return out;
}

}  // namespace

TEST(HandBuiltMedia, BrandsAndBoxChains)
{
    struct Case {
        std::vector<uint8_t> sector;
        int mov, mp4;  // the type each check gives (0: no match)
    } cases[] = {
        {Ftyp(24, "qt  ", {"qt  "}), 42, 0},  {Ftyp(24, "isom", {"isom", "avc1"}), 44, 44},
        {Ftyp(20, "isom", {"mp41"}), 45, 44}, {Ftyp(24, "ISOM", {"isom", "avc1"}), 0, 44},
        {Ftyp(24, "m4a ", {"isom"}), 0, 44},  {Ftyp(84, "isom", {"isom", "avc1"}), 0, 44},
        {Ftyp(24, "M4V ", {"M4V "}), 46, 46},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        BruteForce::MovAnalyzer mov;
        BruteForce::Mp4Analyzer mp4;
        CRawFileInfo a, b;
        EXPECT_EQ(mov.MatchHeader(cases[i].sector, &a) == 1 ? int(a.typeId) : 0, cases[i].mov);
        EXPECT_EQ(mp4.MatchHeader(cases[i].sector, &b) == 1 ? int(b.typeId) : 0, cases[i].mp4);
    }
    // "free" at 28 makes a screen recording.
    std::vector<uint8_t> trec = Ftyp(24, "isom", {"isom", "avc1"});
    std::memcpy(trec.data() + 28, "FREE", 4);
    BruteForce::MovAnalyzer mov;
    CRawFileInfo info;
    ASSERT_EQ(mov.MatchHeader(trec, &info), 1);
    EXPECT_EQ(info.typeId, 138u);

    // Box chains: a second ftyp ends the file before it; a 64-bit mdat size of 0 ends it at that
    // box; an unknown box right after ftyp leaves no size (the walk decides).
    auto chain = [](const std::vector<std::pair<const char*, uint64_t>>& boxes) {
        std::vector<uint8_t> out = Ftyp(24, "qt  ", {"qt  "});
        out.resize(24);
        for (const auto& [type, size] : boxes) {
            if (size >= 0x100000000ULL || std::strcmp(type, "mdat0") == 0) {
                BE32(out, 1);
                Put(out, "mdat");
                BE32(out, static_cast<uint32_t>(size >> 32));
                BE32(out, static_cast<uint32_t>(size));
                continue;
            }
            BE32(out, static_cast<uint32_t>(size));
            Put(out, type, 4);
            Noise(out, size - 8, static_cast<uint32_t>(size));
        }
        return out;
    };
    struct Chain {
        std::vector<uint8_t> file;
        int64_t size;
    } chains[] = {
        {chain({{"wide", 8}, {"mdat", 3000}, {"moov", 500}}), 24 + 8 + 3000 + 500},
        {chain({{"mdat", 3000}, {"ftyp", 24}}), 24 + 3000},
        {chain({{"mdat", 2000}, {"mdat0", 0}}), 24 + 2000},
        {chain({{"junk", 100}}), 0},
    };
    for (const Chain& c : chains) {
        BruteForce::MovAnalyzer analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->typeId = 42;
        ASSERT_GE(FeedBlock(*tracker, WithZeros(c.file, 4), 0), 0);
        EXPECT_EQ(tracker->size, c.size);
    }
}

TEST(HandBuiltMedia, StreamEdges)
{
    {
        // Five ADTS frames of 371 bytes match; a broken sixth does not matter.
        std::vector<uint8_t> aac;
        for (int i = 0; i < 6; ++i) {
            const uint32_t length = 371;
            const uint8_t head[7] = {0xFF,
                                     0xF1,
                                     0x50,
                                     uint8_t(0x80 | (length >> 11)),
                                     uint8_t(length >> 3),
                                     uint8_t((length & 7) << 5 | 0x1F),
                                     0xFC};
            Put(aac, head, 7);
            Noise(aac, length - 7, static_cast<uint32_t>(i));
        }
        aac[5 * 371] = 0x12;
        aac.resize(8 * 512, 0);
        BruteForce::CADTSAnalyser analyser;
        CRawFileInfo info;
        EXPECT_EQ(analyser.MatchHeaderInBlock(aac, &info, 512, 0, 0, 8), 1);
        aac[4 * 371 + 1] = 0x00;
        EXPECT_EQ(analyser.MatchHeaderInBlock(aac, &info, 512, 0, 0, 8), 0);
    }
    {
        // Transport streams: 100 packets are no file, 200 are 37,600 bytes.
        for (int packets : {100, 200}) {
            std::vector<uint8_t> ts;
            for (int i = 0; i < packets; ++i) {
                ts.push_back(0x47), ts.push_back(0x40), ts.push_back(0x11), ts.push_back(0x10);
                Noise(ts, 184, static_cast<uint32_t>(i));
            }
            Builder b;
            std::vector<uint8_t> image(((ts.size() + 511) / 512 + 20) * 512, 0);
            Place(image, ts, 0);
            kvtest::MemoryDevice device(image);
            Scan(device, b, 64);
            // A header check alone (as the FAT searchers make one) takes no stream.
            BruteForce::CM2TSAnalyser probe;
            CRawFileInfo scratch;
            EXPECT_EQ(probe.MatchHeader(std::span<const uint8_t>(ts.data(), 512), &scratch), 1);
            EXPECT_EQ(probe.MatchHeader(std::span<const uint8_t>(ts.data(), 512), &scratch), 1);
            const Added* a = b.File("");
            if (packets == 100) {
                EXPECT_EQ(a, nullptr);
            } else {
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->size, 37600u);
            }
        }
    }
    {
        // Matroska: a segment past 512 bytes, or of unknown size, is refused; a compressed
        // Flash movie before version 6 too.
        std::vector<uint8_t> mkv = {0x1A, 0x45, 0xDF, 0xA3, 0x82, 0x02, 0x10};
        mkv.resize(4 + 3 + 0x210 - 0, 0);
        const uint8_t segment[] = {0x18, 0x53, 0x80, 0x67, 0x84, 0, 0, 0x10, 0};
        Put(mkv, segment, sizeof segment);
        mkv.resize(1024, 0);
        FileMKVAnalyser analyser;
        CRawFileInfo info;
        EXPECT_EQ(analyser.MatchHeader(mkv, &info), 0);
        std::vector<uint8_t> live = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0,    0,    0,    0,    0x18, 0x53,
                                     0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        live.resize(512, 0);
        EXPECT_EQ(analyser.MatchHeader(live, &info), 0);
        live[13] = 0x10, live[14] = 0, live[15] = 0x10, live[16] = 0;
        ASSERT_EQ(analyser.MatchHeader(live, &info), 1);
        EXPECT_EQ(info.size, 9 + 4 + 4 + 0x1000);
        std::vector<uint8_t> cws = {'C', 'W', 'S', 5, 0, 0x10, 0, 0};
        cws.resize(512, 0);
        FileSWFAnalyser swf;
        EXPECT_EQ(swf.MatchHeader(cws, &info), 0);
    }
    {
        // Magic Lantern video: zero fill after the last block ends the file where it begins.
        std::vector<uint8_t> mlv;
        Put(mlv, "MLVI");
        LE32(mlv, 52);
        Noise(mlv, 44, 1);
        for (const char* tag : {"RAWI", "VIDF", "VIDF", "AUDF"}) {
            Put(mlv, tag);
            LE32(mlv, 700);
            Noise(mlv, 692, 2);
        }
        RawSpeed::MLvAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(mlv.data(), 512), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        ASSERT_GE(FeedBlock(*tracker, WithZeros(mlv, 6), 0), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(mlv.size()));
    }
    {
        // RealMedia: a chunk with an unlisted tag ends the file at that chunk.
        std::vector<uint8_t> rm = {'.', 'R', 'M', 'F'};
        BE32(rm, 18);
        rm.resize(18, 0);
        for (const char* tag : {"PROP", "CONT", "DATA", "JUNK"}) {
            Put(rm, tag);
            BE32(rm, 400);
            Noise(rm, 392, 3);
        }
        Builder b;
        std::vector<uint8_t> image((rm.size() / 512 + 30) * 512, 0);
        Place(image, rm, 3);
        kvtest::MemoryDevice device(image);
        Scan(device, b, 64);
        const Added* a = b.File("");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 18u + 3 * 400);
    }
}
