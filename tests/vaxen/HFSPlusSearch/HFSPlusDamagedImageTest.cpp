// Generated HFS+ volumes damaged or used as real ones are: catalog leaves that cannot be read or
// stall, a key whose name length overruns it, a fork whose first extent names block 0, a compressed
// chunk that no longer decodes, and deleted
// files and folders whose records (several copies, or only a folder's thread) survive in the free
// space of the catalog's leaves. Quick-scanned in process (faults injected through the device read
// hook) or through scan-image: what the scan lists, where, and what the recovery says of each file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "HFSPlusImageMaker.h"
#include "HFSPlusLib/HFSPlusUtility.h"
#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"
#include "HFSPlusSearch/CHFSPlusQuickFileSystemSearchController.h"
#include "HFSPlusTestBytes.h"
#include "base/ByteOrder.h"
#include "devices/DeviceIo.h"
#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "support/FATImageScan.h"
#include "support/FaultyReads.h"
#include "support/RecordingDoubles.h"
#include "support/TestSupport.h"

namespace {

using hfstest::HfsFile;
using hfstest::HfsImageOptions;
using hfstest::PutBE16;
using hfstest::PutBE32;
using hfstest::PutBE64;

// One record of a catalog leaf, as the volume holds it.
struct LeafRecord {
    uint32_t node = 0;
    size_t at = 0;      // byte offset in the image
    size_t length = 0;  // key and data
    uint32_t parent = 0;
    std::string name;  // ASCII names only
    int16_t type = 0;
    uint32_t id = 0;  // folder or file ID; a thread's own ID is its key's parent
};

// The catalog B-tree of a generated volume (one extent), read and edited in place.
class Catalog {
public:
    explicit Catalog(std::vector<uint8_t>& image) : m_image(image)
    {
        const uint32_t block = LoadBE32(&image[1024 + 40]);
        m_start = uint64_t{LoadBE32(&image[1024 + 272 + 16])} * block;
        m_nodeSize = LoadBE16(&image[m_start + 14 + 18]);
        m_firstLeaf = LoadBE32(&image[m_start + 14 + 10]);
    }
    uint32_t NodeSize() const { return m_nodeSize; }
    uint64_t NodeOffset(uint32_t n) const { return m_start + uint64_t{n} * m_nodeSize; }
    std::vector<uint32_t> Leaves() const
    {
        std::vector<uint32_t> leaves;
        for (uint32_t n = m_firstLeaf; n != 0 && leaves.size() < 1000; n = LoadBE32(&m_image[NodeOffset(n)]))
            leaves.push_back(n);
        return leaves;
    }
    std::vector<LeafRecord> Records(uint32_t n) const
    {
        std::vector<LeafRecord> out;
        const uint64_t base = NodeOffset(n);
        const uint16_t count = LoadBE16(&m_image[base + 10]);
        for (uint16_t i = 0; i < count; ++i) {
            LeafRecord r;
            r.node = n;
            const uint16_t from = LoadBE16(&m_image[base + m_nodeSize - 2 * (i + 1)]);
            const uint16_t to = LoadBE16(&m_image[base + m_nodeSize - 2 * (i + 2)]);
            r.at = base + from;
            r.length = to - from;
            const uint8_t* p = &m_image[r.at];
            const uint16_t keyLength = LoadBE16(p);
            r.parent = LoadBE32(p + 2);
            for (uint16_t k = 0; k < LoadBE16(p + 6); ++k)
                r.name += static_cast<char>(LoadBE16(p + 8 + 2 * k));
            const uint8_t* d = p + 2 + keyLength;
            r.type = static_cast<int16_t>(LoadBE16(d));
            if (r.type == kHFSFolderRecord || r.type == kHFSFileRecord) r.id = LoadBE32(d + 8);
            out.push_back(r);
        }
        return out;
    }
    std::vector<LeafRecord> AllRecords() const
    {
        std::vector<LeafRecord> all;
        for (uint32_t n : Leaves()) {
            const auto records = Records(n);
            all.insert(all.end(), records.begin(), records.end());
        }
        return all;
    }
    // The folder or file record named so in that folder.
    std::optional<LeafRecord> Find(uint32_t parent, const std::string& name) const
    {
        for (const LeafRecord& r : AllRecords())
            if (r.parent == parent && r.name == name &&
                (r.type == kHFSFolderRecord || r.type == kHFSFileRecord))
                return r;
        return std::nullopt;
    }
    std::vector<uint8_t> Bytes(const LeafRecord& r) const
    {
        return {m_image.begin() + static_cast<ptrdiff_t>(r.at),
                m_image.begin() + static_cast<ptrdiff_t>(r.at + r.length)};
    }
    // Deletes the records gone() picks from their leaves as the file system does (the records after
    // them move down, the header counts them no more), then leaves in each node's free space the
    // bytes stale() gives for its removed records, in order - the copies earlier moves left behind.
    void Delete(const std::function<bool(const LeafRecord&)>& gone,
                const std::function<std::vector<std::vector<uint8_t>>(const LeafRecord&,
                                                                      const std::vector<uint8_t>&)>& stale)
    {
        for (uint32_t n : Leaves()) {
            std::vector<std::vector<uint8_t>> kept, left;
            for (const LeafRecord& r : Records(n)) {
                if (!gone(r)) {
                    kept.push_back(Bytes(r));
                    continue;
                }
                for (auto& copy : stale(r, Bytes(r))) left.push_back(std::move(copy));
            }
            const uint64_t base = NodeOffset(n);
            if (kept.size() == Records(n).size()) continue;
            const uint64_t leafRecords = m_start + 14 + 6;
            PutBE32(
                m_image, leafRecords,
                static_cast<uint32_t>(LoadBE32(&m_image[leafRecords]) - (Records(n).size() - kept.size())));
            const uint32_t fLink = LoadBE32(&m_image[base]);
            std::vector<uint8_t> node = hfstest::Node(m_nodeSize, -1, 1, kept, fLink);
            PutBE32(node, 4, LoadBE32(&m_image[base + 4]));
            size_t at = LoadBE16(&node[m_nodeSize - 2 * (kept.size() + 1)]) + 16;  // a gap of old bytes
            for (const auto& copy : left) {
                EXPECT_LT(at + copy.size(), m_nodeSize - 2 * (kept.size() + 1));
                std::copy(copy.begin(), copy.end(), node.begin() + static_cast<ptrdiff_t>(at));
                at += copy.size();
            }
            std::copy(node.begin(), node.end(), m_image.begin() + static_cast<ptrdiff_t>(base));
        }
    }

private:
    std::vector<uint8_t>& m_image;
    uint64_t m_start = 0;
    uint32_t m_nodeSize = 0;
    uint32_t m_firstLeaf = 0;
};

struct Listing {
    std::map<std::string, std::pair<bool, uint64_t>> files;  // path -> deleted, size
    std::string errors;
    int status = -1;
};

Listing ScanImage(const std::vector<std::string>& args)
{
    Listing l;
    const kvtest::CommandResult run = kvtest::RunScanImage(args, [&l](const std::string& line) {
        kvtest::ListedEntry entry;
        if (!kvtest::ParseListedEntry(line, &entry) || entry.path.back() == '/') return;
        l.files[kvtest::WithoutPartitionPrefix(entry.path)] = {entry.deleted, entry.size};
    });
    l.status = run.status;
    l.errors = run.errors;
    return l;
}

// Byte offset in the image of the offset-table entry that places a record in its leaf.
uint64_t OffsetEntry(const Catalog& catalog, const LeafRecord& record)
{
    const auto records = catalog.Records(record.node);
    const size_t index = static_cast<size_t>(
        std::find_if(records.begin(), records.end(), [&](const LeafRecord& x) { return x.at == record.at; }) -
        records.begin());
    return catalog.NodeOffset(record.node) + catalog.NodeSize() - 2 * (index + 1);
}

// scan-image over an edited copy of an image, quick or deep, recovering into out.
Listing ScanEdited(const std::string& path, bool deep, const std::string& out)
{
    std::vector<std::string> args = {path, "--recover", out};
    if (deep) args.insert(args.begin(), "--deep");
    return ScanImage(args);
}

// Both scans of a copy of the image edited by one damage, each recovering into its own folder.
void ScanBothWaysAfter(const std::vector<uint8_t>& image,
                       const std::function<void(std::vector<uint8_t>&)>& edit,
                       const std::function<void(const Listing&, bool deep, const std::string& out)>& check)
{
    std::vector<uint8_t> edited = image;
    edit(edited);
    kvtest::TempDir dir;
    const std::string path = dir.File("volume.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, edited));
    for (const bool deep : {false, true}) {
        SCOPED_TRACE(deep ? "deep scan" : "quick scan");
        const std::string out = dir.File(deep ? "deep" : "quick");
        check(ScanEdited(path, deep, out), deep, out);
    }
}

// Every recovered file the image's scan should give back whole.
void ExpectRecovered(const Listing& scan, const std::string& root, const std::string& path,
                     const std::vector<uint8_t>& data, bool deleted)
{
    if (!scan.files.count(path)) {
        ADD_FAILURE() << path << " not listed\n" << scan.errors;
        return;
    }
    EXPECT_EQ(scan.files.at(path).first, deleted) << path;
    EXPECT_EQ(scan.files.at(path).second, data.size()) << path;
    EXPECT_TRUE(kvtest::ReadFileBytes(root + path) == data) << path;
}

// A volume of 90 files in a folder, their records over several catalog leaves, and one sector of its
// second leaf: the files whose records that leaf holds, and the others. Two of that leaf's files were
// deleted: the old bytes of one's record in the leaf's free space still describe it, the other is gone
// (and left out of files).
struct LeafOfManyFiles {
    std::vector<HfsFile> files;
    std::vector<uint8_t> image;
    uint64_t badFrom = 0, badTo = 0;   // bytes of the image
    std::set<std::string> lost, kept;  // file names
    std::string deleted;               // of lost
};

LeafOfManyFiles MakeLeafOfManyFiles()
{
    LeafOfManyFiles v;
    for (int i = 0; i < 90; ++i)
        v.files.push_back(
            {"f/file-with-a-long-name-" + std::to_string(i) + ".txt", kvtest::SeededNoise(200 + i, i)});
    v.image = hfstest::MakeHfsImage({}, v.files);
    std::vector<uint8_t> copy = v.image;
    Catalog catalog(copy);
    const std::vector<uint32_t> leaves = catalog.Leaves();
    if (leaves.size() < 3) return v;
    const uint32_t bad = leaves[1];
    for (const LeafRecord& r : catalog.AllRecords()) {
        if (r.type != kHFSFileRecord) continue;
        (r.node == bad ? v.lost : v.kept).insert(r.name);
    }
    v.badFrom = catalog.NodeOffset(bad) + 512;  // one sector of it
    v.badTo = v.badFrom + 512;
    if (v.lost.size() < 3) return v;
    v.deleted = *v.lost.begin();
    const std::string gone = *std::next(v.lost.begin());
    v.lost.erase(gone);
    std::erase_if(v.files, [&](const HfsFile& f) { return f.path.ends_with("/" + gone); });
    catalog.Delete(
        [&](const LeafRecord& r) {
            return r.type == kHFSFileRecord && (r.name == v.deleted || r.name == gone);
        },
        [&](const LeafRecord& r, const std::vector<uint8_t>& bytes) {
            return r.name == v.deleted ? std::vector<std::vector<uint8_t>>{bytes}
                                       : std::vector<std::vector<uint8_t>>{};
        });
    v.image = copy;
    return v;
}

}  // namespace

// A catalog leaf one of whose sectors fails costs its own records only: every other file is listed
// once and as present, and the scan answers a note rather than failing (or passing as whole). One
// whose read stalls (answers past the read timeout) costs nothing: it is read again once the device
// has answered, and every file is listed, the deleted one in its free space too.
TEST(HFSPlusDamagedImage, AnUnreadableLeafCostsItsRecordsAndAStalledOneNothing)
{
    const LeafOfManyFiles v = MakeLeafOfManyFiles();
    ASSERT_FALSE(v.deleted.empty());
    std::set<std::string> all = v.kept;
    all.insert(v.lost.begin(), v.lost.end());
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, v.image));
    for (const kvtest::Fault fault : {kvtest::Fault::kFail, kvtest::Fault::kStall}) {
        const bool stall = fault == kvtest::Fault::kStall;
        SCOPED_TRACE(stall ? "stalled sector" : "unreadable sector");
        auto device = kvtest::OpenImageVolume(path, kFileSystemHFSPlus);
        ASSERT_TRUE(device);
        kvtest::RecordingTreeBuilder builder;
        kvtest::RecordingProgress progress;
        std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateHFSPlusQuickSearch());
        searcher->SetTreeBuilder(&builder);
        ResultCode result = 0;
        {
            const kvtest::FaultyReads faults(v.badFrom, v.badTo, fault);
            result = searcher->QuickSearchFiles(device.get(), &progress);
        }
        if (stall) {
            EXPECT_EQ(result, 0u) << std::hex << " 0x" << result;
        } else {
            EXPECT_TRUE(IsNote(result)) << std::hex << " 0x" << result;
            EXPECT_EQ(ResultReasonOf(result), kHFSReasonDamagedTree);
        }
        std::multiset<std::string> listed;
        for (IFileNode* node : builder.nodes) {
            if (node->IsDirectory()) continue;
            listed.insert(node->GetName());
            EXPECT_EQ(node->IsDeleted(), node->GetName() == v.deleted) << node->GetName();
        }
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), stall ? all : v.kept);
        EXPECT_EQ(listed.size(), stall ? all.size() : v.kept.size()) << "a file listed twice";
    }
}

