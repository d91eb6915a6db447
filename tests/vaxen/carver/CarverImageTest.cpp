// The deep scan's carver over images written with the real tools: JPEGs from ImageMagick and
// cjpeg (baseline, progressive, greyscale), EXIF set by exiftool in both byte orders with
// hostile maker and model values, HTML and UTF-16 pages, placed at chosen sectors of a raw image
// with dd and, deleted, on a FAT32 image. scan-image --deep lists and recovers them; every carved
// file must equal its original byte for byte and carry the name and group its metadata gives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

struct Placed {
    std::string file;    // host file written into the image
    uint64_t sector;     // where it starts
    std::string expect;  // expected listing path before the three-digit counter; empty: not carved
};

// Every regular file below a folder: file name -> sha256.
void HashTree(const std::string& dir, std::map<std::string, std::string>* out)
{
    for (const auto& [name, hash] : kvtest::HashFilesBelow(dir)) (*out)[name] = hash;
}

struct DeepScan {
    int status = -1;
    std::vector<std::string> files;                // listing paths of files
    std::map<std::string, std::string> recovered;  // recovered file name -> sha256
    std::string output;
};

DeepScan RunDeepScan(const std::string& image, const std::string& dest)
{
    DeepScan scan;
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dest});
    scan.status = run.status;
    scan.output = run.output + run.errors;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 4 || (line[0] != 'L' && line[0] != 'D') || line[1] != ' ' || line.back() == '/')
            continue;
        const size_t space = line.find(' ', 2);
        if (space != std::string::npos)
            scan.files.push_back(kvtest::WithoutPartitionPrefix(line.substr(space + 1)));
    }
    HashTree(dest, &scan.recovered);
    return scan;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

uint64_t EndSector(const std::string& file, uint64_t start)
{
    const uint64_t size = kvtest::ReadFileBytes(file).size();
    return start + (size + 511) / 512 - 1;
}

class CarverImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"convert", "cjpeg", "exiftool"}) KV_REQUIRE_TOOL(tool);
    }

    static void TearDownTestSuite() { s_pictures.reset(); }

    // Pictures live in a folder shared by the tests (made once); images and outputs in each
    // test's own folder.
    std::string Make(const std::string& name)
    {
        static const std::set<std::string> kShared = {"in.ppm",    "base.jpg",      "prog.jpg",  "grey.jpg",
                                                      "mm.jpg",    "ii.jpg",        "dots.jpg",  "long.jpg",
                                                      "plain.jpg", "plaingrey.jpg", "page.html", "wide.htm"};
        return kShared.count(name) && s_pictures ? s_pictures->File(name) : dir.File(name);
    }

    // A colour picture as PPM for cjpeg, and its JPEG forms.
    void MakePictures()
    {
        if (s_pictures) return;
        s_pictures = std::make_unique<kvtest::TempDir>();
        kvtest::RunOrFail({"convert", "-seed", "7", "-size", "320x240", "plasma:fractal", Make("in.ppm")});
        kvtest::RunOrFail({"convert", Make("in.ppm"), "-quality", "85", Make("base.jpg")});
        kvtest::RunOrFail({"cjpeg", "-progressive", "-outfile", Make("prog.jpg"), Make("in.ppm")});
        kvtest::RunOrFail({"cjpeg", "-grayscale", "-outfile", Make("grey.jpg"), Make("in.ppm")});
        // EXIF in both byte orders; exiftool keeps the JFIF segment and puts the Exif block after it.
        Exif("base.jpg", "mm.jpg",
             {"-Make=Foo", "-Model=Foo Cam 5", "-DateTimeOriginal=2019:05:04 10:20:30"});
        Exif("base.jpg", "ii.jpg", {"-ExifByteOrder=Little-endian", "-Make=Bar", "-Model=Bar One"});
        Exif("base.jpg", "dots.jpg", {"-Make=..", "-Model=a/b"});
        Exif("base.jpg", "long.jpg", {"-Make=Foo", "-Model=" + std::string(300, 'x')});
        // A plain (no JFIF, no Exif) picture: the JFIF segment cut out, so it starts FF D8 FF DB.
        StripApp0("base.jpg", "plain.jpg");
        StripApp0("grey.jpg", "plaingrey.jpg");
        kvtest::WriteFileText(Make("page.html"),
                              "<!DOCTYPE html>\n<html><body><p>carved page</p></body></html>\n");
        std::vector<uint8_t> wide{0xFF, 0xFE};
        for (unsigned char c : std::string("<html><body>Gruesse aus Koeln</body></html>\n")) {
            wide.push_back(c);
            wide.push_back(0);
        }
        kvtest::WriteFileBytes(Make("wide.htm"), wide);
    }

    void Exif(const std::string& from, const std::string& to, const std::vector<std::string>& tags)
    {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(Make(from));
        kvtest::WriteFileBytes(Make(to), bytes);
        std::vector<std::string> argv{"exiftool", "-q", "-overwrite_original"};
        argv.insert(argv.end(), tags.begin(), tags.end());
        argv.push_back(Make(to));
        kvtest::RunOrFail(argv);
    }

    void StripApp0(const std::string& from, const std::string& to)
    {
        std::vector<uint8_t> bytes = kvtest::ReadFileBytes(Make(from));
        ASSERT_GE(bytes.size(), 24u);
        ASSERT_EQ(bytes[3], 0xE0);
        const size_t length = (size_t{bytes[4]} << 8) | bytes[5];
        bytes.erase(bytes.begin() + 2, bytes.begin() + 2 + 2 + static_cast<long>(length));
        ASSERT_EQ(bytes[3], 0xDB);
        kvtest::WriteFileBytes(Make(to), bytes);
    }

    void WriteAt(const std::string& image, const std::string& file, uint64_t sector)
    {
        kvtest::RunOrFail({"dd", "if=" + file, "of=" + image, "bs=512", "seek=" + std::to_string(sector),
                           "conv=notrunc", "status=none"});
    }

    kvtest::TempDir dir;
    static std::unique_ptr<kvtest::TempDir> s_pictures;
};

std::unique_ptr<kvtest::TempDir> CarverImageTest::s_pictures;

