// The RAR, cabinet, tar, gzip and SQLite analysers over files written by the real tools (gzip,
// GNU tar in ustar format with directories, gcab, sqlite3) and a RAR 4 archive made by its published block
// layout (checked by file(1)): trackers fed as the archive lies in a block with zero fill
// after it, and walks on a memory device, must end each where it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raw/RawScanContext.h"
#include "raw/archive/FileCABAnalyser.h"
#include "raw/archive/GZAnalyzer.h"
#include "raw/archive/RARAnalyser.h"
#include "raw/archive/TARAnalyser.h"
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
        if (tracker.FeedSector(std::span<const uint8_t>(&block[i * kSector], kSector), start + static_cast<int64_t>(i),
                               &context) == 1)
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
    kvtest::RunOrFail({"sh", "-c", "cd '" + dir.path() + "' && gzip -c data.bin > data.gz && gzip -c small.txt > "
                      "small.gz && mkdir -p tree/empty && cp data.bin small.txt tree/ && "
                      "tar --format=ustar -b 1 -cf tree.tar tree && gcab -c box.cab data.bin small.txt"});
    kvtest::RunOrFail({"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_archives.py", dir.File("a.rar")});
    ASSERT_NE(kvtest::RunOrFail({"file", dir.File("a.rar")}).find("RAR archive"), std::string::npos);

    struct Case {
        const char* file;
        std::function<IRawFileAnalyser*()> make;
        uint32_t type;
        const char* walkStem;
    };
    const Case cases[] = {
        {"data.gz", [] { return new RawSpeed::GZAnalyzer(); }, 31, "data.bin"},
        {"small.gz", [] { return new RawSpeed::GZAnalyzer(); }, 31, "small.txt"},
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

TEST(SqliteCarving, DatabasesEndAtTheirLastPage)
{
    KV_REQUIRE_TOOL("sqlite3");
    kvtest::TempDir dir;
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"plain.db", "PRAGMA page_size=4096; CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                     "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO t SELECT i, hex(randomblob(60)) FROM n;"},
        // Deleted rows leave freelist pages inside the file: they must not be added twice.
        {"freelist.db", "PRAGMA page_size=1024; CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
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

}  // namespace
