// scan-image over FAT16 and FAT32 images made with mkfs.vfat and mtools: the listing against
// sleuthkit's fls, recovered bytes against the files written and against icat, recovered dates
// against the entries' creation times, and hostile long names that must stay below the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

using kvtest::FlsEntry;

// fls -r -p without the virtual files and the label: path -> entry.
std::map<std::string, FlsEntry> RunFls(const std::string& image)
{
    std::map<std::string, FlsEntry> out;
    for (FlsEntry& entry : kvtest::FlsListing(image)) out[entry.path] = std::move(entry);
    return out;
}

// path -> creation time (seconds since 1970) from fls's body output.
std::map<std::string, int64_t> RunFlsCreated(const std::string& image)
{
    std::map<std::string, int64_t> out;
    std::istringstream lines(kvtest::RunOrFail({"fls", "-r", "-p", "-m", "", image}));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
        if (fields.size() < 11) continue;
        std::string path = fields[1].empty() ? fields[1] : fields[1].substr(1);  // "/" in front
        const size_t deleted = path.find(" (deleted)");
        if (deleted != std::string::npos) path.erase(deleted);
        out[path] = std::stoll(fields[10]);
    }
    return out;
}

struct ScanListing {
    std::map<std::string, bool> entries;  // path (folders without their "/") -> deleted
    std::map<std::string, uint64_t> sizes;
    std::string summary;
    std::string recovered;
    std::string errors;  // standard error
    int status = -1;
};

ScanListing RunScanImage(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{kScanImage};
    argv.insert(argv.end(), args.begin(), args.end());
    const kvtest::CommandResult run = kvtest::Run(argv);
    ScanListing listing;
    listing.status = run.status;
    listing.errors = run.errors;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("summary: ", 0) == 0) {
            listing.summary = line;
        } else if (line.rfind("recovered: ", 0) == 0) {
            listing.recovered = line;
        } else if (line.size() > 2 && (line[0] == 'D' || line[0] == 'L') && line[1] == ' ') {
            const size_t space = line.find(' ', 2);
            std::string path = line.substr(space + 1);
            if (!path.empty() && path.back() == '/') path.pop_back();
            listing.entries[path] = line[0] == 'D';
            listing.sizes[path] = std::stoull(line.substr(2, space - 2));
        } else {
            ADD_FAILURE() << "unexpected output line: " << line;
        }
    }
    EXPECT_TRUE(run.errors.find("scan-image:") == std::string::npos || run.status != 0) << run.errors;
    return listing;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

