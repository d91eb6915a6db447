// The $LogFile reader over logs written by a small writer of ours: page checks, the page walk (records
// cut by page ends, the circular wrap from the last page to page 4, an overlong record passed over),
// redo images, undo data placed by target VCN for every cluster size, and rebuilding a deleted file's
// runs and size (also the refusals: a live file, another folder's file of the same name, hostile
// offsets).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "NTFSLogWriter.h"
#include "NTFSTestRecords.h"
#include "base/ByteOrder.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSFileNodeBuilder.h"

using ntfstest::LogWriter;
using ntfstest::RecordWriter;

namespace {

std::vector<uint8_t> Filler(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::unique_ptr<CNTFSFileProperties> PropertiesOf(const std::vector<uint8_t>& record)
{
    CNTFSRecordReader reader(record, 100, nullptr, nullptr);
    int64_t parent = -1;
    return std::unique_ptr<CNTFSFileProperties>(BuildNTFSFileNode(100, &reader, 4096, &parent));
}

std::vector<DataRun> RunsOf(CNTFSFileProperties* p)
{
    std::vector<DataRun> out;
    IDataRunList* list = p->GetDataRunList();
    if (!list) return out;
    for (const DataRun* r = list->GetFirstRun(); r; r = list->GetNextRun()) out.push_back(*r);
    list->Release();
    return out;
}

// Mapping pairs of one run: 16 clusters at LCN 0x100.
const std::vector<uint8_t> kPairs = {0x21, 0x10, 0x00, 0x01, 0x00};
constexpr uint64_t kDataSize = 60000;

// A file record (number 40, in folder 30) as it was, and as a delete that cleared its $DATA left it.
struct DeletedFile {
    std::vector<uint8_t> before;  // fixed up
    std::vector<uint8_t> after;   // as on disk
    uint16_t dataOffset = 0;
};

DeletedFile MakeDeletedFile(const std::u16string& name = u"report.doc")
{
    DeletedFile f;
    auto make = [&](bool cleared) {
        RecordWriter w(1024, cleared ? 0 : 1);
        w.StandardInformation(0x20).FileName({name, 30, 1, 0, 0});
        if (cleared) {
            w.NonResidentData({0, 0, 0, 0, 0}, 0, 0);
        } else {
            w.NonResidentData(kPairs, 0, kDataSize, 0, 16 * 4096);
        }
        return w;
    };
    const RecordWriter before = make(false), after = make(true);
    f.before = before.FixedUp();
    f.after = after.Bytes();
    StoreLE32(f.before.data() + 44, 40);
    StoreLE32(f.after.data() + 44, 40);
    f.dataOffset = static_cast<uint16_t>(CNTFSFileRecord::FindAttributeOffset(f.before, 0x80, 0));
    return f;
}

// The undo data a delete logs for the $DATA attribute: its bytes from offset 16 to its end.
std::vector<uint8_t> UndoOfData(const DeletedFile& f)
{
    const uint32_t length = LoadLE32(f.before.data() + f.dataOffset + 4);
    return std::vector<uint8_t>(f.before.begin() + f.dataOffset + 16,
                                f.before.begin() + f.dataOffset + length);
}

}  // namespace

TEST(NTFSLogFile, PageChecksAndFixups)
{
    LogWriter w(6);
    w.RestartPages();
    w.Begin(4, 64);
    w.Add(Filler(100, 1));
    std::vector<uint8_t> log = w.Finish();
    std::span<uint8_t> restart(log.data(), 4096), record(log.data() + 4 * 4096, 4096);
    EXPECT_TRUE(IsLogFileRestartPage(restart));
    EXPECT_FALSE(IsLogRecordPage(restart));
    EXPECT_TRUE(IsLogRecordPage(record));
    EXPECT_FALSE(IsLogFileRestartPage(record));
    EXPECT_FALSE(IsLogRecordPage(record.first(4095)));

    std::vector<uint8_t> bad(record.begin(), record.end());
    bad[1534] ^= 1;  // one sector end no longer holds the sequence number
    EXPECT_FALSE(IsLogRecordPage(bad));
    EXPECT_FALSE(ApplyLogPageFixups(bad));
    std::vector<uint8_t> badRestart(restart.begin(), restart.end());
    badRestart[146] = 'X';  // client name
    EXPECT_FALSE(IsLogFileRestartPage(badRestart));

    std::vector<uint8_t> page(record.begin(), record.end());
    ASSERT_TRUE(ApplyLogPageFixups(page));
    EXPECT_EQ(LoadLE16(page.data() + 510), LoadLE16(page.data() + 42));
}

TEST(NTFSLogFile, WalkJoinsRecordsAcrossPagesAndWrapsToPageFour)
{
    LogWriter w(10);
    w.RestartPages();
    // A record started near the end of the last page goes on at page 4 (the log is circular).
    w.Begin(9, 4096 - 200);
    const uint64_t tail = w.Add(Filler(400, 3));
    const uint64_t small = w.Add(Filler(120, 4));
    const uint64_t big = w.Add(Filler(9000, 5));    // spans three pages: passed over, not kept
    const uint64_t after = w.Add(Filler(3900, 6));  // cut by a page end
    RecordWriter file(1024, 1);
    file.StandardInformation(0x20)
        .FileName({u"kept.bin", 77, 1, 0, 0})
        .NonResidentData(kPairs, 0, kDataSize, 0, 16 * 4096);
    std::vector<uint8_t> image = file.FixedUp();
    StoreLE32(image.data() + 44, 41);
    const uint64_t redo = w.Add(LogWriter::RedoImage(image));
    const std::vector<uint8_t> log = w.Finish();

    CNTFSLogFile reader;
    reader.ParseLog(log, 8, 512);
    std::vector<uint64_t> lsns;
    for (const CNTFSLogFile::Entry& e : reader.GetEntries())
        lsns.push_back(LoadLE64(reader.EntryBytes(e).data()));
    EXPECT_EQ(lsns, (std::vector<uint64_t>{tail, small, after, redo}));
    EXPECT_EQ(std::count(lsns.begin(), lsns.end(), big), 0);
    const CNTFSLogFile::Entry& joined = reader.GetEntries()[2];
    ASSERT_EQ(joined.length, 48u + 3900u);
    const std::vector<uint8_t> expect = Filler(3900, 6);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), reader.EntryBytes(joined).begin() + 48));
    const std::vector<uint8_t> expectTail = Filler(400, 3);
    EXPECT_TRUE(std::equal(expectTail.begin(), expectTail.end(),
                           reader.EntryBytes(reader.GetEntries()[0]).begin() + 48));

    ASSERT_EQ(reader.GetImages().size(), 1u);
    const CNTFSLogFile::Image& im = reader.GetImages()[0];
    EXPECT_STREQ(im.properties->GetName(), "kept.bin");
    EXPECT_EQ(im.parentRecord, 77);
    EXPECT_EQ(im.recordNumber, 41);
    EXPECT_EQ(im.properties->GetSize(), kDataSize);

    // A log as mkntfs leaves it (all 0xFF) and one too short to hold record pages yield nothing.
    CNTFSLogFile empty;
    empty.ParseLog(std::vector<uint8_t>(64 * 4096, 0xFF), 8, 512);
    EXPECT_TRUE(empty.GetEntries().empty());
    empty.ParseLog(std::vector<uint8_t>(log.begin(), log.begin() + 4 * 4096), 8, 512);
    EXPECT_TRUE(empty.GetEntries().empty());
}