TEST_F(CarverImageTest, RawImageFilesComeBackByteExactNamedAndGrouped)
{
    MakePictures();
    auto stem = [this](const std::string& prefix, const std::string& file, uint64_t sector) {
        return prefix + std::to_string(sector) + "-" + std::to_string(EndSector(Make(file), sector));
    };
    const std::vector<Placed> placed = {
        {"base.jpg", 100, ""},       {"prog.jpg", 700, ""},   {"grey.jpg", 1300, ""}, {"mm.jpg", 1900, ""},
        {"ii.jpg", 2500, ""},        {"dots.jpg", 3100, ""},  {"long.jpg", 3700, ""}, {"plain.jpg", 4300, ""},
        {"plaingrey.jpg", 4900, ""}, {"page.html", 5500, ""}, {"wide.htm", 5600, ""},
    };
    std::map<std::string, std::string> expect = {
        {"base.jpg", "jpg/" + stem("", "base.jpg", 100)},
        {"prog.jpg", "jpg/" + stem("", "prog.jpg", 700)},
        {"grey.jpg", "jpg/" + stem("", "grey.jpg", 1300)},
        {"mm.jpg", "Camera/FOO/" + stem("FOO_Foo Cam 5_", "mm.jpg", 1900)},
        {"ii.jpg", "Camera/BAR/" + stem("BAR_Bar One_", "ii.jpg", 2500)},
        // ".." as maker and "a/b" as model reach no path: the folder is "_." and the slash is gone.
        {"dots.jpg", "Camera/_./" + stem("_._a_b_", "dots.jpg", 3100)},
        // A 300-character model is cut to 39 characters.
        {"long.jpg", "Camera/FOO/" + stem("FOO_" + std::string(39, 'x') + "_", "long.jpg", 3700)},
        {"plain.jpg", "jpg/" + stem("", "plain.jpg", 4300)},
        {"page.html", "htm/5500-5500_"},
        {"wide.htm", "htm/5600-5600_"},
    };
    const std::string image = Make("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 8ull << 20));
    for (const Placed& p : placed) WriteAt(image, Make(p.file), p.sector);

    const DeepScan scan = RunDeepScan(image, Make("out"));
    ASSERT_EQ(scan.status, 0) << scan.output;
    std::map<std::string, std::string> listedBy;  // expected prefix -> listed path
    for (const std::string& path : scan.files) {
        for (const auto& [file, prefix] : expect) {
            // The name is the stem, a counter of at least three digits and the type name.
            if (path.rfind(prefix, 0) == 0 && path.size() >= prefix.size() + 7) listedBy[file] = path;
        }
    }
    for (const auto& [file, prefix] : expect) {
        ASSERT_TRUE(listedBy.count(file)) << file << " not listed as " << prefix << "\n" << scan.output;
        const std::string name = BaseName(listedBy[file]);
        ASSERT_TRUE(scan.recovered.count(name)) << name << " not recovered";
        EXPECT_EQ(scan.recovered.at(name), kvtest::Sha256OfFile(Make(file))) << file;
    }
    // The greyscale picture without JFIF label fails the three-component check: not carved.
    EXPECT_EQ(scan.files.size(), expect.size()) << scan.output;
}

TEST_F(CarverImageTest, DeletedFilesOfAFat32VolumeAreCarvedByTheDeepScan)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    MakePictures();
    const std::string image = Make("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 64ull << 20, 32, "CARVE", {"-s", "1"}));
    for (const char* file : {"mm.jpg", "prog.jpg", "page.html"})
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, Make(file), std::string(file)));
    for (const char* file : {"mm.jpg", "prog.jpg", "page.html"})
        ASSERT_TRUE(kvtest::MtoolsDelete(image, file));
    const DeepScan scan = RunDeepScan(image, Make("out"));
    ASSERT_EQ(scan.status, 0) << scan.output;
    std::multimap<std::string, std::string> byHash;
    for (const auto& [name, hash] : scan.recovered) byHash.emplace(hash, name);
    for (const char* file : {"mm.jpg", "prog.jpg", "page.html"}) {
        EXPECT_TRUE(byHash.count(kvtest::Sha256OfFile(Make(file)))) << file << " not carved exactly\n"
                                                                    << scan.output;
    }
}

}  // namespace

namespace {

// FAT32 start-cluster recovery with the analysers registered: a deleted JPEG whose entry lost the
// high word of its first cluster (as Windows clears it) comes back from its real cluster, which
// the header probe recognises, not from the cluster the low word alone names.
TEST_F(CarverImageTest, Fat32DeletedJpegWithoutHighWordIsRecoveredFromItsRealCluster)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    MakePictures();
    const std::string image = Make("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 100ull << 20, 32, "HIGHWORD", {"-s", "1"}));
    // A deleted 70 MB file first: the picture then takes its slot in the root folder (so no
    // entry before it hints at its band) and clusters beyond 0x20000, while the cluster its low
    // word names lies in the old file's bytes.
    ASSERT_TRUE(kvtest::WriteFileBytes(Make("BIG.BIN"), std::vector<uint8_t>(70000000u, 0x55)));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, Make("BIG.BIN"), "BIG.BIN"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "BIG.BIN"));
    ASSERT_TRUE(kvtest::WriteFileBytes(Make("PHOTO.JPG"), kvtest::ReadFileBytes(Make("mm.jpg"))));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, Make("PHOTO.JPG"), "PHOTO.JPG"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "PHOTO.JPG"));

    // The root folder (cluster 2) of this layout: reserved sectors + FATs x FAT size.
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    ASSERT_GT(bytes.size(), 1024u);
    const uint64_t reserved = bytes[14] | (bytes[15] << 8);
    const uint64_t fats = bytes[16];
    const uint64_t fatSize = bytes[36] | (bytes[37] << 8) | (bytes[38] << 16) | (uint64_t{bytes[39]} << 24);
    const uint64_t root = (reserved + fats * fatSize) * 512;
    uint64_t entry = 0;
    for (uint64_t at = root; at + 32 <= root + 512; at += 32) {
        if (bytes[at] == 0xE5 &&
            std::string(reinterpret_cast<const char*>(&bytes[at + 1]), 10) == "HOTO   JPG") {
            entry = at;
            break;
        }
    }
    ASSERT_NE(entry, 0u) << "deleted entry not found";
    const uint32_t high = bytes[entry + 20] | (bytes[entry + 21] << 8);
    ASSERT_GE(high, 2u) << "the picture must start beyond cluster 0x20000";
    ASSERT_TRUE(kvtest::PatchFile(image, entry + 20, {0, 0}));

    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, image, "--recover", Make("out"), "--deleted-only"});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    std::map<std::string, std::string> recovered;
    HashTree(Make("out"), &recovered);
    // A deleted entry's lost first letter comes back as "#".
    ASSERT_TRUE(recovered.count("_HOTO.JPG")) << run.output;
    EXPECT_EQ(recovered["_HOTO.JPG"], kvtest::Sha256OfFile(Make("mm.jpg")));
}

}  // namespace

