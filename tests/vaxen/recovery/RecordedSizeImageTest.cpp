// A file whose recorded size claims far more than its runs hold, on volumes made by the real tools
// (mkfs.vfat and mtools, mkfs.exfat and exfat-fuse, mkntfs and ntfs-3g) and on the HFS+
// sample: listed with the size it claims, recovered by scan-image into a small tmpfs, the copy ends
// where the runs end, says it is incomplete, and leaves the destination's free space alone.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ExFatImageFixture.h"
#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";
constexpr uint64_t kVolumeBytes = 40u << 20;
constexpr uint64_t kDestinationBytes = 64u << 20;
constexpr uint64_t kClaimed = uint64_t{139} << 40;  // what a damaged entry may claim

std::vector<size_t> FindAll(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& pattern,
                            size_t step = 1)
{
    std::vector<size_t> out;
    for (size_t at = 0; at + pattern.size() <= bytes.size(); at += step) {
        if (std::memcmp(bytes.data() + at, pattern.data(), pattern.size()) == 0) out.push_back(at);
    }
    return out;
}

std::vector<uint8_t> Le(uint64_t value, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

std::vector<uint8_t> Be(uint64_t value, size_t n)
{
    std::vector<uint8_t> out = Le(value, n);
    return {out.rbegin(), out.rend()};
}

uint64_t RoundUp(uint64_t n, uint64_t unit)
{
    return (n + unit - 1) / unit * unit;
}

// A tmpfs of kDestinationBytes, unmounted again.
class SmallDestination {
public:
    SmallDestination() : m_path(m_dir.File("dest"))
    {
        mkdir(m_path.c_str(), 0700);
        m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=64m") == 0;
    }
    ~SmallDestination()
    {
        if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
    }
    bool ok() const { return m_mounted; }
    const std::string& path() const { return m_path; }
    uint64_t FreeBytes() const
    {
        struct statvfs fs {};
        return statvfs(m_path.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
    }

private:
    kvtest::TempDir m_dir;
    std::string m_path;
    bool m_mounted = false;
};

struct Damaged {
    std::string image;
    std::string name;               // of the damaged file
    std::vector<uint8_t> original;  // its bytes before the size was changed
    uint64_t runBytes = 0;          // what its runs hold; 0: they reach past the volume's end
};

// A deleted entry: the file system keeps no chain for it, so its runs are the clusters from its
// first one on, as many as the size asks for, which here reach far past the volume's end.
bool MakeFat32(const kvtest::TempDir& dir, Damaged* out)
{
    out->image = dir.File("fat32.img");
    out->name = "_IG.BIN";
    out->original = kvtest::MakePatternFile(dir.File("big"), 20000, 7);
    kvtest::MakePatternFile(dir.File("next"), 30000, 8);
    if (!kvtest::MakeFatImage(out->image, kVolumeBytes, 32) ||
        !kvtest::MtoolsCopyIn(out->image, dir.File("big"), "BIG.BIN") ||
        !kvtest::MtoolsCopyIn(out->image, dir.File("next"), "NEXT.BIN") ||
        !kvtest::MtoolsDelete(out->image, "BIG.BIN"))
        return false;
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(out->image);
    out->runBytes = 0;  // up to the volume's end
    const std::vector<size_t> entry =
        FindAll(bytes, {0xE5, 'I', 'G', ' ', ' ', ' ', ' ', ' ', 'B', 'I', 'N'}, 32);
    return entry.size() == 1 && kvtest::PatchFile(out->image, entry[0] + 28, Le(0xFFFFFFF0u, 4));
}

// A live entry claiming 4 GiB on a 40 MiB volume: its chain is all there is to go by, so the copy
// holds the chain's clusters, no more.
bool MakeFat32Live(const kvtest::TempDir& dir, Damaged* out)
{
    out->image = dir.File("fat32live.img");
    out->name = "BIG.BIN";
    out->original = kvtest::MakePatternFile(dir.File("big"), 20000, 5);
    kvtest::MakePatternFile(dir.File("next"), 30000, 6);
    if (!kvtest::MakeFatImage(out->image, kVolumeBytes, 32) ||
        !kvtest::MtoolsCopyIn(out->image, dir.File("big"), "BIG.BIN") ||
        !kvtest::MtoolsCopyIn(out->image, dir.File("next"), "NEXT.BIN"))
        return false;
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(out->image);
    out->runBytes = RoundUp(20000, static_cast<uint64_t>(bytes[11] | (bytes[12] << 8)) * bytes[13]);
    const std::vector<size_t> entry =
        FindAll(bytes, {'B', 'I', 'G', ' ', ' ', ' ', ' ', ' ', 'B', 'I', 'N'}, 32);
    return entry.size() == 1 && kvtest::PatchFile(out->image, entry[0] + 28, Le(0xFFFFFFF0u, 4));
}

bool MakeExfat(const kvtest::TempDir& dir, Damaged* out, uint64_t claimed)
{
    exfattest::ExFatImageFixture fixture(dir, "exfat.img", kVolumeBytes, "");
    // Appended after another file, so its clusters are a chain in the FAT rather than one extent.
    if (!fixture.ok() || !fixture.Put("/big.bin", 20000) || !fixture.Put("/other.bin", 5000) ||
        !fixture.Append("/big.bin", 3000))
        return false;
    out->original = fixture.originals().at("/big.bin");
    if (!fixture.Finish()) return false;
    out->image = fixture.image();
    out->name = "big.bin";
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(out->image);
    const uint64_t cluster = (uint64_t{1} << bytes[108]) << bytes[109];
    out->runBytes = RoundUp(23000, cluster);
    // The stream extension entry (0xC0) of the file, its data length at 24 and valid length at 8;
    // the set's checksum in the file entry before it is made again.
    for (size_t at = 32; at + 32 <= bytes.size(); at += 32) {
        if (bytes[at] != 0xC0 || std::memcmp(bytes.data() + at + 24, Le(23000, 8).data(), 8) != 0 ||
            bytes[at - 32] != 0x85)
            continue;
        std::memcpy(bytes.data() + at + 8, Le(claimed, 8).data(), 8);
        std::memcpy(bytes.data() + at + 24, Le(claimed, 8).data(), 8);
        const size_t set = at - 32;
        const size_t length = (size_t{bytes[set + 1]} + 1) * 32;
        uint16_t sum = 0;
        for (size_t i = 0; i < length; ++i) {
            if (i == 2 || i == 3) continue;
            sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + bytes[set + i]);
        }
        bytes[set + 2] = static_cast<uint8_t>(sum);
        bytes[set + 3] = static_cast<uint8_t>(sum >> 8);
        return kvtest::WriteFileBytes(out->image, bytes);
    }
    return false;
}

// The data size claims kClaimed; with allocatedToo the allocated and initialised sizes as well.
bool MakeNtfs(const kvtest::TempDir& dir, Damaged* out, bool allocatedToo)
{
    out->image = dir.File("ntfs.img");
    out->name = "big.bin";
    const std::string mountPoint = dir.File("ntfs.mnt");
    mkdir(mountPoint.c_str(), 0700);
    out->original = kvtest::MakePatternFile(dir.File("big"), 20000, 9);
    if (!kvtest::MakeNtfsImage(out->image, kVolumeBytes) ||
        kvtest::Run({"ntfs-3g", out->image, mountPoint}).status != 0)
        return false;
    const bool written = kvtest::WriteFileBytes(mountPoint + "/big.bin", out->original);
    kvtest::Unmount(mountPoint);
    if (!written) return false;
    std::vector<uint8_t> bytes = kvtest::ReadFileBytes(out->image);
    out->runBytes = RoundUp(20000, static_cast<uint64_t>(bytes[11] | (bytes[12] << 8)) * bytes[13]);
    // The non-resident $DATA attribute of 20000 bytes: its allocated size at 0x28, data size at 0x30
    // and initialised size at 0x38.
    for (size_t at : FindAll(bytes, {0x80, 0, 0, 0}, 8)) {
        if (at + 0x40 > bytes.size() || bytes[at + 8] != 1 ||
            std::memcmp(bytes.data() + at + 0x30, Le(20000, 8).data(), 8) != 0)
            continue;
        if (allocatedToo && !kvtest::PatchFile(out->image, at + 0x28, Le(kClaimed, 8))) return false;
        return kvtest::PatchFile(out->image, at + 0x30, Le(kClaimed, 8)) &&
               kvtest::PatchFile(out->image, at + 0x38, Le(kClaimed, 8));
    }
    return false;
}

bool MakeHfsPlus(const kvtest::TempDir& dir, Damaged* out)
{
    const std::string sample = kvtest::Sample("hfsplus.raw");
    out->image = dir.File("hfsplus.img");
    out->name = "passwords.txt";
    out->original = kvtest::ReadFileBytes(sample);
    std::vector<uint8_t> bytes = out->original;
    // passwords.txt: 116 bytes in one 4096-byte allocation block; its data fork's logical size
    // (big-endian, then the clump size and the block count 1) is the only such fork record.
    const std::vector<uint8_t> size = Be(116, 8);
    for (size_t at : FindAll(bytes, size)) {
        if (at + 16 > bytes.size() || std::memcmp(bytes.data() + at + 12, Be(1, 4).data(), 4) != 0) continue;
        std::memcpy(bytes.data() + at, Be(kClaimed, 8).data(), 8);
        out->original.clear();
        const kvtest::CommandResult content = kvtest::Run({"icat", sample, "20"});
        out->original.assign(content.output.begin(), content.output.end());
        out->runBytes = 4096;
        return content.status == 0 && kvtest::WriteFileBytes(out->image, bytes);
    }
    return false;
}

std::string FindBelow(const std::string& root, const std::string& name)
{
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
    }
    return {};
}

