// The RAW search controller over memory devices: the names, folders, ids and order in which
// carved files reach the tree builder; a table of truncated and corrupt JPEG and EXIF pictures
// run through the whole scan with small blocks and both sector sizes (no crash, no hang, no size
// past the device; the sanitizer build checks every read); a failed block read; a stop; a
// candidate whose walk the disk stops or a stop leaves undone; the zero tails of cut files trimmed
// at the end of the scan with few reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carver/CRAWFileNode.h"
#include "carver/CRAWSearchController.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDataRunList.h"
#include "nodes/IProgress.h"
#include "raw/CRawFileInfo.h"
#include "raw/ole/OlePropertySetReader.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

uint64_t Id(int64_t id)
{
    return static_cast<uint64_t>(id);
}

// Runs a whole scan of the device with the given block length.
void Scan(CRAWSearchController& controller, IStorageDevice& device, kvtest::RecordingTreeBuilder& builder,
          uint32_t blockSectors, uint32_t buildResults = 1)
{
    controller.SetDevice(&device);
    controller.SetBlockSectors(blockSectors);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    const int64_t count = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t first = 0; first < count; first += blockSectors)
        controller.AnalyzeBlock(first, std::min<int64_t>(blockSectors, count - first));
    controller.EndSearch(buildResults);
}

std::unique_ptr<CRawFileInfo> Info(uint32_t type, int64_t start, int64_t size, const std::string& stem = {})
{
    auto info = std::make_unique<CRawFileInfo>();
    info->typeId = type;
    info->startSector = start;
    info->size = size;
    info->nameStem = stem;
    return info;
}