// A disk whose reads of one catalog leaf hang, through scan-image with short read timeout and silence
// window. Released after the silence window, the leaf is read again once the disk answers: every file
// is listed (the deleted one as deleted) and comes back exact. Never released (within the run), the scan
// waits a silence window for it, no longer: the leaf's files are not listed (never passed off as whole), and
// every other file is listed (the deleted one as deleted) and comes back exact.
TEST(HFSPlusDamagedImage, ACatalogLeafThatHangsIsReadAgainOnceTheDiskAnswers)
{
    const LeafOfManyFiles v = MakeLeafOfManyFiles();
    ASSERT_FALSE(v.deleted.empty());
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, v.image));
    const std::string sector = std::to_string(v.badFrom / 512);
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "the hang released" : "the hang lasting");
        const std::string out = dir.File(released ? "released" : "lasting");
        const Listing scan =
            ScanImage({"--read-timeout", "500", "--silence-window", "1500", "--hang-sectors",
                       sector + "-" + sector + ":" + (released ? "2500" : "60000"), path, "--recover", out});
        const std::string root = out + "/HFS+_0001/Generated/";
        for (const HfsFile& file : v.files) {
            const std::string name = file.path.substr(file.path.rfind('/') + 1);
            if (!released && v.lost.count(name)) {
                EXPECT_FALSE(scan.files.count(file.path)) << file.path;
                continue;
            }
            ExpectRecovered(scan, root, file.path, file.data, name == v.deleted);
        }
        EXPECT_EQ(scan.files.size(), released ? v.files.size() : v.kept.size()) << scan.errors;
    }
}