TEST(NTFSLogFile, TargetRecordNumberFollowsTheClusterSize)
{
    struct Case {
        uint32_t spc, sectorSize, recordSize;
        uint64_t vcn;
        uint16_t blockOffset;
        uint64_t record;
    } cases[] = {
        {1, 512, 1024, 10, 0, 5},                               // 512-byte clusters: two per record
        {2, 512, 1024, 10, 0, 10},                              // 1 KiB
        {8, 512, 1024, 10, 4, 42},                              // 4 KiB: four records per cluster
        {8, 512, 1024, 10, 6, 43}, {128, 512, 1024, 1, 2, 65},  // 64 KiB: 64 records per cluster
        {1, 4096, 4096, 7, 0, 7},                               // 4Kn with 4 KiB records
    };
    for (const Case& c : cases) {
        CNTFSLogFile reader;
        reader.ParseLog({}, c.spc, c.sectorSize, c.recordSize);
        EXPECT_EQ(reader.TargetRecordNumber(c.vcn, c.blockOffset), c.record) << c.spc << " " << c.vcn;
    }
}

TEST(NTFSLogFile, RebuildsADeletedFileFromUndoData)
{
    const DeletedFile f = MakeDeletedFile();
    // Record 40 with 4 KiB clusters: target VCN 10, cluster-block offset 0.
    LogWriter w(8);
    w.Begin(4, 64);
    w.Add(LogWriter::Undo(10, 0, f.dataOffset, 16, UndoOfData(f)));
    w.Add(LogWriter::Undo(11, 0, f.dataOffset, 16, Filler(56, 9)));  // record 44: not this one
    CNTFSLogFile reader;
    reader.ParseLog(w.Finish(), 8, 512);
    ASSERT_EQ(reader.GetEntries().size(), 2u);

    std::unique_ptr<CNTFSFileProperties> p = PropertiesOf(f.after);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetSize(), 0u);
    ASSERT_EQ(p->GetFlags() & 1, 1);
    ASSERT_TRUE(reader.RebuildRecord(f.after, p.get(), -1, nullptr));
    EXPECT_EQ(p->GetSize(), kDataSize);
    const std::vector<DataRun> runs = RunsOf(p.get());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].start, 0x100);
    EXPECT_EQ(runs[0].length, 16u);

    // The patched image: the attribute as it was, its length set to the end of the patch, an end
    // marker after it.
    CNTFSFileRecord fixed;
    ASSERT_TRUE(fixed.Load(f.after));
    std::vector<uint8_t> work(fixed.Bytes().begin(), fixed.Bytes().end());
    reader.ApplyLogRecords(work);
    const uint32_t length = LoadLE32(f.before.data() + f.dataOffset + 4);
    EXPECT_TRUE(std::equal(work.begin() + f.dataOffset + 16, work.begin() + f.dataOffset + length,
                           f.before.begin() + f.dataOffset + 16));
    EXPECT_EQ(LoadLE32(work.data() + f.dataOffset + 4), length);
    EXPECT_EQ(LoadLE32(work.data() + f.dataOffset + length), 0xFFFFFFFFu);

    // A live record without an image keeps what it has.
    RecordWriter live(1024, 1);
    live.StandardInformation(0x20)
        .FileName({u"report.doc", 30, 1, 0, 0})
        .NonResidentData({0, 0, 0, 0, 0}, 0, 0);
    std::vector<uint8_t> liveBytes = live.Bytes();
    StoreLE32(liveBytes.data() + 44, 40);
    std::unique_ptr<CNTFSFileProperties> q = PropertiesOf(liveBytes);
    ASSERT_TRUE(q);
    EXPECT_FALSE(reader.RebuildRecord(liveBytes, q.get(), 30, nullptr));
    EXPECT_EQ(q->GetSize(), 0u);
    EXPECT_TRUE(RunsOf(q.get()).empty());
}

