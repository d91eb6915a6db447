// The RAR, cabinet, tar, gzip and SQLite analysers over files written by the real tools (gzip,
// GNU tar in ustar format with directories, gcab, sqlite3) and a RAR 4 archive made by its published block
// layout (checked by file(1)): trackers fed as the archive lies in a block with zero fill
// after it, and walks on a memory device, must end each where it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "raw/ProofBudget.h"
#include "raw/RawScanContext.h"
#include "raw/archive/FileCABAnalyser.h"
#include "raw/archive/GZAnalyzer.h"
#include "raw/archive/RARAnalyser.h"
#include "raw/archive/TARAnalyser.h"
#include "raw/help/HelpAnalysers.h"
#include "raw/keystore/KeyStoreAnalysers.h"
#include "raw/lzh/LzhSitAnalysers.h"
#include "raw/package/PackageAnalysers.h"
#include "raw/sqlite/CFCPEvtAnalyser.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

constexpr size_t kSector = 512;

int64_t FeedAll(CRawFileInfo& tracker, const std::vector<uint8_t>& block, int64_t start)
{
    tracker.startSector = start;
    const size_t count = block.size() / kSector;
    for (size_t i = 0; i < count; ++i) {
        RawScanContext context;
        context.window = block;
        context.sectorOffset = i * kSector;
        context.windowFirstSector = start;
        context.blockEndSector = start + static_cast<int64_t>(count);
        context.zeroTail = RawZeroTailBytes(&block[i * kSector], kSector);
        if (tracker.FeedSector(std::span<const uint8_t>(&block[i * kSector], kSector),
                               start + static_cast<int64_t>(i), &context) == 1)
            return static_cast<int64_t>(i);
    }
    return -1;
}

std::vector<uint8_t> InBlock(const std::vector<uint8_t>& file, size_t extraSectors)
{
    std::vector<uint8_t> block((file.size() / kSector + extraSectors) * kSector, 0);
    std::memcpy(block.data(), file.data(), file.size());
    return block;
}

// The name make_archives.py gives the first member of fields.gz, cut to 255 bytes.
const std::string kLongGzipName = "notes-" + std::string(249, 'n');

TEST(ArchiveCarving, RealArchivesEndWhereTheyEnd)
{
    for (const char* tool : {"gzip", "tar", "gcab", "python3"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    // Content that does not compress to nothing, and a small one whose gzip trailer ends in
    // zero bytes (its length is below 64 KiB).
    std::vector<uint8_t> content(20000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("data.bin"), content));
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("small.txt"), std::string(300, 'a') + "end\n"));
    kvtest::RunOrFail(
        {"sh", "-c",
         "cd '" + dir.path() +
             "' && gzip -c data.bin > data.gz && gzip -c small.txt > "
             "small.gz && mkdir -p tree/empty && cp data.bin small.txt tree/ && "
             "tar --format=ustar -b 1 -cf tree.tar tree && gcab -c box.cab data.bin small.txt"});
    kvtest::RunOrFail(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_archives.py", dir.File("a.rar")});
    ASSERT_NE(kvtest::RunOrFail({"file", dir.File("a.rar")}).find("RAR archive"), std::string::npos);

    struct Case {
        const char* file;
        std::function<IRawFileAnalyser*()> make;
        uint32_t type;
        std::string walkStem;
    };
    const Case cases[] = {
        {"data.gz", [] { return new RawSpeed::GZAnalyzer(); }, 31, "data.bin"},
        {"small.gz", [] { return new RawSpeed::GZAnalyzer(); }, 31, "small.txt"},
        // Every optional header field, over a sector's end, then a second member; the walk keeps no
        // more of the name than a file name holds.
        {"fields.gz", [] { return new RawSpeed::GZAnalyzer(); }, 31, kLongGzipName},
        {"tree.tar", [] { return new RawSpeed::TARAnalyser(); }, 63, ""},
        {"a.rar", [] { return new RawSpeed::RARAnalyser(); }, 58, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File(c.file));
        std::unique_ptr<IRawFileAnalyser> analyser(c.make());
        CRawFileInfo scratch;
        ASSERT_EQ(analyser->MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
        EXPECT_EQ(scratch.typeId, c.type);
        std::unique_ptr<CRawFileInfo> tracker(analyser->CreateRawFileInfo());
        tracker->analyser = analyser.get();
        const std::vector<uint8_t> block = InBlock(file, 6);
        ASSERT_GE(FeedAll(*tracker, block, 40), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        // The walk of the older analyser on the device.
        tracker->EndTracking({}, -1);
        ASSERT_NE(tracker->analyser, nullptr);
        kvtest::MemoryDevice device(block, kSector);
        CRawFileInfo info;
        ASSERT_TRUE(tracker->analyser->FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(info.nameStem, c.walkStem);
    }

    // A header whose own CRC is wrong starts no stream that zlib would inflate: its end is a guess.
    {
        const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File("badcrc.gz"));
        RawSpeed::GZAnalyzer analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        ASSERT_GE(FeedAll(*tracker, InBlock(file, 6), 40), 0);
        EXPECT_TRUE(tracker->endGuessed);
    }

    const std::vector<uint8_t> cab = kvtest::ReadFileBytes(dir.File("box.cab"));
    FileCABAnalyser analyser;
    CRawFileInfo info;
    ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(cab.data(), kSector), &info), 1);
    EXPECT_EQ(info.size, static_cast<int64_t>(cab.size()));
    EXPECT_EQ(info.typeId, 12u);
}