class RecoveryImageTest : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(RecoveryImageTest, ScanListsWhatFlsListsAndRecoversTheOriginals)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    KV_REQUIRE_TOOL("fls");
    KV_REQUIRE_TOOL("icat");
    ScopedEnv tz("TZ", "UTC");
    ScopedEnv locale("LC_ALL", "C.UTF-8");  // mtools takes non-ASCII names from the locale
    const int bits = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    const uint64_t imageBytes = bits == 32 ? 34ULL << 20 : 16ULL << 20;
    ASSERT_TRUE(kvtest::MakeFatImage(image, imageBytes, bits, "CARD", {"-s", "1"}));

    std::map<std::string, std::vector<uint8_t>> originals;  // path -> bytes
    uint32_t seed = 1;
    auto put = [&](const std::string& path, size_t bytes, const char* when) {
        const std::string host = dir.File("host" + std::to_string(seed));
        originals[path] = kvtest::MakePatternFile(host, bytes, seed++);
        kvtest::RunOrFail({"touch", "-d", when, host});
        ASSERT_EQ(kvtest::Run({"mcopy", "-m", "-o", "-i", image, host, "::" + path}).status, 0) << path;
    };
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs/Sub Folder"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Docs/Sub Folder/Deep"));
    put("Docs/Sub Folder/Deep/Notes about things.txt", 2500, "2020-06-01 10:00");
    put("Docs/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", 700, "2019-01-31 23:59");
    put("Alpha.bin", 3000, "2021-03-04 05:06");
    put("Beta.bin", 3000, "2021-03-04 05:06");
    put("Gamma.bin", 3000, "2021-03-04 05:06");
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Beta.bin"));
    originals.erase("Beta.bin");
    // FAT32 hands out clusters from the FSInfo hint; forget it so the grown file fills Beta's hole.
    if (bits == 32) {
        ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    }
    put("Alpha.bin", 9000, "2021-03-04 05:06");  // now in pieces around Gamma
    put("Empty One.txt", 0, "2022-02-02 02:02");
    put("Docs/Empty Two.txt", 0, "2022-02-02 02:02");
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "Old Folder"));
    put("Old Folder/Inner File.bin", 1500, "2018-07-07 07:07");
    put("Docs/Deleted File.bin", 5000, "2018-07-07 07:07");
    ASSERT_TRUE(kvtest::MtoolsDeleteTree(image, "Old Folder"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "Docs/Deleted File.bin"));

    const std::map<std::string, FlsEntry> fls = RunFls(image);
    const std::string dest = dir.File("recovered");
    const ScanListing scan = RunScanImage({image, "--recover", dest});
    ASSERT_EQ(scan.status, 0) << scan.summary << " " << scan.recovered;
    std::map<std::string, bool> expected;
    for (const auto& [path, entry] : fls) expected[path] = entry.deleted;
    EXPECT_EQ(scan.entries, expected);
    size_t files = 0;
    for (const auto& [path, bytes] : originals) {
        ASSERT_TRUE(scan.sizes.count(path)) << path;
        EXPECT_EQ(scan.sizes.at(path), bytes.size()) << path;
        ++files;
    }
    EXPECT_EQ(scan.recovered, "recovered: " + std::to_string(files) + " failed: 0");

    // Every file written, live or deleted, comes back byte for byte, with its creation time as its
    // modification time; deleted ones also as sleuthkit reads them.
    const std::map<std::string, int64_t> created = RunFlsCreated(image);
    for (const auto& [path, bytes] : originals) {
        const std::string copy = dest + "/Fat_0001/CARD/" + path;
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
        EXPECT_EQ(st.st_mtim.tv_sec, created.at(path)) << path;
        EXPECT_EQ(kvtest::Sha256OfFile(copy), kvtest::Sha256OfBytes(bytes)) << path;
        if (fls.at(path).deleted && !bytes.empty()) {
            const std::string icat = kvtest::RunOrFail({"icat", image, fls.at(path).inode});
            EXPECT_EQ(kvtest::Sha256OfFile(copy), kvtest::Sha256OfBytes({icat.begin(), icat.end()})) << path;
        }
    }

    // Only deleted files, into the same folder: the next numbered folder.
    const ScanListing deletedOnly = RunScanImage({image, "--recover", dest, "--deleted-only"});
    EXPECT_EQ(deletedOnly.recovered, "recovered: 2 failed: 0");
    EXPECT_EQ(kvtest::ListTree(dest + "/Fat_0002/CARD"),
              (std::set<std::string>{"Docs/", "Docs/Deleted File.bin", "Old Folder/",
                                     "Old Folder/Inner File.bin"}));
}

INSTANTIATE_TEST_SUITE_P(Fat, RecoveryImageTest, ::testing::Values(16, 32));

TEST(RecoveryImage, HostileLongNamesStayBelowTheDestination)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    ScopedEnv locale("LC_ALL", "C.UTF-8");
    kvtest::TempDir dir;
    const std::string image = dir.File("evil.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 16ULL << 20, 16, "EVIL"));
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // 200 characters, 400 bytes
    std::set<std::string> originalHashes;
    uint32_t seed = 10;
    auto put = [&](const std::string& path) {
        const std::string host = dir.File("host" + std::to_string(seed));
        originalHashes.insert(kvtest::Sha256OfBytes(kvtest::MakePatternFile(host, 1000 + seed, seed)));
        ++seed;
        ASSERT_TRUE(kvtest::MtoolsCopyIn(image, host, path)) << path;
    };
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "zz dots"));
    put("zz dots/inside file.txt");
    put("abXcd efg.txt");
    put("ctYrl name.txt");
    put(accents + ".txt");

    // Patch the first piece of each long name: "/" into one, ESC into another, and ".." as a whole
    // folder name.
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    auto patch = [&](const char* first5, std::vector<std::pair<int, uint16_t>> chars) {
        for (size_t o = 0; o + 32 <= bytes.size(); o += 32) {
            if (bytes[o + 11] != 0x0F) continue;
            bool match = true;
            for (int i = 0; i < 5 && match; ++i)
                match = LoadLE16(&bytes[o + 1 + 2 * i]) == uint8_t(first5[i]);
            if (!match) continue;
            for (auto [i, c] : chars) {
                bytes[o + 1 + 2 * i] = static_cast<uint8_t>(c);
                bytes[o + 2 + 2 * i] = static_cast<uint8_t>(c >> 8);
            }
            return true;
        }
        return false;
    };
    ASSERT_TRUE(patch("abXcd", {{2, '/'}}));
    ASSERT_TRUE(patch("ctYrl", {{2, 0x1B}}));
    ASSERT_TRUE(patch("zz do", {{0, '.'}, {1, '.'}, {2, 0}, {3, 0xFFFF}, {4, 0xFFFF}}));
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    // A link planted where the first file-system folder would go.
    const std::string dest = dir.File("dest");
    const std::string outside = dir.File("outside");
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dest + "/Fat_0001").c_str()), 0);
    const ScanListing scan = RunScanImage({image, "--recover", dest});
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.recovered, "recovered: 4 failed: 0");
    EXPECT_TRUE(kvtest::ListTree(outside).empty());
    std::set<std::string> recoveredHashes;
    for (const std::string& entry : kvtest::ListTree(dest)) {
        if (entry == "Fat_0001 ->") continue;
        EXPECT_EQ(entry.rfind("Fat_0002/EVIL/", 0) == 0 || entry == "Fat_0002/", true) << entry;
        for (const std::string& part : {std::string("/../"), std::string("\x1b")}) {
            EXPECT_EQ(entry.find(part), std::string::npos) << entry;
        }
        if (entry.back() != '/') recoveredHashes.insert(kvtest::Sha256OfFile(dest + "/" + entry));
    }
    EXPECT_EQ(recoveredHashes, originalHashes);
}