TEST(NTFSLogFile, ImagesMatchByFolderOrRecordNumberNeverByNameAlone)
{
    const DeletedFile f = MakeDeletedFile(u"desktop.ini");
    auto imageOf = [](uint64_t parent, uint32_t number, const std::vector<uint8_t>& pairs) {
        RecordWriter w(1024, 1);
        w.StandardInformation(0x20)
            .FileName({u"desktop.ini", parent, 1, 0, 0})
            .NonResidentData(pairs, 0, 5000, 0, 8192);
        std::vector<uint8_t> image = w.FixedUp();
        StoreLE32(image.data() + 44, number);
        return LogWriter::RedoImage(image);
    };
    struct Case {
        uint64_t imageParent;
        uint32_t imageNumber;
        int64_t parentGiven;
        bool rebuilt;
    } cases[] = {
        {99, 77, 30, false},  // another folder's file of the same name
        {30, 77, 30, true},   // same folder
        {99, 40, -1, true},   // same record number
    };
    for (const Case& c : cases) {
        LogWriter w(6);
        w.Begin(4, 64);
        w.Add(imageOf(c.imageParent, c.imageNumber, {0x11, 0x02, 0x50, 0x00}));
        CNTFSLogFile reader;
        reader.ParseLog(w.Finish(), 8, 512);
        ASSERT_EQ(reader.GetImages().size(), 1u);
        std::unique_ptr<CNTFSFileProperties> p = PropertiesOf(f.after);
        ASSERT_TRUE(p);
        EXPECT_EQ(reader.RebuildRecord(f.after, p.get(), c.parentGiven, nullptr), c.rebuilt) << c.imageParent;
        EXPECT_EQ(p->GetSize(), c.rebuilt ? 5000u : 0u);
        if (c.rebuilt) {
            const std::vector<DataRun> runs = RunsOf(p.get());
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].start, 0x50);
        }
    }
}

TEST(NTFSLogFile, HostileUndoEntriesAreSkipped)
{
    const DeletedFile f = MakeDeletedFile();
    LogWriter w(6);
    w.Begin(4, 64);
    // A patch that would run past the 1024-byte record, and one whose undo bytes lie past its own log
    // record.
    w.Add(LogWriter::Undo(10, 0, f.dataOffset, 1000, Filler(200, 1)));
    std::vector<uint8_t> past = LogWriter::Undo(10, 0, f.dataOffset, 16, Filler(40, 2));
    StoreLE16(past.data() + 10, 3000);
    w.Add(past);
    // A client length that wraps 32-bit arithmetic ends its page without running past it.
    std::vector<uint8_t> log = w.Finish();
    CNTFSLogFile reader;
    reader.ParseLog(log, 8, 512);
    ASSERT_EQ(reader.GetEntries().size(), 2u);
    std::unique_ptr<CNTFSFileProperties> p = PropertiesOf(f.after);
    EXPECT_FALSE(reader.RebuildRecord(f.after, p.get(), -1, nullptr));
    EXPECT_EQ(p->GetSize(), 0u);

    StoreLE32(log.data() + 4 * 4096 + 64 + 24, 0xFFFFFFF0u);
    reader.ParseLog(log, 8, 512);
    EXPECT_TRUE(reader.GetEntries().empty());
}
