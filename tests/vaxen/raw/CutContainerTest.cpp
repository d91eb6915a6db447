// Archives, movies, compressed streams and fonts whose carved bytes are not all their own, carved by
// the real searcher: the tail of an archive whose start was overwritten (from a member's header in
// its middle to its end record), a phone's movie cut inside the free space between its index and its
// media data, and the first piece of a fragmented gzip stream or font followed by another file's
// bytes, on raw images and on a FAT32 volume made by mkfs.vfat and mtools. Each is marked; the same
// files whole, between old data, come back exact and unmarked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CarveImage.h"
#include "base/ByteOrder.h"
#include "support/TestSupport.h"

namespace {

using Carved = carving::CarvedFile;
using carving::OldData;
using carving::OldText;

const char* const kLicenses[] = {"GPL-3",   "LGPL-2.1", "Apache-2.0", "GPL-2",
                                 "MPL-1.1", "GFDL-1.3", "Artistic"};
const char* const kFontDir = "/usr/share/fonts/truetype/dejavu/";

void PutAt(std::vector<uint8_t>& image, size_t at, const uint8_t* bytes, size_t n)
{
    if (image.size() < at + n) image.resize(at + n, 0);
    std::memcpy(image.data() + at, bytes, n);
}

// The carved file that starts at byte `at` of the image.
const Carved* CarvedAt(const std::vector<Carved>& files, size_t at, uint32_t sectorSize)
{
    for (const Carved& f : files)
        if (f.firstSector == static_cast<int64_t>(at / sectorSize)) return &f;
    return nullptr;
}

// A member of a zip archive: where its local header and its data stand, and its compressed size.
struct ZipMember {
    size_t header = 0;
    size_t data = 0;
    size_t compressed = 0;
};

// The members the central directory of a zip archive (no comment, no Zip64 fields) names.
std::vector<ZipMember> ZipMembers(const std::vector<uint8_t>& zip)
{
    std::vector<ZipMember> members;
    if (zip.size() < 22) return members;
    const uint8_t* end = zip.data() + zip.size() - 22;
    if (LoadLE32(end) != 0x06054B50) return members;
    size_t at = LoadLE32(end + 16);
    for (uint32_t i = 0; i < LoadLE16(end + 10) && at + 46 <= zip.size(); ++i) {
        ZipMember m;
        m.header = LoadLE32(&zip[at + 42]);
        m.compressed = LoadLE32(&zip[at + 20]);
        if (m.header + 30 <= zip.size())
            m.data = m.header + 30 + LoadLE16(&zip[m.header + 26]) + LoadLE16(&zip[m.header + 28]);
        members.push_back(m);
        at += 46 + size_t{LoadLE16(&zip[at + 28])} + LoadLE16(&zip[at + 30]) + LoadLE16(&zip[at + 32]);
    }
    return members;
}

class CutContainers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"zip", "ffmpeg", "gzip", "python3"})
            if (!kvtest::HaveTool(tool)) return;
        s_dir = new kvtest::TempDir();
        const kvtest::CachedRuns cached(s_dir->path());
        auto made = [](const std::string& name) { return s_dir->File(name); };
        std::vector<std::string> licenses;
        for (const char* name : kLicenses)
            licenses.push_back(std::string("/usr/share/common-licenses/") + name);
        // Archives of real text and a font, deflated: one written to a file, one to a pipe (its
        // members' sizes follow their data).
        // The font first: a tail of the texts alone lies within the block the tracker walks.
        std::vector<std::string> zip = {"zip", "-q",          "-j",
                                        "-X",  made("a.zip"), std::string(kFontDir) + "DejaVuSerif.ttf"};
        zip.insert(zip.end(), licenses.begin(), licenses.end());
        kvtest::RunOrFail(zip);
        std::string piped = "zip -q -j -X -";
        for (const std::string& l : licenses) piped += " " + l;
        kvtest::RunOrFail({"sh", "-c", piped + " | cat > '" + made("s.zip") + "'"});
        // The same texts after a member whose size puts the next member's header at 4 KiB, a sector's
        // start inside the archive: random bytes stored, the texts deflated, written to a file; and all
        // stored, written to a pipe (a 16-byte data descriptor after each member).
        kvtest::MakePatternFile(made("n.bin"), 4096 - 30 - 5, 21);
        kvtest::MakePatternFile(made("p.bin"), 4096 - 30 - 5 - 16, 22);
        std::string texts;
        for (const std::string& l : licenses) texts += " " + l;
        kvtest::RunOrFail({"sh", "-c",
                           "cd '" + s_dir->File("") + "' && zip -q -j -X -9 -n .bin b.zip n.bin" + texts +
                               " && zip -q -j -X -0 - p.bin" + texts + " | cat > q.zip"});
        // The texts in Zip64 form (its directory's offset and each member's in the Zip64 records); an
        // Office document packed by zip from its parts; an OpenDocument text packed by Python's zipfile
        // (its mimetype first, stored, as the format asks), with a font stored as its picture.
        kvtest::RunOrFail({"sh", "-c", "zip -q -j -X -fz '" + made("z.zip") + "'" + texts});
        const std::string parts = made("docx");
        kvtest::RunOrFail({"mkdir", "-p", parts + "/word", parts + "/docProps"});
        kvtest::WriteFileText(parts + "/[Content_Types].xml",
                              "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                              "package/2006/content-types\"/>");
        kvtest::RunOrFail({"cp", licenses[0], parts + "/word/document.xml"});
        kvtest::RunOrFail({"cp", licenses[2], parts + "/docProps/app.xml"});
        kvtest::RunOrFail(
            {"sh", "-c", "cd '" + parts + "' && zip -q -X -r ../d.docx '[Content_Types].xml' word docProps"});
        kvtest::RunOrFail({"python3", "-c",
                           "import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                           "    z.writestr('mimetype', 'application/vnd.oasis.opendocument.text')\n"
                           "    z.write(sys.argv[2], 'content.xml', zipfile.ZIP_DEFLATED)\n"
                           "    z.write(sys.argv[3], 'Pictures/font.ttf')\n",
                           made("o.odt"), licenses[1], std::string(kFontDir) + "DejaVuSansMono.ttf"});
        // A phone's layout: ftyp, the index (moov), the free space reserved for it, then the media
        // data; and a movie whose index ffmpeg moved to the front.
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=duration=3:size=320x240:rate=15", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "mpeg4", "-c:a", "aac", "-moov_size",
                           "200000", made("phone.mp4")});
        kvtest::RunOrFail({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=duration=3:size=320x240:rate=15", "-c:v", "mpeg4", "-movflags",
                           "faststart", made("fast.mp4")});
        // The same layout with H.264 video, as phones record it.
        kvtest::RunOrFail({"ffmpeg",
                           "-loglevel",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc=duration=2:size=320x240:rate=15",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=440:duration=2",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-c:a",
                           "aac",
                           "-moov_size",
                           "200000",
                           made("avc.mp4")});
        std::string text = "cat";
        for (const std::string& l : licenses) text += " " + l;
        kvtest::RunOrFail({"sh", "-c", text + " | gzip -9 -n > '" + made("t.gz") + "'"});
        // Written by Python's gzip file object, whose header gives no operating system (255).
        kvtest::RunOrFail({"python3", "-c",
                           "import gzip, sys\nwith gzip.GzipFile(sys.argv[2], 'wb', mtime=0) as f: "
                           "f.write(open(sys.argv[1], 'rb').read())",
                           licenses[3], made("p.gz")});
        // Two members one after the other, as concatenated files and block-compressed ones hold them.
        kvtest::RunOrFail({"sh", "-c",
                           "gzip -n -c " + licenses[0] + " > '" + made("m.gz") + "' && cat " + licenses[1] +
                               " " + licenses[2] + " | gzip -n >> '" + made("m.gz") + "'"});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) KV_TOOL_MISSING("needs zip, ffmpeg and gzip");
    }
    static std::vector<uint8_t> Bytes(const std::string& name)
    {
        return kvtest::ReadFileBytes(name[0] == '/' ? name : s_dir->File(name));
    }

    static inline kvtest::TempDir* s_dir = nullptr;
};

