// NTFS structures from bytes: the boot sector, FILE records and their fixups, attributes, mapping
// pairs and their encoding, INDX blocks, LZNT1, compression pieces, the record-to-properties builder
// and the record tree linking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "NTFSTestRecords.h"
#include "base/ByteOrder.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IProgress.h"
#include "ntfs/CCommonFileRecordInfo.h"
#include "ntfs/CCompressFileReader.h"
#include "ntfs/CNTFSBootSector.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSDataRuns.h"
#include "ntfs/NTFSFileNodeBuilder.h"
#include "ntfs/NTFSIndexRecord.h"
#include "ntfs/NTFSLznt1.h"
#include "ntfs/NTFSRecordTreeLinking.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

using namespace ntfstest;

namespace {

// Builds NTFS structures as byte vectors and checks that the parsers, encoders, builders and
// linkers read or write them as expected. A test usually starts from a well-formed structure, made
// by the helpers here or by RecordWriter, changes one field and compares the outcome with a fixed
// value or a second way of computing it. The later tests chain the stages: record bytes go through
// CNTFSRecordReader into BuildNTFSFileNode, the resulting properties pass to a CNTFSFileNode, and
// the node is then read, linked or copied out. The device behind them is a memory block, so the
// sectors and clusters in the expectations are plain offsets into a vector.
std::vector<uint8_t> BootSector()
{
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    StoreLE16(s.data() + 11, 512);
    s[13] = 8;
    StoreLE64(s.data() + 40, 100000);
    StoreLE64(s.data() + 48, 4);
    StoreLE64(s.data() + 56, 2);
    s[64] = 0xF6;
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// Takes ints so that the tables can list byte values such as 0xF0 without a narrowing error or a
// cast on each one.
std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Copies the runs out, so the result stays usable after the list is released. GetNextRun takes no
// position, which means the list itself remembers where the walk stands: two walks over one list
// must not be interleaved. A null list gives an empty vector.
std::vector<DataRun> RunsOf(IDataRunList* list)
{
    std::vector<DataRun> runs;
    for (const DataRun* r = list ? list->GetFirstRun() : nullptr; r; r = list->GetNextRun())
        runs.push_back(*r);
    return runs;
}

}  // namespace

// The parser and the plain predicate must agree on each row, so a rule changed in one has to be
// changed in the other.
TEST(NTFSBootSector, RulesOfTheBootSector)
{
    // One byte changed in an otherwise valid sector. Offset 0 means no change at all, so a row
    // cannot patch byte 0.
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        bool valid;
    };
    // Sectors per cluster must be a power of two from 1 to 128, read here as a plain count: 0xF4
    // is refused. The FAT count and the 32-bit total must be zero on NTFS, while the media
    // descriptor is free. Bytes per sector is a little-endian pair at 11, so 0x10 in byte 12 turns
    // 512 (0x0200) into 4096 (0x1000).
    const Case cases[] = {
        {"as made", 0, 0, true},
        {"4096-byte sectors", 12, 0x10, true},
        {"128 sectors per cluster", 13, 128, true},
        {"0 sectors per cluster", 13, 0, false},
        {"3 sectors per cluster", 13, 3, false},
        {"129 sectors per cluster", 13, 129, false},
        {"0xF4 sectors per cluster", 13, 0xF4, false},
        {"media descriptor", 21, 0xF8, true},
        {"FAT count", 16, 2, false},
        {"32-bit total", 35, 1, false},
        {"bytes per sector 256", 12, 0x01, false},
        {"signature", 510, 0, false},
        {"OEM", 3, 'M', false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> s = BootSector();
        if (c.offset) s[c.offset] = c.value;
        if (c.offset == 12 && c.value == 0x01) StoreLE16(s.data() + 11, 256);
        CNTFSBootSector boot;
        EXPECT_EQ(ParseNTFSBootSector(s, &boot) == ParseResult::kValid, c.valid) << c.what;
        EXPECT_EQ(IsNTFSBootSector(s.data()), c.valid) << c.what;
    }
    // Too few bytes is an error, a different answer from a full sector that breaks a rule. The
    // null output shows that the length is judged before anything is stored.
    EXPECT_EQ(ParseNTFSBootSector(std::span<const uint8_t>(BootSector().data(), 100), nullptr),
              ParseResult::kError);
    EXPECT_FALSE(IsNTFSBootSector(nullptr));
}

TEST(NTFSBootSector, FileRecordSize)
{
    // The byte at 64 is signed. A negative value is a power of two in bytes: 0xF6 is -10, giving
    // 2^10 = 1024, and 0xF4 is -12, giving 4096. A positive value counts clusters, and 0 falls
    // back to 1024.
    const std::pair<uint8_t, int32_t> cases[] = {{0xF6, 1024}, {0xF4, 4096}, {0, 1024}, {2, 2 * 512 * 1}};
    for (auto [byte, size] : cases) {
        std::vector<uint8_t> s = BootSector();
        s[64] = byte;
        // With one sector per cluster, 2 clusters make 2 * 1 * 512 = 1024 bytes; the helper's 8
        // sectors would make 8192.
        if (byte == 2) s[13] = 1;
        CNTFSBootSector boot;
        ASSERT_TRUE(boot.Load(s));
        EXPECT_EQ(boot.GetFileRecordSize(), size) << int{byte};
    }
    // A holder that has loaded nothing answers 0 rather than an undefined value.
    CNTFSBootSector fresh;
    EXPECT_EQ(fresh.GetTotalSectors(), 0u);
}

TEST(NTFSFileRecord, HeaderRules)
{
    struct Case {
        const char* what;
        uint16_t count;
        uint32_t allocated;
        uint16_t usaOffset;
        bool valid;
    };
    // The count includes the sequence number itself, so 4 covers three 512-byte strides, 1536
    // bytes: too many for a 1024-byte record but accepted for 2048. The count may therefore be
    // lower than the size calls for, down to 1, but not higher. The allocated size must also be
    // one the reader supports: 1000 and 8192 are refused.
    const Case cases[] = {
        {"count 0", 0, 1024, 48, false},        {"count 1", 1, 1024, 48, true},
        {"count 17", 17, 4096, 48, false},      {"1024 with 4", 4, 1024, 48, false},
        {"2048 with 4", 4, 2048, 48, true},     {"allocated 1000", 3, 1000, 48, false},
        {"allocated 8192", 3, 8192, 48, false}, {"offset 40", 3, 1024, 40, false},
        {"offset 258", 3, 1024, 258, false},
    };
    for (const Case& c : cases) {
        // Only header fields are patched and the vector keeps its length, so the allocated size
        // under test can differ from the number of bytes passed in.
        std::vector<uint8_t> r = RecordWriter().Bytes();
        StoreLE16(r.data() + 6, c.count);
        StoreLE32(r.data() + 28, c.allocated);
        StoreLE16(r.data() + 4, c.usaOffset);
        EXPECT_EQ(IsValidFileRecordHeader(r), c.valid) << c.what;
    }
}

// Fixups over every stride: 1024- and 4096-byte records; a record already fixed up is judged as it is;
// a torn stride leaves the bytes untouched.
TEST(NTFSFileRecord, FixupsOverEveryStride)
{
    for (uint32_t size : {1024u, 4096u}) {
        RecordWriter writer(size);
        writer.StandardInformation(0x20).FileName({u"file.txt"});
        // Long enough to run across a stride end in both sizes, so that bytes of the value itself
        // are swapped out by the fixups and have to be put back.
        std::vector<uint8_t> value(size - 400, 0x77);
        writer.ResidentData(value);
        std::vector<uint8_t> disk = writer.Bytes();
        const std::vector<uint8_t> memory = writer.FixedUp();
        // Guards the test itself: if both forms were equal, the checks below would pass without
        // any fixup being done.
        ASSERT_NE(disk, memory);
        EXPECT_TRUE(CNTFSFileRecord::IsValid(disk)) << size;
        EXPECT_TRUE(CNTFSFileRecord::IsValid(memory)) << size;
        CNTFSFileRecord holder;
        ASSERT_TRUE(holder.Load(disk));
        // Tells whether Load had to change the bytes. It is true for the on-disk form and false
        // further down for the form that was already fixed up.
        EXPECT_TRUE(holder.FixupsApplied());
        // Past the update-sequence array (which keeps the saved values) the bytes are the record's.
        const size_t first = LoadLE16(memory.data() + 20);
        EXPECT_TRUE(std::equal(holder.Bytes().begin() + first, holder.Bytes().end(), memory.begin() + first))
            << size;
        // The resident value reads back whole, stride ends included.
        const auto data = CNTFSFileRecord::FindAttribute(holder.Bytes(), kNTFSAttrData, 0);
        const auto got = ResidentValue(data);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), value.begin(), value.end())) << size;
        ASSERT_TRUE(holder.Load(memory));
        EXPECT_FALSE(holder.FixupsApplied());

        std::vector<uint8_t> torn = disk;
        // Byte 1022 belongs to the last two bytes of the second stride. The first stride still
        // matches, so ApplyFixups has to check all strides before it writes to one; otherwise the
        // bytes at 510 would already be changed when the mismatch at 1022 is found.
        torn[1022] ^= 0xFF;
        const std::vector<uint8_t> before = torn;
        EXPECT_FALSE(CNTFSFileRecord::ApplyFixups(torn));
        EXPECT_EQ(torn, before);
        std::vector<uint8_t> roundTrip = disk;
        ASSERT_TRUE(CNTFSFileRecord::ApplyFixups(roundTrip));
        // RestoreFixups is the inverse of ApplyFixups and must give back the exact on-disk bytes,
        // sequence number at the stride ends included.
        ASSERT_TRUE(CNTFSFileRecord::RestoreFixups(roundTrip));
        EXPECT_EQ(roundTrip, disk);
    }
}