// A file in more pieces than its catalog record holds, the rest named by the extents overflow tree,
// whose nodes (all but its header) answer only past the read timeout: the file's record is held and
// made again once the device has answered, so that it keeps every piece and comes back exact (it
// used to keep its first eight pieces only).
TEST(HFSPlusDamagedImage, AFileWhoseOverflowExtentsStallKeepsEveryPiece)
{
    const std::vector<HfsFile> files = {
        {"big/pieces.bin", kvtest::SeededNoise(12 * 4096 + 100, 7), 0, false, 12},
        {"small.txt", kvtest::SeededNoise(3000, 8)}};
    const std::vector<uint8_t> image = hfstest::MakeHfsImage({}, files);
    const uint32_t block = LoadBE32(&image[1024 + 40]);
    const uint64_t extentsAt = uint64_t{LoadBE32(&image[1024 + 192 + 16])} * block;
    const uint64_t extentsBytes = uint64_t{LoadBE32(&image[1024 + 192 + 12])} * block;
    const uint32_t nodeSize = LoadBE16(&image[extentsAt + 14 + 18]);
    ASSERT_GT(extentsBytes, nodeSize);
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const std::string stalled = std::to_string((extentsAt + nodeSize) / 512) + "-" +
                                std::to_string((extentsAt + extentsBytes) / 512 - 1) + ":800";
    const Listing scan =
        ScanImage({"--read-timeout", "300", "--stall-sectors", stalled, path, "--recover", dir.File("out")});
    EXPECT_EQ(scan.status, 0) << scan.errors;
    for (const HfsFile& file : files)
        ExpectRecovered(scan, dir.File("out") + "/HFS+_0001/Generated/", file.path, file.data, false);
}

// scan-image over edited copies of one volume: each case's files listed where they belong and
// recovered byte for byte, or marked.
TEST(HFSPlusDamagedImage, CatalogDamageAndDeletedRecordsTable)
{
    const std::vector<uint8_t> beach = kvtest::SeededNoise(30000, 1), map = kvtest::SeededNoise(9000, 2),
                               plain = kvtest::SeededNoise(5000, 3);
    const std::vector<uint8_t> raw = kvtest::SeededNoise(150000, 4), note = kvtest::SeededNoise(700, 5),
                               older = kvtest::SeededNoise(12000, 6);
    const std::vector<HfsFile> files = {
        {"trip/beach.jpg", beach}, {"trip/day2/map.png", map}, {"notes/plain.txt", plain},
        {"notes/b.txt", note},     {"notes/older.bin", older}, {"packed/raw.bin", raw, 4, true},
    };
    const std::vector<uint8_t> image = hfstest::MakeHfsImage({}, files);
    std::vector<uint8_t> probe = image;
    Catalog probeCatalog(probe);
    const auto trip = probeCatalog.Find(kHFSRootFolderId, "trip");
    ASSERT_TRUE(trip);
    const uint32_t tripId = trip->id;
    const auto day2 = probeCatalog.Find(tripId, "day2");
    ASSERT_TRUE(day2);
    const uint32_t day2Id = day2->id;
    const auto notes = probeCatalog.Find(kHFSRootFolderId, "notes");
    ASSERT_TRUE(notes);
    const uint32_t notesId = notes->id;
    const auto beachRecord = probeCatalog.Find(tripId, "beach.jpg");
    const auto mapRecord = probeCatalog.Find(day2Id, "map.png");
    ASSERT_TRUE(beachRecord && mapRecord);
    const uint32_t beachId = beachRecord->id, mapId = mapRecord->id;

    // A copy of a file record written before the file had data: no extents, size 0, older date.
    auto emptied = [](std::vector<uint8_t> bytes) {
        const size_t data = 2 + LoadBE16(bytes.data());
        std::fill(bytes.begin() + static_cast<ptrdiff_t>(data + 88),
                  bytes.begin() + static_cast<ptrdiff_t>(data + 248), 0);
        PutBE32(bytes, data + 16, LoadBE32(&bytes[data + 16]) - 100);
        return bytes;
    };
    // An earlier version with extents: a shorter size, an older date.
    auto earlier = [](std::vector<uint8_t> bytes) {
        const size_t data = 2 + LoadBE16(bytes.data());
        PutBE64(bytes, data + 88, 100);
        PutBE32(bytes, data + 16, LoadBE32(&bytes[data + 16]) - 100);
        return bytes;
    };
    using Copies = std::vector<std::vector<uint8_t>>;
    // The catalog header's root node (big-endian, 2 bytes into the header record of node 0).
    auto setRoot = [](std::vector<uint8_t>& v, uint32_t root) {
        const uint64_t catalog = uint64_t{LoadBE32(&v[1024 + 272 + 16])} * LoadBE32(&v[1024 + 40]);
        PutBE32(v, catalog + 14 + 2, root);
        return true;
    };
    // Every file listed where it belongs, present and whole, and the scan's note suggests a deep scan.
    auto everyFileAndADeepScanNote = [&](const Listing& scan, const std::string& root) {
        ExpectRecovered(scan, root, "trip/beach.jpg", beach, false);
        ExpectRecovered(scan, root, "trip/day2/map.png", map, false);
        ExpectRecovered(scan, root, "notes/plain.txt", plain, false);
        ExpectRecovered(scan, root, "notes/b.txt", note, false);
        ExpectRecovered(scan, root, "notes/older.bin", older, false);
        EXPECT_NE(scan.errors.find("a deep scan finds them"), std::string::npos) << scan.errors;
    };
    struct Case {
        const char* name;
        std::function<bool(std::vector<uint8_t>&)> edit;  // false: the fixture could not be made
        std::function<void(const Listing&, const std::string& root)> check;
        int status;
    };
    const Case cases[] = {
        {"a catalog header whose root node is 0", [&](std::vector<uint8_t>& v) { return setRoot(v, 0); },
         everyFileAndADeepScanNote, 4},
        {"a catalog header whose root node lies past the tree",
         [&](std::vector<uint8_t>& v) { return setRoot(v, 70000); }, everyFileAndADeepScanNote, 4},
        {"a name holding NUL: listed and recovered whole, the NUL shown as U+2400",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             const auto r = c.Find(notesId, "b.txt");
             if (r) PutBE16(v, r->at + 8 + 2, 0);  // the '.' of "b.txt"
             return r.has_value();
         },
         [&](const Listing& scan, const std::string& root) {
             ExpectRecovered(scan, root, "notes/b\u2400txt", note, false);
         },
         0},
        {"a key whose name length claims 255 units",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             const auto r = c.Find(notesId, "b.txt");
             if (r) PutBE16(v, r->at + 6, 255);
             return r.has_value();
         },
         [&](const Listing& scan, const std::string& root) {
             ExpectRecovered(scan, root, "notes/b.txt", note, false);
             ExpectRecovered(scan, root, "notes/plain.txt", plain, false);
         },
         0},
        // Read from block 0 (boot blocks and volume header), it was passed as whole.
        {"a file whose first extent names block 0",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             const auto r = c.Find(notesId, "plain.txt");
             if (r) PutBE32(v, r->at + 2 + LoadBE16(&v[r->at]) + 88 + 16, 0);  // data fork, extent 0
             return r.has_value();
         },
         [&](const Listing& scan, const std::string& root) {
             ASSERT_TRUE(scan.files.count("notes/plain.txt"));
             EXPECT_NE(scan.errors.find("notes/plain.txt not recovered whole"), std::string::npos)
                 << scan.errors;
             EXPECT_FALSE(kvtest::ReadFileBytes(root + "notes/plain.txt") == plain);
             ExpectRecovered(scan, root, "notes/b.txt", note, false);
             ExpectRecovered(scan, root, "trip/beach.jpg", beach, false);
         },
         3},
        {"a compressed chunk that no longer decodes",
         [&](std::vector<uint8_t>& v) {
             // Chunks stored raw follow a 0xFF marker; a marker of 0 makes the second one a broken stream.
             const auto at = std::search(v.begin(), v.end(), raw.begin() + 65536, raw.begin() + 65536 + 64);
             if (at == v.end() || *(at - 1) != 0xFF) return false;
             *(at - 1) = 0;
             return true;
         },
         [&](const Listing& scan, const std::string& root) {
             ASSERT_TRUE(scan.files.count("packed/raw.bin"));
             EXPECT_EQ(scan.files.at("packed/raw.bin").second, raw.size());
             std::vector<uint8_t> holed = raw;
             std::fill(holed.begin() + 65536, holed.begin() + 131072, 0);
             EXPECT_TRUE(kvtest::ReadFileBytes(root + "packed/raw.bin") == holed);
             // Marked "recovered with holes", never passed off as whole.
             std::istringstream lines(scan.errors);
             bool marked = false;
             for (std::string line; std::getline(lines, line);) {
                 if (line.find("packed/raw.bin not recovered whole") != std::string::npos)
                     marked = line.find("00000d04)") != std::string::npos;
             }
             EXPECT_TRUE(marked) << scan.errors;
             ExpectRecovered(scan, root, "notes/plain.txt", plain, false);
         },
         3},
        {"copies of deleted records: with extents after an empty one, newer after older, and before an empty "
         "one",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             c.Delete([&](const LeafRecord& r) { return r.parent == notesId && r.type == kHFSFileRecord; },
                      [&](const LeafRecord& r, const std::vector<uint8_t>& bytes) {
                          return r.name == "plain.txt"   ? Copies{emptied(bytes), bytes}
                                 : r.name == "older.bin" ? Copies{earlier(bytes), bytes}
                                                         : Copies{bytes, emptied(bytes)};
                      });
             return true;
         },
         [&](const Listing& scan, const std::string& root) {
             ExpectRecovered(scan, root, "notes/plain.txt", plain, true);
             ExpectRecovered(scan, root, "notes/older.bin", older, true);
             ExpectRecovered(scan, root, "notes/b.txt", note, true);
         },
         0},
        {"a deleted folder tree whose folders left only their thread records",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             c.Delete(
                 [&](const LeafRecord& r) {
                     return r.parent == tripId || r.parent == day2Id || r.parent == beachId ||
                            r.parent == mapId || (r.parent == kHFSRootFolderId && r.name == "trip");
                 },
                 [&](const LeafRecord& r, const std::vector<uint8_t>& bytes) {
                     // The files' records and the folders' threads survive; the folders' records do not.
                     const bool kept = (r.type == kHFSFileRecord || r.type == kHFSFolderThreadRecord) &&
                                       (r.parent == tripId || r.parent == day2Id);
                     return kept ? Copies{bytes} : Copies{};
                 });
             return true;
         },
         [&](const Listing& scan, const std::string& root) {
             ExpectRecovered(scan, root, "trip/beach.jpg", beach, true);
             ExpectRecovered(scan, root, "trip/day2/map.png", map, true);
             ExpectRecovered(scan, root, "notes/plain.txt", plain, false);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> edited = image;
        if (!c.edit(edited)) {
            ADD_FAILURE() << "the fixture could not be made";
            continue;
        }
        kvtest::TempDir dir;
        const std::string path = dir.File("volume.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, edited));
        const Listing scan = ScanImage({path, "--recover", dir.File("out")});
        EXPECT_EQ(scan.status, c.status) << scan.errors;
        // The volume's folder is named after the volume, or after the image where the catalog no
        // longer names it.
        const std::string volumeFolder = dir.File("out") + "/HFS+_0001/";
        const std::string named = volumeFolder + "Generated/";
        c.check(scan, std::filesystem::exists(named) ? named : volumeFolder + "volume.img/");
    }
}

