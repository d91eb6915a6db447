// A small NTFS volume made by mkntfs and filled through ntfs-3g with small files whose data stays in
// their MFT records, then one bit of one file's resident $DATA length flipped. A length that runs
// past the attribute: quick and deep scans list the file with the length its record gives. A length
// that falls 8 or more bytes short of the attribute (which NTFS keeps as long as its value, rounded
// to 8): the file is listed as long as its attribute holds. Either way its copy holds what the record
// holds, the file's own bytes first, and is reported as not whole; every other file comes back byte
// for byte, also one that ntfs-3g shortened (its attribute's rounding keeps old bytes, and that is
// no damage).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

// The offset in the image of the resident $DATA attribute of the MFT record whose bytes hold name
// (UTF-16), or 0.
size_t FindResidentData(const std::vector<uint8_t>& bytes, const std::string& name)
{
    std::vector<uint8_t> wide;
    for (char ch : name) wide.insert(wide.end(), {static_cast<uint8_t>(ch), 0});
    for (size_t record = 0; record + 1024 <= bytes.size(); record += 1024) {
        if (!std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(record),
                        bytes.begin() + static_cast<std::ptrdiff_t>(record + 4), "FILE"))
            continue;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(record);
        if (std::search(begin, begin + 1024, wide.begin(), wide.end()) == begin + 1024) continue;
        size_t at = record + LoadLE16(&bytes[record + 20]);
        while (at + 24 <= record + 1024) {
            const uint32_t type = LoadLE32(&bytes[at]);
            const uint32_t length = LoadLE32(&bytes[at + 4]);
            if (type == 0xFFFFFFFF || length == 0) break;
            if (type == 0x80 && bytes[at + 8] == 0) return at;
            at += length;
        }
    }
    return 0;
}

struct FlipCase {
    const char* name;
    int bit;  // of the resident value length
};

void PrintTo(const FlipCase& c, std::ostream* os)
{
    *os << c.name;
}

class NTFSResidentLengthTest : public ::testing::TestWithParam<FlipCase> {};

const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"dir/res1.txt", 107}, {"dir/res2.txt", 207}, {"dir/res3.txt", 307}, {"dir/res4.txt", 407},
    {"dir/res5.txt", 507}, {"note.txt", 15},      {"big.bin", 50000},
};
const std::string kTarget = "dir/res3.txt";
// Written 300 bytes long, then cut to 297 through ntfs-3g.
const std::string kShortened = "dir/cut.txt";

}  // namespace

TEST_P(NTFSResidentLengthTest, TheFileIsListedCopiedAsFarAsItsRecordHoldsAndMarked)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOL("mkntfs");
    KV_REQUIRE_TOOL("ntfs-3g");
    const FlipCase& c = GetParam();
    kvtest::TempDir dir;
    const std::string image = dir.File("ntfs.img");
    const std::string mount = dir.File("mnt");
    ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
    ASSERT_TRUE(kvtest::MakeNtfsImage(image, 2u << 20));
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    std::map<std::string, std::vector<uint8_t>> files;
    EXPECT_EQ(mkdir((mount + "/dir").c_str(), 0755), 0);
    uint32_t seed = 3;
    for (const auto& [path, size] : kFiles) {
        files[path] = kvtest::SeededNoise(size, seed++);
        EXPECT_TRUE(kvtest::WriteFileBytes(mount + "/" + path, files[path])) << path;
    }
    const std::vector<uint8_t> longer = kvtest::SeededNoise(300, 40);
    EXPECT_TRUE(kvtest::WriteFileBytes(mount + "/" + kShortened, longer));
    EXPECT_EQ(truncate((mount + "/" + kShortened).c_str(), 297), 0);
    files[kShortened].assign(longer.begin(), longer.begin() + 297);
    ASSERT_TRUE(kvtest::Unmount(mount));

    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const size_t data = FindResidentData(bytes, "res3.txt");
    ASSERT_NE(data, 0u);
    ASSERT_EQ(LoadLE32(&bytes[data + 16]), 307u);
    const uint32_t claimed = 307u ^ (1u << c.bit);
    StoreLE32(&bytes[data + 16], claimed);
    // What the attribute holds past its value's start: 307 bytes and the rounding to 8.
    const uint32_t held = LoadLE32(&bytes[data + 4]) - LoadLE16(&bytes[data + 20]);
    ASSERT_EQ(held, 312u);
    const uint32_t listedSize = claimed > held ? claimed : held;
    ASSERT_TRUE(kvtest::WriteFileBytes(image, bytes));

    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string dest = dir.File(deep ? "deep" : "quick");
        std::map<std::string, uint64_t> listed;
        const kvtest::CommandResult run = kvtest::ScanAndRecoverImage(image, dest, deep, &listed);
        EXPECT_EQ(run.status, 3) << run.output << run.errors;
        for (const auto& [path, content] : files) {
            ASSERT_TRUE(listed.count(path)) << path << "\n" << run.output;
            EXPECT_EQ(listed[path], path == kTarget ? listedSize : content.size()) << path;
        }
        std::istringstream errors(run.errors);
        int marked = 0;
        for (std::string line; std::getline(errors, line);) {
            if (line.find("not recovered whole") == std::string::npos) continue;
            EXPECT_NE(line.find(kTarget), std::string::npos) << line;
            ++marked;
        }
        EXPECT_EQ(marked, 1) << run.errors;
        const std::multimap<std::string, std::string> recovered = kvtest::FileHashesByName(dest);
        for (const auto& [path, content] : files) {
            if (path == kTarget) continue;
            const std::string base = path.substr(path.rfind('/') + 1);
            auto copy = recovered.find(base);
            ASSERT_NE(copy, recovered.end()) << path;
            EXPECT_EQ(copy->second, kvtest::Sha256OfBytes(content)) << path;
        }
        // What the record holds: the file's bytes, then at most the rest of its attribute.
        const std::vector<uint8_t> copy = kvtest::ReadFileBytes(dest + "/NTFS_0001/ntfs.img/" + kTarget);
        const std::vector<uint8_t>& original = files.at(kTarget);
        ASSERT_GE(copy.size(), original.size());
        EXPECT_LT(copy.size(), 1024u);
        EXPECT_TRUE(std::equal(original.begin(), original.end(), copy.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Bits, NTFSResidentLengthTest,
                         ::testing::Values(FlipCase{"Bit9", 9}, FlipCase{"Bit12", 12}, FlipCase{"Bit20", 20},
                                           FlipCase{"Bit31", 31}, FlipCase{"Bit8Shorter", 8},
                                           FlipCase{"Bit5Shorter", 5}, FlipCase{"Bit4Shorter", 4}),
                         [](const ::testing::TestParamInfo<FlipCase>& info) {
                             return std::string(info.param.name);
                         });