TEST(NTFSFileRecord, AttributeWalks)
{
    const std::vector<uint8_t> r = RecordWriter()
                                       .StandardInformation(0)
                                       .FileName({u"a"})
                                       .FileName({u"b"})
                                       .ResidentData({1, 2, 3})
                                       .FixedUp();
    EXPECT_EQ(CNTFSFileRecord::CountAttributes(r, kNTFSAttrFileName), 2u);
    EXPECT_EQ(CNTFSFileRecord::CountAttributes(r, kNTFSAttrData), 1u);
    // The index counts within one type, not over the whole chain: index 1 among the names is the
    // second $FILE_NAME, whatever else stands between or before them. One past the last gives an
    // empty span.
    EXPECT_TRUE(CNTFSFileRecordFileNameAttribute::CompareName(
        CNTFSFileRecord::FindAttribute(r, kNTFSAttrFileName, 1), u"b"));
    EXPECT_TRUE(CNTFSFileRecord::FindAttribute(r, kNTFSAttrFileName, 2).empty());
    EXPECT_EQ(CNTFSFileRecord::FindAttributeOffset(r, kNTFSAttrStandardInformation, 0), 56);
    // The end marker ends the walk even when a small number follows it.
    std::vector<uint8_t> marked = r;
    const int64_t data = CNTFSFileRecord::FindAttributeOffset(marked, kNTFSAttrData, 0);
    // The type field of $DATA is overwritten with the end marker and the length field after it
    // with 0x18, a plausible attribute length. A walk that looked at the length before the type
    // would carry on into old bytes.
    StoreLE32(marked.data() + data, 0xFFFFFFFF);
    StoreLE32(marked.data() + data + 4, 0x18);
    EXPECT_EQ(CNTFSFileRecord::CountAttributes(marked, kNTFSAttrData), 0u);
    // A first attribute offset of 1016: no attributes, and the chain check holds.
    std::vector<uint8_t> none = r;
    StoreLE16(none.data() + 20, 1016);
    EXPECT_EQ(CNTFSFileRecord::CountAttributes(none, kNTFSAttrFileName), 0u);
    EXPECT_TRUE(CNTFSFileRecord::CheckAttributes(none));
}

// A loaded holder answers its lookups from its one walk of the chain, as the walks over its bytes
// answer them: below, at and past the number of attributes it notes, and nothing once moved from.
TEST(NTFSFileRecord, LoadedLookupsAnswerAsTheWalks)
{
    // Each record also gets one $STANDARD_INFORMATION, two names and one $DATA, so the totals are
    // 4, 24, 25, 26 and 44 attributes. The middle three step across the edge of what the holder
    // notes at load time, where a lookup has to go on beyond its notes.
    for (const int extra : {0, 20, 21, 22, 40}) {
        // The large record size is needed for the 40 extra attributes: with a 16-byte value and a
        // header each, they would not fit in 1024 bytes.
        RecordWriter writer(4096);
        writer.StandardInformation(0x20).FileName({u"a"});
        for (int i = 0; i < extra; ++i) writer.Raw(Resident(0x40, std::vector<uint8_t>(16, uint8_t(i))));
        // The second name and the data come after the extras, so with many extras they are the
        // ones that fall beyond the noted attributes.
        writer.FileName({u"b"}).ResidentData({1, 2, 3});
        CNTFSFileRecord holder;
        ASSERT_TRUE(holder.Load(writer.Bytes())) << extra;
        const std::span<const uint8_t> bytes = holder.Bytes();
        for (const uint32_t type : {kNTFSAttrStandardInformation, kNTFSAttrAttributeList, kNTFSAttrFileName,
                                    0x40u, kNTFSAttrData}) {
            EXPECT_EQ(holder.AttributeCount(type), CNTFSFileRecord::CountAttributes(bytes, type)) << extra;
            // Runs to index 44, past the 40 attributes of type 0x40, so that misses are compared
            // as well as hits.
            for (uint32_t i = 0; i < 45; ++i) {
                uint32_t offset = 0, walked = 0;
                const auto got = holder.Attribute(type, i, &offset);
                const auto want = CNTFSFileRecord::FindAttribute(bytes, type, i, &walked);
                // Compares addresses, not contents: the lookup must return a view into the
                // holder's own bytes at the same place as the walk.
                EXPECT_EQ(got.data(), want.data()) << extra << " " << type << " " << i;
                EXPECT_EQ(got.size(), want.size()) << extra << " " << type << " " << i;
                // The offset has a meaning only when an attribute was found, so it is not compared
                // on a miss.
                if (!want.empty()) {
                    EXPECT_EQ(offset, walked);
                }
            }
        }
        EXPECT_TRUE(
            CNTFSFileRecordFileNameAttribute::CompareName(holder.Attribute(kNTFSAttrFileName, 1), u"b"));
        // The moved-from holder is used on purpose afterwards. It must report itself unloaded and
        // find nothing, rather than answer from notes that describe bytes it no longer owns.
        CNTFSFileRecord other(std::move(holder));
        EXPECT_FALSE(holder.IsLoaded());
        EXPECT_TRUE(holder.Attribute(kNTFSAttrFileName, 0).empty());
        EXPECT_EQ(holder.AttributeCount(kNTFSAttrFileName), 0u);
        EXPECT_EQ(other.AttributeCount(0x40), static_cast<uint32_t>(extra));
        EXPECT_TRUE(
            CNTFSFileRecordFileNameAttribute::CompareName(other.Attribute(kNTFSAttrFileName, 0), u"a"));
    }
}

