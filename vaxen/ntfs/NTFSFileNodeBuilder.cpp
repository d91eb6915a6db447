#include "ntfs/NTFSFileNodeBuilder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include "base/UnicodeConvert.h"
#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSAttributes.h"

namespace {

// A run list is cut where it first leaves the volume (a run past its last cluster, as a cut image or
// a damaged record has it): what follows is never read off the volume, and no zeros stand in for it.
// (Holes would pass for the file's own sparse ranges, and its copy for whole.) The file keeps its size,
// so a copy that ends with the runs is reported as incomplete.
void ClipToVolume(NTFSRunEntryList* runs, uint64_t volumeClusters)
{
    if (volumeClusters == 0) return;
    auto onVolume = [volumeClusters](const NTFSRunEntry& e) {
        return e.lcn < 0 || (static_cast<uint64_t>(e.lcn) < volumeClusters &&
                             e.length <= volumeClusters - static_cast<uint64_t>(e.lcn));
    };
    const auto off = std::find_if_not(runs->begin(), runs->end(), onVolume);
    if (off == runs->end()) return;  // nearly every file
    const uint64_t lcn = static_cast<uint64_t>(off->lcn);
    const uint64_t inside = lcn >= volumeClusters ? 0 : volumeClusters - lcn;
    if (inside > 0) {
        off->length = inside;
        runs->erase(off + 1, runs->end());
    } else {
        runs->erase(off, runs->end());
    }
}

// The runs, sorted by VCN, are cut where they stop following on from VCN 0 (an extent that starts
// past the end of the one before, or inside it, as a damaged starting VCN has it): the runs after the
// gap would be read in place of the clusters the gap stands for. True when something was cut.
bool CutAtVcnGap(NTFSRunEntryList* runs)
{
    uint64_t next = 0;
    for (auto it = runs->begin(); it != runs->end(); ++it) {
        if (it->vcn != next) {
            runs->erase(it, runs->end());
            return true;
        }
        next = it->vcn + it->length;  // no wrap: the decoder stops before a VCN wraps
    }
    return false;
}

}  // namespace

CNTFSFileProperties* BuildNTFSFileNode(uint64_t sector, CNTFSRecordReader* reader, uint32_t bytesPerCluster,
                                       int64_t* outParent, uint64_t volumeClusters)
{
    std::unique_ptr<CNTFSFileProperties> properties(CreateNTFSFileProperties());
    NTFSRunEntryList runs;
    if (!properties || !BuildNTFSFileProperties(properties.get(), sector, reader, bytesPerCluster, outParent,
                                                volumeClusters, &runs))
        return nullptr;
    return properties.release();
}

