// The disk-image devices: EDI files written here byte by byte (valid, grown, short, oversized, bad
// magic), read back through the device and compared with the stamped sectors they hold; DMG records.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/ByteOrder.h"
#include "devices/CDmgDevice.h"
#include "devices/CEdiDevice.h"
#include "devices/EdiImageFile.h"
#include "support/TestSupport.h"
#include "vaxen/devices/StampedImage.h"

namespace {

// Builds small disk images on disk, opens them through the device layer and compares what comes
// back with the stamped sectors that went in. A spec describes one EDI file, honest by default,
// and each test changes a field or two to make the header and the real file disagree. The spec is
// turned into bytes, the bytes are written into a temporary directory, and the resulting path goes
// to the header reader or to an opener. The DMG test has no header in its file: geometry and data
// offset come from a record filled in by the test.
struct EdiSpec {
    uint64_t sectorSize = 512;
    uint64_t sectorCount = 1000;
    uint64_t dataOffset = 1200;
    uint32_t headerLength = kEdiImageHeaderSize;
    const char* magic = "edi";  // 4 bytes with the terminator
    int64_t fileSizeDelta = 0;  // added to the real size in the header's field
    // Sectors really written, apart from the count the header claims, so that a header can promise
    // more than the file holds.
    uint64_t storedSectors = 1000;
    int64_t truncateTo = -1;  // cut the file after writing, when >= 0
    int64_t appendBytes = 0;  // bytes added after the header was written
    uint64_t stamp = 0x1122334455667788ull;
    uint64_t dataOffsetField = 0;  // written in place of dataOffset when not 0
};

// Lays the file out honestly first and bends it afterwards. With the defaults the data starts at
// byte 1200 and the file is 1200 + 1000 * 512 = 513200 bytes long.
std::vector<uint8_t> EdiBytes(const EdiSpec& s)
{
    // Prefix and header, zeros up to the data offset, then the stamped sectors.
    std::vector<uint8_t> file(std::max<uint64_t>(8 + kEdiImageHeaderSize, s.dataOffset));
    // Cuts the buffer back when the data offset lies inside the header area, so that the sectors
    // appended next start exactly at the offset.
    file.resize(s.dataOffset);
    const auto sectors = kvtest::StampedBytes(s.storedSectors, static_cast<uint32_t>(s.sectorSize));
    file.insert(file.end(), sectors.begin(), sectors.end());
    // The header writes below go as far as the stamp at 1184, so the buffer must cover the whole
    // header even with few or no sectors.
    if (file.size() < 8 + kEdiImageHeaderSize) file.resize(8 + kEdiImageHeaderSize);

    // Copies four bytes whatever they are, so a magic with a zero inside it reaches the file
    // complete.
    std::memcpy(file.data(), s.magic, 4);
    StoreLE32(file.data() + 4, s.headerLength);
    uint8_t* h = file.data() + 8;
    StoreLE64(h + 0, s.sectorSize);
    StoreLE64(h + 8, s.sectorCount);
    // Only the field changes here; the sectors stay where dataOffset put them.
    StoreLE64(h + 16, s.dataOffsetField ? s.dataOffsetField : s.dataOffset);
    // Taken before the cut and the append below, so either of those leaves the field disagreeing
    // with the real length.
    StoreLE64(h + 24, static_cast<uint64_t>(static_cast<int64_t>(file.size()) + s.fileSizeDelta));
    std::memcpy(h + 32, "test image", 10);
    std::memcpy(h + 160, "/somewhere/else.edi", 19);
    StoreLE64(h + 1184, s.stamp);

    if (s.truncateTo >= 0) file.resize(static_cast<size_t>(s.truncateTo));
    file.insert(file.end(), static_cast<size_t>(s.appendBytes), uint8_t{0xee});
    return file;
}

// A failed write is reported without stopping the test: gtest's fatal assertions need a function
// that returns void, and this one returns the path. Calls with the same directory and name replace
// the earlier file.
std::string WriteEdi(const kvtest::TempDir& dir, const EdiSpec& spec, const char* name = "image.edi")
{
    const std::string path = dir.File(name);
    EXPECT_TRUE(kvtest::WriteFileBytes(path, EdiBytes(spec)));
    return path;
}

TEST(EdiImage, ValidImageReadsItsSectorsFromTheDataOffset)
{
    kvtest::TempDir dir;
    const std::string path = WriteEdi(dir, EdiSpec{});
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(path.c_str()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetDeviceType(), kStorageDeviceEdi);
    EXPECT_EQ(device->GetSectorSize(), 512u);
    EXPECT_EQ(device->GetSectorCount(), 1000u);
    EXPECT_TRUE(device->IsAccessible());
    auto* holder = dynamic_cast<IEDIDeviceData*>(device->GetDeviceData());
    ASSERT_TRUE(holder && holder->GetRecord());
    EXPECT_EQ(RecordText(holder->GetRecord()->imageName), "test image");
    EXPECT_EQ(RecordText(holder->GetRecord()->imagePath), path);  // the path it was opened at

    struct Read {
        int64_t first;
        uint64_t count;
    };
    // The first sector, a run just after it, the last sector alone, and a run that ends exactly at
    // the last one.
    for (const Read r : {Read{0, 1}, Read{1, 8}, Read{999, 1}, Read{990, 10}}) {
        // Filled with a pattern so that bytes the read left untouched show up as a difference.
        std::vector<uint8_t> got(r.count * 512, 0xcc);
        EXPECT_TRUE(device->ReadSectors(got.data(), r.first, r.count)) << r.first;
        EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(1000, r.first, r.count)), "")
            << r.first;
    }
    // Past the last sector the read goes to the file: what the file lacks is zeros, and a read that
    // finds nothing at all fails.
    std::vector<uint8_t> tail(4 * 512, 0xcc);
    // Sectors 998 and 999 are in the file, 1000 and 1001 are not. Only the bytes are checked here,
    // not the result of the call.
    device->ReadSectors(tail.data(), 998, 4);
    EXPECT_EQ(kvtest::FirstDifference(tail, kvtest::ExpectedSectors(1000, 998, 4)), "");
    std::vector<uint8_t> beyond(512, 0xcc);
    // Sector 5000 would start at byte 1200 + 5000 * 512 = 2561200, far past the end at 513200. The
    // buffer must come back zeroed although the read fails.
    EXPECT_FALSE(device->ReadSectors(beyond.data(), 5000, 1));
    EXPECT_EQ(ResultReasonOf(device->GetLastError()), static_cast<uint32_t>(kReasonFailed));
    EXPECT_EQ(beyond, std::vector<uint8_t>(512, 0));
}