TEST(NTFSAttributes, FileNameChecksAndViews)
{
    // Characters no Windows name holds do not make a record invalid: the file is kept and its name
    // cleaned on recovery.
    for (char16_t odd : {u'"', u'*', u'/', u':', u'<', u'>', u'?', u'\\', u'|', u'\x01', u'\x1f'}) {
        std::u16string name = u"ab";
        name.push_back(odd);
        EXPECT_TRUE(CNTFSFileRecord::IsValid(RecordWriter().FileName({name}).Bytes())) << int{odd};
    }
    // The explicit length of 2 is needed because the string would otherwise end at its leading
    // NUL.
    EXPECT_TRUE(CNTFSFileRecord::IsValid(RecordWriter().FileName({std::u16string(u"\0?", 2)}).Bytes()));
    // The name is followed by the parent record and the namespace. NTFS defines namespaces 0 to 3;
    // the stored 7 is outside them and is reported as 4.
    const std::vector<uint8_t> r = RecordWriter().FileName({u"$MFT", 5, 7}).FixedUp();
    const auto attribute = CNTFSFileRecord::FindAttribute(r, kNTFSAttrFileName, 0);
    EXPECT_EQ(CNTFSFileRecordFileNameAttribute::GetNamespace(attribute), 4);
    EXPECT_TRUE(CNTFSFileRecordFileNameAttribute::CompareName(attribute, u"$MFT"));
    // Metafile names are matched with case, so a user's file called $mft does not pass for $MFT.
    EXPECT_FALSE(CNTFSFileRecordFileNameAttribute::CompareName(attribute, u"$mft"));
}

TEST(NTFSAttributes, Metafiles)
{
    // The name alone does not make a metafile: hidden (0x02) and system (0x04) must both be set,
    // so 0x02 is refused and 0x06 accepted.
    const std::vector<uint8_t> hiddenOnly =
        RecordWriter().StandardInformation(0x02).FileName({u"$Volume"}).Bytes();
    const std::vector<uint8_t> both = RecordWriter().StandardInformation(0x06).FileName({u"$Volume"}).Bytes();
    EXPECT_FALSE(IsNTFSMetafileRecord(hiddenOnly));
    EXPECT_TRUE(IsNTFSMetafileRecord(both));
    CNTFSFileRecord holder;
    ASSERT_TRUE(holder.Load(both));
    // The result is the metafile's record number, 3 for $Volume, and not a yes or no.
    EXPECT_EQ(IsNTFSMetafileName(holder.Bytes()), 3);
    // An extension record (no $STANDARD_INFORMATION, which never leaves the base record) is no
    // metafile's record; one that holds it is a base record whose base field is damaged.
    const std::vector<uint8_t> extension = RecordWriter().FileName({u"$MFT"}).BaseReference(7).Bytes();
    EXPECT_FALSE(IsNTFSMetafileRecord(extension));
    const std::vector<uint8_t> damagedBase =
        RecordWriter().StandardInformation(0x06).FileName({u"$MFT"}).BaseReference(7).Bytes();
    EXPECT_TRUE(IsNTFSMetafileRecord(damagedBase));
    EXPECT_TRUE(IsNTFSMetafileRecordNamed(damagedBase, u"$MFT"));
}

TEST(NTFSAttributes, IndexRootOwner)
{
    // An $INDEX_ROOT value: 16 bytes of root header, the node header, then entries of 16 + 66 + name.
    auto root = [](const std::vector<uint64_t>& parents) {
        std::vector<uint8_t> v(32, 0);
        StoreLE32(v.data() + 16, 16);  // entries from value offset 32
        for (uint64_t parent : parents) {
            std::vector<uint8_t> e(88, 0);
            StoreLE16(e.data() + 8, 88);
            StoreLE16(e.data() + 10, 68);
            StoreLE64(e.data() + 16, parent);
            e[80] = 1;
            e[82] = 'x';
            v.insert(v.end(), e.begin(), e.end());
        }
        std::vector<uint8_t> end(16, 0);
        StoreLE16(end.data() + 8, 16);
        // Flag 2 marks the last entry, which has no key and so no say in who the owner is.
        StoreLE16(end.data() + 12, 2);
        v.insert(v.end(), end.begin(), end.end());
        // Both sizes, used and allocated, count from the node header at 16 and not from the start
        // of the value, hence the 16 taken off. They can only be set once the entries are in
        // place.
        StoreLE32(v.data() + 20, static_cast<uint32_t>(v.size() - 16));
        StoreLE32(v.data() + 24, static_cast<uint32_t>(v.size() - 16));
        return Resident(0x90, v);
    };
    // A file reference holds the record number in its low 48 bits and a sequence number above
    // them. Sequences 3 and 9 therefore both name record 5. The owner is given only when the keyed
    // entries agree: 5, 6, 5 has a majority but gives -1, as does a root without keyed entries.
    EXPECT_EQ(GetIndexRootOwner(root({5 | (uint64_t{3} << 48), 5 | (uint64_t{9} << 48)})), 5);
    EXPECT_EQ(GetIndexRootOwner(root({5, 6, 5})), -1);
    EXPECT_EQ(GetIndexRootOwner(root({})), -1);
}

TEST(NTFSDataRuns, DecodeTable)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> pairs;
        std::vector<NTFSRunEntry> runs;
    };
    // The header byte holds the size of the length in its low nibble and of the offset in its high
    // one. Offsets are signed and relative to the last run that had one: 0xF0 is -16, so 32
    // becomes 16. 0x900000 takes four bytes because three would make it negative. A hole has no
    // offset and gives cluster -1 but leaves the base alone, so the run after it starts at 32 + 16
    // = 48. Expected values are cluster, file cluster, length.
    const Case cases[] = {
        {"one run", Bytes({0x11, 0x30, 0x20, 0x00}), {{32, 0, 48}}},
        {"back 16", Bytes({0x11, 0x30, 0x20, 0x11, 0x10, 0xF0, 0x00}), {{32, 0, 48}, {16, 48, 16}}},
        {"3-byte most negative",
         Bytes({0x41, 0x01, 0x00, 0x00, 0x90, 0x00, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00}),
         {{0x900000, 0, 1}, {0x900000 - 8388608, 1, 1}}},
        {"3-byte most positive", Bytes({0x31, 0x01, 0xFF, 0xFF, 0x7F, 0x00}), {{8388607, 0, 1}}},
        {"sparse keeps the base",
         Bytes({0x11, 0x04, 0x20, 0x01, 0x10, 0x11, 0x04, 0x10, 0x00}),
         {{32, 0, 4}, {-1, 4, 16}, {48, 20, 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(CheckNTFSDataRuns(c.pairs)) << c.what;
        NTFSRunEntryList list;
        EXPECT_EQ(DecodeNTFSDataRuns(c.pairs, &list), ParseResult::kValid) << c.what;
        ASSERT_EQ(list.size(), c.runs.size()) << c.what;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].lcn, c.runs[i].lcn) << c.what << " " << i;
            EXPECT_EQ(list[i].vcn, c.runs[i].vcn) << c.what << " " << i;
            EXPECT_EQ(list[i].length, c.runs[i].length) << c.what << " " << i;
        }
    }
    // An offset five bytes wide is refused although all its bytes are present. The next list has a
    // header asking for 4 + 8 bytes with only two left.
    EXPECT_FALSE(CheckNTFSDataRuns(Bytes({0x51, 1, 1, 1, 1, 1, 1, 0})));
    EXPECT_FALSE(CheckNTFSDataRuns(Bytes({0x84, 1, 0})));
    EXPECT_FALSE(CheckNTFSDataRuns(Bytes({0x11, 0x30, 0x20})));  // no terminating 0 inside
}

