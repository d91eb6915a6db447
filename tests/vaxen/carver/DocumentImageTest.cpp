// The deep scan's carver over documents written with the real tools (python's zipfile for
// Office Open XML, OpenDocument and EPUB packages, ghostscript for PDF, a small writer of the
// compound-document layout, gzip, tar, gcab and sqlite3) placed at chosen
// sectors of a raw image with dd: scan-image --deep lists and recovers them; every carved file
// must equal its original byte for byte and be named and grouped after its metadata.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

TEST(DocumentImageTest, DocumentsAtKnownSectorsAreCarvedExactlyAndNamed)
{
    KV_REQUIRE_TOOL("python3");
    for (const char* tool : {"gs", "gzip", "tar", "gcab", "sqlite3", "gsf"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_documents.py", dir.path()});
    kvtest::RunOrFail(
        {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", dir.File("doc.pdf"), "-c",
         "[ /Title (Report) /Author (Ann) /Creator (Writer) /ModDate (D:20200102030405Z) /DOCINFO "
         "pdfmark /Helvetica findfont 20 scalefont setfont 72 720 moveto (carved) show showpage"});
    kvtest::RunOrFail(
        {"sh", "-c",
         "cd '" + dir.path() +
             "' && gzip -c plain.bin > plain.gz && mkdir -p tree/empty && "
             "cp plain.bin tree/ && tar --format=ustar -b 1 -cf tree.tar tree && gcab -c box.cab plain.bin "
             "&& "
             "sqlite3 notes.db 'CREATE TABLE t(a); INSERT INTO t VALUES (hex(randomblob(3000)));'"});
    struct Placed {
        const char* file;
        uint64_t sector;
        const char* listed;  // a text the carved file's name holds
        const char* folder;  // the folder it is listed in
    };
    const Placed placed[] = {
        {"report.docx", 100, "Ann_Report_2020-01-02 03-04-05", "/Office/Word/Ann/"},
        {"sums.xlsx", 300, "Carl_Sums_2021-12-31 23-59-59", "/Office/Excel/Carl/"},
        {"text.odt", 500, ".ODT", "/odt/"},
        {"book.epub", 700, ".EPUB", "/epub/"},
        {"doc.pdf", 900, "Report2020-01-02 03-04-05", "/PDF/Ann/"},
        {"budget.doc", 1100, "Bob_Budget_2020-01-0", "/Office/Word/Bob/"},
        {"plain.gz", 1300, ".GZ", "/gz/"},
        {"tree.tar", 1500, ".TAR", "/tar/"},
        {"box.cab", 1700, ".CAB", "/cab/"},
        {"notes.db", 1900, ".FCPEVENT", "/fcpevent/"},
        // Written by gsf: its summary information lies in the mini stream.
        {"minutes.doc", 2100, "Carol_Minutes_2021-03-0", "/Office/Word/Carol/"},
    };
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 4ull << 20));
    for (const Placed& p : placed) {
        kvtest::RunOrFail({"dd", "if=" + dir.File(p.file), "of=" + image, "bs=512",
                           "seek=" + std::to_string(p.sector), "conv=notrunc", "status=none"});
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.file);
        const auto found = recovered.find(kvtest::Sha256OfFile(dir.File(p.file)));
        ASSERT_NE(found, recovered.end()) << "not carved exactly\n" << run.output;
        EXPECT_NE(found->second.find(p.listed), std::string::npos) << found->second;
        EXPECT_NE(run.output.find(std::string(p.folder) + found->second), std::string::npos) << run.output;
    }
}

