// A FAT16 card made by mkfs.vfat and mtools, damaged as a failing card or a careless copy leaves it
// (entries patched in both tables, a directory cluster that cannot be read, the image cut in the middle
// of a file), then quick-scanned and recovered through a window volume: the exact listing, the exact
// recovered bytes and the exact codes of each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CStorageDeviceData.h"
#include "devices/FileSystemType.h"
#include "fat/CFATPartitionSearch.h"
#include "fat/CFATQuickSearcher.h"
#include "nodes/IQuickFileSystemSearchController.h"
#include "recovery/CDataRecovery.h"
#include "recovery/CRecoveryTarget.h"
#include "support/FATImageScan.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kBigFiles = 300;
constexpr size_t kLateFiles = 20;

// The card as written: every file's bytes by path, and where the FAT16 layout puts things.
struct Card {
    std::vector<uint8_t> bytes;
    std::map<std::string, std::vector<uint8_t>> files;
    std::set<std::string> folders;
    uint32_t reserved = 0, fats = 0, sectorsPerFAT = 0, firstDataSector = 0;

    uint64_t SectorOf(uint32_t cluster) const { return firstDataSector + uint64_t{cluster - 2}; }
    uint32_t Entry(uint32_t cluster) const { return LoadLE16(&bytes[reserved * kSector + cluster * 2]); }
    // Writes value into the entry of cluster in every FAT copy.
    void PatchEverywhere(uint32_t cluster, uint16_t value)
    {
        for (uint32_t copy = 0; copy < fats; ++copy) {
            StoreLE16(&bytes[(reserved + copy * sectorsPerFAT) * kSector + cluster * 2], value);
        }
    }
    std::vector<uint32_t> Chain(uint32_t first) const
    {
        std::vector<uint32_t> chain;
        for (uint32_t c = first; c >= 2 && c < 0xFFF0 && chain.size() < 100000; c = Entry(c))
            chain.push_back(c);
        return chain;
    }
    // First cluster of a root entry by its 8.3 name ("BIG        ").
    uint32_t RootCluster(const std::string& name11) const
    {
        const uint64_t root = (uint64_t{reserved} + uint64_t{fats} * sectorsPerFAT) * kSector;
        for (uint64_t at = root; at < uint64_t{firstDataSector} * kSector; at += 32) {
            if (std::equal(name11.begin(), name11.end(), bytes.begin() + at))
                return LoadLE16(&bytes[at + 26]);
        }
        return 0;
    }
};

// Root: A, C, D (fragmented into B's gap after B was deleted), G; BIG with 300 small files, its
// chain interleaved with their data; Z of 200 000 bytes; LATE with 20 files, its clusters last.
const Card& BuiltCard()
{
    static Card card;
    static bool built = false;
    if (built) return card;
    built = true;
    kvtest::TempDir dir;
    const std::string image = dir.File("card.img");
    if (!kvtest::MakeFatImage(image, 16ULL << 20, 16, "CARD", {"-s", "1"})) return card;
    uint32_t seed = 1;
    auto put = [&](const std::string& path, size_t size, std::vector<std::string>* batch) {
        const std::string host = dir.File(path.substr(path.rfind('/') + 1));
        card.files[path] = kvtest::MakePatternFile(host, size, seed++);
        if (batch) {
            batch->push_back(host);
        } else {
            kvtest::RunOrFail({"mcopy", "-i", image, host, "::" + path});
        }
    };
    put("A.BIN", 1536, nullptr);
    put("B.BIN", 2560, nullptr);
    put("C.BIN", 1536, nullptr);
    EXPECT_TRUE(kvtest::MtoolsDelete(image, "B.BIN"));
    card.files.erase("B.BIN");
    put("D.BIN", 6000, nullptr);
    put("G.BIN", 2048, nullptr);
    EXPECT_TRUE(kvtest::MtoolsMkdir(image, "BIG"));
    card.folders.insert("BIG");
    std::vector<std::string> batch{"mcopy", "-i", image};
    for (size_t i = 1; i <= kBigFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03zu.TXT", i);
        put(std::string("BIG/") + name, 100, &batch);
    }
    batch.push_back("::BIG/");
    kvtest::RunOrFail(batch);
    put("Z.BIN", 200000, nullptr);
    EXPECT_TRUE(kvtest::MtoolsMkdir(image, "LATE"));
    card.folders.insert("LATE");
    batch = {"mcopy", "-i", image};
    for (size_t i = 1; i <= kLateFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "L%02zu.TXT", i);
        put(std::string("LATE/") + name, 700, &batch);
    }
    batch.push_back("::LATE/");
    kvtest::RunOrFail(batch);

    card.bytes = kvtest::ReadFileBytes(image);
    const uint8_t* boot = card.bytes.data();
    card.reserved = LoadLE16(boot + 14);
    card.fats = boot[16];
    card.sectorsPerFAT = LoadLE16(boot + 22);
    card.firstDataSector =
        card.reserved + card.fats * card.sectorsPerFAT + LoadLE16(boot + 17) * 32 / kSector;
    return card;
}

