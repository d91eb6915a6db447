// APFS recognition and naming on the sample container, on copies of it
// patched field by field, and on a container made by mkapfs; fsapfsinfo is the
// oracle for the names.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apfs/APFSDeepScan.h"
#include "apfs/APFSRecognize.h"
#include "base/ByteOrder.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"
#include "vaxen/apfs/APFSTestHelpers.h"

namespace {

using kvtest::FsapfsinfoName;
using kvtest::MemoryDevice;
using kvtest::Named;
using kvtest::RecogniseAndName;

constexpr uint64_t kBlock = 4096;
// Where the sample's structures sit (checked against the image in SampleLayout).
constexpr uint64_t kOmapBlock = 108;      // nx_omap_oid of block 0
constexpr uint64_t kOmapTreeBlock = 109;  // its om_tree_oid
constexpr uint64_t kVolumeBlock = 107;    // the first mapped object: the volume superblock
// The volume superblock reached through an older checkpoint; a name written here shows up only
// when the newest object map cannot be used.
constexpr uint64_t kOlderVolumeBlock = 104;

std::string SamplePath()
{
    return kvtest::Sample("apfs.raw");
}

// Returns the bytes for a test to patch; callers stop on an empty result, because they index into
// it right away.
std::vector<uint8_t> LoadSample()
{
    return kvtest::ReadFileBytes(SamplePath());
}

TEST(APFSRecognizeTest, SampleContainer)
{
    const std::vector<uint8_t> sample = LoadSample();
    ASSERT_FALSE(sample.empty());
    // The fixed block numbers the other tests patch.
    ASSERT_EQ(LoadLE64(&sample[160]), kOmapBlock);
    ASSERT_EQ(LoadLE64(&sample[kOmapBlock * kBlock + 48]), kOmapTreeBlock);
    ASSERT_EQ(std::memcmp(&sample[kVolumeBlock * kBlock + 32], "APSB", 4), 0);

    std::string oracle = "apfs_test";
    if (kvtest::HaveTool("fsapfsinfo")) oracle = FsapfsinfoName(SamplePath());
    EXPECT_EQ(oracle, "apfs_test");
    for (const uint32_t sectorSize : {512u, 1024u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        MemoryDevice device(SamplePath(), sectorSize);
        const Named n = RecogniseAndName(&device);
        ASSERT_TRUE(n.recognised);
        EXPECT_EQ(n.type, 9u);
        EXPECT_EQ(n.sectors, sample.size() / sectorSize);
        EXPECT_EQ(n.name, oracle);
    }

    // A container that starts further into the device: blocks count from its start.
    std::vector<uint8_t> disk = sample;
    // The 40 filler sectors move the superblock to byte 20480. Opened at sector 40, the container
    // reports its own sector count without the filler; opened at 0 it meets only 0xEE bytes.
    disk.insert(disk.begin(), 40 * 512, 0xEE);
    MemoryDevice offset(disk, 512);
    const Named inside = RecogniseAndName(&offset, 40);
    EXPECT_EQ(inside.name, "apfs_test");
    EXPECT_EQ(inside.sectors, sample.size() / 512);
    EXPECT_FALSE(RecogniseAndName(&offset, 0).recognised);
    EXPECT_FALSE(RecogniseAndName(&offset, offset.GetSectorCount()).recognised);
}

// Each case patches a fresh copy and leaves the checksum in the first eight bytes of the object as
// it was, so these expectations hold only while recognition and naming do not verify checksums.
TEST(APFSRecognizeTest, PatchedContainers)
{
    const std::vector<uint8_t> sample = LoadSample();
    ASSERT_FALSE(sample.empty());
    auto at = [](uint64_t block, size_t offset) { return block * kBlock + offset; };
    // Offset 704 of a volume superblock holds the 256-byte name. It is cleared first so that no
    // rest of the old name follows a shorter one; the bytes passed in must fit the field.
    auto name = [&](std::vector<uint8_t>& s, uint64_t block, const std::string& bytes) {
        std::fill_n(s.begin() + at(block, 704), 256, 0);
        std::copy(bytes.begin(), bytes.end(), s.begin() + at(block, 704));
    };
    const std::string name32(32, 'N');

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        bool recognised;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"block size 16384", [](auto& s) { StoreLE32(&s[36], 16384); }, false, ""},
        {"object type 0", [](auto& s) { StoreLE16(&s[24], 0); }, false, ""},
        {"object type 32", [](auto& s) { StoreLE16(&s[24], 32); }, false, ""},
        {"object subtype 32", [](auto& s) { StoreLE16(&s[28], 32); }, false, ""},
        {"no NXSB", [](auto& s) { s[33] = 'Y'; }, false, ""},
        {"object id 0: recognised, not named", [](auto& s) { StoreLE64(&s[8], 0); }, true, ""},
        {"first value offset 4090", [&](auto& s) { StoreLE16(&s[at(kOmapTreeBlock, 58)], 4090); }, true,
         "apfs_test"},  // falls back to an older checkpoint's object map
        {"first mapped object is not a volume",
         [&](auto& s) {
             // The mark APSB is spoilt in three volume superblocks, since an intact one could
             // still be found through an older checkpoint. uint64_t{90} keeps the braced list to
             // one type.
             for (uint64_t b : {kVolumeBlock, kOlderVolumeBlock, uint64_t{90}}) s[at(b, 32)] = 'X';
         },
         true, ""},
        {"current object map broken: the older checkpoint names it",
         [&](auto& s) {
             // The object map now points far past the image, so the walk goes on to an older
             // checkpoint, whose map leads to block 104. The new name there proves which path was
             // taken.
             StoreLE64(&s[160], 0xFFFFFFFFFFFFull);
             name(s, kOlderVolumeBlock, "older");
         },
         true, "older"},
        {"object map tree of another subtype",
         [&](auto& s) {
             StoreLE16(&s[at(kOmapTreeBlock, 28)], 0x0e);
             StoreLE32(&s[136], 0);  // and no other checkpoint to follow
         },
         true, ""},
        {"mapped object past the device",
         [&](auto& s) {
             // In this root node 40 bytes of tree info end the block and the first 16-byte value
             // sits before them, at 4040; its block number is the last 8 bytes, at 4048. Clearing
             // the field at 136 blocks the way to an older checkpoint.
             StoreLE64(&s[at(kOmapTreeBlock, 4064 - 16)], 1ull << 40);
             StoreLE32(&s[136], 0);
         },
         true, ""},
        {"name of 32 bytes", [&](auto& s) { name(s, kVolumeBlock, name32 + "tail"); }, true, name32},
        {"name that is not UTF-8",
         [&](auto& s) {
             // FF starts no character and becomes _, C3 becomes _ because ( is no second byte for
             // it, ( stays, and the control byte 1B becomes _. The literal is split because \x1B
             // would otherwise take the c as another hex digit.
             name(s, kVolumeBlock,
                  "ab\xFF\xC3(\x1B"
                  "c");
         },
         true, "ab__(_c"},
        {"two-byte character cut at byte 32",
         [&](auto& s) { name(s, kVolumeBlock, std::string(31, 'a') + "\xC3\xA9"); }, true,
         std::string(31, 'a')},
        {"UTF-8 name kept",
         [&](auto& s) { name(s, kVolumeBlock, "Fotos \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7"); }, true,
         "Fotos \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = sample;
        c.patch(image);
        MemoryDevice device(std::move(image), 512);
        const Named n = RecogniseAndName(&device);
        EXPECT_EQ(n.recognised, c.recognised);
        EXPECT_EQ(n.name, c.name);
        if (c.name.size() == 32) {
            EXPECT_FALSE(n.terminatedWithin32);
        }
    }
}

TEST(APFSRecognizeTest, CheckpointWalkEnds)
{
    const std::vector<uint8_t> sample = LoadSample();
    ASSERT_FALSE(sample.empty());
    // No object map anywhere, and each checkpoint block names the next one in a ring.
    std::vector<uint8_t> image = sample;
    for (uint64_t b : {0, 2, 4, 6, 8}) StoreLE64(&image[b * kBlock + 160], 0xFFFFFFFFull);
    MemoryDevice device(std::move(image), 512);
    std::unique_ptr<IVolumeAnalyze> analyze(CreateAPFSRecognize(&device, 0));
    ASSERT_NE(analyze, nullptr);
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    analyze->GetVolumeName(buffer, 32);
    EXPECT_EQ(buffer[0], '#');  // nothing found: the buffer is left alone
    // The count covers the reads of recognition as well as the walk; a walk that went round the
    // ring many times before giving up would pass 40.
    EXPECT_LT(device.ReadCount(), 40u);
}

TEST(APFSRecognizeTest, ContainerBlocksAndSectorSizes)
{
    const std::vector<uint8_t> sample = LoadSample();
    ASSERT_FALSE(sample.empty());
    for (const uint32_t sectorSize : {512u, 4096u}) {
        MemoryDevice device(SamplePath(), sectorSize);
        APFSRecognize analyze(&device, 0, device.GetSectorCount());
        std::vector<uint8_t> block(kBlock);
        // Block 107 is eight sectors from 856 when sectors have 512 bytes, and the single sector
        // 107 when they have 4096.
        ASSERT_TRUE(analyze.ReadContainerBlock(kVolumeBlock, block));
        EXPECT_TRUE(std::equal(block.begin(), block.end(), sample.begin() + kVolumeBlock * kBlock));
        // A block past the device fails and leaves the buffer as it was.
        std::vector<uint8_t> untouched(kBlock, 0x5A);
        EXPECT_FALSE(analyze.ReadContainerBlock(sample.size() / kBlock, untouched));
        // This block number times eight sectors does not fit in 64 bits, so the range check has to
        // hold without relying on a wrapped product.
        EXPECT_FALSE(analyze.ReadContainerBlock(UINT64_MAX / 2, untouched));
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](uint8_t b) { return b == 0x5A; }));
        std::vector<uint8_t> small(kBlock - 1);
        EXPECT_FALSE(analyze.ReadContainerBlock(0, small));
    }
    // Sectors larger than a block, or not dividing it: recognised by the
    // superblock but blocks cannot be addressed, so no name (and no overflow).
    for (const uint32_t sectorSize : {8192u, 1536u}) {
        // 4096 / 8192 gives zero sectors per block, and 4096 / 1536 gives two with 1024 bytes
        // over, so neither can map a block to whole sectors.
        MemoryDevice device(SamplePath(), sectorSize);
        const Named n = RecogniseAndName(&device);
        EXPECT_TRUE(n.recognised) << sectorSize;
        EXPECT_EQ(n.name, "") << sectorSize;
    }
    // The factory answers null for a missing device and a failed read, just as it does where there
    // is no APFS; CheckAPFSContainer separates error from absence.
    EXPECT_EQ(CreateAPFSRecognize(nullptr, 0), nullptr);
    MemoryDevice unreadable(SamplePath(), 512);
    unreadable.FailSector(0);
    EXPECT_EQ(CreateAPFSRecognize(&unreadable, 0), nullptr);
    // The unreadable superblock is a failed read, not "no APFS here".
    EXPECT_EQ(CheckAPFSContainer(&unreadable, 0), ParseResult::kError);
    EXPECT_EQ(CheckAPFSContainer(nullptr, 0), ParseResult::kError);
    MemoryDevice blank(std::vector<uint8_t>(8192, 0), 512);
    EXPECT_EQ(CheckAPFSContainer(&blank, 0), ParseResult::kNotThisStructure);
    // 39 bytes cut the four-byte block size at offset 36, so the superblock cannot be judged and
    // the answer is an error, not absence.
    EXPECT_EQ(ParseAPFSContainerSuperblock(std::span<const uint8_t>(blank.Bytes().data(), 39)),
              ParseResult::kError);
}