// 64 KiB of old data, the bytes, then `after` (old data or another file's) and zeros: the carved file
// at 64 KiB.
struct Placed {
    std::vector<uint8_t> image;
    std::vector<Carved> files;
    const Carved* carved = nullptr;
};

Placed PlaceAndCarve(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& after,
                     uint32_t sectorSize)
{
    Placed p;
    p.image = OldData(65536, 3);
    PutAt(p.image, 65536, bytes.data(), bytes.size());
    PutAt(p.image, p.image.size(), after.data(), after.size());
    p.image.resize((p.image.size() + 65536) / 4096 * 4096, 0);
    p.files = carving::CarveImage(p.image, sectorSize, 64);
    p.carved = CarvedAt(p.files, 65536, sectorSize);
    return p;
}

// The file whole, with `after` behind it: carved exact and unmarked.
void ExpectWhole(const std::vector<uint8_t>& file, const std::vector<uint8_t>& after, uint32_t sectorSize)
{
    const Placed p = PlaceAndCarve(file, after, sectorSize);
    ASSERT_NE(p.carved, nullptr);
    EXPECT_EQ(p.carved->size, file.size());
    EXPECT_FALSE(p.carved->guessed) << p.carved->name;
}

// The tail of an archive, from a member's header in its middle to its end record, with old data
// before it (what overwrote the archive's start) and after it: its directory names members before
// where it was carved from, so it is marked. The same archives whole, before another file's bytes, are
// exact and unmarked, and carved once: a member's header at a sector's start inside one (b.zip,
// q.zip) starts no second file, its archive's start being there.
TEST_F(CutContainers, ArchiveTailIsMarkedAndWholeArchiveIsExact)
{
    ASSERT_EQ(ZipMembers(Bytes("b.zip"))[1].header, 4096u);
    ASSERT_EQ(ZipMembers(Bytes("q.zip"))[1].header, 4096u);
    for (const char* name : {"a.zip", "s.zip", "b.zip", "q.zip"}) {
        const std::vector<uint8_t> zip = Bytes(name);
        const std::vector<ZipMember> members = ZipMembers(zip);
        ASSERT_GE(members.size(), 4u) << name;
        for (const uint32_t sectorSize : {512u, 4096u}) {
            for (const size_t from : {size_t{0}, members[1].header, members[members.size() / 2].header}) {
                SCOPED_TRACE(std::string(name) + " from " + std::to_string(from) + " at " +
                             std::to_string(sectorSize));
                const std::vector<uint8_t> part(zip.begin() + static_cast<long>(from), zip.end());
                const Placed p =
                    PlaceAndCarve(part, from == 0 ? Bytes("t.gz") : OldData(32768, 5), sectorSize);
                ASSERT_NE(p.carved, nullptr);
                if (from == 0) {
                    EXPECT_EQ(p.carved->size, zip.size());
                    EXPECT_FALSE(p.carved->guessed);
                    for (const Carved& f : p.files) {
                        const uint64_t at = static_cast<uint64_t>(f.firstSector) * sectorSize;
                        EXPECT_FALSE(at > 65536 && at < 65536 + zip.size()) << f.name << " at " << at;
                    }
                } else {
                    EXPECT_TRUE(p.carved->guessed) << p.carved->name << " " << p.carved->size;
                }
            }
        }
    }
}