// What a case expects: the listing (files and folders by path), each file's reason code and bytes.
struct Expected {
    std::set<std::string> listing;
    std::map<std::string, uint32_t> reasons;  // absent: 0
    std::map<std::string, std::vector<uint8_t>> bytes;
    ResultCode scan = 0;  // exactly, or only the reason of a note when noteReason is set
    uint32_t noteReason = 0;
};

Expected Whole(const Card& card)
{
    Expected e;
    for (const auto& [path, data] : card.files) e.listing.insert(path);
    e.listing.insert(card.folders.begin(), card.folders.end());
    e.bytes = card.files;
    return e;
}

void Forget(Expected* e, const std::string& path)
{
    e->listing.erase(path);
    e->bytes.erase(path);
    e->reasons.erase(path);
}

// Names of the live short entries in one directory cluster ("F017.TXT").
std::vector<std::string> NamesInCluster(const Card& card, uint32_t cluster)
{
    std::vector<std::string> names;
    const uint64_t at = card.SectorOf(cluster) * kSector;
    for (uint64_t e = at; e < at + kSector; e += 32) {
        const uint8_t* entry = &card.bytes[e];
        if (entry[0] == 0 || entry[0] == 0xE5 || entry[0] == '.' || entry[11] == 0x0F) continue;
        std::string base(reinterpret_cast<const char*>(entry), 8),
            ext(reinterpret_cast<const char*>(entry) + 8, 3);
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        names.push_back(ext.empty() ? base : base + "." + ext);
    }
    return names;
}

struct Case {
    const char* what;
    // Damages the card's bytes, names sectors the device fails, and says what must come back.
    std::function<void(Card*, std::vector<uint64_t>*, Expected*)> damage;
};

}  // namespace