TEST(APFSRecognizeTest, ObjectHeaderAndNameCopy)
{
    std::vector<uint8_t> header(32, 0);
    StoreLE64(&header[8], 1);
    StoreLE32(&header[24], 0x80000001);  // flags in the high half are not looked at
    StoreLE32(&header[28], 31);
    EXPECT_TRUE(IsValidAPFSObjectHeader(header));
    StoreLE32(&header[28], 32);
    EXPECT_FALSE(IsValidAPFSObjectHeader(header));
    StoreLE32(&header[28], 0);
    StoreLE64(&header[8], 0);
    EXPECT_FALSE(IsValidAPFSObjectHeader(header));
    EXPECT_FALSE(IsValidAPFSObjectHeader(std::span<const uint8_t>(header.data(), 31)));

    struct Case {
        std::string raw;
        size_t outSize;
        std::string expected;
    };
    // Characters are copied whole or not at all: after the a, size 3 has room for both bytes of C3
    // A9, size 2 does not. Bytes that form no valid character become one _ each: a surrogate (ED
    // A0 80) gives three, an overlong form (C0 AF) two, a value past U+10FFFF four. The last
    // string needs its explicit length, as a plain literal would end at the zero.
    for (const Case& c : {Case{"a\xC3\xA9", 3, "a\xC3\xA9"}, Case{"a\xC3\xA9", 2, "a"},
                          Case{"\xE2\x82\xAC!", 4, "\xE2\x82\xAC!"}, Case{"\xED\xA0\x80x", 8, "___x"},
                          Case{"\xC0\xAF", 8, "__"}, Case{"\xF4\x90\x80\x80", 8, "____"},
                          Case{std::string("ab\0cd", 5), 8, "ab"}}) {
        std::vector<char> out(c.outSize + 1, '#');
        // The result counts the bytes kept, without the zeros that fill the rest; a name that
        // fills outSize gets no terminator.
        const size_t written = CopyAPFSVolumeName(reinterpret_cast<const uint8_t*>(c.raw.data()),
                                                  c.raw.size(), out.data(), c.outSize);
        EXPECT_EQ(std::string(out.data(), written), c.expected);
        for (size_t i = written; i < c.outSize; ++i) EXPECT_EQ(out[i], '\0');
        EXPECT_EQ(out[c.outSize], '#');  // never past outSize
    }
}

TEST(APFSRecognizeTest, DeepScanAndQuickSearchDoNothing)
{
    EXPECT_EQ(CreateAPFSQuickSearch(), nullptr);
    std::unique_ptr<ICompleteFileSystemSearchController> scan(CreateAPFSDeepScan());
    ASSERT_NE(scan, nullptr);
    std::vector<uint8_t> bytes(64 * 512, 0xAB);
    MemoryDevice device(bytes, 512);
    scan->SetTreeBuilder(nullptr);
    scan->SetDevice(&device);
    scan->SetBlockSectors(8);
    scan->BeginSearch();
    for (int64_t b = 0; b < 8; ++b) scan->AnalyzeBlock(b * 8, 8);
    scan->EndSearch(1);
    EXPECT_EQ(device.ReadCount(), 0u);
    // The value 1 is a marker that is compared but never dereferenced; finding it unchanged shows
    // that the slot was not written.
    CSearchedPartitionInfo* slots[2] = {reinterpret_cast<CSearchedPartitionInfo*>(1), nullptr};
    EXPECT_EQ(scan->GetPartitions(slots, 2), 0u);
    EXPECT_EQ(slots[0], reinterpret_cast<CSearchedPartitionInfo*>(1));
}

}  // namespace