TEST(CarverNaming, NamesFoldersIdsAndOrder)
{
    kvtest::MemoryDevice device(std::vector<uint8_t>(64 * 512, 0));
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    controller.SetDevice(&device);
    controller.SetBlockSectors(16);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    EXPECT_EQ(builder.roots,
              (std::vector<std::pair<uint32_t, uint64_t>>{{kSearcherRAW, 1}, {kSearcherLabelRAW, 1000}}));

    // Two pictures without stems: FILE000.JPG and FILE001.JPG in the folder jpg (id 10, parent 1).
    CRawCategoryGroup* group = controller.GetCategoryGroup(35);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(controller.GetCategoryGroup(2000), nullptr);
    for (int i = 0; i < 2; ++i) {
        auto info = Info(35, 4 + i, 1000);
        controller.AddCarvedFile(group, info.get(), 32, group->category, group->nextNodeId++);
    }
    ASSERT_EQ(builder.added.size(), 3u);
    EXPECT_EQ(builder.added[0].name, "FILE000.JPG");
    EXPECT_EQ(builder.added[0].parent, 10u);
    EXPECT_EQ(builder.added[0].id, 10000u);
    EXPECT_EQ(builder.added[1].name, "jpg");
    EXPECT_EQ(builder.added[1].id, 10u);
    EXPECT_EQ(builder.added[1].parent, 1u);
    EXPECT_EQ(builder.added[2].name, "FILE001.JPG");
    EXPECT_EQ(builder.added[2].parent, 10u);

    // A camera group: the file, then its group folder, then the Camera root (-15, parent 1000).
    builder.added.clear();
    auto camera = Info(35, 20, 1024, "X_20-21");
    camera->SetGroup(kRawGroupCamera, "X");
    controller.AddCarvedFile(group, camera.get(), 32, group->category, group->nextNodeId++);
    ASSERT_EQ(builder.added.size(), 3u);
    EXPECT_EQ(builder.added[0].name, "X_20-21002.JPG");
    EXPECT_EQ(builder.added[0].searcherType, kSearcherLabelRAW);
    const uint64_t groupId = builder.added[1].id;
    EXPECT_EQ(builder.added[0].parent, groupId);
    EXPECT_EQ(builder.added[1].name, "X");
    EXPECT_EQ(builder.added[1].parent, Id(-15));
    EXPECT_EQ(builder.added[2].name, "Camera");
    EXPECT_EQ(builder.added[2].id, Id(-15));
    EXPECT_EQ(builder.added[2].parent, 1000u);
    EXPECT_GE(groupId, 2001u);

    // A Word document titled T: file, T, Word (-12), Office (-13).
    builder.added.clear();
    CRawCategoryGroup* docs = controller.GetCategoryGroup(23);
    auto doc = Info(23, 30, 700);
    doc->SetGroup(kRawGroupOffice, "T");
    controller.AddCarvedFile(docs, doc.get(), 32, docs->category, docs->nextNodeId++);
    ASSERT_EQ(builder.added.size(), 4u);
    EXPECT_EQ(builder.added[1].name, "T");
    EXPECT_EQ(builder.added[1].parent, Id(-12));
    EXPECT_EQ(builder.added[2].name, "Word");
    EXPECT_EQ(builder.added[2].parent, Id(-13));
    EXPECT_EQ(builder.added[3].name, "Office");

    // An Office group on a type without an Office folder is filed by its extension, not lost.
    builder.added.clear();
    auto zip = Info(72, 40, 700);
    zip->SetGroup(kRawGroupOffice, "Z");
    controller.AddCarvedFile(controller.GetCategoryGroup(72), zip.get(), 32, 7, 10000);
    ASSERT_FALSE(builder.added.empty());
    EXPECT_EQ(builder.added[0].name, "FILE000.ZIP");
    EXPECT_EQ(builder.added[0].searcherType, kSearcherRAW);

    // A 1500-character stem: the name stays within 255 bytes and keeps counter and type.
    builder.added.clear();
    auto longStem = Info(35, 50, 10, std::string(1500, 'n'));
    controller.AddCarvedFile(group, longStem.get(), 32, group->category, group->nextNodeId++);
    ASSERT_FALSE(builder.added.empty());
    EXPECT_LE(builder.added[0].name.size(), 255u);
    EXPECT_EQ(builder.added[0].name.substr(builder.added[0].name.size() - 7), "003.JPG");
    controller.EndSearch(1);

    // A second scan starts the names and folder ids again; grouped ids go on.
    kvtest::RecordingTreeBuilder second;
    controller.SetTreeBuilder(&second);
    controller.BeginSearch();
    CRawCategoryGroup* again = controller.GetCategoryGroup(35);
    auto next = Info(35, 4, 100);
    controller.AddCarvedFile(again, next.get(), 32, again->category, again->nextNodeId++);
    auto grouped = Info(35, 8, 100, "Y");
    grouped->SetGroup(kRawGroupCamera, "Y");
    controller.AddCarvedFile(again, grouped.get(), 32, again->category, again->nextNodeId++);
    ASSERT_GE(second.added.size(), 3u);
    EXPECT_EQ(second.added[0].name, "FILE000.JPG");
    EXPECT_EQ(second.added[1].id, 10u);
    EXPECT_GT(second.added[3].id, groupId);
    controller.EndSearch(1);
}

TEST(CarverNode, RunsTimesAndFolders)
{
    auto info = Info(35, 100, 513);
    info->timeText = "2019:05:04 10:20:30";
    CRAWFileNode node;
    ASSERT_TRUE(node.Init(info.get(), 32, 10, 10000, 512));
    ASSERT_NE(node.GetDataRunList(), nullptr);
    const DataRun* run = node.GetDataRunList()->GetFirstRun();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->start, 100);
    EXPECT_EQ(run->length, 2u);
    CRAWFileNode big;
    ASSERT_TRUE(big.Init(info.get(), 32, 10, 10001, 4096));
    EXPECT_EQ(big.GetDataRunList()->GetFirstRun()->length, 1u);  // whole device sectors
    // The date read from the picture, as local time.
    std::tm calendar{};
    calendar.tm_year = 119;
    calendar.tm_mon = 4;
    calendar.tm_mday = 4;
    calendar.tm_hour = 10;
    calendar.tm_min = 20;
    calendar.tm_sec = 30;
    calendar.tm_isdst = -1;
    const auto expected = static_cast<FILETIME>(std::mktime(&calendar) + 11644473600LL) * 10000000ULL;
    EXPECT_EQ(node.GetModifyTime(), expected);
    EXPECT_EQ(node.Clone(), nullptr);
    EXPECT_FALSE(node.IsDirectory());

    auto folderInfo = Info(0, -1, 0, "..");
    CRAWFileNode folder;
    ASSERT_TRUE(folder.Init(folderInfo.get(), 16, 1, 10));
    EXPECT_TRUE(folder.IsDirectory());
    EXPECT_EQ(folder.GetSize(), 0u);
    EXPECT_STREQ(folder.GetName(), "_.");
    EXPECT_EQ(folder.GetModifyTime(), 0u);
}