TEST(RecordedSizeImage, ACopyEndsWhereTheRunsEndOnEveryFileSystem)
{
    KV_REQUIRE_ROOT();
    for (const char* tool :
         {"mkfs.vfat", "mcopy", "mkfs.exfat", "mount.exfat-fuse", "mkntfs", "ntfs-3g", "icat"})
        KV_REQUIRE_TOOL(tool);
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/fuse";
    const struct {
        const char* what;
        std::function<bool(const kvtest::TempDir&, Damaged*)> make;
    } cases[] = {{"FAT32", MakeFat32},
                 {"FAT32 live", MakeFat32Live},
                 {"exFAT 30 MiB", [](auto& d, auto* o) { return MakeExfat(d, o, 30u << 20); }},
                 {"exFAT 100 MiB", [](auto& d, auto* o) { return MakeExfat(d, o, 100u << 20); }},
                 {"exFAT 4 GiB", [](auto& d, auto* o) { return MakeExfat(d, o, uint64_t{4} << 30); }},
                 {"exFAT 1 TiB", [](auto& d, auto* o) { return MakeExfat(d, o, uint64_t{1} << 40); }},
                 {"NTFS data size", [](auto& d, auto* o) { return MakeNtfs(d, o, false); }},
                 {"NTFS all sizes", [](auto& d, auto* o) { return MakeNtfs(d, o, true); }},
                 {"HFS+", MakeHfsPlus}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        Damaged damaged;
        ASSERT_TRUE(c.make(dir, &damaged));
        SmallDestination destination;
        ASSERT_TRUE(destination.ok());
        const kvtest::CommandResult run =
            kvtest::Run({kScanImage, damaged.image, "--recover", destination.path()});
        ASSERT_NE(run.output.find(" " + damaged.name + "\n"), std::string::npos) << run.output;
        // Copied as far as its runs go, and named incomplete when it was listed with more.
        EXPECT_EQ(run.status, 3) << run.errors;
        EXPECT_NE(run.errors.find("not recovered whole (code 0x010d"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("00000d06)"), std::string::npos) << run.errors;
        const std::string copy = FindBelow(destination.path(), damaged.name);
        ASSERT_FALSE(copy.empty());
        const std::vector<uint8_t> copied = kvtest::ReadFileBytes(copy);
        if (damaged.runBytes != 0)
            EXPECT_EQ(copied.size(), damaged.runBytes);
        else
            EXPECT_LT(copied.size(), kVolumeBytes);
        ASSERT_GE(copied.size(), damaged.original.size());
        EXPECT_TRUE(std::equal(damaged.original.begin(), damaged.original.end(), copied.begin()));
        // Nothing recovered from these small volumes takes more room than the volume.
        EXPECT_GT(destination.FreeBytes(), kDestinationBytes - kVolumeBytes - (1u << 20));
    }
}

}  // namespace