// A piece of one member overwritten by another file's bytes (a font, text) or by zeros, as old data
// written into a freed cluster in its middle leaves it: the local headers, the directory and the end
// record are all there, so only the member's own bytes tell (a stored member's CRC-32, a deflated
// member's stream). Each is marked and keeps its size. Whole, the same archives and documents packed
// by zip (also in Zip64 form) and by Python's zipfile are exact and unmarked.
TEST_F(CutContainers, MemberOverwrittenInItsMiddleIsMarked)
{
    struct Case {
        const char* zip;
        size_t member;  // the member overwritten, in the directory's order
        size_t length;  // the bytes overwritten, from a 512-byte boundary a third into its data
    };
    const Case cases[] = {
        {"a.zip", 0, 4096},   // the font, deflated
        {"s.zip", 1, 512},    // a text deflated, written to a pipe (sizes after its data)
        {"b.zip", 0, 512},    // random bytes, stored
        {"q.zip", 2, 1024},   // a text stored, written to a pipe
        {"d.docx", 2, 4096},  // the document's text, deflated
        {"o.odt", 1, 512},    // content.xml, deflated by Python's zipfile
        {"o.odt", 2, 4096},   // its picture, stored
    };
    const std::vector<uint8_t> font = Bytes(std::string(kFontDir) + "DejaVuSans.ttf");
    const std::vector<uint8_t> text = Bytes(std::string("/usr/share/common-licenses/") + kLicenses[4]);
    for (const Case& c : cases) {
        const std::vector<uint8_t> zip = Bytes(c.zip);
        const std::vector<ZipMember> members = ZipMembers(zip);
        ASSERT_LT(c.member, members.size()) << c.zip;
        const ZipMember& m = members[c.member];
        const size_t at = (m.data + m.compressed / 3 + 511) / 512 * 512;
        ASSERT_LE(at + c.length, m.data + m.compressed) << c.zip;
        for (const std::vector<uint8_t>* old :
             {&font, &text, static_cast<const std::vector<uint8_t>*>(nullptr)}) {
            std::vector<uint8_t> overwritten = zip;
            if (old)
                std::memcpy(overwritten.data() + at, old->data() + 8192, c.length);
            else
                std::memset(overwritten.data() + at, 0, c.length);
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(c.zip) + " member " + std::to_string(c.member) + " at " +
                             std::to_string(at) +
                             (old == &font ? ", font"
                              : old        ? ", text"
                                           : ", zeros") +
                             " at " + std::to_string(sectorSize));
                const Placed p = PlaceAndCarve(overwritten, OldData(32768, 5), sectorSize);
                ASSERT_NE(p.carved, nullptr);
                EXPECT_EQ(p.carved->size, zip.size());
                EXPECT_TRUE(p.carved->guessed) << p.carved->name;
            }
        }
    }
    // The Zip64 archive's first member (GPL-3, deflated) gives its compressed size in its local
    // header's Zip64 field; its data, from 55, covers 4 to 8 KiB.
    const std::vector<uint8_t> zip64 = Bytes("z.zip");
    ASSERT_GT(zip64.size(), 55u);
    ASSERT_EQ(LoadLE16(&zip64[26]), 5u);
    ASSERT_EQ(LoadLE16(&zip64[35]), 1u);
    ASSERT_GT(55 + LoadLE64(&zip64[47]), 8192u);
    for (const uint32_t sectorSize : {512u, 4096u}) {
        for (const char* name : {"z.zip", "d.docx", "o.odt"}) {
            SCOPED_TRACE(std::string(name) + " whole at " + std::to_string(sectorSize));
            ExpectWhole(Bytes(name), OldText(65536, 17), sectorSize);
        }
        SCOPED_TRACE("z.zip overwritten at " + std::to_string(sectorSize));
        std::vector<uint8_t> overwritten = zip64;
        std::memcpy(overwritten.data() + 4096, text.data(), 4096);
        const Placed p = PlaceAndCarve(overwritten, OldData(32768, 5), sectorSize);
        ASSERT_NE(p.carved, nullptr);
        EXPECT_EQ(p.carved->size, zip64.size());
        EXPECT_TRUE(p.carved->guessed) << p.carved->name;
    }
}