TEST(ArchiveCarving, HeaderChecksAndHostileHeaders)
{
    std::vector<uint8_t> sector(kSector, 0);
    // RAR 5's marker is no match.
    std::memcpy(sector.data(), "Rar!\x1a\x07\x01\x00", 8);
    RawSpeed::RARAnalyser rar;
    CRawFileInfo scratch;
    EXPECT_EQ(rar.MatchHeader(sector, &scratch), 0);
    // A cabinet of size 0 or of another version is no match.
    std::vector<uint8_t> cab(kSector, 0);
    std::memcpy(cab.data(), "MSCF", 4);
    cab[24] = 3, cab[25] = 1;
    FileCABAnalyser cabinet;
    EXPECT_EQ(cabinet.MatchHeader(cab, &scratch), 0);
    cab[8] = 0x10;
    EXPECT_EQ(cabinet.MatchHeader(cab, &scratch), 1);
    cab[25] = 2;
    EXPECT_EQ(cabinet.MatchHeader(cab, &scratch), 0);
    // A tar size field of all eights and nines counts them as digits; a huge entry is bounded by
    // the device in the walk.
    std::vector<uint8_t> tar(8 * kSector, 0);
    std::memcpy(tar.data() + 257, "ustar", 5);
    std::memcpy(tar.data() + 124, "99999999999", 11);
    EXPECT_EQ(ReadTarSize(tar), 11044201617ULL);  // 9 x (8^10 + ... + 1), in 64 bits
    kvtest::MemoryDevice device(tar, kSector);
    FileTARAnalyser walk;
    CRawFileInfo info;
    ASSERT_TRUE(walk.FindFileEnd(&info, &device));
    EXPECT_LE(info.size, static_cast<int64_t>(tar.size()));
    // A gzip stream of garbage after a valid header falls back to the zero-fill end.
    std::vector<uint8_t> gz(8 * kSector, 0x55);
    const uint8_t head[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    std::memcpy(gz.data(), head, 10);
    std::memset(gz.data() + 3 * kSector + 100, 0, 5 * kSector - 100);
    RawSpeed::GZAnalyzer gzip;
    std::unique_ptr<CRawFileInfo> tracker(gzip.CreateRawFileInfo());
    ASSERT_EQ(FeedAll(*tracker, gz, 0), 3);
    EXPECT_EQ(tracker->size, static_cast<int64_t>(3 * kSector + 101));
}

TEST(ArchiveCarving, GzipWalksLookOnlyAsFarAsTheScanHasPassed)
{
    // A disk of broken gzip streams (0xFF is no deflate block), one a mebibyte, with no sector
    // ending in zeros: a stream's data, or a name or comment that runs on to the next stream's
    // header. Each walk once looked for such a sector up to its limit or the device's end (some
    // 300 MiB read in all); now the walks together read about what the scan passed (zlib reads a
    // name or comment found again, so at most twice that).
    constexpr size_t kMiB = 1 << 20;
    constexpr size_t kStreams = 24;
    std::vector<uint8_t> disk(kStreams * kMiB, 0xFF);
    for (size_t k = 0; k < kStreams; ++k) {
        const uint8_t flags[] = {8, 16, 0};
        const uint8_t head[10] = {0x1F, 0x8B, 8, flags[k % 3], 0, 0, 0, 0, 0, 3};
        std::memcpy(&disk[k * kMiB], head, 10);
    }
    // The last stream stops three sectors in, before zeros: its walk finds the sector they end.
    std::memset(&disk[(kStreams - 1) * kMiB + 3 * kSector - 100], 0, kMiB - 3 * kSector + 100);
    kvtest::MemoryDevice device(disk, kSector);
    FileGZAnalyser walk;
    for (size_t k = 0; k < kStreams; ++k) {
        SCOPED_TRACE(k);
        CRawFileInfo info;
        info.startSector = static_cast<int64_t>(k * kMiB / kSector);
        const bool found = walk.FindFileEnd(&info, &device);
        EXPECT_TRUE(!found || info.endGuessed);
        if (k == kStreams - 1) {
            EXPECT_EQ(info.size, static_cast<int64_t>(3 * kSector));
        }
    }
    uint64_t sectorsRead = 0;
    for (const auto& read : device.ReadLog()) sectorsRead += read.second;
    EXPECT_LE(sectorsRead * kSector, 2 * (CProofBudget::kFloor + disk.size()) + kStreams * 2 * 66 * 1024);
}

TEST(SqliteCarving, DatabasesEndAtTheirLastPage)
{
    KV_REQUIRE_TOOL("sqlite3");
    kvtest::TempDir dir;
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"plain.db",
         "PRAGMA page_size=4096; CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
         "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t SELECT i, hex(randomblob(60)) FROM n;"},
        // Deleted rows leave freelist pages inside the file: they must not be added twice.
        {"freelist.db",
         "PRAGMA page_size=1024; CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
         "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t SELECT i, hex(randomblob(100)) FROM n; "
         "DELETE FROM t WHERE a > 100;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::RunOrFail({"sqlite3", dir.File(c.name), c.script});
        const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File(c.name));
        BruteForce::CFCPEvtAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        // Zero fill after it: six empty pages end the database.
        const std::vector<uint8_t> block = InBlock(file, 8 * 4096 / kSector);
        ASSERT_GE(FeedAll(*tracker, block, 0), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(tracker->typeId, 115u);
    }
    // Page sizes of 512 and 65536 (stored as 1) are refused.
    std::vector<uint8_t> header(kSector, 0);
    std::memcpy(header.data(), "SQLite format 3", 16);
    BruteForce::CFCPEvtAnalyser analyser;
    CRawFileInfo scratch;
    for (uint16_t size : {512, 1}) {
        header[16] = static_cast<uint8_t>(size >> 8), header[17] = static_cast<uint8_t>(size);
        EXPECT_EQ(analyser.MatchHeader(header, &scratch), 0);
    }
}