TEST(NTFSDataRuns, EncodeAndRoundTrip)
{
    CNoneResidentNTFSDataRunList list;
    list.AppendRun({100, 48});
    list.AppendRun({-1, 16});
    list.AppendRun({40, 8});
    // Shows the smallest form of each pair. The hole is written with a length only, and the next
    // offset is taken from the run before the hole: 40 - 100 = -60, which is 0xC4.
    EXPECT_EQ(EncodeNTFSDataRuns(&list), Bytes({0x11, 0x30, 0x64, 0x01, 0x10, 0x11, 0x08, 0xC4, 0x00}));
    // Starts and steps at the edges of the field widths: 10000000 needs four signed bytes,
    // -8388608 just fits in three, +128 needs two and -128 fits in one. The length 128 also sits
    // on such an edge, since a lone 0x80 byte would read as negative.
    CNoneResidentNTFSDataRunList wide;
    wide.AppendRun({10000000, 1});
    wide.AppendRun({10000000 - 8388608, 1});
    wide.AppendRun({10000000 - 8388608 + 128, 128});
    wide.AppendRun({10000000 - 8388608, 1});
    auto encoded = EncodeNTFSRunListRecord(&wide);
    ASSERT_TRUE(encoded);
    // The decoder returns a raw pointer that the caller must give back with Release, not delete,
    // hence the custom deleter.
    std::unique_ptr<IDataRunList, void (*)(IDataRunList*)> decoded(DecodeNTFSRunListRecord(encoded.get()),
                                                                   [](IDataRunList* l) { l->Release(); });
    const std::vector<DataRun> runs = RunsOf(decoded.get());
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[1].start, 10000000 - 8388608);
    EXPECT_EQ(runs[2].length, 128u);
    EXPECT_EQ(runs[3].start, 10000000 - 8388608);

    CResidentNTFSDataRunList resident;
    // Resident data has no clusters. Its list holds the sector of the record (4711), one sector,
    // and the value's offset inside the record (0x98). The record form has to keep the kind and
    // the offset as well as the run, or the data could not be found again.
    resident.SetRun(4711, 1, 0x98);
    auto residentRecord = EncodeNTFSRunListRecord(&resident);
    ASSERT_TRUE(residentRecord);
    IDataRunList* back = DecodeNTFSRunListRecord(residentRecord.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetListType(), kDataRunListNTFSResident);
    EXPECT_EQ(static_cast<CResidentNTFSDataRunList*>(back)->ResidentValueOffset(), 0x98u);
    EXPECT_EQ(RunsOf(back).at(0).start, 4711);
    back->Release();
    CNoneResidentNTFSDataRunList empty;
    // A list without runs has no encoded form, so callers must expect a null result.
    EXPECT_FALSE(EncodeNTFSRunListRecord(&empty));
}

TEST(NTFSDataRuns, LookupsAndEstimate)
{
    // The first run maps file clusters 0 to 63 to 100 to 163, the second 64 to 71 to 300 to 307.
    // Cluster 65 is therefore 300 + 1. The ends are exclusive: 72 and 164 belong to no run and
    // give -1.
    const NTFSRunEntryList runs = {{100, 0, 64}, {300, 64, 8}};
    EXPECT_EQ(NTFSRunEntryVcnToLcn(runs, 65), 301);
    EXPECT_EQ(NTFSRunEntryVcnToLcn(runs, 72), -1);
    EXPECT_EQ(NTFSRunEntryLcnToVcn(runs, 163), 63);
    EXPECT_EQ(NTFSRunEntryLcnToVcn(runs, 164), -1);
    CNTFSMftStream stream;
    stream.runs = {{100, 0, 64}};
    stream.recordSectors = 2;
    // The volume starts at sector 2048 and the table at cluster 100, which is 800 sectors further.
    // Ten sectors into it with 2 sectors a record is record 5. Sector 11 is in the middle of a
    // record and gives -1 instead of being rounded down, as does a sector before the volume.
    EXPECT_EQ(RecordNumberFromSector(2048 + 800 + 10, stream, 2048, 8), 5);
    EXPECT_EQ(RecordNumberFromSector(2048 + 800 + 11, stream, 2048, 8), -1);
    EXPECT_EQ(RecordNumberFromSector(100, stream, 2048, 8), -1);

    // The attribute describes 1 << 20 bytes, so the cluster size follows from dividing by the
    // clusters: 256 give 4096 bytes, or 8 sectors. 300 give about 3495 bytes, 6.8 sectors, which
    // comes out as the power of two above, 8. A single cluster would need 2048 sectors, more than
    // a cluster may have, and gives 0 for no estimate.
    const std::pair<uint64_t, uint32_t> estimates[] = {{256, 8}, {300, 8}, {1, 0}};
    for (auto [clusters, expected] : estimates) {
        // 0x12 means two length bytes, low byte first, and one offset byte; 300 does not fit in a
        // single length byte.
        std::vector<uint8_t> pairs = {0x12, static_cast<uint8_t>(clusters),
                                      static_cast<uint8_t>(clusters >> 8), 0x10, 0};
        const std::vector<uint8_t> r = RecordWriter().NonResidentData(pairs, 0, 1 << 20).FixedUp();
        EXPECT_EQ(EstimateSectorsPerCluster(CNTFSFileRecord::FindAttribute(r, kNTFSAttrData, 0), 512),
                  expected)
            << clusters;
    }
}