// A phone's movie cut inside the free space before its media data, then old data or zeros: its
// boxes end before the data its index points at, so it is marked. Cut inside its media data, whose
// box states the length: its last video samples do not begin as its samples do, so it is marked too.
// Whole, with the index first or last, movies come back exact and unmarked.
TEST_F(CutContainers, MovieCutBeforeItsMediaDataIsMarked)
{
    for (const char* name : {"phone.mp4", "avc.mp4"}) {
        const std::vector<uint8_t> phone = Bytes(name);
        ASSERT_EQ(std::string(phone.begin() + 4, phone.begin() + 8), "ftyp");
        // Where its top-level media data box begins.
        size_t media = 0;
        while (media + 8 <= phone.size() && std::memcmp(&phone[media + 4], "mdat", 4) != 0 &&
               LoadBE32(&phone[media]) >= 8)
            media += LoadBE32(&phone[media]);
        ASSERT_LT(media + 32768, phone.size());
        ASSERT_GT(media, 151552u);
        for (const uint32_t sectorSize : {512u, 4096u}) {
            // Inside the free box, and half-way into the media data; both at a 4 KiB boundary.
            for (const size_t cut : {size_t{151552}, (media + (phone.size() - media) / 2) / 4096 * 4096})
                for (const bool oldData : {true, false}) {
                    SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut) +
                                 (oldData ? ", old data" : ", zeros") + " at " + std::to_string(sectorSize));
                    const std::vector<uint8_t> part(phone.begin(), phone.begin() + static_cast<long>(cut));
                    const Placed p = PlaceAndCarve(
                        part, oldData ? OldData(131072, 7) : std::vector<uint8_t>(131072, 0), sectorSize);
                    ASSERT_NE(p.carved, nullptr);
                    EXPECT_TRUE(p.carved->guessed) << p.carved->name << " " << p.carved->size;
                }
        }
    }
    for (const char* name : {"phone.mp4", "avc.mp4", "fast.mp4"}) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(std::string(name) + " whole at " + std::to_string(sectorSize));
            ExpectWhole(Bytes(name), OldData(65536, 11), sectorSize);
        }
    }
}