// Days since 1970-01-01 of a proleptic Gregorian date (the civil-from-days inverse).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A compound document's summary date becomes the node's name text and, read back, its time: both
// the whole date, across centuries and on and around leap days.
TEST(CarverNode, SummaryDatesExactBothWays)
{
    kvtest::ScopedTimeZone utc("UTC");
    struct Case {
        int y, mo, d, h, mi, s;
        const char* text;
    } const cases[] = {
        {1601, 1, 2, 0, 0, 0, "1601-01-02-00-00-00"},      {1900, 2, 28, 23, 59, 59, "1900-02-28-23-59-59"},
        {1900, 3, 1, 0, 0, 0, "1900-03-01-00-00-00"},      {1904, 2, 29, 12, 0, 0, "1904-02-29-12-00-00"},
        {1969, 12, 31, 23, 59, 59, "1969-12-31-23-59-59"}, {1970, 1, 1, 0, 0, 0, "1970-01-01-00-00-00"},
        {1999, 12, 31, 23, 59, 59, "1999-12-31-23-59-59"}, {2000, 2, 29, 6, 7, 8, "2000-02-29-06-07-08"},
        {2021, 3, 4, 5, 6, 7, "2021-03-04-05-06-07"},      {2023, 3, 1, 0, 0, 1, "2023-03-01-00-00-01"},
        {2024, 2, 29, 23, 0, 0, "2024-02-29-23-00-00"},    {2100, 2, 28, 10, 0, 0, "2100-02-28-10-00-00"},
        {2100, 3, 1, 10, 0, 0, "2100-03-01-10-00-00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int64_t unixSeconds = DaysFromCivil(c.y, c.mo, c.d) * 86400 + c.h * 3600 + c.mi * 60 + c.s;
        const auto fileTime = static_cast<FILETIME>(unixSeconds + 11644473600LL) * 10000000ULL;
        // Sub-second parts of the stored time are dropped, never rounded into the next day.
        EXPECT_EQ(OleFileTimeToText(fileTime + 9999999), c.text);
        auto info = Info(23, 100, 600);
        info->timeText = OleFileTimeToText(fileTime);
        CRAWFileNode node;
        ASSERT_TRUE(node.Init(info.get(), 32, 10, 10000, 512));
        EXPECT_EQ(node.GetCreateTime(), fileTime);
    }
    EXPECT_EQ(OleFileTimeToText(0), "");
}

// A JFIF picture of the given sectors: header, filler, end marker and zero fill.
std::vector<uint8_t> Jfif(size_t bytes)
{
    std::vector<uint8_t> p(bytes, 0x11);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                            0,    1,    1,    0,    0,    1,    0,   1,   0,   0};
    std::memcpy(p.data(), head, sizeof head);
    p[bytes - 2] = 0xFF;
    p[bytes - 1] = 0xD9;
    return p;
}

// An Exif picture whose first directory is given as raw entries (II order).
std::vector<uint8_t> ExifPicture(const std::vector<uint8_t>& ifd, uint16_t app1Length = 0x200)
{
    std::vector<uint8_t> p = {0xFF,
                              0xD8,
                              0xFF,
                              0xE1,
                              static_cast<uint8_t>(app1Length >> 8),
                              static_cast<uint8_t>(app1Length),
                              'E',
                              'x',
                              'i',
                              'f',
                              0,
                              0,
                              'I',
                              'I',
                              42,
                              0,
                              8,
                              0,
                              0,
                              0};
    p.reserve(3002);
    for (uint8_t b : ifd) p.push_back(b);
    p.resize(3000, 0x22);
    p.push_back(0xFF);
    p.push_back(0xD9);
    return p;
}