TEST(DamagedFATImage, EveryReadableFileComesBackAndDamageIsReported)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::ScopedTimeZone utc("UTC");
    const Card& original = BuiltCard();
    ASSERT_FALSE(original.bytes.empty());
    // The card is what the cases need: D fragmented, BIG's chain not contiguous.
    const uint32_t dCluster = original.RootCluster("D       BIN");
    const std::vector<uint32_t> dChain = original.Chain(dCluster);
    ASSERT_EQ(dChain.size(), 12u);
    ASSERT_FALSE(
        std::is_sorted(dChain.begin(), dChain.end(), [](uint32_t a, uint32_t b) { return b != a + 1; }));
    const std::vector<uint32_t> bigChain = original.Chain(original.RootCluster("BIG        "));
    ASSERT_GE(bigChain.size(), 10u);
    ASSERT_NE(bigChain[1], bigChain[0] + 1);

    const Case cases[] = {
        {"intact", [](Card*, std::vector<uint64_t>*, Expected*) {}},
        {"a self-pointing entry in a free cluster and at the end of BIG's chain, in both tables",
         [&](Card* card, std::vector<uint64_t>*, Expected*) {
             card->PatchEverywhere(30000, 30000);
             card->PatchEverywhere(bigChain.back(), static_cast<uint16_t>(bigChain.back()));
         }},
        {"an entry past the table in G's chain, in both tables",
         [&](Card* card, std::vector<uint64_t>*, Expected* e) {
             const uint32_t g = card->RootCluster("G       BIN");
             card->PatchEverywhere(g, 0xFF00);
             // G is stored contiguously, so the guess is right, but the copy says it is a guess.
             e->reasons["G.BIN"] = kReasonRecoveryGuessed;
         }},
        {"BIG's third cluster unreadable",
         [&](Card* card, std::vector<uint64_t>* failing, Expected* e) {
             failing->push_back(card->SectorOf(bigChain[2]));
             for (const std::string& name : NamesInCluster(*card, bigChain[2])) Forget(e, "BIG/" + name);
             e->noteReason = kReasonFATUnreadableDirectory;
         }},
        {"the image cut in the middle of Z",
         [&](Card* card, std::vector<uint64_t>*, Expected* e) {
             const uint32_t z = card->RootCluster("Z       BIN");
             ASSERT_EQ(card->Chain(z).size(), 391u);
             const uint64_t cut = card->SectorOf(z) + 100;
             card->bytes.resize(cut * kSector);
             e->reasons["Z.BIN"] = kReasonRecoveryIncomplete;
             e->bytes["Z.BIN"].resize(100 * kSector);
             // LATE lies past the cut: listed (its entry is in the root), its files not.
             for (size_t i = 1; i <= kLateFiles; ++i) {
                 char name[16];
                 std::snprintf(name, sizeof name, "LATE/L%02zu.TXT", i);
                 Forget(e, name);
             }
             e->noteReason = kReasonFATUnreadableDirectory;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card = original;
        Expected expected = Whole(card);
        std::vector<uint64_t> failing;
        c.damage(&card, &failing, &expected);
        if (HasFatalFailure()) return;
        kvtest::MemoryDevice disk(card.bytes, kSector, kStorageDeviceDisk);
        for (uint64_t sector : failing) disk.FailSector(sector);
        disk.AttachDiskRecord();
        CPartitionVirtualVolumeDevice volume(&disk, 0, disk.GetSectorCount());
        ASSERT_TRUE(volume.Open(nullptr));
        auto* record = new VolumeDeviceRecord();
        record->fileSystemType = kFileSystemFAT16;
        record->sectorSize = kSector;
        record->sectorCount = disk.GetSectorCount();
        volume.SetDeviceData(CreateVolumeDeviceData(record));

        std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateFATQuickSearcher());
        kvtest::RecordingTreeBuilder builder;
        kvtest::RecordingProgress progress;
        searcher->SetTreeBuilder(&builder);
        const ResultCode scan = searcher->QuickSearchFiles(&volume, &progress);
        if (expected.noteReason) {
            EXPECT_TRUE(IsNote(scan)) << std::hex << scan;
            EXPECT_EQ(ResultReasonOf(scan), expected.noteReason);
        } else {
            EXPECT_EQ(scan, expected.scan);
        }

        std::set<std::string> listing;
        for (IFileNode* node : builder.nodes) listing.insert(builder.PathOf(node));
        EXPECT_EQ(listing, expected.listing);

        CDataRecovery recovery;
        ASSERT_EQ(recovery.Init(searcher.get(), &volume), 0u);
        kvtest::TempDir out;
        int n = 0;
        for (IFileNode* node : builder.nodes) {
            if (node->IsDirectory()) continue;
            const std::string path = builder.PathOf(node);
            CRecoveryTarget target(out.path());
            ASSERT_TRUE(target.CreateFile("f" + std::to_string(n++)));
            const ResultCode code = recovery.RecoverNodeTo(node, &target, nullptr, 0);
            const uint32_t want = expected.reasons.count(path) ? expected.reasons[path] : 0;
            EXPECT_EQ(ResultReasonOf(code), want) << path;
            EXPECT_EQ(IsFailure(code), want != 0) << path;
            EXPECT_TRUE(kvtest::ReadFileBytes(target.GetPath()) == expected.bytes[path]) << path;
        }
    }
}