namespace {

// Side by side with photorec on the same raw image: every JPEG photorec recovers exactly, the
// deep scan recovers exactly too.
TEST_F(CarverImageTest, EveryJpegPhotorecRecoversExactlyIsCarvedExactly)
{
    KV_REQUIRE_TOOL("photorec");
    MakePictures();
    const std::string image = Make("raw.img");
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 8ull << 20));
    const std::vector<std::string> jpegs = {"base.jpg", "prog.jpg", "grey.jpg", "mm.jpg",
                                            "ii.jpg",   "dots.jpg", "long.jpg", "plain.jpg"};
    std::map<std::string, std::string> originals;  // sha256 -> file
    uint64_t sector = 64;
    for (const std::string& file : jpegs) {
        WriteAt(image, Make(file), sector);
        originals[kvtest::Sha256OfFile(Make(file))] = file;
        sector += 600;
    }
    ASSERT_EQ(mkdir(Make("pr").c_str(), 0700), 0);
    // photorec keeps its log in the working folder; /d names where its findings go.
    kvtest::Run({"photorec", "/d", Make("pr/f"), "/cmd", image,
                 "partition_none,options,paranoid,fileopt,everything,enable,search"});
    std::map<std::string, std::string> theirs;
    HashTree(Make("pr"), &theirs);
    size_t exact = 0;
    const DeepScan ours = RunDeepScan(image, Make("out"));
    ASSERT_EQ(ours.status, 0) << ours.output;
    std::set<std::string> ourHashes;
    for (const auto& [name, hash] : ours.recovered) ourHashes.insert(hash);
    for (const auto& [name, hash] : theirs) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg" || !originals.count(hash)) continue;
        ++exact;
        EXPECT_TRUE(ourHashes.count(hash)) << originals[hash] << " recovered by photorec as " << name;
    }
    EXPECT_GT(exact, 0u) << "photorec recovered no JPEG exactly";
}