TEST(NTFSIndexRecord, ChecksEntriesOnACopy)
{
    // A 4096-byte block: entries from 64, one keyed entry of parent 5, then the end entry.
    std::vector<uint8_t> block(4096, 0);
    std::memcpy(block.data(), "INDX", 4);
    StoreLE16(block.data() + 4, 40);
    // One sequence number plus one saved value for each of the eight 512-byte strides in 4096
    // bytes.
    StoreLE16(block.data() + 6, 9);
    // Offsets in the node header count from the header itself at 24: 24 + 40 = 64 is the first
    // entry, and 4072 is the block size less 24.
    StoreLE32(block.data() + 24, 40);
    StoreLE32(block.data() + 28, 200);
    StoreLE32(block.data() + 32, 4072);
    uint8_t* e = block.data() + 64;
    StoreLE16(e + 8, 104);
    StoreLE16(e + 12, 0);
    StoreLE64(e + 16, 5 | (uint64_t{5} << 48));
    e[80] = 3;
    uint8_t* last = e + 104;
    StoreLE16(last + 8, 16);
    StoreLE16(last + 12, 2);
    // The sequence number must stand both in the array and at the end of each stride, or the block
    // counts as torn. The saved values after it stay 0.
    StoreLE16(block.data() + 40, 0x1234);
    for (int i = 0; i < 8; ++i) StoreLE16(block.data() + 512 * i + 510, 0x1234);
    const std::vector<uint8_t> before = block;
    EXPECT_TRUE(CheckIndexRecord(block));
    // The check needs fixed-up bytes but must leave the caller's block in its on-disk form, so it
    // may not apply the fixups in place.
    EXPECT_EQ(block, before);
    EXPECT_EQ(GetIndexRecordOwner(block), 5);
    std::vector<uint8_t> otherParent = block;
    StoreLE16(otherParent.data() + 8, 104);  // unchanged header field; a second keyed entry of parent 6
    StoreLE16(last + 0, 0);
    std::vector<uint8_t> two = block;
    // The second keyed entry takes the place of the end entry at 64 + 104, so a new end entry goes
    // 104 bytes further, at 64 + 208. The block then holds keys for parents 5 and 6 and is
    // refused.
    uint8_t* e2 = two.data() + 64 + 104;
    StoreLE16(e2 + 8, 104);
    StoreLE16(e2 + 12, 0);
    StoreLE64(e2 + 16, 6);
    StoreLE16(two.data() + 64 + 208 + 8, 16);
    StoreLE16(two.data() + 64 + 208 + 12, 2);
    EXPECT_FALSE(CheckIndexRecord(two));
    // A sub-node entry of length 0 ends the walk instead of looping.
    std::vector<uint8_t> zero = block;
    StoreLE16(zero.data() + 64 + 8, 0);
    // Flag 1 marks an entry with a sub-node. The walk moves on by the entry's length, so a length
    // of 0 would keep it at the same place for good.
    StoreLE16(zero.data() + 64 + 12, 1);
    EXPECT_TRUE(CheckIndexRecord(zero));
    std::vector<uint8_t> wrongCount = block;
    StoreLE16(wrongCount.data() + 6, 8);
    EXPECT_FALSE(IsValidIndexRecordHeader(wrongCount));
}

TEST(NTFSLznt1, ChunksAndZeroFill)
{
    // "abcabcabcabc" as one literal run of three and a back reference of 9 at displacement 3.
    const std::vector<uint8_t> tokens = {
        0x08, 'a', 'b', 'c', static_cast<uint8_t>(6), static_cast<uint8_t>(0x20)};
    uint8_t out[4096] = {};
    ASSERT_EQ(DecompressLznt1Chunk(tokens, out), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 12), "abcabcabcabc");
    // Two chunks: the first decodes short and is filled with zeros to 4096, the second is stored.
    std::vector<uint8_t> unit;
    unit.reserve(32);
    // The chunk header keeps the data size less 1 in its low 12 bits: 6 bytes of tokens give
    // 0xB005. The top bit marks a compressed chunk; it is clear in 0x3002, the stored one.
    unit.push_back(static_cast<uint8_t>(tokens.size() - 1));
    unit.push_back(0xB0);
    for (uint8_t t : tokens) unit.push_back(t);
    unit.push_back(0x02);  // stored chunk of 3 bytes
    unit.push_back(0x30);
    for (char c : std::string("xyz")) unit.push_back(static_cast<uint8_t>(c));
    std::vector<uint8_t> output(16 * 4096, 0xEE);
    std::fill(output.begin(), output.end(), 0);
    // A chunk that is followed by another counts as a full 4096 bytes however little it decoded
    // to, since the next one has its fixed place in the output. The last one counts with its real
    // length, so the sum is 4096 + 3 and not 12 + 3.
    EXPECT_EQ(DecompressLznt1Unit(unit, output), 4096u + 3u);
    EXPECT_EQ(output[12], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&output[4096]), 3), "xyz");
    // A displacement before the chunk start gives zeros, a stored length past the input is cut.
    const std::vector<uint8_t> before = {0x01, 0x00, 0x70};
    uint8_t zeros[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(DecompressLznt1Chunk(before, zeros), 3u);
    EXPECT_EQ(zeros[0], 0);
    // The header 0x3FFF claims 4096 stored bytes and only two follow, so two are copied.
    const std::vector<uint8_t> lying = {0xFF, 0x3F, 'a', 'b'};
    EXPECT_EQ(DecompressLznt1Unit(lying, output), 2u);
}

TEST(NTFSCompression, PiecesOfRunLists)
{
    struct Case {
        const char* what;
        std::vector<DataRun> runs;
        std::vector<NTFSCompressionPiece> pieces;
    };
    // Compression works in units of 16 clusters, and runs are cut at unit borders: 20 clusters
    // from 100 become 16 raw ones and 4 at 116 that open the next unit. Kind 0 is raw, 1 belongs
    // to a compressed unit and 2 to a sparse one. A full unit is compressed when it holds both
    // data and a hole, and the hole gets kind 1 too. In a last unit cut short, the data stays raw.
    const Case cases[] = {
        {"raw unit", {{100, 16}}, {{100, 16, 0}}},
        {"compressed unit", {{100, 5}, {-1, 11}}, {{100, 5, 1}, {-1, 11, 1}}},
        {"sparse units", {{-1, 32}}, {{-1, 16, 2}, {-1, 16, 2}}},
        {"raw then compressed", {{100, 20}, {-1, 12}}, {{100, 16, 0}, {116, 4, 1}, {-1, 12, 1}}},
        {"ends inside a unit", {{100, 3}, {-1, 2}}, {{100, 3, 0}, {-1, 2, 1}}},
    };
    for (const Case& c : cases) {
        CDataRunList list;
        for (const DataRun& r : c.runs) list.AddRun(&r);
        const std::vector<NTFSCompressionPiece> got = BuildCompressionPieces(&list);
        ASSERT_EQ(got.size(), c.pieces.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].cluster, c.pieces[i].cluster) << c.what << " " << i;
            EXPECT_EQ(got[i].clusters, c.pieces[i].clusters) << c.what << " " << i;
            EXPECT_EQ(got[i].kind, c.pieces[i].kind) << c.what << " " << i;
        }
    }
}