// Bad sectors injected through scan-image's read primitive cost what they hold and are never a quiet
// success: a file whose data they hold comes back whole but for zeros there, a folder they hold is
// missing from a quick scan that says it could not read everything, and a deep scan says how much of
// the image and which sectors it could not read.
TEST(RecoveryImage, InjectedBadSectorsCostWhatTheyHoldAndAreReported)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 34ULL << 20, 32, "CARD", {"-s", "1"}));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "LOST"));
    const std::vector<uint8_t> inside = kvtest::MakePatternFile(dir.File("inside"), 3000, 31);
    const std::vector<uint8_t> keep = kvtest::MakePatternFile(dir.File("keep"), 20000, 32);
    const std::vector<uint8_t> hurt = kvtest::MakePatternFile(dir.File("hurt"), 20000, 33);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("inside"), "LOST/INSIDE.BIN"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("keep"), "KEEP.BIN"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("hurt"), "HURT.BIN"));
    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    auto sectorOf = [&](const std::vector<uint8_t>& pattern, size_t step) {
        for (size_t at = 0; at + pattern.size() <= bytes.size(); at += step)
            if (std::equal(pattern.begin(), pattern.end(), bytes.begin() + at)) return at / 512;
        return size_t{0};
    };
    const size_t hurtSector = sectorOf({hurt.begin(), hurt.begin() + 512}, 512);
    const size_t lostSector = sectorOf({'I', 'N', 'S', 'I', 'D', 'E', ' ', ' ', 'B', 'I', 'N'}, 32);
    ASSERT_NE(hurtSector, 0u);
    ASSERT_NE(lostSector, 0u);

    // A quick scan with two sectors of HURT.BIN failing: everything is listed, and the copy holds
    // zeros just where the sectors are.
    const std::string dest = dir.File("dest");
    const std::string failHurt = std::to_string(hurtSector + 2) + "-" + std::to_string(hurtSector + 3);
    const std::string logs = dir.File("logs");
    const ScanListing quick =
        RunScanImage({"--log", logs, "--fail-sectors", failHurt, image, "--recover", dest});
    EXPECT_EQ(quick.status, 3);
    // The log names the file, the bytes and the reason of each failed read, in words.
    const std::vector<uint8_t> logBytes = kvtest::ReadFileBytes(logs + "/kestrova.log");
    const std::string log(logBytes.begin(), logBytes.end());
    EXPECT_NE(log.find("File reader: \"HURT.BIN\": bytes "), std::string::npos) << log;
    EXPECT_NE(log.find("could not be read (the device failed to read them); read again in steps"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Read 187"), std::string::npos) << log;
    EXPECT_TRUE(quick.entries.count("LOST/INSIDE.BIN") && quick.entries.count("KEEP.BIN") &&
                quick.entries.count("HURT.BIN"));
    EXPECT_EQ(quick.recovered, "recovered: 2 failed: 1");
    std::vector<uint8_t> holed = hurt;
    std::fill(holed.begin() + 1024, holed.begin() + 2048, 0);
    EXPECT_TRUE(kvtest::ReadFileBytes(dest + "/Fat_0001/CARD/HURT.BIN") == holed);
    // Standard error says once why the file is not whole, in words, and how many of its bytes are lost.
    const std::string said = "/Fat_0001/CARD/HURT.BIN not recovered whole (code 0x";
    const size_t at = quick.errors.find(said);
    ASSERT_NE(at, std::string::npos) << quick.errors;
    EXPECT_EQ(quick.errors.find(said, at + 1), std::string::npos) << quick.errors;
    const std::string line = quick.errors.substr(at, quick.errors.find('\n', at) - at);
    EXPECT_NE(line.find("): parts of the file could not be read; of its 20000 bytes, 1024 unreadable (zeros "
                        "in their place)"),
              std::string::npos)
        << line;
    EXPECT_TRUE(kvtest::ReadFileBytes(dest + "/Fat_0001/CARD/KEEP.BIN") == keep);

    // The folder's own sector failing: its file is lost to the quick scan, which says so.
    const ScanListing lostFolder = RunScanImage({"--fail-sectors", std::to_string(lostSector), image});
    EXPECT_EQ(lostFolder.status, 4);
    EXPECT_EQ(lostFolder.entries.count("LOST/INSIDE.BIN"), 0u);
    EXPECT_EQ(lostFolder.entries.count("KEEP.BIN"), 1u);

    // A deep scan with sectors of the third 4 MiB block failing reads the rest and says which
    // sectors it could not read.
    const kvtest::CommandResult deep =
        kvtest::Run({kScanImage, "--deep", "--fail-sectors", "20000-20003,20010", image});
    EXPECT_EQ(deep.status, 4) << deep.errors;
    EXPECT_NE(deep.errors.find("unreadable: 5 of 69632 sectors; first: 20000-20003, 20010-20010"),
              std::string::npos)
        << deep.errors;
    EXPECT_NE(deep.output.find("/KEEP.BIN\n"), std::string::npos);

    // An image that is not there is named with the reason its open failed.
    const kvtest::CommandResult missing = kvtest::Run({kScanImage, image + ".not-there"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.errors.find(".not-there (No such file or directory)"), std::string::npos)
        << missing.errors;

    // Malformed ranges are refused.
    for (const char* bad : {"", "5-", "9-3", "1,,2", "a-b"})
        EXPECT_EQ(kvtest::Run({kScanImage, "--fail-sectors", bad, image}).status, 1) << bad;
    EXPECT_EQ(kvtest::Run({kScanImage, "--stall-sectors", "1-2", image}).status, 1);
}

// --log takes a folder relative to the working folder as well (made when missing), and a folder it
// cannot use ends the run with a message rather than losing every log line unseen.
TEST(RecoveryImage, LogFolderRelativeOrRefused)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 16u << 20, 16));
    const kvtest::CommandResult relative =
        kvtest::Run({"env", "-C", dir.path(), kScanImage, "--log", "logs/run", image});
    EXPECT_EQ(relative.status, 0) << relative.errors;
    struct stat st;
    ASSERT_EQ(stat(dir.File("logs/run/kestrova.log").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);
    ASSERT_TRUE(kvtest::WriteFileText(dir.File("plain"), "a file, not a folder"));
    for (const std::string& unusable : {dir.File("plain"), dir.File("plain/below")}) {
        const kvtest::CommandResult refused = kvtest::Run({kScanImage, "--log", unusable, image});
        EXPECT_EQ(refused.status, 1) << unusable;
        EXPECT_NE(refused.errors.find("scan-image: --log " + unusable), std::string::npos) << refused.errors;
    }
}