// A file cut short on the disk (the rest of it overwritten or never written) with a whole file of
// its type in the next sector: the broken file's walk finds the end of the next file. The next file
// comes back whole, as photorec writes it; the broken one ends where the next one starts, marked
// as guessed (exit 3), and never takes the next file's bytes as its own.
TEST_F(CarverImageTest, ATruncatedFileEndsWhereTheWholeFileAfterItStarts)
{
    KV_REQUIRE_TOOL("photorec");
    KV_REQUIRE_TOOL("gs");
    const std::string pdf = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o ";
    kvtest::RunOrFail(
        {"convert", "-seed", "3", "-size", "400x300", "plasma:fractal", "-quality", "90", Make("a.jpg")});
    kvtest::RunOrFail(
        {"convert", "-seed", "4", "-size", "400x300", "plasma:fractal", "-quality", "90", Make("b.jpg")});
    kvtest::RunOrFail({"convert", "-seed", "5", "-size", "300x200", "plasma:fractal", Make("a.png")});
    kvtest::RunOrFail({"convert", "-seed", "6", "-size", "300x200", "plasma:fractal", Make("b.png")});
    kvtest::RunOrFail({"convert", "-seed", "5", "-size", "300x200", "plasma:fractal", Make("a.gif")});
    kvtest::RunOrFail({"convert", "-seed", "6", "-size", "300x200", "plasma:fractal", Make("b.gif")});
    kvtest::RunOrFail(
        {"sh", "-c",
         pdf + Make("a.pdf") +
             " -c '/Helvetica findfont 20 scalefont setfont 72 720 moveto (First) show showpage "
             "72 720 moveto (Second) show showpage' && " +
             pdf + Make("b.pdf") +
             " -c '/Helvetica findfont 20 scalefont setfont 72 720 moveto (Other) show showpage'"});
    for (const std::string type : {"jpg", "png", "gif", "pdf"}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> cut = kvtest::ReadFileBytes(Make("a." + type));
        const std::vector<uint8_t> whole = kvtest::ReadFileBytes(Make("b." + type));
        ASSERT_GT(cut.size(), 1000u);
        cut.resize(cut.size() * 2 / 5);
        const uint64_t cutSectors = (cut.size() + 511) / 512;
        kvtest::WriteFileBytes(Make("cut." + type), cut);
        const std::string image = Make(type + ".img");
        ASSERT_TRUE(kvtest::MakeSparseFile(image, 4ull << 20));
        WriteAt(image, Make("cut." + type), 64);
        WriteAt(image, Make("b." + type), 64 + cutSectors);

        const std::string theirs = Make("pr-" + type);
        ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
        // In a folder of its own: photorec keeps its session and log in the working folder.
        kvtest::Run({"sh", "-c",
                     "cd '" + theirs + "' && photorec /d '" + theirs + "/f' /cmd '" + image +
                         "' partition_none,options,paranoid,fileopt,everything,enable,search"});
        std::map<std::string, std::string> recoveredByPhotorec;
        HashTree(theirs, &recoveredByPhotorec);
        bool photorecWhole = false;
        for (const auto& [name, hash] : recoveredByPhotorec)
            photorecWhole |= hash == kvtest::Sha256OfFile(Make("b." + type));
        EXPECT_TRUE(photorecWhole) << "photorec did not write the whole file";

        const DeepScan scan = RunDeepScan(image, Make("out-" + type));
        EXPECT_EQ(scan.status, 3) << scan.output;
        size_t wholeFiles = 0, guessed = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Make("out-" + type))) {
            if (!entry.is_regular_file()) continue;
            const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(entry.path().string());
            if (bytes == whole) {
                ++wholeFiles;
                continue;
            }
            // The broken file's own bytes, at most up to the next file's sector.
            const std::string name = entry.path().filename().string();
            EXPECT_LE(bytes.size(), cutSectors * 512) << name;
            EXPECT_TRUE(std::equal(bytes.begin(),
                                   bytes.begin() + static_cast<long>(std::min(cut.size(), bytes.size())),
                                   cut.begin()))
                << name;
            ++guessed;
        }
        EXPECT_EQ(wholeFiles, 1u) << scan.output;
        EXPECT_EQ(guessed, 1u) << scan.output;
        size_t marked = 0;
        for (const std::string& path : scan.files) marked += path.find(" (end guessed)") != std::string::npos;
        EXPECT_EQ(marked, 1u) << scan.output;
    }
}

}  // namespace