std::vector<uint8_t> Le(std::initializer_list<uint32_t> words16)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words16) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

TEST(CarverCorruptPictures, NoCrashNoHangNoSizePastTheDevice)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> make;
        int64_t sector;  // where it starts (in 512-byte units)
    } cases[] = {
        {"header then zeros",
         [] {
             std::vector<uint8_t> p = Jfif(20);
             p.resize(18);
             return p;
         },
         3},
        {"no end marker up to the device end",
         [] {
             std::vector<uint8_t> p = Jfif(60000);
             p[59998] = 0x33;
             p[59999] = 0x33;
             return p;
         },
         10},
        {"directory linking to itself",
         [] {
             return ExifPicture(Le({1, 271, 2, 8, 0, 100, 0, 8, 0}));
         },
         7},
        {"entry count and offsets past everything",
         [] {
             return ExifPicture(Le({512, 34665, 4, 1, 0, 0xFFF0, 0xFFFF, 513, 4, 1, 0, 0xFFFF, 0xFFFF}));
         },
         15},
        {"segment length 0",
         [] {
             return ExifPicture(Le({1, 271, 2, 40, 0, 100, 0, 0, 0}), 0);
         },
         30},
        {"huge frame and thumbnail",
         [] {
             std::vector<uint8_t> p = Jfif(5000);
             const uint8_t frame[] = {0xFF, 0xC0, 0x00, 0x11, 8, 0xFF, 0xFF, 0xFF, 0xFF, 3};
             std::memcpy(&p[20], frame, sizeof frame);
             return p;
         },
         31},
        {"header in the last sector of a block", [] { return Jfif(1500); }, 15},
        {"header in the last sector of the device", [] { return Jfif(400); }, 127},
    };
    for (uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> image(128 * 512, 0);
            const std::vector<uint8_t> picture = c.make();
            const size_t at = static_cast<size_t>(c.sector) * 512;
            if (sectorSize == 4096 && at % 4096 != 0) continue;
            std::copy(picture.begin(),
                      picture.begin() + static_cast<long>(std::min(picture.size(), image.size() - at)),
                      image.begin() + static_cast<long>(at));
            kvtest::MemoryDevice device(image, sectorSize);
            kvtest::RecordingTreeBuilder builder;
            CRAWSearchController controller;
            Scan(controller, device, builder, 16);
            for (const kvtest::AddedNode& a : builder.Files())
                EXPECT_LE(a.size, image.size()) << c.name << " " << a.name;
            EXPECT_EQ(builder.flashed, (std::vector<uint32_t>{kSearcherRAW, kSearcherLabelRAW})) << c.name;
        }
    }
}

// An unreadable block takes its place as zeros: the picture in the block after it is carved
// whole, and the ring and the buffer stay in step.
// A disk whose every sector starts a compound document (a tracked type): the candidates pushed out
// of the 32 fed ones are walked as the look-back window moves on, so the candidates held stay within
// the trackers and the window whatever the disk's length.
TEST(CarverController, CandidatesHeldStayWithinTheWindowOnADiskOfHeaders)
{
    std::vector<uint8_t> header(512, 0);
    const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(header.data(), signature, 8);
    header[26] = 3, header[30] = 9;
    for (size_t i = 76; i < 512; ++i) header[i] = 0xFF;  // no FAT sector listed: never sized
    std::vector<uint8_t> image;
    for (int i = 0; i < 4096; ++i) image.insert(image.end(), header.begin(), header.end());
    kvtest::MemoryDevice device(image, 512);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    controller.SetDevice(&device);
    controller.SetBlockSectors(64);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    size_t most = 0;
    for (int64_t first = 0; first < 4096; first += 64) {
        controller.AnalyzeBlock(first, 64);
        most = std::max(most, controller.GetOpenCandidateCount());
    }
    EXPECT_LE(most,
              CRAWSearchController::kMaxActiveTrackers + (CRAWSearchController::kWindowBlocks + 1) * 64);
    controller.EndSearch(1);
    EXPECT_EQ(controller.GetOpenCandidateCount(), 0u);
}

