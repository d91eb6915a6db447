// Cabinets, WinHelp files, WordPerfect documents and compiled help files take their size from
// their header. Through a whole carving scan, a header that claims more than the device holds
// (up to all bits set) over zeros gives a marked file that ends with the header's data, a header
// near the device's last sector included; a cabinet written by gcab keeps its exact size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "nodes/EngineTypes.h"
#include "support/TestSupport.h"

namespace {

void PutLE(std::vector<uint8_t>& v, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Cab(uint32_t size)
{
    std::vector<uint8_t> h(512, 0x41);
    std::memcpy(h.data(), "MSCF", 4);
    PutLE(h, 4, 0, 4), PutLE(h, 8, size, 4), PutLE(h, 12, 0, 4), PutLE(h, 20, 0, 4), PutLE(h, 24, 0x0103, 2);
    return h;
}

std::vector<uint8_t> Hlp(uint32_t size)
{
    std::vector<uint8_t> h(512, 0x42);
    const uint8_t magic[4] = {0x3F, 0x5F, 0x03, 0x00};
    std::memcpy(h.data(), magic, 4);
    PutLE(h, 4, 16, 4), PutLE(h, 12, size, 4);
    return h;
}

std::vector<uint8_t> Wpd(uint32_t size)
{
    std::vector<uint8_t> h(512, 0x43);
    const uint8_t magic[4] = {0xFF, 0x57, 0x50, 0x43};
    const uint8_t at8[4] = {0x01, 0x0A, 0x02, 0x01};
    const uint8_t at14[4] = {0x00, 0x02, 0x05, 0x00};
    std::memcpy(h.data(), magic, 4), std::memcpy(&h[8], at8, 4), std::memcpy(&h[14], at14, 4);
    PutLE(h, 20, size, 4);
    return h;
}

std::vector<uint8_t> Chm(uint64_t size)
{
    std::vector<uint8_t> h(512, 0x44);
    std::memcpy(h.data(), "ITSF", 4);
    PutLE(h, 8, 96, 4);
    const uint8_t id[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                            0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    std::memcpy(&h[24], id, 16), std::memcpy(&h[40], id, 16);
    h[40] = 0x11;
    PutLE(h, 96, 0x1FE, 4), PutLE(h, 104, size, 8), PutLE(h, 112, 0, 4), PutLE(h, 116, 0, 4);
    return h;
}

using Carved = carving::CarvedFile;

// Scans the image and returns the carved files: name, size, whether the end was guessed.
std::vector<Carved> CarveMarked(const std::vector<uint8_t>& image, uint32_t sectorSize)
{
    return carving::CarveImage(image, sectorSize, 16);
}

std::vector<std::pair<std::string, uint64_t>> Carve(const std::vector<uint8_t>& image, uint32_t sectorSize)
{
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const Carved& c : CarveMarked(image, sectorSize)) files.emplace_back(c.name, c.size);
    return files;
}

using carving::OldData;

// A JFIF picture: header, a comment over its filler, end marker.
std::vector<uint8_t> Jfif(size_t bytes)
{
    std::vector<uint8_t> p(bytes, 0x11);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F',
                            0,    1,    1,    0,    0,    1,    0,   1,   0,   0};
    std::memcpy(p.data(), head, sizeof head);
    // The segments hold from the start to the end marker (bytes that are no segment break them,
    // and an end found after such a break is marked).
    p[20] = 0xFF;
    p[21] = 0xFE;
    p[22] = static_cast<uint8_t>((bytes - 24) >> 8);
    p[23] = static_cast<uint8_t>(bytes - 24);
    p[bytes - 2] = 0xFF;
    p[bytes - 1] = 0xD9;
    return p;
}

TEST(HeaderSizedCarve, OversizedHeadersOverZerosEndWithTheirData)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        const char* extension;
    };
    const std::vector<Case> cases = {
        {"cabinet of 4 GiB", Cab(0xFFFFFFFF), ".CAB"},
        {"WinHelp file of 4 GiB", Hlp(0xFFFFFFFF), ".HLP"},
        {"WordPerfect document of 4 GiB", Wpd(0xFFFFFFFF), ".WPD"},
        {"compiled help of 2^62 bytes", Chm(uint64_t{1} << 62), ".CHM"},
        {"compiled help of 2^63 - 1 bytes", Chm(INT64_MAX), ".CHM"},
    };
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const size_t sector : {size_t{8}, size_t{63}}) {  // inside, and the device's last 4096 bytes
            for (const Case& c : cases) {
                std::vector<uint8_t> image(64 * 4096, 0);
                const size_t at = sector * 4096;
                std::memcpy(&image[at], c.header.data(), c.header.size());
                const auto files = Carve(image, sectorSize);
                ASSERT_EQ(files.size(), 1u) << c.what << " at " << sectorSize;
                EXPECT_NE(files[0].first.find(c.extension), std::string::npos) << files[0].first;
                // The zeros after its header are not its: it ends with the header's data.
                EXPECT_GT(files[0].second, 0u) << c.what << " at " << sectorSize;
                EXPECT_LE(files[0].second, std::max<size_t>(c.header.size(), sectorSize))
                    << c.what << " at " << sectorSize;
                // What the device holds of it is copied, but never passed off as the whole file.
                EXPECT_TRUE(CarveMarked(image, sectorSize)[0].guessed) << c.what;
            }
        }
    }
}