// A gzip stream's or a font's first piece followed by another file's bytes (text, old data), as a
// fragmented file's first cluster run leaves it: the stream does not end with its trailer, the
// font's tables do not sum to their checksums, so each is marked. Whole, each is exact and unmarked.
TEST_F(CutContainers, FirstPieceOfStreamOrFontIsMarked)
{
    struct Case {
        const char* file;
        size_t cut;
    };
    const std::string oblique = std::string(kFontDir) + "DejaVuSans-Oblique.ttf";
    const Case cases[] = {{"t.gz", 16384},
                          {"t.gz", 28672},
                          {"m.gz", 16384},  // inside its second member
                          {oblique.c_str(), 274432},
                          {oblique.c_str(), 8192}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = Bytes(c.file);
        ASSERT_GT(file.size(), c.cut + 4096) << c.file;
        for (const bool text : {true, false}) {
            for (const uint32_t sectorSize : {512u, 4096u}) {
                SCOPED_TRACE(std::string(c.file) + " cut at " + std::to_string(c.cut) +
                             (text ? ", text" : ", old data") + " at " + std::to_string(sectorSize));
                const std::vector<uint8_t> piece(file.begin(), file.begin() + static_cast<long>(c.cut));
                // The claimed extent is all data: another file's bytes reach past it.
                const size_t rest = file.size() - c.cut + 8192;
                const Placed p =
                    PlaceAndCarve(piece, text ? OldText(rest, 13) : OldData(rest, 13), sectorSize);
                ASSERT_NE(p.carved, nullptr);
                EXPECT_TRUE(p.carved->guessed) << p.carved->name << " " << p.carved->size;
            }
        }
    }
    ASSERT_EQ(Bytes("p.gz")[9], 255);
    for (const std::string& name : {std::string("t.gz"), std::string("m.gz"), std::string("p.gz"), oblique,
                                    std::string(kFontDir) + "DejaVuSansMono.ttf"}) {
        for (const uint32_t sectorSize : {512u, 4096u}) {
            SCOPED_TRACE(name + " whole at " + std::to_string(sectorSize));
            ExpectWhole(Bytes(name), OldText(65536, 17), sectorSize);
        }
    }
}

// A FAT32 volume where a gzip stream and a font were written into holes left by
// deleted files and went on after the live files that follow the holes: the deep scan's carved files
// at their first clusters are marked; a font stored in one piece is exact.
TEST_F(CutContainers, FragmentedLiveFilesOnFat32AreMarked)
{
    KV_REQUIRE_TOOL("mkfs.vfat");
    KV_REQUIRE_TOOL("mcopy");
    kvtest::TempDir dir;
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 40ULL << 20, 32, {}, {"-s", "1"}));
    const std::string gz = s_dir->File("t.gz");
    const std::string font = std::string(kFontDir) + "DejaVuSans-Oblique.ttf";
    const std::string whole = std::string(kFontDir) + "DejaVuSansMono.ttf";
    // Holes of 16 KiB and 268 KiB, each before a live text file: the stream takes the first and
    // part of the second, the font the rest of the second.
    const std::string hole1 = dir.File("hole1"), hole2 = dir.File("hole2");
    kvtest::MakePatternFile(hole1, 16384, 1);
    kvtest::MakePatternFile(hole2, 274432, 2);
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, whole, "Mono.ttf"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, hole1, "hole1.bin"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, "/usr/share/common-licenses/GPL-3", "GPL-3.txt"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, hole2, "hole2.bin"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, "/usr/share/common-licenses/LGPL-2.1", "LGPL.txt"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "hole1.bin"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "hole2.bin"));
    // Forget the FSInfo next-free hint, so that the next files start at the first free cluster.
    ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, gz, "t.gz"));
    ASSERT_TRUE(kvtest::PatchFile(image, 512 + 492, {0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, font, "Oblique.ttf"));

    const std::vector<uint8_t> bytes = kvtest::ReadFileBytes(image);
    const std::vector<Carved> files = carving::CarveImage(bytes, 512, 64);
    // Where a file's first cluster lies: its first 4 KiB at a cluster boundary.
    auto firstCluster = [&](const std::vector<uint8_t>& file) -> size_t {
        for (size_t at = 0; at + 4096 <= bytes.size(); at += 512)
            if (std::memcmp(bytes.data() + at, file.data(), 4096) == 0) return at;
        return 0;
    };
    struct Expect {
        std::string file;
        bool fragmented;
    };
    for (const Expect& e : {Expect{gz, true}, Expect{font, true}, Expect{whole, false}}) {
        SCOPED_TRACE(e.file);
        const std::vector<uint8_t> original = Bytes(e.file);
        const size_t at = firstCluster(original);
        ASSERT_NE(at, 0u);
        // The file lies in one piece or not, as the test means it to.
        ASSERT_EQ(std::memcmp(bytes.data() + at, original.data(), original.size()) != 0, e.fragmented);
        const Carved* carved = CarvedAt(files, at, 512);
        ASSERT_NE(carved, nullptr);
        EXPECT_EQ(carved->guessed, e.fragmented) << carved->name << " " << carved->size;
        if (!e.fragmented) {
            EXPECT_EQ(carved->size, original.size());
        }
    }
}

}  // namespace