TEST(NTFSFileNodeBuilder, NamesParentsSizesAndFlags)
{
    kvtest::MemoryDevice device(std::vector<uint8_t>(4096, 0));
    // The record bytes and the reader end with the lambda, so whatever is read from the properties
    // later must be held by them. The sector 77 is passed both to the reader and to the builder.
    // The last parameter of the builder receives the parent record and may be null.
    auto build = [&](const RecordWriter& w, int64_t* parent = nullptr, uint32_t bpc = 4096) {
        const std::vector<uint8_t> bytes = w.Bytes();
        CNTFSRecordReader reader(bytes, 77, &device, nullptr);
        return std::unique_ptr<CNTFSFileProperties>(BuildNTFSFileNode(77, &reader, bpc, parent));
    };
    // DOS first, Win32 second: the second; POSIX second: the first.
    auto p = build(RecordWriter().FileName({u"LONGNA~1.TXT", 5, 2}).FileName({u"long name.txt", 5, 1}));
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->GetName(), "long name.txt");
    p = build(RecordWriter().FileName({u"first", 5, 1}).FileName({u"second", 5, 0}));
    EXPECT_STREQ(p->GetName(), "first");
    int64_t parent = -1;
    // Two names can give different parents, as with hard links. The parent comes from the second
    // name in both records here: from the later of two Win32 names, and from the Win32 name over a
    // DOS one.
    build(RecordWriter().FileName({u"a", 5, 1}).FileName({u"b", 4711, 1}), &parent);
    EXPECT_EQ(parent, 4711);
    build(RecordWriter().FileName({u"a", 3, 2}).FileName({u"b", 2, 1}), &parent);
    EXPECT_EQ(parent, 2);
    // A folder; a resident file; a deleted record; non-ASCII names.
    p = build(RecordWriter().FileName({u"dir", 5, 1, 0, 0x10000000}));
    EXPECT_TRUE(p->GetAttributes() & kNTFSFileDirectory);
    EXPECT_EQ(p->GetSize(), 0u);
    p = build(RecordWriter()
                  .StandardInformation(0x21)
                  .FileName({u"Grüße 日本", 5, 1})
                  .ResidentData(std::vector<uint8_t>(300, 1)));
    EXPECT_STREQ(p->GetName(), "Grüße 日本");
    EXPECT_EQ(p->GetSize(), 300u);
    // A NUL inside a name shows as U+2400 rather than ending it.
    const std::unique_ptr<CNTFSFileProperties> nul(
        build(RecordWriter().FileName({std::u16string(u"a\0b.txt", 7), 5, 1})));
    EXPECT_STREQ(nul->GetName(), "a\u2400b.txt");
    EXPECT_EQ(p->GetAttributes(), 0x21);
    EXPECT_EQ(p->GetCreateTime(), 1u);
    std::unique_ptr<IDataRunList, void (*)(IDataRunList*)> list(p->GetDataRunList(),
                                                                [](IDataRunList* l) { l->Release(); });
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetListType(), kDataRunListNTFSResident);
    // The run of a resident file starts at the sector of its record, the 77 given to the builder,
    // because the data lies in the record itself.
    EXPECT_EQ(RunsOf(list.get()).at(0).start, 77);
    // The second argument is the record's flags. Without the in-use flag the record is a deleted
    // file, which the properties show as bit 0 of their own flags.
    p = build(RecordWriter(1024, 0).FileName({u"gone", 5, 1}));
    EXPECT_EQ(p->GetFlags() & 1, 1);
    // Extents at VCN 16 then 0: one list in VCN order, the size of the VCN-0 extent.
    p = build(RecordWriter()
                  .FileName({u"x", 5, 1, 10000})
                  .NonResidentData(Bytes({0x11, 0x04, 0x40, 0x00}), 16, 0)
                  .NonResidentData(Bytes({0x11, 0x10, 0x20, 0x00}), 0, 70000));
    // Only the extent starting at VCN 0 carries the size of the whole attribute. The later extent,
    // though found first, says 0, and the 10000 in the name is not used.
    EXPECT_EQ(p->GetSize(), 70000u);
    // The temporary owner releases the list at the end of this statement; that is fine because
    // RunsOf returns copies of the runs.
    const std::vector<DataRun> runs = RunsOf(
        std::unique_ptr<IDataRunList, void (*)(IDataRunList*)>(p->GetDataRunList(), [](IDataRunList* l) {
            l->Release();
        }).get());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].start, 0x20);
    EXPECT_EQ(runs[1].start, 0x40);
    // A stale $FILE_NAME size loses to the data size, kept where it passes the allocated clusters
    // (the copy ends with the runs and says so).
    p = build(RecordWriter()
                  .FileName({u"x", 5, 1, 10000})
                  .NonResidentData(Bytes({0x11, 0x02, 0x20, 0x00}), 0, 9000));
    // Two clusters of 4096 bytes are 8192, so 9000 is past what the runs can deliver and is still
    // reported unchanged.
    EXPECT_EQ(p->GetSize(), 9000u);
    // Compressed and encrypted: encrypted only.
    p = build(RecordWriter()
                  .FileName({u"x", 5, 1})
                  .NonResidentData(Bytes({0x11, 0x02, 0x20, 0x00}), 0, 10, 0x4001));
    // The attribute flags 0x4001 are compressed (0x0001) together with encrypted (0x4000). NTFS
    // does not combine the two, and encrypted wins.
    EXPECT_EQ(p->GetAttributes() & (kNTFSFileCompressed | kNTFSFileEncrypted), kNTFSFileEncrypted);
    // Named $DATA (a stream) is skipped; no $FILE_NAME gives nothing.
    p = build(RecordWriter().FileName({u"x", 5, 1}).ResidentData({1, 2}, u"ads").ResidentData({1, 2, 3}));
    EXPECT_EQ(p->GetSize(), 3u);
    // A record without a name yields a null pointer, so callers must test the result before using
    // it.
    EXPECT_FALSE(build(RecordWriter().StandardInformation(0)));

    CNTFSFileNode node;
    // The node takes ownership, which is why the unique_ptr gives the properties up with
    // release().
    node.SetProperties(build(RecordWriter(1024, 0).FileName({u"..hidden", 5, 1})).release());
    EXPECT_TRUE(node.IsDeleted());
    EXPECT_EQ(node.Clone(), nullptr);
    // Strips the leading dots, so a name like this one does not become a hidden or parent-relative
    // path when it is written out.
    node.NormalizeName();
    EXPECT_STREQ(node.GetName(), "hidden");
}