// The engine's traces go to its log only: a scan of healthy volumes of every file system, quick and
// deep, prints the listing and its summary on standard output and nothing on standard error.
TEST(RecoveryImage, OnlyWhatWasFoundIsPrinted)
{
    for (const char* tool : {"mkfs.vfat", "mcopy", "mkfs.exfat", "mkntfs"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    const std::string fat = dir.File("fat16.img"), exfat = dir.File("exfat.img"), ntfs = dir.File("ntfs.img");
    kvtest::MakePatternFile(dir.File("a.bin"), 30000, 3);
    ASSERT_TRUE(kvtest::MakeFatImage(fat, 16u << 20, 16) &&
                kvtest::MtoolsCopyIn(fat, dir.File("a.bin"), "A.BIN"));
    ASSERT_TRUE(kvtest::MakeExfatImage(exfat, 16u << 20));
    ASSERT_TRUE(kvtest::MakeNtfsImage(ntfs, 16u << 20));
    const std::vector<std::string> images = {fat, exfat, ntfs, kvtest::Sample("hfsplus.raw")};
    for (const std::string& image : images) {
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(image + (deep ? " deep" : " quick"));
            std::vector<std::string> argv{kScanImage};
            if (deep) argv.push_back("--deep");
            argv.push_back(image);
            const kvtest::CommandResult run = kvtest::Run(argv);
            EXPECT_EQ(run.status, 0) << run.errors;
            EXPECT_EQ(run.errors, "");
            std::istringstream lines(run.output);
            for (std::string line; std::getline(lines, line);) {
                const bool listed = line.size() > 2 && (line[0] == 'D' || line[0] == 'L') && line[1] == ' ';
                EXPECT_TRUE(listed || line.rfind("summary: ", 0) == 0) << line;
            }
        }
    }
}