namespace {

// Unmounts a FUSE mount when the test ends, however it ends.
struct MountGuard {
    std::string point;
    bool mounted = false;
    ~MountGuard()
    {
        if (mounted) kvtest::Unmount(point);
    }
};

TEST_F(CarverImageTest, DeletedFilesOfAnNtfsVolumeAreCarvedByTheDeepScan)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    MakePictures();
    const std::string image = Make("ntfs.img");
    ASSERT_TRUE(kvtest::MakeNtfsImage(image, 32ull << 20, "CARVE"));
    MountGuard mount{Make("mnt")};
    ASSERT_EQ(mkdir(mount.point.c_str(), 0700), 0);
    const kvtest::CommandResult mounted = kvtest::Run({"ntfs-3g", image, mount.point});
    ASSERT_EQ(mounted.status, 0) << "ntfs-3g could not mount the volume: " << mounted.errors;
    mount.mounted = true;
    // A page large enough to live in clusters of its own (small files stay inside the MFT record).
    std::string page = "<html><body>\n";
    for (int i = 0; i < 200; ++i) page += "<p>line " + std::to_string(i) + " of a page on NTFS</p>\n";
    kvtest::WriteFileText(Make("big.html"), page + "</body></html>\n");
    const std::vector<std::string> files = {"ii.jpg", "prog.jpg", "big.html"};
    for (const std::string& file : files)
        ASSERT_TRUE(kvtest::WriteFileBytes(mount.point + "/" + file, kvtest::ReadFileBytes(Make(file))));
    kvtest::RunOrFail({"sync"});
    for (const std::string& file : files) ASSERT_EQ(unlink((mount.point + "/" + file).c_str()), 0);
    ASSERT_TRUE(kvtest::Unmount(mount.point));
    mount.mounted = false;

    const DeepScan scan = RunDeepScan(image, Make("out"));
    ASSERT_EQ(scan.status, 0) << scan.output;
    std::set<std::string> hashes;
    for (const auto& [name, hash] : scan.recovered) hashes.insert(hash);
    for (const std::string& file : files)
        EXPECT_TRUE(hashes.count(kvtest::Sha256OfFile(Make(file)))) << file << " not carved exactly\n"
                                                                    << scan.output;
}

}  // namespace