// A read-ahead ask of an image lands after the image's data offset.
TEST(EdiImage, AdviceCountsFromTheDataOffset)
{
    kvtest::TempDir dir;
    EdiSpec spec;
    spec.dataOffset = 4u << 20;
    spec.sectorCount = spec.storedSectors = 4096;
    const std::string path = WriteEdi(dir, spec);
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(path.c_str()));
    ASSERT_TRUE(device);
    // Evicted after the open, because reading the header may itself have brought pages in; from
    // here on the advice is what should fill the cache.
    if (!kvtest::EvictFromPageCache(path)) GTEST_SKIP() << "the page cache keeps this file's pages";

    ASSERT_TRUE(device->AdviseRead(1024, 64));  // 32 KiB at 512 KiB into the data
    EXPECT_TRUE(kvtest::WaitUntilCached(path, (4u << 20) + (512u << 10), 32u << 10));
    // Had the offset been left out, these pages at 512 KiB would have been loaded in place of
    // those at 4.5 MiB.
    EXPECT_EQ(kvtest::CachedBytes(path, 512u << 10, 32u << 10), 0u);  // the same range without the offset
    EXPECT_FALSE(device->AdviseRead(-1, 1));
}

TEST(EdiImage, MalformedFilesAreRefused)
{
    struct Case {
        const char* name;
        EdiSpec spec;
    };
    // Each case breaks one rule and leaves the rest valid. The wrapping ones would pass a careless
    // sum: 2^62 sectors of 512 bytes come to 0 in 64 bits, and an offset of UINT64_MAX - 100 plus
    // 512000 bytes of data comes to 511899, which is inside the file.
    const Case cases[] = {
        {"grown by one byte", {.appendBytes = 1}},
        {"file size field off", {.fileSizeDelta = -1}},
        {"header longer than the record", {.headerLength = 5000}},
        {"header length all ones", {.headerLength = 0xffffffffu}},
        {"file ends inside the header", {.truncateTo = 600}},
        {"file ends inside the prefix", {.truncateTo = 6}},
        {"magic begins with zero", {.magic = "\0di"}},
        {"magic shortened", {.magic = "ed\0"}},
        {"other magic", {.magic = "EDI"}},
        {"sectors end past the file", {.sectorCount = 1001}},
        {"sector count wraps", {.sectorCount = 1ull << 62}},
        {"sector size zero", {.sectorSize = 0, .storedSectors = 0}},
        {"data offset wraps", {.dataOffsetField = UINT64_MAX - 100}},
    };
    kvtest::TempDir dir;
    for (const Case& c : cases) {
        const EdiSpec spec = c.spec;
        const std::string path = WriteEdi(dir, spec);
        EdiImageHeader header;
        // Either kind of refusal will do here; the next test tells them apart.
        EXPECT_NE(ReadEdiImageHeader(&header, path.c_str()), ParseResult::kValid) << c.name;
        EXPECT_EQ(OpenEdiImage(path.c_str()), nullptr) << c.name;
    }
}