TEST(HeaderSizedCarve, GcabCabinetKeepsItsSize)
{
    KV_REQUIRE_TOOL("gcab");
    kvtest::TempDir dir;
    kvtest::MakePatternFile(dir.File("a.bin"), 3000, 5);
    kvtest::RunOrFail({"gcab", "-c", "-n", dir.File("x.cab"), dir.File("a.bin")});
    const std::vector<uint8_t> cab = kvtest::ReadFileBytes(dir.File("x.cab"));
    ASSERT_GT(cab.size(), 3000u);
    std::vector<uint8_t> image(64 * 4096, 0);
    std::memcpy(&image[5 * 4096], cab.data(), cab.size());
    const auto files = Carve(image, 512);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].second, cab.size());
}

// A candidate whose end is not found ends where the next carved file starts and is marked; one
// whose key is its only structure is dropped; an end the format shows is exact and unmarked. The
// files lie in old data (not zeros), at both sector sizes.
TEST(HeaderSizedCarve, EndsNotFoundAreCutAtTheNextFileAndMarked)
{
    const std::string mail = "From a@b.example Mon Jan  1 00:00:00 2024\nSubject: x\n\nbody text\n";
    std::vector<uint8_t> dmgKey = OldData(20000, 7);
    std::memcpy(dmgKey.data(), "BZh11AY&SY", 10);
    const std::vector<uint8_t> picture = Jfif(6000);
    struct Case {
        const char* what;
        std::vector<uint8_t> head;  // at 4096-byte unit 8, old data after it
        bool zerosAfter;            // zero fill to the next unit instead of old data
        const char* extension;      // empty: no file but the picture
        uint64_t size;              // 0: cut at the picture
        bool guessed;
    };
    const std::vector<Case> cases = {
        {"cabinet of 4 GiB", Cab(0xFFFFFFFF), false, ".CAB", 0, true},
        {"bzip2 stream with the disk-image key", dmgKey, false, "", 0, false},
        {"mailbox before zero fill", std::vector<uint8_t>(mail.begin(), mail.end()), true, ".MBOX",
         mail.size(), false},
        {"mailbox before old data", std::vector<uint8_t>(mail.begin(), mail.end()), false, ".MBOX", 0, true},
    };
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(sectorSize));
            std::vector<uint8_t> image = OldData(64 * 4096, sectorSize);
            std::memcpy(&image[8 * 4096], c.head.data(), c.head.size());
            if (c.zerosAfter) std::memset(&image[8 * 4096 + c.head.size()], 0, 4096 - c.head.size() % 4096);
            std::memcpy(&image[20 * 4096], picture.data(), picture.size());
            std::memset(&image[20 * 4096 + picture.size()], 0, 4096 - picture.size() % 4096);
            const std::vector<Carved> files = CarveMarked(image, sectorSize);
            size_t pictures = 0;
            const Carved* other = nullptr;
            for (const Carved& f : files) {
                if (f.name.find(".JPG") != std::string::npos) {
                    ++pictures;
                    EXPECT_EQ(f.size, picture.size());
                    EXPECT_FALSE(f.guessed);
                } else {
                    EXPECT_EQ(other, nullptr) << f.name;
                    other = &f;
                }
            }
            EXPECT_EQ(pictures, 1u);
            if (!*c.extension) {
                EXPECT_EQ(other, nullptr) << other->name;
                continue;
            }
            ASSERT_NE(other, nullptr);
            EXPECT_NE(other->name.find(c.extension), std::string::npos) << other->name;
            EXPECT_EQ(other->guessed, c.guessed);
            if (c.size)
                EXPECT_EQ(other->size, c.size);
            else if (c.guessed && std::string(c.extension) == ".CAB")
                EXPECT_EQ(other->size, 12u * 4096);
            else
                EXPECT_LE(other->size, 12u * 4096);
            EXPECT_GE(other->size, c.head.size() < 4096 ? c.head.size() : 0u);
        }
    }
}

}  // namespace
