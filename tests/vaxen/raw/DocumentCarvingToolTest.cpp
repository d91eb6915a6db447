// The ZIP and PDF trackers, the ZIP and PDF walks and the core-properties reader over documents
// written by the real tools: Office Open XML, OpenDocument and EPUB packages from python's
// zipfile, compound documents from a small writer of the published layout (checked by
// file(1)), archives from zip (also through a pipe, with data descriptors), PDFs with an
// information dictionary from ghostscript. Each document is fed as it lies in a block, with zero
// fill after it: the carved size must equal the file's length, the type, stem and group must be
// what its metadata gives. Hostile inputs (a deflate bomb, entity declarations, a 1500-byte
// title, cut records, a cross-reference offset past the device) must end cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "raw/CRawAnalyserRegistry.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawFileTypeCatalogue.h"
#include "raw/RawScanContext.h"
#include "raw/archive/GZAnalyzer.h"
#include "raw/archive/TARAnalyser.h"
#include "raw/doctags/OfficeTagFromXML.h"
#include "raw/keystore/KeyStoreAnalysers.h"
#include "raw/lzh/LzhSitAnalysers.h"
#include "raw/ole/FileLowDocAnalyser.h"
#include "raw/ole/FileOLEAnalyser.h"
#include "raw/ole/OleRawFileInfo.h"
#include "raw/pdf/FilePDFAnalyser.h"
#include "raw/pdf/PdfAnalyzer.h"
#include "raw/pdf/PdfInfoReader.h"
#include "raw/pdf/PdfRawFileInfo.h"
#include "raw/zip/FileZIPAnalyser.h"
#include "raw/zip/ZIPRawFileInfo.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

constexpr size_t kSector = 512;

// The bytes of a file at the start of a block of the given sectors, zero after it.
std::vector<uint8_t> InBlock(const std::vector<uint8_t>& file, size_t sectors)
{
    std::vector<uint8_t> block(sectors * kSector, 0);
    std::memcpy(block.data(), file.data(), std::min(file.size(), block.size()));
    return block;
}

// Feeds every sector of the block to the tracker from start; the sector index that ended it, or -1.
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
        const std::span<const uint8_t> sector(&block[i * kSector], kSector);
        if (tracker.FeedSector(sector, start + static_cast<int64_t>(i), &context) == 1)
            return static_cast<int64_t>(i);
    }
    return -1;
}