// A journaled volume whose journal still holds the older leaves of four deleted files, with its
// catalog header's root node damaged: the quick scan reads the records along the leaf chain and says
// it could not read everything; the deep scan finds the volume. Either way every present file stays
// present and only the four deleted ones are marked deleted.
TEST(HFSPlusDamagedImage, ADamagedCatalogRootKeepsEveryRecordsLiveState)
{
    std::vector<HfsFile> files;
    std::set<std::string> deleted;
    for (uint32_t i = 0; i < 13; ++i) {
        const bool gone = i % 3 == 1 && deleted.size() < 4;
        const std::string path = std::string(i < 6 ? "docs/" : "pics/") + "file" + std::to_string(i) + ".bin";
        files.push_back({path, kvtest::SeededNoise(3000 + 1000 * i, 40 + i), 0, false, 1, gone});
        if (gone) deleted.insert(path);
    }
    ASSERT_EQ(deleted.size(), 4u);
    HfsImageOptions options;
    options.journaled = true;
    options.blockSize = 4096;
    options.totalBlocks = 256;  // 1 MiB
    const std::vector<uint8_t> image = hfstest::MakeHfsImage(options, files);
    const uint64_t catalog = uint64_t{LoadBE32(&image[1024 + 272 + 16])} * LoadBE32(&image[1024 + 40]);
    ASSERT_NE(LoadBE32(&image[catalog + 14 + 2]), 0u);

    struct Case {
        const char* name;
        uint32_t root;
    };
    for (const Case& c : {Case{"root node 0", 0}, Case{"root node past the tree", 70000},
                          Case{"root node 0xFFFFFFFF", 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> edited = image;
        PutBE32(edited, catalog + 14 + 2, c.root);
        kvtest::TempDir dir;
        const std::string path = dir.File("volume.img");
        ASSERT_TRUE(kvtest::WriteFileBytes(path, edited));
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(deep ? "deep scan" : "quick scan");
            std::vector<std::string> args;
            if (deep) args.push_back("--deep");
            args.push_back(path);
            const Listing scan = ScanImage(args);
            EXPECT_EQ(scan.status, deep ? 0 : 4) << scan.errors;
            for (const HfsFile& f : files) {
                ASSERT_TRUE(scan.files.count(f.path)) << f.path << "\n" << scan.errors;
                EXPECT_EQ(scan.files.at(f.path).first, deleted.count(f.path) != 0) << f.path;
            }
        }
    }
}

// A file deleted, and a new file written into the blocks it left (the catalog's free space still
// holds the deleted file's record): the deleted file's copy would hold the new file's bytes, so it is
// marked, in the quick and the deep scan; the new file comes back whole. The allocation file is left
// as the file system leaves it, with the blocks in use. The same where the catalog is damaged so that
// its live records cannot all be read (no first leaf named, the new file's record moved by a byte):
// which blocks live files hold is then not known, and the deleted file is marked still.
TEST(HFSPlusReusedBlocks, ADeletedFileWhoseBlocksANewFileHoldsIsMarked)
{
    const std::vector<uint8_t> old = kvtest::SeededNoise(11000, 71), fresh = kvtest::SeededNoise(7000, 72),
                               kept = kvtest::SeededNoise(5000, 73);
    std::vector<uint8_t> image = hfstest::MakeHfsImage(
        {}, {{"cam/old.jpg", old}, {"cam/new.jpg", kvtest::SeededNoise(7000, 74)}, {"cam/kept.jpg", kept}});
    Catalog catalog(image);
    const auto cam = catalog.Find(kHFSRootFolderId, "cam");
    ASSERT_TRUE(cam);
    const auto oldRecord = catalog.Find(cam->id, "old.jpg");
    const auto newRecord = catalog.Find(cam->id, "new.jpg");
    ASSERT_TRUE(oldRecord && newRecord);
    const size_t oldFork = oldRecord->at + 2 + LoadBE16(&image[oldRecord->at]) + 88;
    const size_t newFork = newRecord->at + 2 + LoadBE16(&image[newRecord->at]) + 88;
    const uint32_t block = LoadBE32(&image[1024 + 40]);
    const uint32_t oldStart = LoadBE32(&image[oldFork + 16]);
    ASSERT_GE(LoadBE32(&image[oldFork + 20]), LoadBE32(&image[newFork + 20]));
    // The new file in the old one's first blocks.
    PutBE32(image, newFork + 16, oldStart);
    std::copy(fresh.begin(), fresh.end(), image.begin() + static_cast<ptrdiff_t>(uint64_t{oldStart} * block));
    catalog.Delete([&](const LeafRecord& r) { return r.parent == cam->id && r.name == "old.jpg"; },
                   [](const LeafRecord&, const std::vector<uint8_t>& bytes) {
                       return std::vector<std::vector<uint8_t>>{bytes};
                   });

    const uint64_t catalogAt = uint64_t{LoadBE32(&image[1024 + 272 + 16])} * block;
    struct Damage {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool newListed;  // the new file's record can still be read
    };
    const Damage damages[] = {
        {"no damage", [](std::vector<uint8_t>&) {}, true},
        {"the catalog header's first leaf 0",
         [&](std::vector<uint8_t>& v) { PutBE32(v, catalogAt + 14 + 10, 0); }, true},
        {"the new file's record offset one byte on",
         [&](std::vector<uint8_t>& v) {
             Catalog c(v);
             const auto r = c.Find(cam->id, "new.jpg");
             ASSERT_TRUE(r);
             const uint64_t entry = OffsetEntry(c, *r);
             PutBE16(v, entry, static_cast<uint16_t>(LoadBE16(&v[entry]) + 1));
         },
         false},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        ScanBothWaysAfter(image, damage.edit, [&](const Listing& scan, bool deep, const std::string& out) {
            EXPECT_EQ(scan.status, 3) << scan.errors;
            ASSERT_TRUE(scan.files.count("cam/old.jpg")) << scan.errors;
            EXPECT_TRUE(scan.files.at("cam/old.jpg").first);
            EXPECT_NE(scan.errors.find("cam/old.jpg not recovered whole"), std::string::npos) << scan.errors;
            EXPECT_EQ(scan.errors.find("cam/kept.jpg not recovered"), std::string::npos) << scan.errors;
            if (damage.newListed) {
                EXPECT_EQ(scan.errors.find("cam/new.jpg not recovered"), std::string::npos) << scan.errors;
            }
            if (!deep) {
                // Named after the image where the volume's name cannot be read (no first leaf).
                const std::string named = out + "/HFS+_0001/Generated/";
                const std::string root =
                    std::filesystem::exists(named) ? named : out + "/HFS+_0001/volume.img/";
                if (damage.newListed) ExpectRecovered(scan, root, "cam/new.jpg", fresh, false);
                ExpectRecovered(scan, root, "cam/kept.jpg", kept, false);
            }
        });
    }
}

// A catalog leaf whose offset table is damaged (one record's offset past the node, or a record count
// the table cannot hold): the records whose offsets are in place are listed by both scans, and both
// say in words that records could not be read (exit 4), never "0 files" nor a failure's code.
TEST(HFSPlusDamagedImage, ALeafWithADamagedOffsetTableKeepsItsOtherRecords)
{
    const std::vector<uint8_t> a = kvtest::SeededNoise(6000, 81), b = kvtest::SeededNoise(9000, 82),
                               c = kvtest::SeededNoise(3000, 83);
    const std::vector<uint8_t> image =
        hfstest::MakeHfsImage({}, {{"docs/a.txt", a}, {"docs/b.bin", b}, {"docs/c.dat", c}});
    std::vector<uint8_t> probe = image;
    Catalog probeCatalog(probe);
    const auto docs = probeCatalog.Find(kHFSRootFolderId, "docs");
    ASSERT_TRUE(docs);
    const auto bRecord = probeCatalog.Find(docs->id, "b.bin");
    ASSERT_TRUE(bRecord);
    const uint64_t entry = OffsetEntry(probeCatalog, *bRecord);
    const uint64_t node = probeCatalog.NodeOffset(bRecord->node);
    struct Damage {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        bool bListed;
    };
    const Damage damages[] = {
        {"b.bin's record offset past the node", [&](std::vector<uint8_t>& v) { PutBE16(v, entry, 0xFFF0); },
         false},
        {"a record count the offset table cannot hold",
         [&](std::vector<uint8_t>& v) { PutBE16(v, node + 10, 0x7FFF); }, true},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        ScanBothWaysAfter(image, damage.edit, [&](const Listing& scan, bool deep, const std::string& out) {
            EXPECT_EQ(scan.status, 4) << scan.errors;
            EXPECT_NE(scan.errors.find("could not be read"), std::string::npos) << scan.errors;
            EXPECT_EQ(scan.errors.find("failed with code"), std::string::npos) << scan.errors;
            EXPECT_TRUE(scan.files.count("docs/a.txt")) << scan.errors;
            EXPECT_TRUE(scan.files.count("docs/c.dat")) << scan.errors;
            EXPECT_EQ(scan.files.count("docs/b.bin") != 0, damage.bListed) << scan.errors;
            if (!deep) {
                const std::string root = out + "/HFS+_0001/Generated/";
                ExpectRecovered(scan, root, "docs/a.txt", a, false);
                ExpectRecovered(scan, root, "docs/c.dat", c, false);
                if (damage.bListed) ExpectRecovered(scan, root, "docs/b.bin", b, false);
            }
        });
    }
}

// A file renamed on a journaled volume: the journal's older leaf still names it by its old name, with
// its ID, first block and size. That record is the same file, whose blocks it still holds: it comes
// back whole, not marked, beside the deleted file the same leaf holds.
TEST(HFSPlusReusedBlocks, AnOlderRecordOfARenamedFileIsNotMarked)
{
    const std::vector<uint8_t> gone = kvtest::SeededNoise(6000, 81), renamed = kvtest::SeededNoise(9000, 82);
    HfsImageOptions options;
    options.journaled = true;
    options.totalBlocks = 256;
    std::vector<uint8_t> image = hfstest::MakeHfsImage(
        options, {{"docs/file1.bin", gone, 0, false, 1, true}, {"docs/file2.bin", renamed}});
    Catalog catalog(image);
    const auto docs = catalog.Find(kHFSRootFolderId, "docs");
    ASSERT_TRUE(docs);
    const auto live = catalog.Find(docs->id, "file2.bin");
    ASSERT_TRUE(live);
    PutBE16(image, live->at + 8 + 2 * 8, 'z');  // "file2.biz": the same place in the name order

    kvtest::TempDir dir;
    const std::string path = dir.File("volume.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const Listing scan = ScanImage({path, "--recover", dir.File("out")});
    EXPECT_EQ(scan.status, 0) << scan.errors;
    const std::string root = dir.File("out") + "/HFS+_0001/Generated/";
    ExpectRecovered(scan, root, "docs/file2.biz", renamed, false);
    ExpectRecovered(scan, root, "docs/file2.bin", renamed, true);
    ExpectRecovered(scan, root, "docs/file1.bin", gone, true);
}

namespace {

// While one lives, the reads of the image that touch bytes [from, to) stall (answer past the read
// timeout, as kvtest::FaultyReads's do) from the second on: the first, as the volume opens, answers.
class StallsAfterTheFirstRead {
public:
    StallsAfterTheFirstRead(uint64_t from, uint64_t to) : m_inFlight(std::make_shared<std::atomic<int>>(0))
    {
        SetDeviceReadTimeout(kvtest::FaultyReads::kTimeout);
        auto touched = std::make_shared<std::atomic<int>>(0);
        SetDeviceReadPrimitive([from, to, touched, inFlight = m_inFlight](int fd, void* buffer, size_t length,
                                                                          uint64_t offset) -> ssize_t {
            if (offset < to && from < offset + length && (*touched)++ > 0) {
                ++*inFlight;
                std::this_thread::sleep_for(kvtest::FaultyReads::kStallFor);
                --*inFlight;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    }
    ~StallsAfterTheFirstRead()
    {
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*m_inFlight > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StallsAfterTheFirstRead(const StallsAfterTheFirstRead&) = delete;
    StallsAfterTheFirstRead& operator=(const StallsAfterTheFirstRead&) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_inFlight;
};

// While one lives, the reads of the image that touch bytes [from, to) of any of the ranges wait until
// the moment given (past the read timeout), then answer; later ones answer at once.
class HangsUntil {
public:
    HangsUntil(std::vector<std::pair<uint64_t, uint64_t>> ranges, std::chrono::steady_clock::time_point until)
        : m_inFlight(std::make_shared<std::atomic<int>>(0))
    {
        SetDeviceReadTimeout(kvtest::FaultyReads::kTimeout);
        SetDeviceReadPrimitive([ranges, until, inFlight = m_inFlight](int fd, void* buffer, size_t length,
                                                                      uint64_t offset) -> ssize_t {
            if (std::any_of(ranges.begin(), ranges.end(),
                            [&](const auto& r) { return offset < r.second && r.first < offset + length; })) {
                ++*inFlight;
                std::this_thread::sleep_until(until);
                --*inFlight;
            }
            return pread(fd, buffer, length, static_cast<off_t>(offset));
        });
    }
    ~HangsUntil()
    {
        SetDeviceReadPrimitive({});
        SetDeviceReadTimeout(kDefaultDeviceReadTimeout);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*m_inFlight > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HangsUntil(const HangsUntil&) = delete;
    HangsUntil& operator=(const HangsUntil&) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_inFlight;
};

// A hang a deep search meets: how long, the silence window, and whether the disk answers within it.
struct HangCase {
    const char* name;
    std::chrono::milliseconds hang;
    std::chrono::milliseconds silenceWindow;
    bool answers;
};

// The deep search in process over device in blocks of blockSectors, its silence window `window`: from
// the first block whose start sector hangsFrom holds for, reads of `ranges` (device bytes) hang for
// `hang`. What it lists goes to builder; the search's candidates stay for a look.
void DeepSearchThroughAHang(IStorageDevice* device, CHFSPlusCompleteFileSystemSearchController& searcher,
                            kvtest::RecordingTreeBuilder& builder, int64_t blockSectors,
                            const std::function<bool(int64_t)>& hangsFrom,
                            const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                            std::chrono::milliseconds hang, std::chrono::milliseconds window)
{
    kvtest::RecordingProgress progress;
    searcher.SetDevice(device);
    searcher.SetBlockSectors(static_cast<uint32_t>(blockSectors));
    searcher.SetTreeBuilder(&builder);
    searcher.SetProgress(&progress);
    SetDeviceSilenceWindow(window);
    searcher.BeginSearch();
    const int64_t sectors = static_cast<int64_t>(device->GetSectorCount());
    std::optional<HangsUntil> hanging;
    for (int64_t s = 0; s < sectors; s += blockSectors) {
        if (!hanging && hangsFrom(s)) hanging.emplace(ranges, std::chrono::steady_clock::now() + hang);
        searcher.AnalyzeBlock(s, std::min(blockSectors, sectors - s));
    }
    searcher.EndSearch(1);
    hanging.reset();
    searcher.SetProgress(nullptr);
    SetDeviceSilenceWindow(std::chrono::milliseconds(0));
}

// The quick scan in process while a Faults made of args lives: each file listed (name to deleted) and
// the scan's result.
struct QuickListing {
    ResultCode result = 0;
    std::multimap<std::string, bool> files;
};

template <typename Faults, typename... Args>
QuickListing QuickScanWith(const std::string& path, Args... args)
{
    QuickListing listing;
    auto device = kvtest::OpenImageVolume(path, kFileSystemHFSPlus);
    EXPECT_TRUE(device);
    if (!device) return listing;
    kvtest::RecordingTreeBuilder builder;
    kvtest::RecordingProgress progress;
    std::unique_ptr<IQuickFileSystemSearchController> searcher(CreateHFSPlusQuickSearch());
    searcher->SetTreeBuilder(&builder);
    {
        const Faults faults(args...);
        listing.result = searcher->QuickSearchFiles(device.get(), &progress);
    }
    for (IFileNode* node : builder.nodes)
        if (!node->IsDirectory()) listing.files.emplace(node->GetName(), node->IsDeleted());
    return listing;
}

}  // namespace

// A disk whose reads of the extents overflow and attributes trees' header nodes hang as the volume is
// opened, through scan-image with short read timeout and silence window. Released, the headers are read
// again once the disk answers: every file is listed and comes back exact (the pieces past a file's
// record, named by the extents tree, used to be cut, and a compressed file's attribute lost). Never
// released (within the run), the scan waits a silence window for them, no longer: the files that need
// those trees do not pass as whole (a compressed file used to pass as an empty one), and every other
// file comes back exact.
TEST(HFSPlusDamagedImage, TreeHeadersThatHangAtOpenAreReadAgainOnceTheDiskAnswers)
{
    const std::vector<HfsFile> files = {
        {"big/pieces.bin", kvtest::SeededNoise(12 * 4096 + 100, 21), 0, false, 12},
        {"packed/inline.txt", kvtest::SeededText(6000, 22), 3},
        {"small.txt", kvtest::SeededNoise(3000, 23)}};
    const std::vector<uint8_t> image = hfstest::MakeHfsImage({}, files);
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const uint32_t block = LoadBE32(&image[1024 + 40]);
    // The header node of the tree whose fork the volume header holds at that offset, hung until then.
    auto hung = [&](size_t forkAt, const std::string& until) {
        const uint64_t start = uint64_t{LoadBE32(&image[1024 + forkAt + 16])} * block;
        const uint32_t nodeSize = LoadBE16(&image[start + 14 + 18]);
        return std::to_string(start / 512) + "-" + std::to_string((start + nodeSize) / 512 - 1) + ":" + until;
    };
    constexpr size_t kExtentsFork = 192, kAttributesFork = 352;
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "the hang released" : "the hang lasting");
        const std::string out = dir.File(released ? "released" : "lasting");
        const std::string until = released ? "1200" : "60000";
        const Listing scan = ScanImage({"--read-timeout", "300", "--silence-window", "1000", "--hang-sectors",
                                        hung(kExtentsFork, until) + "," + hung(kAttributesFork, until), path,
                                        "--recover", out});
        const std::string root = out + "/HFS+_0001/Generated/";
        for (const HfsFile& file : files) {
            if (!released && (file.fragments > 8 || file.compression != 0)) {
                EXPECT_FALSE(scan.files.count(file.path) &&
                             kvtest::ReadFileBytes(root + file.path) == file.data);
                if (scan.files.count(file.path)) {
                    EXPECT_NE(scan.errors.find(file.path + " not recovered whole"), std::string::npos)
                        << scan.errors;
                }
                continue;
            }
            ExpectRecovered(scan, root, file.path, file.data, false);
        }
        if (released) {
            EXPECT_EQ(scan.status, 0) << scan.errors;
        }
    }
}

// The volume header, or the catalog's header node, whose read stalls (answers past the read timeout) as
// the volume is opened: it is read again once the device has answered, and every file is listed (the
// scan used to fail). One whose read fails still fails the scan.
TEST(HFSPlusDamagedImage, AHeaderThatStallsAtOpenIsReadAgain)
{
    const std::vector<HfsFile> files = {{"a/one.bin", kvtest::SeededNoise(5000, 31)},
                                        {"two.txt", kvtest::SeededText(3000, 32)}};
    const std::vector<uint8_t> image = hfstest::MakeHfsImage({}, files);
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const struct {
        const char* name;
        uint64_t at;
    } headers[] = {
        {"volume header", 1024},
        {"catalog header", uint64_t{LoadBE32(&image[1024 + 272 + 16])} * LoadBE32(&image[1024 + 40])},
    };
    for (const auto& header : headers) {
        for (const kvtest::Fault fault : {kvtest::Fault::kStall, kvtest::Fault::kFail}) {
            const bool stall = fault == kvtest::Fault::kStall;
            SCOPED_TRACE(std::string(stall ? "stalled " : "unreadable ") + header.name);
            const QuickListing scan =
                QuickScanWith<kvtest::FaultyReads>(path, header.at, header.at + 512, fault);
            EXPECT_EQ(IsFailure(scan.result), !stall) << std::hex << " 0x" << scan.result;
            EXPECT_EQ(scan.files.size(), stall ? files.size() : 0u);
        }
    }
}

// The catalog's root node damaged, so that its leaves are read along their chain, and one leaf whose
// reads stall (answer past the read timeout) but for the first, as the volume opens: the catalog is
// larger than the segments its reader holds, so the chain reads the leaf from the disk again. The chain
// waits for the device's answer and goes on, so every file is listed once (it used to end at that
// leaf, losing the files of every leaf after it).
TEST(HFSPlusDamagedImage, TheLeafChainGoesOnPastALeafThatStalls)
{
    LeafOfManyFiles v = MakeLeafOfManyFiles();
    ASSERT_FALSE(v.deleted.empty());
    const uint64_t catalog = uint64_t{LoadBE32(&v.image[1024 + 272 + 16])} * LoadBE32(&v.image[1024 + 40]);
    PutBE32(v.image, catalog + 14 + 2, 0);  // no root node
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, v.image));
    const QuickListing scan = QuickScanWith<StallsAfterTheFirstRead>(path, v.badFrom, v.badTo);
    EXPECT_TRUE(IsNote(scan.result)) << std::hex << " 0x" << scan.result;
    EXPECT_EQ(ResultReasonOf(scan.result), kHFSReasonDamagedHeader);
    std::set<std::string> all = v.kept;
    all.insert(v.lost.begin(), v.lost.end());
    std::set<std::string> listed;
    for (const auto& [name, deleted] : scan.files) {
        listed.insert(name);
        EXPECT_EQ(deleted, name == v.deleted) << name;
    }
    EXPECT_EQ(listed, all);
    EXPECT_EQ(scan.files.size(), all.size()) << "a file listed twice";
}

// A journaled volume whose journal alone still holds four deleted files, with one sector whose reads
// stall (answer past the read timeout): the journal's header, its transaction's first, or the first
// sector of the catalog leaf that holds the live files the journal's older leaves hold too. The read
// is made again once the device has answered, and every file is listed once, with its state (the
// deleted ones used to be lost: the journal was not read, or its scan ended at that read; and live
// files whose leaf stalled as the journal's records were checked were listed as deleted too).
TEST(HFSPlusDamagedImage, AJournalSectorThatStallsCostsNoDeletedFile)
{
    std::vector<HfsFile> files;
    for (uint32_t i = 0; i < 12; ++i)
        files.push_back({"docs/file" + std::to_string(i) + ".bin",
                         kvtest::SeededNoise(2000 + 500 * i, 60 + i), 0, false, 1, i % 3 == 1});
    HfsImageOptions options;
    options.journaled = true;
    options.totalBlocks = 256;
    const std::vector<uint8_t> image = hfstest::MakeHfsImage(options, files);
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const uint32_t block = LoadBE32(&image[1024 + 40]);
    const uint64_t infoBlock = uint64_t{LoadBE32(&image[1024 + 12])} * block;
    const uint64_t journal = LoadBE64(&image[infoBlock + 36]);
    const uint64_t catalog = uint64_t{LoadBE32(&image[1024 + 272 + 16])} * block;
    const uint64_t firstLeaf =
        catalog + uint64_t{LoadBE32(&image[catalog + 14 + 10])} * LoadBE16(&image[catalog + 14 + 18]);
    struct Case {
        const char* name;
        uint64_t at;  // of the image
    };
    for (const Case& c :
         {Case{"the journal's header", journal}, Case{"its transaction's first sector", journal + 512},
          Case{"the catalog's first leaf", firstLeaf}}) {
        SCOPED_TRACE(c.name);
        const QuickListing scan =
            QuickScanWith<kvtest::FaultyReads>(path, c.at, c.at + 512, kvtest::Fault::kStall);
        EXPECT_EQ(scan.result, 0u) << std::hex << " 0x" << scan.result;
        EXPECT_EQ(scan.files.size(), files.size());
        for (const HfsFile& file : files) {
            const std::string name = file.path.substr(file.path.rfind('/') + 1);
            ASSERT_EQ(scan.files.count(name), 1u) << name;
            EXPECT_EQ(scan.files.find(name)->second, file.deleted) << name;
        }
    }
}

// The deep scan, in process over the disk in blocks of one allocation block: once it has passed the
// extents overflow tree's header node, the reads of that node and of the attributes tree's hang, so
// that the volume it finds opens without those trees as it meets the catalog's first leaf. The pass goes
// on. The disk answers within the silence window: at the pass's end the volume is opened again, and
// every file is listed with its size, the file in more pieces than its record holds with every piece
// (the open used to stay without those trees: the pieces past a file's record were lost, a compressed
// file's size was not known). It does not: the wait ends with the window, and every file is still
// listed.
TEST(HFSPlusDamagedImage, TheDeepScanOpensAVolumeWhoseTreeHeadersHungAgainOnceTheDiskAnswers)
{
    const std::vector<HfsFile> files = {
        {"big/pieces.bin", kvtest::SeededNoise(12 * 4096 + 100, 41), 0, false, 12},
        {"packed/inline.txt", kvtest::SeededText(6000, 42), 3},
        {"small.txt", kvtest::SeededNoise(3000, 43)}};
    const std::vector<uint8_t> image = hfstest::MakeHfsImage({}, files);
    kvtest::TempDir dir;
    const std::string path = dir.File("hfs.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, image));
    const uint32_t block = LoadBE32(&image[1024 + 40]);
    auto forkStart = [&](size_t forkAt) { return uint64_t{LoadBE32(&image[1024 + forkAt + 16])} * block; };
    constexpr size_t kExtentsFork = 192, kCatalogFork = 272, kAttributesFork = 352;
    std::vector<std::pair<uint64_t, uint64_t>> headers;
    for (const size_t fork : {kExtentsFork, kAttributesFork}) {
        const uint64_t start = forkStart(fork);
        headers.emplace_back(start, start + LoadBE16(&image[start + 14 + 18]));
    }
    // The attributes tree lies past the catalog: the pass meets its header while it hangs, to no loss.
    ASSERT_LE(headers.front().second, forkStart(kCatalogFork));
    const HangCase cases[] = {
        {"the disk answers", std::chrono::milliseconds(1000), kDeviceSilenceWindow, true},
        {"the disk stays silent", std::chrono::milliseconds(2500), std::chrono::milliseconds(300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = kvtest::OpenImageVolume(path, kFileSystemHFSPlus);
        ASSERT_TRUE(device);
        kvtest::RecordingTreeBuilder builder;
        CHFSPlusCompleteFileSystemSearchController searcher;
        DeepSearchThroughAHang(
            device.get(), searcher, builder, block / 512,
            [&](int64_t s) { return static_cast<uint64_t>(s) * 512 >= forkStart(kCatalogFork); }, headers,
            c.hang, c.silenceWindow);
        std::map<std::string, IFileNode*> listed;
        for (IFileNode* node : builder.nodes)
            if (!node->IsDirectory() && !node->IsDeleted()) listed.emplace(node->GetName(), node);
        for (const HfsFile& file : files) {
            const std::string name = file.path.substr(file.path.rfind('/') + 1);
            SCOPED_TRACE(name);
            ASSERT_TRUE(listed.count(name));
            if (!c.answers) continue;
            EXPECT_EQ(listed.at(name)->GetSize(), file.data.size());
            if (file.compression != 0) continue;
            // Its pieces cover its bytes (those past its record's eight once the extents tree is read).
            CFileNode* node = listed.at(name)->AsFileNode();
            IDataRunList* runs = node ? node->GetDataRunList() : nullptr;
            ASSERT_TRUE(runs);
            uint64_t blocks = 0;
            for (size_t i = 0; i < runs->GetRunCount(); ++i) blocks += runs->GetRunAt(i).length;
            EXPECT_EQ(blocks, (file.data.size() + block - 1) / block);
        }
    }
}

// A disk with a volume at 1 MiB whose primary volume header is lost: the deep scan places the volume by
// its alternate header, near its end, where that header finds the catalog's header node. As the pass
// meets the alternate header, reads of that node hang for a while. The disk answers within the silence
// window: the header is held until it does, and the volume is placed at its start with every file
// listed at its size (it used to be placed where the header would be a primary one, and its files
// listed without it). It does not: the wait ends with the window, and the header is placed as after a
// read that failed.
TEST(HFSPlusDamagedImage, TheDeepScanPlacesAVolumeWhoseCatalogHeaderHungOnceTheDiskAnswers)
{
    const std::vector<HfsFile> files = {{"docs/a.txt", kvtest::SeededText(9000, 51)},
                                        {"b.bin", kvtest::SeededNoise(20000, 52), 0, false, 3}};
    HfsImageOptions options;
    options.totalBlocks = 1024;
    std::vector<uint8_t> volume = hfstest::MakeHfsImage(options, files);
    const uint32_t block = LoadBE32(&volume[1024 + 40]);
    const uint64_t catalog = uint64_t{LoadBE32(&volume[1024 + 272 + 16])} * block;
    const uint32_t nodeSize = LoadBE16(&volume[catalog + 14 + 18]);
    std::fill(volume.begin() + 1024, volume.begin() + 1536, 0);
    constexpr uint64_t kStart = 2048;
    std::vector<uint8_t> disk(kStart * 512 + volume.size() + (uint64_t{1} << 20), 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + kStart * 512);
    kvtest::TempDir dir;
    const std::string path = dir.File("disk.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, disk));
    const uint64_t node = kStart * 512 + catalog;
    const uint64_t alternate = kStart * 512 + volume.size() - 1024;
    const HangCase cases[] = {
        {"the disk answers", std::chrono::milliseconds(600), kDeviceSilenceWindow, true},
        {"the disk stays silent", std::chrono::milliseconds(2500), std::chrono::milliseconds(300), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = kvtest::OpenImageVolume(path, kFileSystemHFSPlus);
        ASSERT_TRUE(device);
        kvtest::RecordingTreeBuilder builder;
        CHFSPlusCompleteFileSystemSearchController searcher;
        const int64_t blockSectors = block / 512;
        DeepSearchThroughAHang(
            device.get(), searcher, builder, blockSectors,
            [&](int64_t s) { return static_cast<uint64_t>(s + blockSectors) * 512 > alternate; },
            {{node, node + nodeSize}}, c.hang, c.silenceWindow);
        const auto& candidates = searcher.Candidates();
        EXPECT_EQ(
            std::any_of(candidates.begin(), candidates.end(),
                        [&](const auto& v) { return v->hasHeader && v->startSector == int64_t{kStart}; }),
            c.answers);
        std::map<std::string, IFileNode*> listed;
        for (IFileNode* n : builder.nodes)
            if (!n->IsDirectory() && !n->IsDeleted()) listed.emplace(n->GetName(), n);
        for (const HfsFile& file : files) {
            const std::string name = file.path.substr(file.path.rfind('/') + 1);
            SCOPED_TRACE(name);
            ASSERT_TRUE(listed.count(name));
            if (c.answers) {
                EXPECT_EQ(listed.at(name)->GetSize(), file.data.size());
            }
        }
    }
    // Through scan-image, whose pass leaves the stretch that hangs for later and reads it again before
    // the searchers get it: the node's sectors that gave no answer then are refused to a read beside
    // the pass (they are not asked again while it lasts), and asked again once it is over. Every file
    // comes back exact (they used to be read from where the misplaced volume put them).
    const std::string out = dir.File("out");
    const std::string hung = std::to_string(node / 512) + "-" + std::to_string((node + nodeSize) / 512 - 1);
    const Listing scan = ScanImage({"--read-timeout", "300", "--silence-window", "10000", "--hang-sectors",
                                    hung + ":3000", "--deep", path, "--recover", out});
    for (const HfsFile& file : files)
        ExpectRecovered(scan, out + "/HFS+_0001/disk.img/", file.path, file.data, false);
}

// A disk of two volumes, the second's catalog of 8 KiB nodes, scanned in blocks of 4 KiB: each leaf of it
// is read on from the device past the block it starts in. Those reads hang for a while as the pass meets
// the leaves. The leaves are read again once the disk answers, and the second volume's files are listed
// (they used to be lost: only the first volume is walked as the quick search walks it).
TEST(HFSPlusDamagedImage, TheDeepScanReadsALeafWhoseRestHungAgainOnceTheDiskAnswers)
{
    HfsImageOptions first;
    first.totalBlocks = 512;
    HfsImageOptions second;
    second.totalBlocks = 1024;
    second.nodeSize = 8192;
    second.createDate = 0xE1000000;
    second.volumeId = 0x99AA;
    const std::vector<HfsFile> firstFiles = {{"one.txt", kvtest::SeededText(3000, 61)}};
    const std::vector<HfsFile> secondFiles = {{"two/c.txt", kvtest::SeededText(5000, 62)},
                                              {"d.bin", kvtest::SeededNoise(9000, 63)}};
    const std::vector<uint8_t> a = hfstest::MakeHfsImage(first, firstFiles);
    std::vector<uint8_t> b = hfstest::MakeHfsImage(second, secondFiles);
    const Catalog catalog(b);
    ASSERT_EQ(catalog.NodeSize(), 8192u);
    constexpr uint64_t kFirst = 2048;
    const uint64_t secondAt = kFirst * 512 + a.size() + (uint64_t{1} << 20);
    std::vector<uint8_t> disk(secondAt + b.size() + (uint64_t{1} << 20), 0);
    std::copy(a.begin(), a.end(), disk.begin() + kFirst * 512);
    std::copy(b.begin(), b.end(), disk.begin() + static_cast<int64_t>(secondAt));
    kvtest::TempDir dir;
    const std::string path = dir.File("disk.img");
    ASSERT_TRUE(kvtest::WriteFileBytes(path, disk));
    // The second half of each leaf.
    std::vector<std::pair<uint64_t, uint64_t>> rests;
    for (const uint32_t leaf : catalog.Leaves()) {
        const uint64_t at = secondAt + catalog.NodeOffset(leaf) + 4096;
        rests.emplace_back(at, at + 4096);
    }
    ASSERT_FALSE(rests.empty());

    auto device = kvtest::OpenImageVolume(path, kFileSystemHFSPlus);
    ASSERT_TRUE(device);
    kvtest::RecordingTreeBuilder builder;
    CHFSPlusCompleteFileSystemSearchController searcher;
    DeepSearchThroughAHang(
        device.get(), searcher, builder, 8,
        [&](int64_t s) { return static_cast<uint64_t>(s) * 512 + 4096 >= rests.front().first; }, rests,
        std::chrono::milliseconds(1000), kDeviceSilenceWindow);
    std::set<std::string> listed;
    for (IFileNode* n : builder.nodes)
        if (!n->IsDirectory() && !n->IsDeleted()) listed.insert(n->GetName());
    for (const auto* files : {&firstFiles, &secondFiles}) {
        for (const HfsFile& file : *files)
            EXPECT_TRUE(listed.count(file.path.substr(file.path.rfind('/') + 1))) << file.path;
    }
}