// A scan keeps one copy of a file's runs, in its node: the node takes the properties' runs with
// their kind (resident data with its offset in the record, or the extents in VCN order with a
// negative cluster read as a hole), and the properties hold none afterwards. A copy of the
// properties made before keeps its own.
TEST(NTFSFileNodeBuilder, TheNodeTakesTheRunsOnce)
{
    kvtest::MemoryDevice device(std::vector<uint8_t>(4096, 0));
    struct Case {
        const char* what;
        RecordWriter record;
        uint32_t type;
        std::vector<std::pair<int64_t, uint64_t>> runs;
    };
    // Runs are given as start and length. The resident row expects the record's sector, 77, as one
    // run. In the last row the second pair moves from 32 by 0xD0, which is -48, to cluster -16, so
    // only the first run is left.
    const Case cases[] = {
        {"resident",
         RecordWriter().FileName({u"r", 5, 1}).ResidentData({1, 2, 3}),
         kDataRunListNTFSResident,
         {{77, 1}}},
        {"one extent",
         RecordWriter().FileName({u"n", 5, 1}).NonResidentData(Bytes({0x11, 0x04, 0x40, 0x00}), 0, 9),
         kDataRunListNTFSNonResident,
         {{0x40, 4}}},
        {"extents and a hole",
         RecordWriter()
             .FileName({u"x", 5, 1})
             .NonResidentData(Bytes({0x11, 0x02, 0x20, 0x01, 0x03, 0x00}), 0, 9),
         kDataRunListNTFSNonResident,
         {{0x20, 2}, {-1, 3}}},
        // An offset that takes the cluster below 0 names no cluster: the runs end before it (read
        // as a hole, its zeros passed for the file's bytes).
        {"negative cluster",
         RecordWriter()
             .FileName({u"m", 5, 1})
             .NonResidentData(Bytes({0x11, 0x02, 0x20, 0x11, 0x02, 0xD0, 0x00}), 0, 9),
         kDataRunListNTFSNonResident,
         {{0x20, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.record.Bytes();
        CNTFSRecordReader reader(bytes, 77, &device, nullptr);
        CNTFSFileProperties* properties = BuildNTFSFileNode(77, &reader, 4096, nullptr);
        ASSERT_NE(properties, nullptr);
        // The clone has to be made before SetProperties, which empties the run list of the
        // original.
        const std::unique_ptr<IFileProperties> copy(properties->Clone());
        CNTFSFileNode node;
        // From here on the node owns the properties and the raw pointer must not be deleted by the
        // test.
        node.SetProperties(properties);
        ASSERT_NE(node.GetNTFSProperties(), nullptr);
        EXPECT_EQ(node.GetNTFSProperties()->GetRunList(), nullptr);
        EXPECT_EQ(node.GetNTFSProperties()->GetDataRunList(), nullptr);
        EXPECT_EQ(node.GetNTFSProperties()->GetRecordSector(), 77u);
        EXPECT_EQ(node.GetPosition(), 77);
        const std::unique_ptr<IDataRunList, void (*)(IDataRunList*)> copied(
            copy->GetDataRunList(), [](IDataRunList* l) { l->Release(); });
        // The two lists have different owners: the node lends its own, which is not released here,
        // while the one taken from the copied properties is a reference the caller must release.
        for (IDataRunList* list : {node.GetDataRunList(), copied.get()}) {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->GetListType(), c.type);
            EXPECT_EQ(list->IsResident() != 0, c.type == kDataRunListNTFSResident);
            std::vector<std::pair<int64_t, uint64_t>> got;
            for (const DataRun& run : RunsOf(list)) got.emplace_back(run.start, run.length);
            EXPECT_EQ(got, c.runs);
        }
        // The resident value's offset in its record: past the record's header and the attribute's.
        if (c.type == kDataRunListNTFSResident) {
            // The pointer type carries a plain offset into the record here, not an address, and
            // must not be dereferenced. 0x38 is 56, where the first attribute starts, so a value's
            // offset has to be larger.
            EXPECT_GT(reinterpret_cast<uintptr_t>(node.GetDataRunList()->GetResidentData()), 0x38u);
        }
        // Given none, the node has no properties and no name again; its runs stay.
        node.SetProperties(nullptr);
        EXPECT_EQ(node.GetFileProperties(), nullptr);
        EXPECT_EQ(node.GetName(), nullptr);
        EXPECT_EQ(node.GetSize(), 0u);
        EXPECT_NE(node.GetDataRunList(), nullptr);
    }
    CNTFSFileNode fresh;
    // A node that was never given properties answers with null in the same way as one whose
    // properties were taken away.
    EXPECT_EQ(fresh.GetNTFSProperties(), nullptr);
    EXPECT_EQ(fresh.GetName(), nullptr);
}

// Extension records named by an attribute list are read through the $MFT runs; attributes are
// numbered over the base record, then the extensions.
TEST(NTFSRecordReader, AttributesAcrossExtensionRecords)
{
    std::vector<uint8_t> disk(64 * 1024, 0);
    // Holds the second and third part of the file's data, at VCN 4 and 8. The base record only has
    // the clusters from VCN 0.
    const std::vector<uint8_t> extension = RecordWriter()
                                               .NonResidentData(Bytes({0x11, 0x04, 0x30, 0x00}), 4, 0)
                                               .NonResidentData(Bytes({0x11, 0x04, 0x40, 0x00}), 8, 0)
                                               .BaseReference(20)
                                               .Bytes();
    // MFT at cluster 4 (8 sectors a cluster): record 21 lies at sector 32 + 42.
    std::copy(extension.begin(), extension.end(), disk.begin() + (32 + 42) * 512);
    kvtest::MemoryDevice device(disk);
    const std::vector<uint8_t> base = RecordWriter()
                                          .FileName({u"big", 5, 1})
                                          .AttributeList({20, 21, 21})
                                          .NonResidentData(Bytes({0x11, 0x04, 0x20, 0x00}), 0, 12 * 4096)
                                          .Bytes();
    // The table's own runs, from which record numbers are turned into sectors: 21 * 2 = 42 sectors
    // into the run, which starts at 4 * 8 = 32.
    const NTFSRunEntryList mft = {{4, 0, 16}};
    // The list names 20, 21 and 21. The record itself is left out and the repeated number is kept
    // once, leaving a single reference. A duplicate would make the reader number the extension's
    // attributes twice.
    NTFSExtensionRecordRefs refs = BuildExtensionRecordList(base, 32 + 40, 8, 0, &device, mft, 2);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].sector, 32 + 42);
    CNTFSRecordReader reader(base, 32 + 40, &device, &refs);
    uint64_t sector = 0;
    uint32_t offset = 0;
    EXPECT_FALSE(reader.GetAttribute(kNTFSAttrData, 0, &offset, &sector).empty());
    EXPECT_EQ(sector, 72u);
    // Index 0 is in the base record at sector 72, indexes 1 and 2 are in the extension at 74, and
    // 3 is past the end. The sector returned tells which record an offset belongs to, so the two
    // must be used together.
    EXPECT_FALSE(reader.GetAttribute(kNTFSAttrData, 2, &offset, &sector).empty());
    EXPECT_EQ(sector, 74u);
    EXPECT_TRUE(reader.GetAttribute(kNTFSAttrData, 3).empty());
    std::unique_ptr<CNTFSFileProperties> p(BuildNTFSFileNode(72, &reader, 4096, nullptr));
    ASSERT_TRUE(p);
    std::unique_ptr<IDataRunList, void (*)(IDataRunList*)> list(p->GetDataRunList(),
                                                                [](IDataRunList* l) { l->Release(); });
    const std::vector<DataRun> runs = RunsOf(list.get());
    // All three parts are joined into one list, the extension's runs after the base record's.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].start, 0x40);
    // An attribute list that names only the record itself gives no references.
    const std::vector<uint8_t> self = RecordWriter().FileName({u"x", 5, 1}).AttributeList({20}).Bytes();
    EXPECT_TRUE(BuildExtensionRecordList(self, 32 + 40, 8, 0, &device, mft, 2).empty());
}