// A file of another kind is not this structure; a cut or unreadable one is an error, not "not this".
TEST(EdiImage, ReadHeaderKeepsNotThisApartFromError)
{
    kvtest::TempDir dir;
    EdiImageHeader header;
    EXPECT_EQ(ReadEdiImageHeader(&header, WriteEdi(dir, {.magic = "EDI"}, "other.edi").c_str()),
              ParseResult::kNotThisStructure);
    // The magic is right, but 600 bytes end before the header that starts at byte 8 is complete.
    EXPECT_EQ(ReadEdiImageHeader(&header, WriteEdi(dir, {.truncateTo = 600}, "cut.edi").c_str()),
              ParseResult::kError);
    EXPECT_EQ(ReadEdiImageHeader(&header, dir.File("missing.edi").c_str()), ParseResult::kError);
}

TEST(EdiImage, ShortHeaderLeavesTheRestZero)
{
    // A header of 32 bytes holds the geometry but no name.
    kvtest::TempDir dir;
    // The four 64-bit fields of the geometry fill these 32 bytes. The file still has a name at 32
    // and a stamp at 1184, so the zeros expected below show that bytes past the stated length are
    // not taken over.
    const std::string path = WriteEdi(dir, EdiSpec{.headerLength = 32});
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(path.c_str()));
    ASSERT_TRUE(device);
    auto* header = dynamic_cast<IEDIDeviceData*>(device->GetDeviceData())->GetRecord();
    EXPECT_EQ(header->imageName[0], 0);
    EXPECT_EQ(header->matchStamp, 0u);
    std::vector<uint8_t> got(512);
    EXPECT_TRUE(device->ReadSectors(got.data(), 7, 1));
    EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(1000, 7, 1)), "");
}

TEST(EdiImage, MissingFileFailsSilently)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("gone.edi");
    testing::internal::CaptureStdout();
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(path.c_str()));
    // Unlike the opener, which returns null, this gives a device even for a missing file; the
    // failure comes at Open and can then be read from the device.
    std::unique_ptr<IStorageDevice> plain(CreateEdiDevice(path.c_str()));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->Open(nullptr));
    // Ends the capture begun above, so both failed opens have to come before it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(ResultReasonOf(plain->GetLastError()), static_cast<uint32_t>(kReasonFailed));
    EXPECT_EQ(ResultModuleOf(plain->GetLastError()), kModuleDevice);
    EXPECT_EQ(OpenEdiImage(nullptr), nullptr);
    // A path of this many characters leaves no room for a terminator in a field of the same size.
    EXPECT_EQ(CreateEdiDevice(std::string(kImageDevicePathSize, 'a').c_str()), nullptr);
}

TEST(EdiImage, BadReadsAndWritesAreRefused)
{
    kvtest::TempDir dir;
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(WriteEdi(dir, EdiSpec{}).c_str()));
    ASSERT_TRUE(device);
    std::vector<uint8_t> buffer(512);
    struct Case {
        void* buffer;
        int64_t first;
        uint64_t count;
    };
    // Null buffer, negative first sector, zero count, and byte offsets that overflow 64 bits.
    for (const Case c : {Case{nullptr, 0, 1}, Case{buffer.data(), -1, 1}, Case{buffer.data(), 0, 0},
                         Case{buffer.data(), INT64_MAX, 1}, Case{buffer.data(), 0, UINT64_MAX / 256}}) {
        EXPECT_FALSE(device->ReadSectors(c.buffer, c.first, c.count));
        EXPECT_EQ(ResultReasonOf(device->GetLastError()), static_cast<uint32_t>(kReasonBadArgument))
            << c.first;
    }
    EXPECT_FALSE(device->WriteSectors(buffer.data(), 0, 1));
    EXPECT_EQ(ResultReasonOf(device->GetLastError()), static_cast<uint32_t>(kReasonNotSupported));

    // A holder of another kind: reason 7, geometry unchanged, holder kept.
    IStorageDeviceData* other = CreateDmgDeviceData(new DmgDeviceRecord);
    // The call's outcome is looked up in the last error. The new holder stays in place even though
    // the device cannot use it.
    device->SetDeviceData(other);
    EXPECT_EQ(ResultReasonOf(device->GetLastError()), static_cast<uint32_t>(kReasonMissingData));
    EXPECT_EQ(device->GetDeviceData(), other);
    EXPECT_EQ(device->GetSectorCount(), 1000u);
    EXPECT_TRUE(device->Close());
    // A second close reports failure, as there is nothing left open.
    EXPECT_FALSE(device->Close());
}