TEST(SmallFormats, HeaderSizedFilesKeyStoresAndMailboxes)
{
    // WordPerfect kinds by the two header words; a third word matching no row is no candidate.
    std::vector<uint8_t> wpd(kSector, 0);
    const uint8_t magic[4] = {0xFF, 0x57, 0x50, 0x43};
    std::memcpy(wpd.data(), magic, 4);
    const uint8_t doc8[4] = {0x01, 0x0A, 0x02, 0x01}, doc14[4] = {0x00, 0x02, 0x05, 0x00};
    std::memcpy(wpd.data() + 8, doc8, 4);
    std::memcpy(wpd.data() + 14, doc14, 4);
    wpd[20] = 0x34, wpd[21] = 0x12;
    FileWPDAnalyser wp;
    CRawFileInfo info;
    ASSERT_EQ(wp.MatchHeader(wpd, &info), 1);
    EXPECT_EQ(info.typeId, 68u);
    EXPECT_EQ(info.size, 0x1234);
    wpd[11] = 0;
    EXPECT_EQ(wp.MatchHeader(wpd, &info), 0);
    // WinHelp: the size at 12 must be at least 512 and at least the value at 4.
    FileHLPAnalyser hlp;
    for (const auto& [at4, at12, match] :
         {std::tuple{0u, 400u, 0}, std::tuple{700u, 600u, 0}, std::tuple{500u, 600u, 1}}) {
        std::vector<uint8_t> h(kSector, 0);
        std::memcpy(h.data() + 4, &at4, 4);
        std::memcpy(h.data() + 12, &at12, 4);
        EXPECT_EQ(hlp.MatchHeader(h, &info), match);
    }
    // A key store ends at the first later sector ending in zeros, never at its own first sector.
    std::vector<uint8_t> jks(6 * kSector, 0x5A);
    const uint8_t feed[4] = {0xFE, 0xED, 0xFE, 0xED};
    std::memcpy(jks.data(), feed, 4);
    std::memset(jks.data() + kSector - 64, 0, 64);
    std::memset(jks.data() + 2 * kSector - 100, 0, 100);
    RawSpeed::JKSAnalyser keys;
    ASSERT_EQ(keys.MatchHeader(jks, &info), 1);
    std::unique_ptr<CRawFileInfo> tracker(keys.CreateRawFileInfo());
    EXPECT_EQ(FeedAll(*tracker, jks, 0), 1);
    EXPECT_EQ(tracker->size, static_cast<int64_t>(2 * kSector - 100));
    // A password database starts with its tag (any case); a tag three bytes in would carve a file
    // with three foreign bytes in front, so it is no start.
    RawSpeed::PSAFE3Analyser safe;
    for (const auto& [head, match] : std::vector<std::pair<std::string, int>>{
             {"PWS3", 1}, {"pws3", 1}, {"PwS3", 1}, {"abcPWS3", 0}, {"PWS2", 0}, {" PWS3", 0}}) {
        std::vector<uint8_t> pws(kSector, 0x33);
        std::memcpy(pws.data(), head.data(), head.size());
        EXPECT_EQ(safe.MatchHeader(pws, &info), match) << head;
    }
    // A mailbox ends after "--" and two line feeds in a unit before zero fill (two more kept).
    const std::string mbox =
        "From a@b.com Mon Jan  1 00:00:00 2024\nSubject: x\n\n" + std::string(700, 'm') + "\n--\n\n\n\n";
    std::vector<uint8_t> image(8 * kSector, 0);
    std::memcpy(image.data(), mbox.data(), mbox.size());
    kvtest::MemoryDevice device(image, kSector);
    FileMboxAnalyser mail;
    CRawFileInfo walked;
    ASSERT_EQ(mail.MatchHeader(image, &walked), 1);
    ASSERT_TRUE(mail.FindFileEnd(&walked, &device));
    EXPECT_EQ(walked.size, static_cast<int64_t>(mbox.size()));
    // A CHM header with another second identifier is no match.
    std::vector<uint8_t> chm(kSector, 0);
    std::memcpy(chm.data(), "ITSF", 4);
    chm[8] = 96;
    const uint8_t id[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    std::memcpy(chm.data() + 24, id, 16);
    std::memcpy(chm.data() + 40, id, 16);
    chm[40] = 0x11;
    chm[96] = 0xFE, chm[97] = 0x01;
    chm[104] = 0x00, chm[105] = 0x10;
    FileCHMAnalyser help;
    ASSERT_EQ(help.MatchHeader(chm, &info), 1);
    EXPECT_EQ(info.size, 0x1000);
    chm[40] = 0x12;
    EXPECT_EQ(help.MatchHeader(chm, &info), 0);
}

TEST(PackageCarving, XarPackagesAndDiskImages)
{
    for (const char* tool : {"python3", "bzip2"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_archives.py", dir.File("a.rar")});
    ASSERT_NE(kvtest::RunOrFail({"file", dir.File("package.pkg")}).find("xar archive"), std::string::npos);
    // The heap ends with the last file's data (in a folder): header + table + 170 bytes.
    {
        const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File("package.pkg"));
        kvtest::MemoryDevice device(InBlock(file, 4), kSector);
        FilePKGAnalyser analyser;
        CRawFileInfo info;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &info), 1);
        ASSERT_TRUE(analyser.FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
    }
    // A table of contents nested 300 deep is refused by the parser: no size, no crash.
    {
        const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File("deep.pkg"));
        kvtest::MemoryDevice device(InBlock(file, 4), kSector);
        FilePKGAnalyser analyser;
        CRawFileInfo info;
        analyser.FindFileEnd(&info, &device);
        EXPECT_EQ(info.size, 0);
    }
    // A package header that states its size.
    {
        std::vector<uint8_t> pkg(16 * kSector, 0x33);
        const uint8_t head[8] = {0x7F, 'P', 'K', 'G', 0, 0, 0, 1};
        std::memcpy(pkg.data(), head, 8);
        std::memset(pkg.data() + 24, 0, 8);
        pkg[30] = 0x10;  // 4096
        kvtest::MemoryDevice device(pkg, kSector);
        FilePKGAnalyser analyser;
        CRawFileInfo info;
        ASSERT_TRUE(analyser.FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, 4096);
    }
    // A disk image: a bzip2 -1 chunk padded to whole sectors, then the "koly" trailer.
    std::vector<uint8_t> content(30000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("chunk"), content));
    kvtest::RunOrFail(
        {"sh", "-c", "bzip2 -1 -c '" + dir.File("chunk") + "' > '" + dir.File("chunk.bz2") + "'"});
    std::vector<uint8_t> image = kvtest::ReadFileBytes(dir.File("chunk.bz2"));
    image.resize((image.size() + kSector - 1) / kSector * kSector, 0);
    std::vector<uint8_t> trailer(512, 0);
    std::memcpy(trailer.data(), "koly", 4);
    trailer[100] = 1;
    image.insert(image.end(), trailer.begin(), trailer.end());
    Tolvik::DMGAnalyser dmg;
    CRawFileInfo scratch;
    ASSERT_EQ(dmg.MatchHeader(image, &scratch), 1);
    std::unique_ptr<CRawFileInfo> tracker(dmg.CreateRawFileInfo());
    tracker->analyser = &dmg;
    const std::vector<uint8_t> block = InBlock(image, 4);
    ASSERT_GE(FeedAll(*tracker, block, 0), 0);
    EXPECT_EQ(tracker->size, static_cast<int64_t>(image.size()));
    tracker->EndTracking({}, -1);
    kvtest::MemoryDevice device(block, kSector);
    CRawFileInfo walked;
    ASSERT_TRUE(tracker->analyser->FindFileEnd(&walked, &device));
    EXPECT_EQ(walked.size, static_cast<int64_t>(image.size()));
}

