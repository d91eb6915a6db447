/*
 * Writes a finished scan into a container file and reads its records back. The order is fixed:
 * header, settings, device, then one section with the trees, where a root entry holds a marker,
 * the root's record, its partitions, its marked nodes and an end marker. Fields are gathered in
 * memory as little-endian bytes and handed to the container in pieces. The readers take the same
 * fields in the same order, so a layout change has to be made on both sides. Writers report
 * failure by returning false, while record readers throw CRSException when a block holds less than
 * a record needs.
 */
#include "ops/ScanResultFile.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/ByteOrder.h"
#include "base/EngineLog.h"
#include "nodes/CFileNode.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/IDataRunList.h"
#include "nodes/IFileNode.h"
#include "nodes/IProgress.h"
#include "ops/QVResultTreeLock.h"
#include "ops/RestoreFileNode.h"
#include "ops/SaveRestoreProgress.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"

using SaveRestoreResult::RestoreFileNode;
using SaveRestoreResult::RestoreSystemNode;

namespace {

constexpr size_t kWritePiece = 64 * 1024;

// Fields of records gathered before one container write.
class RecordBytes {
public:
    void U16(uint16_t v)
    {
        uint8_t b[2];
        StoreLE16(b, v);
        m_bytes.insert(m_bytes.end(), b, b + 2);
    }
    void U32(uint32_t v)
    {
        uint8_t b[4];
        StoreLE32(b, v);
        m_bytes.insert(m_bytes.end(), b, b + 4);
    }
    void U64(uint64_t v)
    {
        uint8_t b[8];
        StoreLE64(b, v);
        m_bytes.insert(m_bytes.end(), b, b + 8);
    }
    void Raw(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    size_t Size() const { return m_bytes.size(); }
    // The buffer is emptied whether or not the write worked, so one object serves record after
    // record. The result has to be checked, as the bytes cannot be sent again.
    bool WriteTo(CRSData* data)
    {
        const bool ok = data->WriteBlockData(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
        m_bytes.clear();
        return ok;
    }

private:
    std::vector<uint8_t> m_bytes;
};

// The length of text cut to at most max bytes without splitting a UTF-8 sequence.
size_t CutAtCharacter(const char* text, size_t length, size_t max)
{
    if (length <= max) return length;
    // Steps back while the first byte left out is a continuation byte (binary 10xxxxxx). For the
    // bytes 61 C3 A9 and a max of 2, text[2] is A9, so n drops to 1, and C3 stops it there: the
    // whole two-byte character is left out.
    size_t n = max;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Adds one node in the layout ReadNodeRecord takes apart: 66 fixed bytes up to the resident flag,
// then the runs, the name and 18 closing bytes. It only fills the buffer, and the caller decides
// when to write.
void AppendNodeRecord(IFileNode* node, RecordBytes& out)
{
    out.U64(node->GetId());
    out.U64(node->GetParentId());
    out.U64(node->GetSize());
    out.U16(node->GetAttributes());
    out.U64(node->GetCreateTime());
    out.U64(node->GetModifyTime());
    out.U64(node->GetAccessTime());
    out.U32(node->IsDirectory() ? 1 : 0);
    out.U32(node->IsDeleted() ? 1 : 0);
    // A node that is not a CFileNode is still saved, with no runs, no partition and position -1.
    CFileNode* base = CFileNode::FromNode(node);
    IDataRunList* runs = base ? base->GetDataRunList() : nullptr;
    // One list per thread, reused: most nodes have a run or two, and a save writes millions of them.
    thread_local std::vector<DataRun> list;
    list.clear();
    // Read without the list's cursor: pages and other savers may read the same node at once.
    for (const DataRun run : EachRun(runs)) list.push_back(run);
    if (list.size() > kMaxSavedRuns) {
        // More runs than a reader takes back: saved without runs, so the records after it stay whole.
        WriteLog("%s:%d node %llu has %zu runs, saved without them\n", "WriteNodeRecord", __LINE__,
                 static_cast<unsigned long long>(node->GetId()), list.size());
        list.clear();
    }
    out.U32(static_cast<uint32_t>(list.size()));
    out.U32(runs && runs->IsResident() ? 1 : 0);
    for (const DataRun& run : list) {
        out.U64(static_cast<uint64_t>(run.start));
        out.U64(run.length);
    }
    const char* name = node->GetName();
    const size_t nameLength = name ? CutAtCharacter(name, std::strlen(name), kMaxSavedNodeName) : 0;
    out.U32(static_cast<uint32_t>(nameLength));
    if (nameLength) out.Raw(name, nameLength);
    // Both flags share one 32-bit field; the reader takes back only the content-guessed one.
    out.U32((node->IsShow() ? kSavedNodeShown : 0) |
            (base && base->IsContentGuessed() ? kSavedNodeContentGuessed : 0));
    out.U16(base ? base->GetPartitionIndex() : CFileNode::kNoPartition);
    out.U64(static_cast<uint64_t>(base ? base->GetPosition() : -1));
    out.U32(node->IsCompressed() ? 1 : 0);
}

// Readers end through this exception, so their callers need no test after each field.
[[noreturn]] void Damaged()
{
    throw CRSException(kScanResultDamaged);
}

// Reads exactly n bytes of the open block; a block that holds fewer ends the restore.
void ReadExact(CRSData* data, void* buffer, uint64_t n)
{
    // The comparison is made in 64 bits, before the cast below could cut a large n down to a small
    // one.
    if (n > data->GetBlockRemaining()) Damaged();
    data->ReadBlockData(buffer, static_cast<uint32_t>(n));
}

uint32_t ReadU32(CRSData* data)
{
    uint8_t b[4];
    ReadExact(data, b, 4);
    return LoadLE32(b);
}

uint64_t ReadU64(CRSData* data)
{
    uint8_t b[8];
    ReadExact(data, b, 8);
    return LoadLE64(b);
}

// Moves on over declared bytes that are not taken.
void Skip(CRSData* data, uint64_t n)
{
    // The whole length is tested first, so a damaged count fails at once and not after a long
    // read.
    if (n > data->GetBlockRemaining()) Damaged();
    uint8_t scratch[4096];
    while (n > 0) {
        const uint64_t k = n < sizeof scratch ? n : sizeof scratch;
        data->ReadBlockData(scratch, static_cast<uint32_t>(k));
        n -= k;
    }
}

}  // namespace

const char* DescribeScanResultError(ScanResultError error)
{
    switch (error) {
        case kScanResultOk:
            return "ok";
        case kScanResultNoContainer:
            return "the container could not be made";
        case kScanResultCannotOpen:
            return "the file could not be opened or made";
        case kScanResultBadHeader:
            return "the file's header or kind is not a saved scan's";
        case kScanResultNoSettings:
            return "the file holds no scan settings";
        case kScanResultNoDevice:
            return "the scanned device is not named, or not in the file";
        case kScanResultDeviceAbsent:
            return "the saved device is not present";
        case kScanResultWriteFailed:
            return "a write failed; the file is incomplete";
        case kScanResultDamaged:
            return "the file is damaged: its check fails, it ends early or holds values no writer makes";
        case kScanResultOtherVolume:
            return "the device found does not hold the saved volume";
    }
    return "unknown error";
}

bool WriteNodeRecord(IFileNode* node, CRSData* data)
{
    if (!node || !data) return false;
    RecordBytes out;
    AppendNodeRecord(node, out);
    return out.WriteTo(data);
}

// A root is an ordinary node record followed by its searcher type and device name, which
// ReadFileSystemRoot expects in this order.
bool WriteFileSystemRoot(IFileNode* root, CRSData* data)
{
    if (!root || !data) return false;
    RecordBytes out;
    AppendNodeRecord(root, out);
    out.U32(root->GetSearcherType());
    const char* name = root->GetDeviceName();
    const size_t length = name ? CutAtCharacter(name, std::strlen(name), kMaxSavedRootName) : 0;
    out.U32(static_cast<uint32_t>(length));
    if (length) out.Raw(name, length);
    return out.WriteTo(data);
}

bool WriteScanHeaderSections(CRSData* data, const SavedScanSettings& settings,
                             const SavedDeviceDescription& device)
{
    QVScanFileHeader header;
    header.kind = kScanFileKind;
    if (!data->WriteHeader(&header)) return false;
    RecordBytes out;
    data->BeginBlock(kScanSettingsSectionTag);
    // The reader compares this length with the same constant and treats a file with another value
    // as damaged.
    out.U32(kSettingsLength);
    out.U32(settings.scanMode);
    out.U32(settings.deep);
    if (!out.WriteTo(data)) return false;
    data->BeginBlock(kDeviceSectionTag);
    out.U64(device.capacity);
    // The signed indexes are stored by their bit pattern, and the reader casts them back, so -1
    // survives the trip.
    out.U32(static_cast<uint32_t>(device.diskIndex));
    out.U32(static_cast<uint32_t>(device.volumeIndex));
    out.U32(device.fileSystemType);
    const size_t length = CutAtCharacter(device.name.c_str(), device.name.size(), kMaxSavedDeviceName);
    out.U32(static_cast<uint32_t>(length));
    out.Raw(device.name.data(), length);
    if (!out.WriteTo(data)) return false;
    data->EndBlock();
    return data->Flush();
}

// Writes one entry per root that is not null. When rootStarts is given, it receives the offset of
// each entry and finally the end of the section, the list AppendScanFileCheck needs.
bool WriteNodeTreeSection(CRSData* data, const std::vector<SavedRootSource>& roots, IProgress* progress,
                          std::vector<uint64_t>* rootStarts)
{
    // The chains and show marks stay as they are while they are written (the pages wait to change them).
    QVResultTreeLock::ReadGuard trees;
    data->BeginBlock(kNodeTreeSectionTag);
    RecordBytes out;
    out.U64(static_cast<uint64_t>(std::count_if(roots.begin(), roots.end(),
                                                [](const SavedRootSource& s) { return s.root != nullptr; })));
    if (!out.WriteTo(data)) return false;
    for (const SavedRootSource& source : roots) {
        // A stop leaves the loop but not the function: the block is still ended and flushed.
        if (progress && !progress->IsContinue()) break;
        if (!source.root) continue;
        // The buffer is empty at this point, because each entry ends with a write, so the write
        // end is exactly where this entry begins.
        if (rootStarts) rootStarts->push_back(data->GetWriteEnd());
        out.U32(kRootEntryMarker);
        if (!out.WriteTo(data) || !WriteFileSystemRoot(source.root, data)) return false;
        std::vector<CSearchedPartitionInfo*> partitions;
        for (CSearchedPartitionInfo* p : source.partitions) {
            // Null pointers and partitions past the limit are dropped before the count is written,
            // so the count matches the records that follow.
            if (p && partitions.size() < kMaxSavedPartitions) partitions.push_back(p);
        }
        out.U32(static_cast<uint32_t>(partitions.size()));
        for (CSearchedPartitionInfo* p : partitions) {
            out.U32(p->GetKind());
            uint8_t record[CSearchedPartitionInfo::kRecordSize];
            p->WriteRecord(std::span<uint8_t, CSearchedPartitionInfo::kRecordSize>(record));
            out.Raw(record, sizeof record);
            WriteLog("%s:%d partition index:%d fileSystemType%d start:%lld end:%lld\n",
                     "Static_SaveScanResult", __LINE__, p->partitionIndex, p->fileSystemType,
                     static_cast<long long>(p->startSector), static_cast<long long>(p->sectorCount));
        }
        if (!out.WriteTo(data)) return false;
        // A root without partitions is saved without its nodes; its end marker follows directly.
        if (!partitions.empty()) {
            // Records are gathered into pieces of about 64 KiB; the nominal progress is looked at
            // once per piece (it moves at most every 100 ms anyway).
            std::deque<IFileNode*> queue{source.root};
            // The tree is walked level by level, without recursion, so a deep tree costs no stack
            // and a folder's record comes before those of its children. The root is not written
            // again here, as its record already stands above. A stop is noticed between folders,
            // not inside one.
            while (!queue.empty() && (!progress || progress->IsContinue())) {
                IFileNode* folder = queue.front();
                queue.pop_front();
                for (IFileNode* child = folder->GetFirstChild(); child; child = child->GetNextSibling()) {
                    // Only directories are queued; the children of any other node are not visited.
                    if (child->IsDirectory()) queue.push_back(child);
                    out.U32(kNodeMarker);
                    AppendNodeRecord(child, out);
                    if (out.Size() >= kWritePiece) {
                        if (!out.WriteTo(data)) return false;
                        SaveRestoreProgress(progress, false, false);
                    }
                }
            }
        }
        // Written after a stop as well, so a begun entry is closed. This write also carries the
        // nodes still in the buffer, which did not fill a piece.
        out.U32(kRootEndMarker);
        if (!out.WriteTo(data)) return false;
    }
    if (rootStarts) rootStarts->push_back(data->GetWriteEnd());
    data->EndBlock();
    return data->Flush();
}

// Fills the given node, or a new one when node is null, and returns it. If reading throws, only a
// node made here is released; one passed in stays with the caller.
RestoreFileNode* ReadNodeRecord(CRSData* data, RestoreFileNode* node)
{
    // id, parent id, size, attributes, three times, directory, deleted, run count, resident flag.
    uint8_t fixed[66];
    ReadExact(data, fixed, sizeof fixed);
    RestoreFileNode* target = node ? node : new RestoreFileNode();
    try {
        target->SetIds(LoadLE64(fixed), LoadLE64(fixed + 8));
        // The attributes take just two bytes at offset 24, so the times start at 26, 34 and 42 and
        // nothing after them is aligned; the loads work byte by byte.
        target->SetFields(LoadLE64(fixed + 16), LoadLE16(fixed + 24), LoadLE64(fixed + 26),
                          LoadLE64(fixed + 34), LoadLE64(fixed + 42), LoadLE32(fixed + 50),
                          LoadLE32(fixed + 54));
        const uint32_t runCount = LoadLE32(fixed + 58);
        const uint32_t resident = LoadLE32(fixed + 62);
        // With no runs, or more than the limit, the node gets no run list and the declared bytes
        // are passed over to reach the name.
        if (runCount >= 1 && runCount <= kMaxSavedRuns) {
            std::vector<uint8_t> runs(uint64_t{runCount} * sizeof(DataRun));
            ReadExact(data, runs.data(), runs.size());
            // Made only after the run bytes were read, so a block that ends early leaves no list
            // behind. The steps of 16 below rely on DataRun being 16 bytes.
            auto* list = new SaveRestoreResult::RestoredDataRunList(resident);
            for (uint32_t i = 0; i < runCount; ++i) {
                const DataRun run{static_cast<int64_t>(LoadLE64(&runs[16 * i])), LoadLE64(&runs[16 * i + 8])};
                list->AddRun(&run);
            }
            target->SetDataRunList(list);
        } else {
            Skip(data, uint64_t{runCount} * sizeof(DataRun));
        }
        const uint32_t nameLength = ReadU32(data);
        if (nameLength >= 1 && nameLength <= kMaxSavedNodeName) {
            std::string name(nameLength, '\0');
            ReadExact(data, name.data(), nameLength);
            target->SetSavedName(std::move(name));
        } else {
            // The name stays empty, and the reader still lands on the closing fields.
            Skip(data, nameLength);
        }
        // 4 + 2 + 8 + 4 bytes.
        uint8_t tail[18];  // shown, partitionIndex, position, compressed
        ReadExact(data, tail, sizeof tail);
        target->SetShow(1);  // the saved flag is not taken: every restored node is shown
        target->SetContentGuessed((LoadLE32(tail) & kSavedNodeContentGuessed) != 0);
        target->SetPartitionIndex(LoadLE16(tail + 4));
        target->SetPosition(static_cast<int64_t>(LoadLE64(tail + 6)));
        target->SetCompressed(LoadLE32(tail + 14));
    } catch (...) {
        // A node that came from the caller is not released here: ReadFileSystemRoot does that for
        // its own root, and a second release would be one too many.
        if (!node) target->Release();
        throw;
    }
    return target;
}

RestoreSystemNode* ReadFileSystemRoot(CRSData* data)
{
    auto* root = new RestoreSystemNode();
    try {
        // The node already exists, so this call fills it in place and the returned pointer is the
        // same one.
        ReadNodeRecord(data, root);
        const uint32_t type = ReadU32(data);
        const uint32_t length = ReadU32(data);
        std::string name;
        if (length >= 1 && length <= kMaxSavedRootName) {
            name.resize(length);
            ReadExact(data, name.data(), length);
        } else {
            Skip(data, length);
        }
        root->SetRoot(type, std::move(name));
    } catch (...) {
        root->Release();
        throw;
    }
    return root;
}

// Failures come back in two ways: a missing section or a bad header is returned as an error code,
// but a section that ends too early throws CRSException from the read helpers. A caller has to
// handle both, and settings or device may be partly filled by then.
ScanResultError ReadScanHeaderSections(CRSData* data, SavedScanSettings* settings,
                                       SavedDeviceDescription* device)
{
    QVScanFileHeader header;
    if (!data->ReadHeader(&header)) return kScanResultBadHeader;
    try {
        // A kind of 0 and a GetKind that throws get the same answer.
        if (data->GetKind() == 0) return kScanResultBadHeader;
    } catch (const CRSException&) {
        return kScanResultBadHeader;
    }
    try {
        data->BeginBlock(kScanSettingsSectionTag);
    } catch (const CRSException&) {
        return kScanResultNoSettings;
    }
    if (ReadU32(data) != kSettingsLength) return kScanResultDamaged;
    settings->scanMode = ReadU32(data);
    settings->deep = ReadU32(data);
    data->EndBlock();
    try {
        data->BeginBlock(kDeviceSectionTag);
    } catch (const CRSException&) {
        return kScanResultNoDevice;
    }
    device->capacity = ReadU64(data);
    device->diskIndex = static_cast<int32_t>(ReadU32(data));
    device->volumeIndex = static_cast<int32_t>(ReadU32(data));
    device->fileSystemType = ReadU32(data);
    const uint32_t length = ReadU32(data);
    // Tested before the string is sized, so a damaged length does not lead to a huge allocation.
    if (length > kMaxSavedDeviceName) return kScanResultNoDevice;
    device->name.assign(length, '\0');
    ReadExact(data, device->name.data(), length);
    data->EndBlock();
    return kScanResultOk;
}

// Looks for the saved device in two passes, the first match winning in each. The first pass covers
// all candidates before the second begins, so a match by disk and volume number beats a match by
// name even when it stands later in the list. Null means that neither pass found one.
IStorageDevice* FindSavedDeviceIn(const std::vector<SavedDeviceCandidate>& candidates,
                                  const SavedDeviceDescription& saved)
{
    for (const SavedDeviceCandidate& c : candidates) {
        if (c.description.diskIndex == saved.diskIndex && c.description.volumeIndex == saved.volumeIndex &&
            c.description.capacity == saved.capacity) {
            return c.device;
        }
    }
    // Disk numbers can change between runs: a volume saved on disk 1 that is now on disk 2 is
    // still found here by its name, file system and capacity.
    for (const SavedDeviceCandidate& c : candidates) {
        if (c.description.name == saved.name && c.description.fileSystemType == saved.fileSystemType &&
            c.description.capacity == saved.capacity) {
            return c.device;
        }
    }
    return nullptr;
}
