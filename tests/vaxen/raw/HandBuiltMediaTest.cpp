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
const Added* CarveOne(Builder& builder, const std::vector<uint8_t>& file, const std::string& ext, size_t tail = 120)
{
    std::vector<uint8_t> image(((file.size() + 511) / 512 + 50 + tail) * 512, 0);
    Place(image, file, 50);
    kvtest::MemoryDevice device(image);
    Scan(device, builder, 64);
    for (const Added& a : builder.added)
        if (!a.folder && a.name.size() > ext.size() && a.name.compare(a.name.size() - ext.size(), ext.size(), ext) == 0)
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
        // A Money file (MSISAM, beginning 00 01 00 00) is reached through the 00 01 key.
        std::vector<uint8_t> mny = {0, 1, 0, 0};
        Put(mny, "MSISAM Database");
        Noise(mny, 3000, 11);
        Builder b;
        const Added* a = CarveOne(b, mny, ".MNY", 2100);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 0x100000u);
    }
}

TEST(HandBuiltMedia, MidiApeSibeliusAndLibraries)
{
    {
        // MIDI: header and two tracks of 1000 and 2000 bytes: 3030 bytes, rounded to 3072.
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
        EXPECT_EQ(a->size, 3072u);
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
        // RIFF forms are typed without regard to case; a length of 1024 gives 1536 bytes.
        std::vector<uint8_t> riff = {'R', 'I', 'F', 'F'};
        LE32(riff, 1024);
        Put(riff, "wavEFMT ");
        Noise(riff, 1020, 2);
        FileRIFFAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(riff.data(), 512), &scratch), 1);
        EXPECT_EQ(scratch.typeId, 67u);
        Builder b;
        const Added* a = CarveOne(b, riff, ".WAV");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->size, 1536u);
    }
}