// A disk of headers, every sector a picture whose header gives its size: what the scan keeps (a
// tracker, a hit and a carved file for each) stays within the budget of candidates, the floor and
// one for every 8 KiB scanned, instead of one for every sector; a picture after a stretch without
// headers is found again.
TEST(CarverController, ADiskOfHeadersStaysWithinTheBudgetOfCandidates)
{
    constexpr int64_t kSectors = 98304;  // 48 MiB
    std::vector<uint8_t> image(static_cast<size_t>(kSectors) * 512, 0);
    auto picture = [&](int64_t s) {
        uint8_t* p = &image[static_cast<size_t>(s) * 512];
        p[0] = 'B', p[1] = 'M', p[3] = 2, p[14] = 40;  // 512 bytes, a 40-byte info header
    };
    for (int64_t s = 0; s < kSectors - 128; ++s) picture(s);
    picture(kSectors - 8);
    kvtest::MemoryDevice device(image);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    RawHitMap hits;
    controller.SetRawHitMap(&hits);
    Scan(controller, device, builder, 2048);
    const uint64_t budget =
        CRAWSearchController::kCandidateFloor + kSectors * 512 / CRAWSearchController::kBytesPerCandidate;
    EXPECT_LE(hits.size(), budget);
    EXPECT_GT(hits.size(), budget - 32);
    EXPECT_EQ(builder.Files().size(), hits.size());
    EXPECT_EQ(hits.count(kSectors - 8), 1u);
    EXPECT_GT(controller.GetLeftOutCount(), 0u);
}

// A picture of 20 000 bytes at sector pictureAt of a 128 KiB plain device (no deep-scan cache) whose
// sector 20 cannot be read, carved in blocks of blockSectors: what the carver found and where.
struct CarvedBesideBadSector {
    std::vector<kvtest::AddedNode> files;
    RawHitMap hits;
    size_t pictureSize = 0;
};
CarvedBesideBadSector CarveBesideBadSector(uint64_t pictureAt, uint32_t blockSectors)
{
    std::vector<uint8_t> image(256 * 512, 0);
    const std::vector<uint8_t> picture = Jfif(20000);
    std::copy(picture.begin(), picture.end(), image.begin() + static_cast<std::ptrdiff_t>(pictureAt * 512));
    kvtest::MemoryDevice device(image);
    device.FailSector(20);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    CarvedBesideBadSector carved;
    controller.SetRawHitMap(&carved.hits);
    Scan(controller, device, builder, blockSectors);
    carved.files = builder.Files();
    carved.pictureSize = picture.size();
    return carved;
}

TEST(CarverController, FailedBlockReadKeepsPositions)
{
    const CarvedBesideBadSector carved = CarveBesideBadSector(40, 16);
    ASSERT_EQ(carved.files.size(), 1u);
    EXPECT_EQ(carved.files[0].size, carved.pictureSize);
    EXPECT_EQ(carved.files[0].name, "40-79000.JPG");
    EXPECT_EQ(carved.hits, (RawHitMap{{40, 35}}));
}

// A plain device (no deep-scan cache) whose block holds an unreadable sector: the sectors around it
// are carved, so a picture after the bad sector in the same block is found whole.
TEST(CarverController, PictureBesideAnUnreadableSectorInItsBlock)
{
    const CarvedBesideBadSector carved = CarveBesideBadSector(24, 64);
    ASSERT_EQ(carved.files.size(), 1u);
    EXPECT_EQ(carved.files[0].size, carved.pictureSize);
    EXPECT_EQ(carved.hits.count(24), 1u);
}