TEST(NTFSRecordTreeLinking, OrderAndUnreachedDirectories)
{
    kvtest::MemoryDevice device(std::vector<uint8_t>(4096, 0));
    std::vector<std::unique_ptr<CCommonFileRecordInfo>> infos;
    // The infos stay owned by the vector; the linker works on raw pointers to them, so the vector
    // must outlive the linking. A directory is marked twice, in the info and in the flags of its
    // name.
    auto add = [&](int64_t number, int64_t parent, bool dir) {
        auto info = std::make_unique<CCommonFileRecordInfo>();
        info->recordNumber = number;
        info->parentRecord = parent;
        info->isDirectory = dir;
        const std::vector<uint8_t> bytes =
            RecordWriter()
                .FileName({u"n", static_cast<uint64_t>(parent), 1, 0, dir ? 0x10000000u : 0u})
                .Bytes();
        CNTFSRecordReader reader(bytes, 0, &device, nullptr);
        info->properties = BuildNTFSFileNode(0, &reader, 4096, nullptr);
        infos.push_back(std::move(info));
    };
    add(41, 40, false);
    add(16, 5, false);
    add(40, 5, true);
    add(50, 30, true);  // its parent never appears
    add(51, 50, false);
    add(60, 11, true);  // below $Extend and not reached: not offered
    add(70, 71, true);  // two folders naming each other
    add(71, 70, true);
    add(80, 99, false);  // parent missing, no directory offers it
    std::vector<CCommonFileRecordInfo*> raw;
    for (auto& i : infos) raw.push_back(i.get());
    RecordingBuilder builder;
    CNTFSMftStream stream;
    LinkNTFSRecordTree(raw, nullptr, stream, 0, 8, &builder, 0, false);
    using P = std::pair<uint64_t, uint64_t>;
    // Pairs of record and parent in the order offered. Record 41 comes first in the input but is
    // offered after its folder 40, since children follow their parent. Then come the folders not
    // reached from the root, with what is below them. In the cycle the walk starts at 70, offers
    // 71 below it, then 70 below 71, and stops there, so no record is offered twice.
    const std::vector<P> expected = {{16, 5}, {40, 5}, {41, 40}, {50, 30}, {51, 50}, {71, 70}, {70, 71}};
    EXPECT_EQ(builder.offered, expected);

    // With stopAfterFirst only the first unreached directory and its children.
    for (auto& i : infos) {
        // Rebuilds properties where the first linking left none in the info. The new names give
        // parent 5, while the pairs expected below still carry parentRecord.
        if (!i->properties) {
            const std::vector<uint8_t> bytes =
                RecordWriter().FileName({u"n", 5, 1, 0, i->isDirectory ? 0x10000000u : 0u}).Bytes();
            CNTFSRecordReader reader(bytes, 0, &device, nullptr);
            i->properties = BuildNTFSFileNode(0, &reader, 4096, nullptr);
        }
    }
    RecordInfoMultimap multimap;
    // By position these are records 50, 51, 70 and 71, the ones offered from unreached folders
    // above. The cycle of 70 and 71 is there to show that nothing after the first folder is
    // offered.
    std::vector<CCommonFileRecordInfo*> unreached = {infos[3].get(), infos[4].get(), infos[6].get(),
                                                     infos[7].get()};
    IndexRecordInfosByParent(unreached, &multimap);
    RecordingBuilder first;
    LinkUnreachedDirectories(&multimap, &first, 0, true);
    EXPECT_EQ(first.offered, (std::vector<P>{{50, 30}, {51, 50}}));
}

namespace {

// Keeps only the latest values, so the test sees where the progress ended. IsContinue returns true
// so that the copy is not cancelled.
struct DoneRecorder : IProgress {
    int UpdateProgress(const ProgressRecord* r) override
    {
        last = r->done;
        total = r->total;
        return 0;
    }
    bool IsContinue() override { return true; }
    bool IsBuildResults() override { return true; }
    uint64_t last = 0;
    uint64_t total = 0;
};

}  // namespace

// A compressed file of 70000 bytes in two units (LZNT1 chunks, then a sparse unit) copied to a file;
// a resident one is left to the caller; a symbolic link is never followed.
TEST(NTFSCompression, CopyToFile)
{
    std::vector<uint8_t> disk(64 * 4096, 0);
    // The same tokens as in the chunk test behind their 0xB005 header. The disk after them is
    // zero, and a zero chunk header ends the unit, so 12 bytes are decoded.
    const uint8_t unit[] = {0x05, 0xB0, 0x08, 'a', 'b', 'c', 6, 0x20};
    std::copy(std::begin(unit), std::end(unit), disk.begin() + 10 * 4096);
    kvtest::MemoryDevice device(disk);
    CSearchedPartitionInfo partition(512);
    // Runs count in clusters; 8 sectors of 512 bytes match the 4096 bytes per cluster given to the
    // builder below.
    partition.sectorsPerCluster = 8;
    // One cluster of data at 10 and a hole of 15 form the compressed unit, a hole of 16 the sparse
    // one: 32 clusters in all. The size of 70000 ends 70000 - 65536 = 4464 bytes into the second
    // unit, so the copy has to cut that unit short.
    const std::vector<uint8_t> record =
        RecordWriter()
            .FileName({u"c.txt", 5, 1})
            .NonResidentData(Bytes({0x11, 0x01, 0x0A, 0x01, 0x0F, 0x01, 0x10, 0x00}), 0, 70000, 0x0001,
                             32 * 4096)
            .Bytes();
    CNTFSRecordReader reader(record, 0, &device, nullptr);
    CNTFSFileNode node;
    node.SetProperties(BuildNTFSFileNode(0, &reader, 4096, nullptr));
    ASSERT_EQ(node.GetSize(), 70000u);
    CCompressFileReader compressed;
    ASSERT_TRUE(compressed.Open(&device, &node, &partition));
    kvtest::TempDir dir;
    DoneRecorder progress;
    // Starts at a value that is neither answer, so the 0 below shows that the copy sets it.
    uint32_t resident = 7;
    ASSERT_TRUE(compressed.CopyToFile(dir.File("out").c_str(), &progress, &resident));
    EXPECT_EQ(resident, 0u);
    const std::vector<uint8_t> out = kvtest::ReadFileBytes(dir.File("out"));
    ASSERT_EQ(out.size(), 70000u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 12), "abcabcabcabc");
    EXPECT_TRUE(std::all_of(out.begin() + 12, out.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(progress.last, 70000u);
    EXPECT_EQ(progress.total, 70000u);
    std::vector<uint8_t> window(6);
    // Reads from the middle of a compressed unit, which has to be decoded from its start. Bytes 3
    // to 8 of the repeated text are again "abcabc".
    EXPECT_EQ(compressed.Read(3, window.data(), 6, nullptr), 6u);
    EXPECT_EQ(std::string(window.begin(), window.end()), "abcabc");

    // The link points to a file that does not exist. An ordinary open for writing would create
    // that file through the link, so both the refusal and the absence of the target are checked.
    ASSERT_EQ(symlink(dir.File("elsewhere").c_str(), dir.File("link").c_str()), 0);
    EXPECT_FALSE(compressed.CopyToFile(dir.File("link").c_str(), nullptr, &resident));
    EXPECT_NE(access(dir.File("elsewhere").c_str(), F_OK), 0);

    CNTFSFileNode small;
    const std::vector<uint8_t> tiny = RecordWriter().FileName({u"t", 5, 1}).ResidentData({1, 2, 3}).Bytes();
    CNTFSRecordReader tinyReader(tiny, 0, &device, nullptr);
    small.SetProperties(BuildNTFSFileNode(0, &tinyReader, 4096, nullptr));
    CCompressFileReader residentReader;
    ASSERT_TRUE(residentReader.Open(&device, &small, &partition));
    // The call succeeds without writing any data. A caller that looks only at the return value
    // would take the empty output for the file, so it must test the resident flag and write those
    // bytes itself.
    EXPECT_TRUE(residentReader.CopyToFile(dir.File("resident").c_str(), nullptr, &resident));
    EXPECT_EQ(resident, 1u);
    EXPECT_TRUE(kvtest::ReadFileBytes(dir.File("resident")).empty());
}