bool BuildNTFSFileProperties(CNTFSFileProperties* properties, uint64_t sector, CNTFSRecordReader* reader,
                             uint32_t bytesPerCluster, int64_t* outParent, uint64_t volumeClusters,
                             NTFSRunEntryList* scratch)
{
    if (!properties || !scratch || !reader || !reader->HasRecord()) return false;

    // The name: the second $FILE_NAME when it is the Win32 one, else the first.
    const std::span<const uint8_t> f0 = reader->GetAttribute(kNTFSAttrFileName, 0);
    const std::span<const uint8_t> f1 = reader->GetAttribute(kNTFSAttrFileName, 1);
    NTFSFileName n0, n1;
    const bool has0 = !f0.empty() && ParseFileNameAttribute(f0, &n0) == ParseResult::kValid;
    const bool has1 = !f1.empty() && ParseFileNameAttribute(f1, &n1) == ParseResult::kValid;
    const NTFSFileName* chosen = (has1 && n1.nameSpace == 1) ? &n1 : (has0 ? &n0 : nullptr);
    if (!chosen) return false;
    // The parent of the chosen name; the other name's only when the chosen one names a metafile.
    // (The two names of a hard link lie in different folders: a name under the other's parent would
    // be a path that never existed.)
    const NTFSFileName* other = chosen == &n1 ? (has0 ? &n0 : nullptr) : (has1 ? &n1 : nullptr);
    int64_t parent = static_cast<int64_t>(chosen->ParentRecord());
    if (chosen->ParentRecord() <= 4 && other && other->ParentRecord() > 4)
        parent = static_cast<int64_t>(other->ParentRecord());
    if (outParent && parent != -1) *outParent = parent;
    if (chosen->nameLength == 0) return false;

    uint16_t attributes = 0;
    if (chosen->flags & kNTFSFileNameDirectory) attributes |= kNTFSFileDirectory;
    uint16_t units[255];  // a name length is one byte
    char ascii[255];
    bool plain = true;  // ASCII without NUL (most names): the UTF-8 bytes are the units themselves
    for (size_t i = 0; i < chosen->nameLength; ++i) {
        units[i] = LoadLE16(chosen->name.data() + 2 * i);
        plain = plain && units[i] != 0 && units[i] < 0x80;
        ascii[i] = static_cast<char>(units[i]);
    }
    if (plain)
        properties->SetNameBytes(std::string_view(ascii, chosen->nameLength));
    else
        properties->SetNameBytes(ShowNulsInName(Utf16ToUtf8(units, chosen->nameLength)));
    properties->SetTimes(chosen->createTime, chosen->modifyTime, chosen->accessTime);
    int64_t size = chosen->realSize > INT64_MAX ? INT64_MAX : static_cast<int64_t>(chosen->realSize);

    NTFSStandardInformation si;
    const std::span<const uint8_t> siAttribute = reader->GetAttribute(kNTFSAttrStandardInformation, 0);
    if (!siAttribute.empty() && ParseStandardInformation(siAttribute, &si) == ParseResult::kValid) {
        properties->SetTimes(si.createTime, si.modifyTime, si.accessTime);
        attributes |= static_cast<uint16_t>(si.attributes & 0x27);
    }

    properties->SetRecordSector(sector);
    if (!CNTFSFileRecord::IsInUse(reader->BaseRecord())) properties->SetFlags(1);
    // A base record whose base field is set is damaged: listed, and its copy marked as not whole.
    if (CNTFSFileRecord::HasDamagedBaseField(reader->BaseRecord()))
        properties->SetFlags(static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted));

    // Runs: the first unnamed resident $DATA wins; otherwise every non-resident extent, in VCN order.
    RunListCopy runList;
    NTFSRunEntryList& entries = *scratch;
    entries.clear();
    bool haveVcn0 = false;
    bool haveData = false;       // an unnamed $DATA, whatever it holds
    bool runsDamaged = false;    // pairs that could not be read to their end, or a gap in the VCNs
    uint64_t allocatedSize = 0;  // bytes the first extent says the runs hold together
    for (uint32_t i = 0;; ++i) {
        uint32_t offset = 0;
        uint64_t recordSector = 0;
        const std::span<const uint8_t> a = reader->GetAttribute(kNTFSAttrData, i, &offset, &recordSector);
        if (a.empty()) break;
        NTFSAttributeHeader h;
        if (ParseAttributeHeader(a, &h) != ParseResult::kValid || h.IsNamed()) continue;
        haveData = true;
        if (h.IsCompressed()) attributes |= kNTFSFileCompressed;
        if (h.IsEncrypted()) attributes |= kNTFSFileEncrypted;
        if (h.IsResident()) {
            // One run {record sector, 1} and the value's offset in that record (16 bits, as kept).
            runList.reset(CInlineRunList::NewOnHeap(DataRun{static_cast<int64_t>(recordSector), 1},
                                                    kDataRunListNTFSResident, true,
                                                    static_cast<uint16_t>(offset + h.valueOffset)));
            // A length past the record is listed as given; the copy holds what the record does,
            // and ends short of that size, so it is reported as incomplete.
            size = h.claimedValueLength ? h.claimedValueLength : h.valueLength;
            // A length short of what the attribute holds (see ParseAttributeHeader): listed and
            // copied as far as the attribute holds, marked as not whole.
            if (h.valueLengthShort)
                properties->SetFlags(
                    static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted));
            entries.clear();
            break;
        }
        const size_t before = entries.size();
        if (!AppendNTFSDataRunsAt(&entries, a.subspan(h.mappingPairsOffset, h.length - h.mappingPairsOffset),
                                  h.startVcn))
            runsDamaged = true;
        // An extent's runs cover its VCNs from the first to the last, no more and no fewer: runs
        // that disagree with them were damaged (random bytes in the record).
        uint64_t extentClusters = 0;
        for (size_t k = before; k < entries.size(); ++k) {
            if (!CheckedAdd(extentClusters, entries[k].length, &extentClusters)) extentClusters = UINT64_MAX;
        }
        if (extentClusters != h.lastVcn + 1 - h.startVcn) runsDamaged = true;
        if (h.startVcn == 0 && !haveVcn0) {
            // The data size of the first extent is the file's size; the one in $FILE_NAME is often stale.
            haveVcn0 = true;
            size = h.dataSize > INT64_MAX ? INT64_MAX : static_cast<int64_t>(h.dataSize);
            allocatedSize = h.allocatedSize;
            if (h.dataSize > h.allocatedSize || h.initializedSize > h.allocatedSize) runsDamaged = true;
        } else if (h.startVcn != 0 && h.dataSize != 0 && !haveVcn0) {
            // Only the first extent gives sizes: one that gives them but does not start at VCN 0
            // is that first extent with its starting VCN damaged. Its size is the file's (until
            // an extent at VCN 0 gives one); its runs are cut below.
            size = h.dataSize > INT64_MAX ? INT64_MAX : static_cast<int64_t>(h.dataSize);
            runsDamaged = true;
        }
    }
    if (!runList) {
        SortNTFSRunEntriesByVcn(&entries);
        if (CutAtVcnGap(&entries)) runsDamaged = true;
        // The runs of all extents hold the bytes the first extent gives as allocated (a compressed
        // file's allocation is rounded to its compression unit, and is left alone).
        if (haveVcn0 && !(attributes & kNTFSFileCompressed) && bytesPerCluster != 0) {
            uint64_t allocated = 0;
            if (!CheckedMul<uint64_t>(NTFSRunEntryTotal(entries), bytesPerCluster, &allocated) ||
                allocated != allocatedSize)
                runsDamaged = true;
        }
        ClipToVolume(&entries, volumeClusters);
        // The copy ends where the runs that can be trusted end; it is marked as not whole even when
        // the size recorded for the file happens to fit them.
        if (runsDamaged)
            properties->SetFlags(
                static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted));
        if (entries.size() == 1) {
            // A file in one piece (most of them): a list of one run, as its node keeps it.
            const NTFSRunEntry& e = entries.front();
            runList.reset(CInlineRunList::NewOnHeap(DataRun{e.lcn < 0 ? -1 : e.lcn, e.length},
                                                    kDataRunListNTFSNonResident, false, 0));
        } else if (!entries.empty()) {
            auto* list = new (std::nothrow) CNoneResidentNTFSDataRunList();
            if (list) {
                for (const NTFSRunEntry& e : entries)
                    list->AppendRun(DataRun{e.lcn < 0 ? -1 : e.lcn, e.length});
            }
            runList.reset(list);
        }
        if (!entries.empty()) {
            uint64_t total = 0;
            for (const NTFSRunEntry& e : entries) {
                if (!CheckedAdd(total, e.length, &total)) total = UINT64_MAX;
            }
            size = std::max<int64_t>(size, 0);
            // A file without a size takes what its runs hold. A size beyond its runs is kept: the
            // file is listed as its record has it, and its copy ends where the runs end, marked
            // incomplete (a copy cut to the runs would end in slack and pass for whole).
            if (bytesPerCluster != 0 && bytesPerCluster % 512 == 0 && size == 0) {
                uint64_t alloc = 0;
                if (!CheckedMul<uint64_t>(total, bytesPerCluster, &alloc) || alloc > INT64_MAX)
                    alloc = INT64_MAX;
                size = static_cast<int64_t>(alloc);
            }
        }
    }
    // Every file has an unnamed $DATA: a file whose record gives none (its type damaged, its extension
    // record lost) has data that cannot be read, and is not passed off as an empty file.
    if (!haveData && !(attributes & kNTFSFileDirectory) &&
        !CNTFSFileRecord::IsDirectory(reader->BaseRecord()))
        properties->SetFlags(static_cast<uint8_t>(properties->GetFlags() | kNTFSPropertyLengthContradicted |
                                                  kNTFSPropertyNoData));
    properties->AdoptRunList(runList.release());
    // An encrypted file is not read as compressed.
    if ((attributes & kNTFSFileCompressed) && (attributes & kNTFSFileEncrypted))
        attributes &= ~kNTFSFileCompressed;
    properties->SetAttributes(attributes);
    properties->SetSize(std::max<int64_t>(size, 0));
    return true;
}

void FixSizeFromRuns(CNTFSFileProperties* properties, uint32_t sectorsPerCluster)
{
    if (!properties || properties->GetSignedSize() >= 0) return;
    IDataRunList* list = properties->GetRunList();
    if (!list || list->IsResident()) return;
    uint64_t clusters = 0;
    for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) clusters += run->length;
    properties->SetSize(static_cast<int64_t>(clusters * sectorsPerCluster * 512));
}

std::string NTFSNoDataSentence(uint64_t count, bool bySector, uint64_t first)
{
    char line[200];
    std::snprintf(
        line, sizeof line,
        "%llu files are listed whose MFT records hold no readable data (their copies are not whole), "
        "the first %s %llu",
        static_cast<unsigned long long>(count), bySector ? "at sector" : "is record",
        static_cast<unsigned long long>(first));
    return line;
}

std::string NTFSNoBitmapSentence(uint64_t marked)
{
    char line[200];
    std::snprintf(
        line, sizeof line,
        "the $Bitmap could not be read, so which clusters files hold now is not known: %llu deleted "
        "files' copies are marked as not whole",
        static_cast<unsigned long long>(marked));
    return line;
}