// A stop: the scan ends without trees and frees its candidates.
TEST(CarverController, StopBuildsNothing)
{
    std::vector<uint8_t> image(128 * 512, 0x11);
    for (int s = 0; s < 64; s += 2) {
        const std::vector<uint8_t> head = Jfif(20);
        std::copy(head.begin(), head.end() - 2, image.begin() + s * 512);
    }
    kvtest::MemoryDevice device(image);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    kvtest::RecordingProgress progress;
    progress.stopAfter = 40;
    controller.SetProgress(&progress);
    Scan(controller, device, builder, 16, 0);
    EXPECT_TRUE(builder.flashed.empty());
    EXPECT_TRUE(builder.Files().empty());
    controller.SetProgress(nullptr);
}

// A drawing whose end the scan does not learn while it reads on: its text stops without its
// closing tag at sector 8 (a copy cut short), the old bytes of other files follow it (no sector of
// them ends in zeros, no tag in them) up to sector 600, then never-written zeros. Its tracker is fed
// to the end of the scan and hands it to the walk at the end, far behind the look-back ring (20
// blocks of 16 sectors). Each way the disk fails that walk, or a stop leaves it unwalked, the
// drawing is still listed, its end guessed and cut where the zeros begin; only a walk that reads
// everything lists it as found.
TEST(CarverController, ACandidateWhoseWalkTheDiskFailsIsListedWithItsEndGuessed)
{
    constexpr uint64_t kStart = 8, kZerosFrom = 600, kSectors = 1024;
    std::vector<uint8_t> image(kSectors * 512, 0);
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
        "height=\"64\">\n";
    for (int i = 0; text.size() < 3000; ++i)
        text += "  <path d=\"M" + std::to_string(i % 64) + " 0 L64 " + std::to_string(i * 7 % 64) + "\"/>\n";
    std::copy(text.begin(), text.end(), image.begin() + kStart * 512);
    uint32_t seed = 61;
    for (size_t at = kStart * 512 + text.size(); at < kZerosFrom * 512; ++at) {
        seed = seed * 1103515245u + 12345u;
        const auto byte = static_cast<uint8_t>(seed >> 16);
        image[at] = byte == 0 || byte == '<' ? 0x5A : byte;
    }
    enum class Fault { kNone, kDiesAfterThePass, kFailsFrom300, kStop };
    const struct {
        const char* name;
        Fault fault;
        uint64_t size;  // of the drawing as listed
        bool guessed;
    } cases[] = {
        {"a disk that answers: the walk's end", Fault::kNone, (kZerosFrom - kStart) * 512, false},
        {"the disk stops answering after the pass", Fault::kDiesAfterThePass, (kZerosFrom - kStart) * 512,
         true},
        {"the walk stops at a sector that fails", Fault::kFailsFrom300, (300 - kStart) * 512, true},
        {"a stop before the walk", Fault::kStop, (kZerosFrom - kStart) * 512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::MemoryDevice device(image);
        if (c.fault == Fault::kFailsFrom300) device.FailSectors(300, kSectors - 300);
        kvtest::RecordingTreeBuilder builder;
        CRAWSearchController controller;
        kvtest::RecordingProgress progress;
        // Sectors are asked one by one: the stop comes past the zeros' start, before the end.
        if (c.fault == Fault::kStop) progress.stopAfter = 700;
        controller.SetProgress(&progress);
        controller.SetDevice(&device);
        controller.SetBlockSectors(16);
        controller.SetTreeBuilder(&builder);
        controller.BeginSearch();
        for (uint64_t first = 0; first < kSectors; first += 16)
            controller.AnalyzeBlock(static_cast<int64_t>(first), 16);
        if (c.fault == Fault::kDiesAfterThePass) device.FailSectors(0, kSectors);
        controller.EndSearch(1);
        controller.SetProgress(nullptr);
        const std::vector<kvtest::AddedNode> files = builder.Files();
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " files listed";
            continue;
        }
        EXPECT_EQ(files[0].name, "FILE000.SVG");
        EXPECT_EQ(files[0].size, c.size);
        const auto* node = dynamic_cast<CRAWFileNode*>(builder.Find(files[0].name));
        EXPECT_TRUE(node && node->IsContentGuessed() == c.guessed);
    }
}