class DocumentCarving : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        kvtest::RunOrFail(
            {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_documents.py", s_dir->path()});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string File(const std::string& name) { return s_dir->File(name); }
    static std::vector<uint8_t> Bytes(const std::string& name) { return kvtest::ReadFileBytes(File(name)); }

    static kvtest::TempDir* s_dir;
};

kvtest::TempDir* DocumentCarving::s_dir = nullptr;

TEST_F(DocumentCarving, ZipTrackerTypesNamesAndGroupsPackages)
{
    struct Case {
        const char* file;
        uint32_t type;
        const char* stem;  // nullptr: the sector-number stem
        int32_t groupKind;
        const char* group;
    };
    const Case cases[] = {
        {"report.docx", 73, "Ann_Report_2020-01-02 03-04-05 ", kRawGroupOffice, "Ann"},
        {"sums.xlsx", 74, "Carl_Sums_2021-12-31 23-59-59 ", kRawGroupOffice, "Carl"},
        {"deck.pptx", 75, "Eve_../.._2022-02-03 04-05-06 ", kRawGroupOffice, "Eve"},
        // A title of 1500 bytes is dropped: the author names the file.
        {"longtitle.docx", 73, "Bob_Bob_2020-01-02 03-04-05 ", kRawGroupOffice, "Bob"},
        // A deflate bomb inflates no further than its claimed 9000 bytes and gives no names.
        {"bomb.docx", 73, nullptr, kRawGroupNone, ""},
        {"text.odt", 123, nullptr, kRawGroupNone, ""},
        {"book.epub", 114, nullptr, kRawGroupNone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = Bytes(c.file);
        FileZIPAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
        EXPECT_EQ(scratch.typeId, 72u);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->analyser = &analyser;
        const int64_t ended = FeedAll(*tracker, InBlock(file, 40), 100);
        ASSERT_GE(ended, 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(tracker->typeId, c.type);
        const std::string sectors = "100-" + std::to_string(100 + ended) + "_";
        EXPECT_EQ(tracker->nameStem, c.stem ? std::string(c.stem) : sectors);
        EXPECT_EQ(tracker->groupKind, c.groupKind);
        EXPECT_EQ(tracker->groupName, c.group);
        // A stem from a hostile title never reaches a path as it is.
        EXPECT_EQ(SanitizeTagText(tracker->nameStem).find('/'), std::string::npos);
    }
}

TEST_F(DocumentCarving, CorePropertiesNeverExpandDeclaredEntities)
{
    const std::vector<uint8_t> file = Bytes("laughs.docx");
    FileZIPAnalyser analyser;
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
    ASSERT_GE(FeedAll(*tracker, InBlock(file, 40), 0), 0);
    EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
    const auto& tags = static_cast<FileZIPAnalyser::ZIPRawFileInfo&>(*tracker).Tags();
    for (const std::string* text :
         std::vector<const std::string*>{&tags.title, &tags.author, &tags.lastAuthor, &tracker->nameStem}) {
        EXPECT_EQ(text->find("lol"), std::string::npos) << *text;
        EXPECT_LT(text->size(), 200u);
    }
}

TEST_F(DocumentCarving, ZipFromTheZipToolAlsoWithDataDescriptors)
{
    KV_REQUIRE_TOOL("zip");
    kvtest::RunOrFail(
        {"sh", "-c", "cd '" + s_dir->path() + "' && rm -f plain.zip && zip -q plain.zip plain.bin"});
    kvtest::RunOrFail({"sh", "-c", "cd '" + s_dir->path() + "' && zip -q - - < plain.bin > piped.zip"});
    for (const char* name : {"plain.zip", "piped.zip"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = Bytes(name);
        FileZIPAnalyser analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        ASSERT_GE(FeedAll(*tracker, InBlock(file, 40), 7), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(tracker->typeId, 72u);
        EXPECT_EQ(tracker->groupKind, kRawGroupNone);
        EXPECT_TRUE(tracker->groupName.empty());
    }
}

TEST_F(DocumentCarving, ZipWalkFollowsRecordsOnTheDevice)
{
    KV_REQUIRE_TOOL("zip");
    kvtest::RunOrFail(
        {"sh", "-c", "cd '" + s_dir->path() + "' && rm -f walk.zip && zip -q walk.zip plain.bin"});
    kvtest::RunOrFail({"sh", "-c", "cd '" + s_dir->path() + "' && zip -q - - < plain.bin > walkpiped.zip"});
    struct Case {
        const char* file;
        uint32_t type;
        const char* stem;
    };
    for (const Case& c : {Case{"report.docx", 73, "[Content_Types].xml"}, Case{"text.odt", 123, "mimetype"},
                          Case{"walk.zip", 72, "plain.bin"}, Case{"walkpiped.zip", 72, "-"}}) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = Bytes(c.file);
        std::vector<uint8_t> image(64 * kSector, 0);
        std::memcpy(image.data() + 5 * kSector, file.data(), file.size());
        kvtest::MemoryDevice device(image, kSector);
        FileZIPAnalyser analyser;
        CRawFileInfo info;
        info.startSector = 5;
        ASSERT_TRUE(analyser.FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(info.typeId, c.type);
        EXPECT_EQ(info.nameStem, c.stem);
    }
}

TEST_F(DocumentCarving, ZipCorruptCasesEndCleanly)
{
    const std::vector<uint8_t> docx = Bytes("report.docx");
    // Cut by the end of the block in the middle of a record: the tracker hands over to the walk
    // with size 0, and the walk on a device that ends there keeps what it could follow.
    {
        std::vector<uint8_t> block = InBlock(docx, 4);
        FileZIPAnalyser analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        FeedAll(*tracker, block, 0);
        EXPECT_EQ(tracker->size, 0);
        tracker->EndTracking({}, -1);
        EXPECT_EQ(tracker->size, 0);
        kvtest::MemoryDevice device(block, kSector);
        CRawFileInfo info;
        analyser.FindFileEnd(&info, &device);
        EXPECT_LE(info.size, static_cast<int64_t>(block.size()));
    }
    // Hostile local headers: a name of 4000 bytes, sizes of all ones, an end record at the
    // block's last bytes.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        std::vector<uint8_t> block(8 * kSector, 0x41);
        const uint8_t local[30] = {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0};
        std::memcpy(block.data(), local, sizeof local);
        if (variant == 0) block[26] = 0xA0, block[27] = 0x0F;
        if (variant == 1)
            std::memset(block.data() + 18, 0xFF, 8), block[26] = 4, block[27] = 0, block[28] = 0;
        if (variant == 2) {
            block[26] = 4, block[27] = 0, block[28] = 0, block[29] = 0;
            std::memset(block.data() + 18, 0, 4);
            const uint8_t end[4] = {'P', 'K', 5, 6};
            std::memcpy(block.data() + 34, end, 4);
            std::memset(block.data() + 38, 0, block.size() - 38);
        }
        FileZIPAnalyser analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        FeedAll(*tracker, block, 0);
        EXPECT_LE(tracker->size, static_cast<int64_t>(block.size()));
        kvtest::MemoryDevice device(block, kSector);
        CRawFileInfo info;
        analyser.FindFileEnd(&info, &device);
        EXPECT_LE(info.size, static_cast<int64_t>(block.size()));
    }
}

TEST(OfficeTagFromXML, CoreMemberPastTheBlockIsHeldAndReadLater)
{
    // A stored core part (30-byte header, name, then the XML) lying across the end of a block.
    const std::string xml =
        "<?xml version=\"1.0\"?><cp:coreProperties><dc:title>Held</dc:title>"
        "<dcterms:modified>2021-12-31T23:59:59Z</dcterms:modified></cp:coreProperties>";
    std::vector<uint8_t> window(6 * kSector, 0);
    uint8_t header[30] = {'P', 'K', 3, 4};
    const std::string name = "docProps/core.xml";
    header[18] = static_cast<uint8_t>(xml.size());
    header[22] = static_cast<uint8_t>(xml.size());
    header[26] = static_cast<uint8_t>(name.size());
    const size_t at = 2 * kSector + 400;  // the header in sector 2, 400 bytes in
    std::memcpy(window.data() + at, header, 30);
    std::memcpy(window.data() + at + 30, name.data(), name.size());
    std::memcpy(window.data() + at + 30 + name.size(), xml.data(), xml.size());

    Tolvik::OfficeTagFromXML& reader = Tolvik::OfficeTagFromXML::Instance();
    Tolvik::OfficeTagFromXML::Pending pending;
    DocumentTags tags;
    uint32_t flag = 0;
    RawScanContext context;
    context.window = std::span<const uint8_t>(window.data(), 3 * kSector);  // the block ends after sector 2
    context.sectorOffset = 2 * kSector;
    EXPECT_FALSE(reader.ReadCoreMember(12, kSector, 400, &context, header, &tags, &pending, &flag));
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(pending.sector, 12);
    // A second such call keeps the first held position.
    EXPECT_FALSE(reader.ReadCoreMember(12, kSector, 450, &context, header, &tags, &pending, &flag));
    EXPECT_EQ(pending.offset, 400u);
    // Three sectors later the next block holds the rest; the held sector is read.
    context.window = window;
    context.sectorOffset = 5 * kSector;
    EXPECT_TRUE(reader.ReadCoreMember(15, kSector, 400, &context, header, &tags, &pending, &flag));
    EXPECT_EQ(tags.title, "Held");
    EXPECT_EQ(tags.modified, "2021-12-31 23-59-59 ");
    EXPECT_EQ(pending.sector, 0);
    // Sizes over 10239 bytes are refused.
    header[22] = 0xFF, header[23] = 0x27;
    EXPECT_FALSE(reader.ReadCoreMember(15, kSector, 400, &context, header, &tags, &pending, &flag));
}

TEST_F(DocumentCarving, CompoundDocumentsSizedTypedAndNamedFromSummary)
{
    struct Case {
        const char* file;
        uint32_t type;
        const char* stemPrefix;
        int32_t groupKind;
        const char* group;
    };
    const Case cases[] = {
        {"budget.doc", 23, "Bob_Budget_2020-01-0", kRawGroupOffice, "Bob"},
        // A workbook whose second entry is "Workbook" stays Excel though another entry is "WordDocument".
        {"sheet.xls", 71, "200-", kRawGroupNone, ""},
        {"other.bin", 41, "200-", kRawGroupNone, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = Bytes(c.file);
        const std::string kind = kvtest::RunOrFail({"file", File(c.file)});
        ASSERT_TRUE(kind.find("Composite Document File") != std::string::npos ||
                    kind.find("CDFV2") != std::string::npos)
            << kind;
        FileOLEAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->typeId = scratch.typeId;
        ASSERT_GE(FeedAll(*tracker, InBlock(file, file.size() / kSector + 4), 200), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(tracker->typeId, c.type);
        EXPECT_EQ(tracker->nameStem.rfind(c.stemPrefix, 0), 0u) << tracker->nameStem;
        EXPECT_EQ(tracker->groupKind, c.groupKind);
        EXPECT_EQ(tracker->groupName, c.group);
        // The walk on the device gives the same size and kind.
        std::vector<uint8_t> image = InBlock(file, file.size() / kSector + 4);
        kvtest::MemoryDevice device(image, kSector);
        CRawFileInfo info;
        ASSERT_TRUE(analyser.FindFileEnd(&info, &device));
        EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(info.typeId, c.type);
        // A tracker that did not finish (pushed out of the active ones) is named by the walk.
        if (c.groupKind == kRawGroupOffice) {
            std::unique_ptr<CRawFileInfo> walked(analyser.CreateRawFileInfo());
            ASSERT_TRUE(analyser.FindFileEnd(walked.get(), &device));
            EXPECT_EQ(walked->nameStem.rfind(c.stemPrefix, 0), 0u) << walked->nameStem;
            EXPECT_EQ(walked->groupName, c.group);
        }
    }
}

// A compound document named by its sectors says the sectors it was carved with: its first and its
// last, also when its stated extent was cut (the last 48 KiB of hollow.xls were never written, so
// it ends where its data stops and is marked), at 512- and 4096-byte sectors, old data before it.
TEST_F(DocumentCarving, CompoundDocumentRangeNameSaysItsCarvedSectors)
{
    struct Case {
        const char* file;
        size_t carved;  // bytes
        bool guessed;
    };
    const Case cases[] = {{"sheet.xls", 6144, false}, {"hollow.xls", 512 + 1024 + 8192, true}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = Bytes(c.file);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(sectorSize));
            const size_t at = 81920;
            std::vector<uint8_t> image = carving::OldData(at, 3);
            image.resize(at + file.size() + 65536, 0);
            std::memcpy(image.data() + at, file.data(), file.size());
            const std::vector<carving::CarvedFile> carved = carving::CarveImage(image, sectorSize, 64);
            // The stem's blank after the range is cut, the name's counter follows it.
            const std::string name = std::to_string(at / sectorSize) + "-" +
                                     std::to_string((at + c.carved - 1) / sectorSize) + "000.XLS";
            const carving::CarvedFile* found = nullptr;
            for (const carving::CarvedFile& f : carved)
                if (f.name.size() > 4 && f.name.compare(f.name.size() - 4, 4, ".XLS") == 0) found = &f;
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->size, c.carved);
            EXPECT_EQ(found->guessed, c.guessed);
            EXPECT_EQ(found->name, name);
        }
    }
}

// libgsf keeps streams below 4096 bytes in the mini stream: the summary information then starts
// inside a sector (at its 64-byte mini sector) and runs on into the next one. The tracker still
// names and files the document from it, on 512- and on 4096-byte sectors.
TEST_F(DocumentCarving, CompoundDocumentSummaryInTheMiniStream)
{
    KV_REQUIRE_TOOL("gsf");
    const std::vector<uint8_t> file = Bytes("minutes.doc");
    ASSERT_FALSE(file.empty());
    const std::string kind = kvtest::RunOrFail({"file", File("minutes.doc")});
    ASSERT_NE(kind.find("Title: Minutes"), std::string::npos) << kind;
    for (const size_t sectorSize : {kSector, size_t{4096}}) {
        SCOPED_TRACE(sectorSize);
        std::vector<uint8_t> block((file.size() / sectorSize + 4) * sectorSize, 0);
        std::memcpy(block.data(), file.data(), file.size());
        FileOLEAnalyser analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(block, &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->typeId = scratch.typeId;
        tracker->startSector = 300;
        int result = 2;
        for (size_t i = 0; i < block.size() / sectorSize && result == 2; ++i) {
            RawScanContext context;
            context.window = block;
            context.sectorOffset = i * sectorSize;
            context.windowFirstSector = 300;
            context.blockEndSector = 300 + static_cast<int64_t>(block.size() / sectorSize);
            context.zeroTail = RawZeroTailBytes(&block[i * sectorSize], static_cast<uint32_t>(sectorSize));
            result = tracker->FeedSector(std::span<const uint8_t>(&block[i * sectorSize], sectorSize),
                                         300 + static_cast<int64_t>(i), &context);
        }
        ASSERT_EQ(result, 1);
        EXPECT_EQ(tracker->typeId, 23u);
        EXPECT_EQ(tracker->nameStem.rfind("Carol_Minutes_2021-03-0", 0), 0u) << tracker->nameStem;
        EXPECT_EQ(tracker->groupKind, kRawGroupOffice);
        EXPECT_EQ(tracker->groupName, "Carol");
        // The walk finds the summary in the mini stream through the FAT.
        kvtest::MemoryDevice device(block, static_cast<uint32_t>(sectorSize));
        std::unique_ptr<CRawFileInfo> walked(analyser.CreateRawFileInfo());
        ASSERT_TRUE(analyser.FindFileEnd(walked.get(), &device));
        EXPECT_EQ(walked->nameStem.rfind("Carol_Minutes_2021-03-0", 0), 0u) << walked->nameStem;
    }
    // The set cut at the block's end reads nothing past it.
    size_t at = kSector;
    while (at + 4 <= file.size() && (at % kSector == 0 || std::memcmp(&file[at], "\xFE\xFF\0\0", 4) != 0))
        ++at;
    ASSERT_LT(at + 4, file.size());
    ASSERT_GT(at % kSector + 124, kSector);  // the set runs on into the next sector
    std::vector<uint8_t> cut(file.begin() + (at / kSector) * kSector,
                             file.begin() + (at / kSector + 1) * kSector);
    std::vector<uint8_t> header(file.begin(), file.begin() + kSector);
    header.insert(header.end(), cut.begin(), cut.end());
    FileOLEAnalyser analyser;
    std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
    EXPECT_EQ(FeedAll(*tracker, header, 10), -1);
    EXPECT_EQ(tracker->size, 0);
}

TEST_F(DocumentCarving, CompoundDocumentCorruptCasesEndCleanly)
{
    const std::vector<uint8_t> original = Bytes("budget.doc");
    // A DIFAT chain that loops on itself, one that steps back, FAT sectors past the device, and
    // a header that lists no FAT sector at all.
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        std::vector<uint8_t> file = original;
        auto put = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
        if (variant == 0 || variant == 1) {
            put(68, 2);  // first DIFAT sector: compound sector 2
            put(72, 1);
            const size_t difat = 3 * kSector;
            for (size_t i = 0; i < 127; ++i) put(difat + 4 * i, 0xFFFFFFFF);
            put(difat + 4 * 127, variant == 0 ? 2 : 1);
        }
        if (variant == 2)
            for (size_t i = 1; i < 109; ++i) put(76 + 4 * i, 0x00FFFFF0 + static_cast<uint32_t>(i));
        if (variant == 3) put(76, 0xFFFFFFFF);
        FileOLEAnalyser analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        std::vector<uint8_t> image = InBlock(file, file.size() / kSector + 4);
        FeedAll(*tracker, image, 0);
        EXPECT_LE(tracker->size, static_cast<int64_t>(image.size()));
        kvtest::MemoryDevice device(image, kSector);
        CRawFileInfo info;
        analyser.FindFileEnd(&info, &device);
        if (variant >= 2) {
            EXPECT_EQ(info.size, 0);
        }
        EXPECT_LE(info.size, static_cast<int64_t>(image.size()));
    }
}

// A PDF with an information dictionary, written by ghostscript.
std::string MakePdf(const kvtest::TempDir& dir, const std::string& name, const std::string& docinfo)
{
    kvtest::RunOrFail({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o",
                       dir.File(name), "-c",
                       "[ " + docinfo +
                           " /DOCINFO pdfmark /Helvetica findfont 20 scalefont setfont 72 720 moveto "
                           "(Kestrova carving test page) show showpage"});
    return dir.File(name);
}

TEST_F(DocumentCarving, PdfTrackerEndsAtEofAndNamesFromInformation)
{
    KV_REQUIRE_TOOL("gs");
    struct Case {
        const char* docinfo;
        const char* stem;
        const char* group;
    };
    const Case cases[] = {
        {"/Title (Report) /Author (Ann) /Creator (Writer) /ModDate (D:20200102030405Z) "
         "/CreationDate (D:20190506070809Z)",
         "Report2020-01-02 03-04-05", "Ann"},
        // A title with a digit is dropped: the Author entry names the file.
        {"/Title (Report 7) /Author (Ann) /Creator (Writer) /ModDate (D:20200102030405Z)",
         "Ann2020-01-02 03-04-05", "Ann"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.docinfo);
        const std::vector<uint8_t> file =
            kvtest::ReadFileBytes(MakePdf(*s_dir, "doc" + std::to_string(n++) + ".pdf", c.docinfo));
        BruteForce::PdfAnalyzer analyser;
        CRawFileInfo scratch;
        ASSERT_EQ(analyser.MatchHeader(std::span<const uint8_t>(file.data(), kSector), &scratch), 1);
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->analyser = &analyser;
        ASSERT_GE(FeedAll(*tracker, InBlock(file, (file.size() + 4 * kSector) / kSector), 30), 0);
        EXPECT_EQ(tracker->size, static_cast<int64_t>(file.size()));
        EXPECT_EQ(tracker->typeId, 50u);
        EXPECT_EQ(tracker->nameStem, c.stem);
        EXPECT_EQ(tracker->groupKind, kRawGroupPdf);
        EXPECT_EQ(tracker->groupName, c.group);
        // The walk finds the same end, after zero fill or old data.
        for (uint8_t after : {0x00, 0x5A}) {
            std::vector<uint8_t> image = InBlock(file, file.size() / kSector + 8);
            std::fill(image.begin() + static_cast<ptrdiff_t>(file.size()), image.end(), after);
            kvtest::MemoryDevice device(image, kSector);
            FilePDFAnalyser walk;
            CRawFileInfo info;
            ASSERT_TRUE(walk.FindFileEnd(&info, &device));
            EXPECT_EQ(info.size, static_cast<int64_t>(file.size()));
        }
    }
}

TEST(PdfAnalyzer, HeaderChecksAndIllustrator)
{
    auto sector = [](const std::string& text) {
        std::vector<uint8_t> bytes(kSector, 0);
        std::memcpy(bytes.data(), text.data(), std::min(text.size(), kSector));
        return bytes;
    };
    struct Case {
        std::string text;
        int match;
        uint32_t type;  // after the tracker's first sector
    };
    const Case cases[] = {
        {"%PDF-1.7\n", 1, 50},
        {"%!PS-Adobe-3.0\n%%Creator: Adobe Illustrator(R) 24.0\n", 1, 5},
        {"%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: Adobe Illustrator(R) 24.0\n", 0, 0},
        {"%!PS-Adobe-3.0\n%%Creator: dvips\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<uint8_t> bytes = sector(c.text);
        BruteForce::PdfAnalyzer analyser;
        CRawFileInfo scratch;
        EXPECT_EQ(analyser.MatchHeader(bytes, &scratch), c.match);
        if (!c.match) continue;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        FeedAll(*tracker, bytes, 0);
        EXPECT_EQ(tracker->typeId, c.type);
    }
}

TEST(PdfInfoReader, ValuesAndDates)
{
    PdfInfoReader reader;
    DocumentTags tags;
    static const char kInfo[] =
        "1 0 obj <</Author (\xFE\xFF\x00"
        "A\x00n\x00n) /Creator (a:b) /Title (..) "
        "/CreationDate (D:2019) /ModDate (D:20210102030405Z)>> endobj";
    const std::string info(kInfo, sizeof(kInfo) - 1);
    const std::vector<uint8_t> bytes(info.begin(), info.end());
    EXPECT_TRUE(reader.ParseInfo(bytes, &tags));
    EXPECT_EQ(tags.lastAuthor, "Ann");  // UTF-16BE with its byte-order mark
    EXPECT_EQ(tags.author, "a_b");
    EXPECT_EQ(tags.title, "..");
    EXPECT_EQ(tags.created, "");
    EXPECT_EQ(tags.modified, "2021-01-02 03-04-05");
    // A value of 512 bytes in UTF-16 and keys at the very end of the bytes read nothing outside them.
    std::string wide = "obj /Author (\xFE\xFF";
    wide += std::string(600, 'A');
    wide += ") /Creator";
    DocumentTags other;
    reader.ParseInfo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()),
                     &other);
    EXPECT_LE(other.lastAuthor.size(), 25u);
}

TEST(PdfTracker, CorruptCasesEndCleanly)
{
    // A cross-reference offset far past the device, a marker without a trailer below 20,480
    // bytes, and a PDF that never ends: no crash, ends bounded by what was fed.
    const std::string bodies[] = {
        "%PDF-1.4\n1 0 obj <</Author (Ann) /Creator (Writer)>> endobj\nstartxref\n99999999999999\n%%EOF\n",
        "%PDF-1.4\n1 0 obj <</Title (Mid)>> endobj\n%%EOF\n",
        "%PDF-1.4\n",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        std::vector<uint8_t> block(16 * kSector, 0);
        std::memcpy(block.data(), body.data(), body.size());
        BruteForce::PdfAnalyzer analyser;
        std::unique_ptr<CRawFileInfo> tracker(analyser.CreateRawFileInfo());
        tracker->analyser = &analyser;
        const int64_t ended = FeedAll(*tracker, block, 0);
        if (body.find("startxref") != std::string::npos) {
            EXPECT_EQ(tracker->size, static_cast<int64_t>(body.size()));
        } else {
            EXPECT_EQ(ended, -1);
            tracker->EndTracking({}, -1);
            ASSERT_NE(tracker->analyser, nullptr);
            kvtest::MemoryDevice device(block, kSector);
            tracker->analyser->FindFileEnd(tracker.get(), &device);
            EXPECT_LE(tracker->size, static_cast<int64_t>(block.size()));
        }
    }
}

TEST(DocumentRegistry, KeysReachTheDocumentAnalysers)
{
    CRawAnalyserRegistry& registry = CRawAnalyserRegistry::Instance();
    const auto& magic4 = registry.GetMagic4Map(1);
    auto at = [&](uint32_t key) { return magic4.count(key) ? magic4.at(key) : nullptr; };
    EXPECT_NE(dynamic_cast<FileZIPAnalyser*>(at(RawKey4('P', 'K', 3, 4))), nullptr);
    EXPECT_NE(dynamic_cast<BruteForce::PdfAnalyzer*>(at(RawKey4('%', 'P', 'D', 'F'))), nullptr);
    EXPECT_NE(dynamic_cast<FileOLEAnalyser*>(at(RawKey4(0xD0, 0xCF, 0x11, 0xE0))), nullptr);
    EXPECT_NE(dynamic_cast<FileLowDocAnalyser*>(at(RawKey4(0xDB, 0xA5, 0x2D, 0x00))), nullptr);
    EXPECT_NE(dynamic_cast<FileLowDocAnalyser*>(at(RawKey4(0x94, 0xA6, 0x2E, 0x00))), nullptr);
    // "%!" is offered to the PDF analyser first (the EPS analyser, when registered, after it).
    const auto range = registry.GetMagic2Map(1).equal_range(RawKey2('%', '!'));
    ASSERT_NE(range.first, range.second);
    EXPECT_NE(dynamic_cast<BruteForce::PdfAnalyzer*>(range.first->second), nullptr);
    // The keyless list offers LHA first, tar later and Password Safe last.
    std::vector<int> keyless;
    for (IRawFileAnalyser* a : registry.GetKeylessList(1)) {
        if (dynamic_cast<Tolvik::LZHAnalyser*>(a)) keyless.push_back(1);
        if (dynamic_cast<RawSpeed::TARAnalyser*>(a)) keyless.push_back(6);
        if (dynamic_cast<RawSpeed::PSAFE3Analyser*>(a)) keyless.push_back(9);
    }
    EXPECT_EQ(keyless, (std::vector<int>{1, 6, 9}));
    // gzip and tar stand under their 2-byte keys.
    EXPECT_EQ(registry.GetMagic2Map(1).count(RawKey2(0x1F, 0x8B)), 1u);
    EXPECT_EQ(registry.GetMagic2Map(1).count(RawKey2('u', 's')), 1u);
    // One instance per entry: the two old-document keys do not share an object.
    EXPECT_NE(at(RawKey4(0xDB, 0xA5, 0x2D, 0x00)), at(RawKey4(0x94, 0xA6, 0x2E, 0x00)));
}

}  // namespace