// Among old data: a bzip2 stream (whose first bytes are the disk-image key) is no disk image and
// is not carved as one; a mailbox whose end cannot be told from what follows is listed and
// recovered as "end guessed", never as a plain success; the picture after them comes back whole.
TEST(CarverEndMarks, NoEndFoundIsSaidNotPassedOff)
{
    for (const char* tool : {"bzip2", "convert"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    kvtest::RunOrFail(
        {"sh", "-c",
         "cd '" + dir.path() +
             "' && head -c 40000 /dev/urandom | base64 > text && "
             "bzip2 -1 -c text > text.bz2 && convert -size 120x80 plasma:fractal -quality 80 pic.jpg && "
             "head -c 4194304 /dev/urandom > raw.img && "
             "printf 'From a@b.example Mon Jan  1 00:00:00 2024\\nSubject: x\\n\\nhello\\n' > mail"});
    const std::string image = dir.File("raw.img");
    for (const auto& [file, sector] :
         std::vector<std::pair<std::string, int>>{{"text.bz2", 100}, {"mail", 400}, {"pic.jpg", 600}}) {
        kvtest::RunOrFail({"dd", "if=" + dir.File(file), "of=" + image, "bs=512",
                           "seek=" + std::to_string(sector), "conv=notrunc", "status=none"});
    }
    // The picture ends in zero slack, so its own end is not in question here.
    const size_t picture = kvtest::ReadFileBytes(dir.File("pic.jpg")).size();
    kvtest::RunOrFail({"dd", "if=/dev/zero", "of=" + image, "bs=1",
                       "seek=" + std::to_string(600 * 512 + picture),
                       "count=" + std::to_string(4096 - picture % 512), "conv=notrunc", "status=none"});
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    EXPECT_EQ(run.status, 3) << run.output << run.errors;
    EXPECT_EQ(run.output.find(".DMG"), std::string::npos) << run.output;
    std::istringstream lines(run.output);
    std::string line, mailLine;
    while (std::getline(lines, line))
        if (line.find(".MBOX") != std::string::npos) mailLine = line;
    EXPECT_NE(mailLine.find(" (end guessed)"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find(".MBOX not recovered whole"), std::string::npos) << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    EXPECT_EQ(recovered.count(kvtest::Sha256OfFile(dir.File("pic.jpg"))), 1u) << run.output;
}

// Carved files at unreadable sectors: a page whose text a bad sector cuts (its search stops there,
// as at the zeros that end a page), a picture with a bad sector inside. Each is listed as "end
// guessed", named on standard error as holding unreadable sectors and counted in the summary, and
// its recovery is not a plain success (exit 3); the page claims nothing past the bad sector. A page
// cut where the disk stops reading for good counts one unreadable sector, not the whole dead stretch
// after it (that holds other files' sectors).
TEST(CarverEndMarks, FilesAtUnreadableSectorsAreMarked)
{
    KV_REQUIRE_TOOL("convert");
    kvtest::TempDir dir;
    std::string page = "<!DOCTYPE html>\n<html><head><title>Page</title></head><body>\n";
    for (int i = 0; page.size() < 30000; ++i)
        page += "<p>Paragraph " + std::to_string(i) + " of the page.</p>\n";
    page += "</body></html>\n";
    kvtest::RunOrFail({"convert", "-size", "500x400", "plasma:fractal", "-seed", "4", "-quality", "90",
                       dir.File("pic.jpg")});
    const std::vector<uint8_t> picture = kvtest::ReadFileBytes(dir.File("pic.jpg"));
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* extension;
        uint64_t bad;  // the first bad sector, the file starting at sector 128
        uint64_t badLast;
        uint64_t most;
    };
    const std::vector<uint8_t> pageBytes(page.begin(), page.end());
    const Case cases[] = {
        {"page cut by a bad sector", pageBytes, ".HTM", 150, 150, 22 * 512},
        {"page cut where the disk stops reading", pageBytes, ".HTM", 150, 300, 22 * 512},
        {"picture with a bad sector inside", picture, ".JPG", 170, 170, picture.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 64 KiB of zeros, the file, then zeros to a 4 KiB boundary at least 64 KiB further on.
        std::vector<uint8_t> image((65536 + c.file.size() + 65536) / 4096 * 4096, 0);
        std::copy(c.file.begin(), c.file.end(), image.begin() + 65536);
        const std::string path = dir.File("raw.img");
        kvtest::WriteFileBytes(path, image);
        std::filesystem::remove_all(dir.File("out"));
        const std::string bad = std::to_string(c.bad) + "-" + std::to_string(c.badLast);
        const kvtest::CommandResult run =
            kvtest::Run({kScanImage, "--deep", "--fail-sectors", bad, path, "--recover", dir.File("out")});
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        std::istringstream lines(run.output);
        std::string line, fileLine;
        while (std::getline(lines, line))
            if (line.find(c.extension) != std::string::npos) fileLine = line;
        ASSERT_FALSE(fileLine.empty()) << run.output;
        EXPECT_NE(fileLine.find(" (end guessed)"), std::string::npos) << run.output;
        EXPECT_LE(std::stoull(fileLine.substr(2)), c.most) << fileLine;
        EXPECT_NE(run.output.find("in unreadable sectors: 0 wholly, 1 partly"), std::string::npos)
            << run.output;
        // One unreadable sector, of the file's own extent and at most the sector its search stopped at.
        const size_t said = run.errors.find("unreadable sectors: 1 of ");
        ASSERT_NE(said, std::string::npos) << run.errors;
        const uint64_t listedSectors = (std::stoull(fileLine.substr(2)) + 511) / 512;
        EXPECT_LE(std::stoull(run.errors.substr(said + 25)), listedSectors + 1) << run.errors;
        EXPECT_NE(run.errors.find(std::string(c.extension) + " not recovered whole"), std::string::npos)
            << run.errors;
    }
}