TEST(EdiImage, ReopenMatchesTheKnownHeader)
{
    kvtest::TempDir dir;
    const std::string path = WriteEdi(dir, EdiSpec{});
    const std::string other = WriteEdi(dir, EdiSpec{.stamp = 42}, "other.edi");
    EdiImageHeader known;
    ASSERT_EQ(ReadEdiImageHeader(&known, path.c_str()), ParseResult::kValid);

    // With no path given, the one in the known header is used. The file itself stores
    // "/somewhere/else.edi", so success depends on the header holding the path it was read from.
    std::unique_ptr<IStorageDevice> byStoredPath(ReopenEdiImage(&known, kEdiImageHeaderSize, nullptr));
    EXPECT_TRUE(byStoredPath);
    std::unique_ptr<IStorageDevice> byPath(ReopenEdiImage(&known, kEdiImageHeaderSize, path.c_str()));
    EXPECT_TRUE(byPath);
    // Same geometry and name, so the stamp of 42 is what sets this file apart.
    EXPECT_EQ(ReopenEdiImage(&known, kEdiImageHeaderSize, other.c_str()), nullptr);  // stamp differs
    EXPECT_EQ(ReopenEdiImage(&known, kEdiImageHeaderSize - 1, path.c_str()), nullptr);
    // A changed name is enough to refuse the very file the header came from.
    EdiImageHeader renamed = known;
    CopyRecordText(renamed.imageName, "another name");
    EXPECT_EQ(ReopenEdiImage(&renamed, kEdiImageHeaderSize, path.c_str()), nullptr);
}

TEST(DmgImage, RecordGivesGeometryAndOffset)
{
    kvtest::TempDir dir;
    const std::string path = dir.File("image.dmg");
    // Filler ahead of the data, so a read that ignored the offset would return 0xab bytes and not
    // stamped sectors.
    std::vector<uint8_t> file(4096, 0xab);
    const auto sectors = kvtest::StampedBytes(100);
    file.insert(file.end(), sectors.begin(), sectors.end());
    ASSERT_TRUE(kvtest::WriteFileBytes(path, file));

    DmgDeviceRecord record;
    record.sectorSize = 512;
    record.sectorCount = 100;
    record.dataOffset = 4096;
    std::memset(record.imageName, 'n', sizeof record.imageName);  // unterminated: the opener ends it
    // A path that cannot be used gives -1, and the same record can still be given a good one
    // afterwards.
    EXPECT_EQ(SetDmgImagePath(&record, dir.File("missing.dmg").c_str()), -1);
    ASSERT_EQ(SetDmgImagePath(&record, path.c_str()), 0);
    // The name is already terminated at this point, before the record is handed to OpenDmgImage.
    EXPECT_EQ(record.imageName[sizeof record.imageName - 1], 0);
    EXPECT_EQ(RecordText(record.imagePath), path);

    std::unique_ptr<IStorageDevice> device(OpenDmgImage(&record, sizeof record));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetDeviceType(), kStorageDeviceDmg);
    EXPECT_EQ(device->GetSectorCount(), 100u);
    std::vector<uint8_t> got(3 * 512);
    // Sector 5 lies at byte 4096 + 5 * 512 = 6656 of the file.
    EXPECT_TRUE(device->ReadSectors(got.data(), 5, 3));
    EXPECT_EQ(kvtest::FirstDifference(got, kvtest::ExpectedSectors(100, 5, 3)), "");

    EXPECT_EQ(OpenDmgImage(&record, sizeof record - 1), nullptr);
    EXPECT_EQ(OpenDmgImage(nullptr, sizeof record), nullptr);
    // An unterminated path is refused outright, where an unterminated name was merely cut.
    DmgDeviceRecord unterminated = record;
    std::memset(unterminated.imagePath, 'p', sizeof unterminated.imagePath);
    EXPECT_EQ(OpenDmgImage(&unterminated, sizeof unterminated), nullptr);
    DmgDeviceRecord missing = record;
    CopyRecordText(missing.imagePath, dir.File("missing.dmg"));
    EXPECT_EQ(OpenDmgImage(&missing, sizeof missing), nullptr);
}

}  // namespace