TEST(LzhSitCarving, LhaChainsAndStuffItHeaders)
{
    KV_REQUIRE_TOOL("python3");
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_archives.py", dir.File("a.rar")});
    ASSERT_NE(kvtest::RunOrFail({"file", dir.File("stored.lzh")}).find("LHa"), std::string::npos);
    const std::vector<uint8_t> file = kvtest::ReadFileBytes(dir.File("stored.lzh"));
    Tolvik::LZHAnalyser lzh;
    CRawFileInfo scratch;
    ASSERT_EQ(lzh.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
    std::unique_ptr<CRawFileInfo> tracker(lzh.CreateRawFileInfo());
    tracker->analyser = &lzh;
    const std::vector<uint8_t> block = InBlock(file, 4);
    ASSERT_GE(FeedAll(*tracker, block, 0), 0);
    // The tracker ends just after the terminating zero byte; the walk at the next sector boundary.
    EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
    tracker->EndTracking({}, -1);
    kvtest::MemoryDevice device(block, kSector);
    CRawFileInfo walked;
    ASSERT_TRUE(tracker->analyser->FindFileEnd(&walked, &device));
    EXPECT_EQ(walked.size, static_cast<int64_t>((file.size() + kSector - 1) / kSector * kSector));

    // StuffIt 5: the header's length; 0 is no length. StuffIt X ends at its end marker.
    std::vector<uint8_t> sit(4 * kSector, 0x21);
    std::memcpy(sit.data(), "StuffIt (c)1997", 15);
    sit[84] = 0, sit[85] = 0, sit[86] = 0x12, sit[87] = 0x34;
    RawSpeed::SITAnalyser stuffit;
    ASSERT_EQ(stuffit.MatchHeader(sit, &scratch), 1);
    std::unique_ptr<CRawFileInfo> five(stuffit.CreateRawFileInfo());
    EXPECT_EQ(FeedAll(*five, sit, 0), 0);
    EXPECT_EQ(five->size, 0x1234);
    std::memset(sit.data() + 84, 0, 4);
    std::unique_ptr<CRawFileInfo> none(stuffit.CreateRawFileInfo());
    FeedAll(*none, sit, 0);
    EXPECT_EQ(none->size, 0);
    std::vector<uint8_t> sitx(6 * kSector, 0x21);
    std::memcpy(sitx.data(), "StuffIt!", 8);
    const uint8_t marker[8] = {0x02, 0xD7, 0x0A, 0x19, 0x98, 0xF6, 0x42, 0x88};
    const size_t end = 3 * kSector + 200;
    std::memcpy(sitx.data() + end - 8, marker, 8);
    std::memset(sitx.data() + end, 0, sitx.size() - end);
    std::unique_ptr<CRawFileInfo> x(stuffit.CreateRawFileInfo());
    ASSERT_EQ(FeedAll(*x, sitx, 0), 3);
    EXPECT_EQ(x->typeId, 93u);
    EXPECT_EQ(x->size, static_cast<int64_t>(end));
    EXPECT_EQ(x->nameStem, "0-3");
}

}  // namespace