// Bitmaps every 4 sectors of a 1 MiB disk, each claiming 16 sectors, so each is cut where the next
// begins; the last sector of each holds data up to a byte that differs from file to file, then zeros.
// At the end of the scan each is trimmed to its data: the last sectors the look-back ring holds (20
// blocks of 16 sectors) come from it, the others are read in requests of many sectors, not one each.
// A sector between two last sectors that fails after the scan fails a request: its last sectors are
// then asked alone, and every file is trimmed all the same.
TEST(CarverController, CutFilesAreTrimmedToTheirDataWithFewReadsAtTheEnd)
{
    constexpr uint64_t kSectors = 2048, kEvery = 4, kBlock = 16;
    std::vector<uint8_t> image(kSectors * 512);
    uint32_t seed = 11;
    for (uint8_t& byte : image) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(seed >> 16) | 0x01;
    }
    auto dataIn = [](uint64_t file) { return 1 + file * 37 % 511; };  // bytes of data in its last sector
    for (uint64_t file = 0; file < kSectors / kEvery; ++file) {
        uint8_t* p = &image[file * kEvery * 512];
        std::memset(p, 0, 54);
        p[0] = 'B', p[1] = 'M', p[3] = 0x20, p[14] = 40;  // 8 KiB stated, a 40-byte info header
        uint8_t* last = p + (kEvery - 1) * 512;
        std::memset(last + dataIn(file), 0, 512 - dataIn(file));
    }
    const struct {
        const char* name;
        int64_t failsAfterThePass;  // -1: none
        uint64_t mostReads;
    } cases[] = {
        {"a disk that answers", -1, kSectors / CRAWSearchController::kTrimReadSectors + 1},
        {"a sector fails after the pass", 601,
         kSectors / CRAWSearchController::kTrimReadSectors + 1 +
             CRAWSearchController::kTrimReadSectors / kEvery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::MemoryDevice device(image);
        kvtest::RecordingTreeBuilder builder;
        CRAWSearchController controller;
        controller.SetDevice(&device);
        controller.SetBlockSectors(kBlock);
        controller.SetTreeBuilder(&builder);
        controller.BeginSearch();
        for (uint64_t first = 0; first < kSectors; first += kBlock)
            controller.AnalyzeBlock(static_cast<int64_t>(first), kBlock);
        if (c.failsAfterThePass >= 0) device.FailSector(static_cast<uint64_t>(c.failsAfterThePass));
        const uint64_t readsBefore = device.ReadCount();
        controller.EndSearch(1);
        EXPECT_LE(device.ReadCount() - readsBefore, c.mostReads);
        const std::vector<kvtest::AddedNode> files = builder.Files();
        ASSERT_EQ(files.size(), kSectors / kEvery);
        for (const kvtest::AddedNode& file : files) {
            auto* node = dynamic_cast<CRAWFileNode*>(builder.Find(file.name));
            ASSERT_TRUE(node && node->GetDataRunList() && node->GetDataRunList()->GetFirstRun()) << file.name;
            const auto start = static_cast<uint64_t>(node->GetDataRunList()->GetFirstRun()->start);
            EXPECT_EQ(file.size, (kEvery - 1) * 512 + dataIn(start / kEvery)) << file.name;
            EXPECT_TRUE(node->IsContentGuessed()) << file.name;
        }
    }
}

// Sectors larger than the window reader holds are refused rather than overrun.
TEST(CarverController, RefusesSectorsOver4096Bytes)
{
    kvtest::MemoryDevice device(std::vector<uint8_t>(16 * 8192, 0), 8192);
    kvtest::RecordingTreeBuilder builder;
    CRAWSearchController controller;
    Scan(controller, device, builder, 4);
    EXPECT_TRUE(builder.added.empty());
}

}  // namespace