// Office files written by Office itself, as Debian ships them (ClamAV's test files, the samples of
// Perl's Excel reader), among old data: each is named after its summary information and dated by
// it. The presentation keeps its FAT and directory right after the header and its summary stream
// near its end, so the summary lies past the sectors that size the file.
TEST(DocumentImageTest, RealOfficeFilesAreNamedAndDatedFromTheirSummary)
{
    struct Real {
        const char* path;
        size_t bytes;        // what the file's FAT covers (a stray byte may follow it)
        const char* listed;  // in the carved file's name
        const char* folder;  // the folder it is listed in
        int year;            // of its recovered modification time, the creation time the summary gives
    };
    const Real reals[] = {
        {"/usr/share/clamav-testfiles/clam.ppt", 33792, "unKnown_This is a ClamAV test fi_2008-06-03",
         "/Office/PowerPoint/unKnown/", 2008},
        {"/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/Test95.xls", 14336,
         "kawait_kawait_2000-09-20", "/Office/Excel/kawait/", 2000},
    };
    for (const Real& r : reals)
        if (access(r.path, R_OK) != 0) KV_TOOL_MISSING(std::string(r.path) + " is not installed");
    kvtest::TempDir dir;
    std::vector<uint8_t> image(64 * 512, 0);
    uint32_t seed = 7;
    for (const Real& r : reals) {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(r.path);
        ASSERT_GE(bytes.size(), r.bytes) << r.path;
        image.insert(image.end(), bytes.begin(), bytes.end());
        image.resize((image.size() + 511) / 512 * 512, 0);
        for (int i = 0; i < 8 * 512; ++i)
            image.push_back(static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24));
    }
    image.resize(image.size() + 64 * 1024, 0);
    ASSERT_TRUE(kvtest::WriteFileBytes(dir.File("raw.img"), image));
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", dir.File("raw.img"), "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    for (const Real& r : reals) {
        SCOPED_TRACE(r.path);
        const size_t at = run.output.find(r.folder + std::string(r.listed));
        ASSERT_NE(at, std::string::npos) << run.output;
        const std::string name = run.output.substr(at + std::strlen(r.folder),
                                                   run.output.find('\n', at) - at - std::strlen(r.folder));
        std::string path;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.File("out")))
            if (entry.path().filename() == name) path = entry.path().string();
        ASSERT_FALSE(path.empty()) << name << " not recovered";
        std::vector<uint8_t> original = kvtest::ReadFileBytes(r.path);
        original.resize(r.bytes);
        EXPECT_EQ(kvtest::ReadFileBytes(path), original);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        struct tm local {};
        localtime_r(&st.st_mtime, &local);
        EXPECT_EQ(local.tm_year + 1900, r.year);
    }
}

TEST(DocumentImageTest, DeletedDocumentsOfAFat32VolumeAreCarved)
{
    for (const char* tool : {"python3", "mkfs.vfat", "mcopy", "sqlite3"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_documents.py", dir.path()});
    kvtest::RunOrFail({"sqlite3", dir.File("notes.db"),
                       "CREATE TABLE t(a); INSERT INTO t VALUES (hex(randomblob(3000)));"});
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "DOCS", {"-s", "1"}));
    const char* files[] = {"report.docx", "budget.doc", "text.odt", "notes.db"};
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(file), file));
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsDelete(image, file));
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    for (const char* file : files)
        EXPECT_TRUE(recovered.count(kvtest::Sha256OfFile(dir.File(file)))) << file << " not carved exactly\n"
                                                                           << run.output;
}

// Workbooks Excel 95 and 97 wrote (the samples Spreadsheet::ParseExcel ships): an Excel 97 workbook
// with macros lists its summary stream past the first directory sector, which the summary's own
// sector follows far after the directory; a Japanese author is written in code page 932. Each is
// carved exactly and named after its summary.
TEST(DocumentImageTest, Excel95And97WorkbooksAreNamedFromTheirSummary)
{
    const std::string samples = "/usr/share/doc/libspreadsheet-parseexcel-perl/examples/sample/Excel/";
    if (!std::filesystem::exists(samples + "Test97J.xls"))
        GTEST_SKIP() << "needs the Excel samples of libspreadsheet-parseexcel-perl";
    kvtest::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> workbooks = {
        {"Test95.xls", "/Office/Excel/kawait/kawait_kawait_2000-09-20"},
        {"Test97.xls", "/Office/Excel/kawait/kawait_kawait_2000-09-20"},
        {"Test97J.xls", "/Office/Excel/kawait/kawait_kawait_2000-09-20"},
        {"AuthorK.xls", "/Office/Excel/\xe6\xb2\xb3\xe9\xa6\xac\xe5\xb1\x8b/"},
    };
    const std::string image = dir.File("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 2ull << 20));
    uint64_t sector = 128;
    for (const auto& [file, listed] : workbooks) {
        kvtest::RunOrFail({"dd", "if=" + samples + file, "of=" + image, "bs=512",
                           "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
        sector += 128;
    }
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    for (const auto& [file, listed] : workbooks) {
        SCOPED_TRACE(file);
        const auto found = recovered.find(kvtest::Sha256OfFile(samples + file));
        ASSERT_NE(found, recovered.end()) << "not carved exactly\n" << run.output;
        EXPECT_NE(run.output.find(listed), std::string::npos) << run.output;
    }
}

}  // namespace
