/*
 * Opens an HFS+ volume on a device, serves byte ranges of it, and reports its deleted and live
 * files. Opening takes the volume header first, then the journal and the extents, attributes and
 * catalog trees in that order, since a later fork may need the extents tree to find its blocks.
 * The raw files of those trees read back through Read here. SearchFiles fills the lists of deleted
 * records, turns the catalog ones into nodes and ends with the live catalog. Many calls leave
 * their outcome in one shared last error, which a nested call may overwrite.
 */
#include "HFSPlusLib/CHFSPlusVolume.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "HFSPlusLib/CHFSPlusAttribute.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusCatalogSlackScan.h"
#include "HFSPlusLib/CHFSPlusExtents.h"
#include "HFSPlusLib/CHFSPlusFileCache.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusJournal.h"
#include "HFSPlusLib/CHFSPlusLiveBlocks.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "base/EngineLog.h"
#include "devices/IStorageDevice.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"
#include "nodes/UnansweredReads.h"

bool IsValidHFSPlusVolumeHeader(std::span<const uint8_t> bytes)
{
    if (bytes.empty() || static_cast<uint16_t>(bytes.size()) < kHFSVolumeHeaderSize) return false;
    HFSPlusVolumeHeader h;
    if (ParseVolumeHeader(bytes, &h) != ParseResult::kValid) return false;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
    // is 4096 and is refused.
    if (h.signature != kHFSPlusSignature && h.signature != kHFSXSignature) return false;
    // A block size of 0 would pass "a multiple of 512" and divide by zero later.
    if (h.blockSize < 512 || h.blockSize > 65536 || (h.blockSize & (h.blockSize - 1)) != 0) return false;
    if (h.version >= 17) return false;
    if (h.freeBlocks > h.totalBlocks || h.journalInfoBlock > h.totalBlocks) return false;
    // The catalog must fill its blocks exactly: 100 blocks of 4096 bytes need a logical size of
    // 409600. The product is taken in 64 bits because both factors are 32-bit values.
    return uint64_t{h.blockSize} * h.catalogFile.totalBlocks == h.catalogFile.logicalSize;
}

CHFSPlusVolume::CHFSPlusVolume(IStorageDevice* device, bool withoutCatalog,
                               const HFSPlusVolumeHeader* knownHeader)
    : m_device(device), m_withoutCatalog(withoutCatalog), m_lastError(HFS_CODE(kReasonNotInitialised))
{
    if (!device) {
        m_lastError = HFS_FAIL(kReasonBadArgument);
        return;
    }
    m_sectorSize = device->GetSectorSize();
    // Read divides by the sector size, so a device that reports 0 is not read at all.
    if (m_sectorSize == 0) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return;
    }
    // A volume header whose read went unanswered is read again with the trees (OpenAgainOnceAnswered).
    const uint64_t stallsBefore = ThisThreadStalls();
    m_lastError = ReadVolumeHeader(knownHeader);
    if (!IsFailure(m_lastError)) m_lastError = OpenTrees();
    // Both halves are needed: a stall that cost no part calls for no second open, and a part that
    // is lacking without a stall would be lacking again.
    m_openUnanswered = StalledSince(stallsBefore) && OpenLacksAPart();
}

CHFSPlusVolume::~CHFSPlusVolume() = default;

// Builds the journal and the trees from m_header, which must be filled already. It can run again
// on the same volume, and it stops at the first failure, leaving the later trees null; HasTree,
// Search and Traverse therefore test for null.
ResultCode CHFSPlusVolume::OpenTrees()
{
    // What an earlier open made goes first, the users before what they read through.
    m_journal.reset();
    m_catalogTree.reset();
    m_catalogFile.reset();
    m_attributesTree.reset();
    m_attributesFile.reset();
    m_extentsTree.reset();
    m_extentsFile.reset();
    // The journal's own failures stay in the journal.
    m_journal.reset(new (std::nothrow) CHFSPlusJournal(this));
    if (!m_journal) return HFS_FAIL(kReasonOutOfMemory);
    ResultCode error = 0;
    // The extents tree has to stand before the next two forks are opened: CollectForkExtents looks
    // in it for the extents that do not fit in the volume header.
    m_extentsFile.reset(new (std::nothrow) CHFSPlusRawfile(this, kHFSExtentsFileId, &m_header.extentsFile));
    if (!m_extentsFile) return HFS_FAIL(kReasonOutOfMemory);
    if (IsFailure(error = m_extentsFile->GetLastError())) return error;
    m_extentsTree.reset(new (std::nothrow) CHFSPlusExtents(this, m_extentsFile.get()));
    if (!m_extentsTree) return HFS_FAIL(kReasonOutOfMemory);
    if (IsFailure(error = m_extentsTree->GetLastError())) return error;
    m_attributesFile.reset(new (std::nothrow)
                               CHFSPlusRawfile(this, kHFSAttributesFileId, &m_header.attributesFile));
    if (!m_attributesFile) return HFS_FAIL(kReasonOutOfMemory);
    if (IsFailure(error = m_attributesFile->GetLastError())) return error;
    m_attributesTree.reset(new (std::nothrow) CHFSPlusAttribute(this, m_attributesFile.get()));
    if (!m_attributesTree) return HFS_FAIL(kReasonOutOfMemory);
    if (IsFailure(error = m_attributesTree->GetLastError())) return error;
    if (!m_withoutCatalog) {
        m_catalogFile.reset(new (std::nothrow)
                                CHFSPlusFileCache(this, kHFSCatalogFileId, &m_header.catalogFile));
        if (!m_catalogFile) return HFS_FAIL(kReasonOutOfMemory);
        if (IsFailure(error = m_catalogFile->GetLastError())) return error;
        m_catalogTree.reset(new (std::nothrow) CHFSPlusCatalog(this, m_catalogFile.get()));
        if (!m_catalogTree) return HFS_FAIL(kReasonOutOfMemory);
        if (IsFailure(error = m_catalogTree->GetLastError())) return error;
    }
    const BTHeaderRec* header = m_catalogTree ? m_catalogTree->GetHeaderRecord() : nullptr;
    // Without a catalog there is no header to take the key comparison from, and this is the
    // expected end of such an open, so it is told with HFS_CODE instead of HFS_FAIL.
    if (!header) return m_withoutCatalog ? HFS_CODE(kReasonBadSignature) : HFS_FAIL(kReasonBadSignature);
    m_keyCompareType = header->keyCompareType;
    return 0;
}

// Tells whether the open left out something the volume header promises. A fork of no blocks
// promises nothing, so a volume without attributes does not count as lacking that tree.
bool CHFSPlusVolume::OpenLacksAPart() const
{
    if (!m_hasHeader || (!m_withoutCatalog && IsFailure(m_lastError))) return true;
    // A tree whose fork has blocks but whose header record could not be had, and a journal the volume
    // says it keeps but whose header could not be read.
    auto lacks = [](const HFSPlusForkData& fork, const CHFSPlusBTreeOptionBase* tree) {
        return fork.totalBlocks != 0 && (!tree || !tree->HasHeaderRecord());
    };
    if (lacks(m_header.extentsFile, m_extentsTree.get()) ||
        lacks(m_header.attributesFile, m_attributesTree.get()))
        return true;
    if (!m_withoutCatalog && lacks(m_header.catalogFile, m_catalogTree.get())) return true;
    return (m_header.attributes & kHFSVolumeJournaled) && (!m_journal || !m_journal->HasHeader());
}

// Repeats the open while its reads went unanswered, for at most kAskAgainRounds rounds. The loop
// ends early on a stop, on a device that does not answer, or once an open lacks nothing or meets
// no new stall. A caller that already noted a stall passes it as heldAt, and the waiting goes on
// from there.
ResultCode CHFSPlusVolume::OpenAgainOnceAnswered(CHFSPlusProgress* progress, const UnansweredHold* heldAt)
{
    // The open's reads that went unanswered are asked again once the device answers (a few times at
    // most): a header that stalled at open costs its tree no more than a wait.
    UnansweredHold hold;
    if (heldAt)
        hold = *heldAt;
    else
        hold.Note();
    for (int round = 0; round < kAskAgainRounds && m_openUnanswered; ++round) {
        if (progress && !progress->IsContinue()) return HFS_CODE(kHFSReasonStopped);
        const DeviceAnswer answer = AwaitDeviceAnswer(m_device, progress ? progress->Sink() : nullptr, hold);
        if (answer == DeviceAnswer::kStopped) return HFS_CODE(kHFSReasonStopped);
        if (answer != DeviceAnswer::kAnswers) break;
        WriteLog("HFS+ volume: the device answers: its trees and journal are opened again\n");
        const uint64_t stallsBefore = ThisThreadStalls();
        // A header already in place, even one handed in by the caller, is kept, and only the trees
        // are opened again. If the header was what stalled, it must be read first, since the trees
        // take their forks from it.
        if (!m_hasHeader) m_lastError = ReadVolumeHeader();
        if (m_hasHeader) m_lastError = OpenTrees();
        m_openUnanswered = StalledSince(stallsBefore) && OpenLacksAPart();
        if (m_openUnanswered) hold.Note();
    }
    if (m_openUnanswered) WriteLog("HFS+ volume: reads at its open did not answer\n");
    return m_lastError;
}

// A header on the volume that reads and passes the check wins over knownHeader, which stands in
// only when the read fails or the check does. Without a knownHeader, the bytes on the volume need
// only pass the block size test below.
ResultCode CHFSPlusVolume::ReadVolumeHeader(const HFSPlusVolumeHeader* knownHeader)
{
    uint8_t bytes[kHFSVolumeHeaderSize];
    const bool read = Read(kHFSVolumeHeaderOffset, bytes, sizeof bytes) == sizeof bytes;
    if (knownHeader && (!read || !IsValidHFSPlusVolumeHeader(bytes))) {
        m_header = *knownHeader;
    } else if (!read) {
        return HFS_FAIL(kHFSReasonShortRead);
    } else {
        ParseVolumeHeader(bytes, &m_header);
    }
    // Every later division and multiplication by the block size relies on a sane one.
    if (m_header.blockSize < 512 || m_header.blockSize > 65536 ||
        (m_header.blockSize & (m_header.blockSize - 1)))
        return HFS_FAIL(kReasonBadSignature);
    m_hasHeader = true;
    return 0;
}

// Copies any byte range although the device reads whole sectors: a partial first sector, the whole
// sectors straight into the caller's buffer, then a partial last one. With 512-byte sectors, 2000
// bytes from offset 1000 become 24 bytes of sector 1, sectors 2 to 4 (1536 bytes) and 440 bytes of
// sector 5. A failure returns the bytes of the parts finished before it; success leaves the last
// error as it was.
uint64_t CHFSPlusVolume::Read(uint64_t offset, void* buffer, uint64_t length)
{
    if (!m_device || !buffer || m_sectorSize == 0) {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return 0;
    }
    const uint64_t s = m_sectorSize;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    std::vector<uint8_t> scratch;
    auto fail = [&]() {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        WriteLog("HFS+ volume: %" PRIu64 " bytes from byte %" PRIu64 " of the volume could not be read\n",
                 length - done, offset + done);
        return done;
    };
    auto readPart = [&](uint64_t at, uint64_t n) {
        // A partial sector goes through a scratch sector.
        if (scratch.empty()) scratch.resize(s);
        if (!m_device->ReadSectors(scratch.data(), static_cast<int64_t>(at / s), 1)) return false;
        std::memcpy(out + done, scratch.data() + at % s, n);
        done += n;
        return true;
    };
    if (length == 0) return 0;
    if (offset % s != 0) {
        // The cap at length matters when the range starts and ends inside one sector: 10 bytes
        // from offset 100 take 10, not the 412 left in the sector.
        const uint64_t n = std::min(s - offset % s, length);
        if (!readPart(offset, n)) return fail();
    }
    const uint64_t whole = (length - done) / s;
    if (whole > 0) {
        // The middle part is one request, so if it fails none of its sectors count as read.
        if (!m_device->ReadSectors(out + done, static_cast<int64_t>((offset + done) / s), whole))
            return fail();
        done += whole * s;
    }
    if (done < length && !readPart(offset + done, length - done)) return fail();
    return done;
}

// Tells only that the tree object exists; its header record may still be lacking, which is why
// OpenLacksAPart asks HasHeaderRecord as well.
bool CHFSPlusVolume::HasTree(uint32_t fileId)
{
    switch (fileId) {
        case kHFSExtentsFileId:
            return m_extentsTree != nullptr;
        case kHFSCatalogFileId:
            return m_catalogTree != nullptr;
        case kHFSAttributesFileId:
            return m_attributesTree != nullptr;
        default:
            return false;
    }
}

// Past the header test, each outcome also lands in m_lastError. Callers that search only to probe
// must put the old value back, as IsCompanionOfLiveEntry does. An absent key is told by
// result->found, so test both that and the code.
ResultCode CHFSPlusVolume::Search(uint32_t fileId, const HFSPlusBTreeKey& key, BTreeSearchResult* result,
                                  HFSPlusBTreeData* data)
{
    if (!m_hasHeader) return HFS_CODE(kReasonBadArgument);
    CHFSPlusBTreeOptionBase* tree = nullptr;
    switch (fileId) {
        case kHFSAttributesFileId:
            tree = m_attributesTree.get();
            break;
        case kHFSCatalogFileId:
            tree = m_catalogTree.get();
            break;
        case kHFSExtentsFileId:
            tree = m_extentsTree.get();
            break;
        default:
            return m_lastError = HFS_FAIL(kReasonNotSupported);
    }
    if (!tree) return m_lastError = HFS_CODE(kReasonNotInitialised);
    return m_lastError = tree->Search(key, result, data);
}

ResultCode CHFSPlusVolume::Traverse(uint32_t fileId, IDirectoryTreeBuilder* builder,
                                    CHFSPlusProgress* progress)
{
    if (fileId != kHFSCatalogFileId) return HFS_FAIL(kReasonNotSupported);
    // With no tree to walk, the answer is whatever error was kept last, normally the one that
    // ended the open.
    if (!m_catalogTree) return m_lastError;
    return m_catalogTree->Traverse(builder, progress);
}

// Looks an attribute up in the live tree first and then among the deleted records. It returns the
// size of the value, and 0 stands alike for an absent attribute, one that is not inline and an
// empty value. The early returns leave out untouched.
uint64_t CHFSPlusVolume::FindAttribute(uint32_t fileId, const char* name, std::vector<uint8_t>* out)
{
    if (!m_hasHeader || !m_attributesTree || !name || !out) return 0;
    HFSPlusBTreeKey key;
    HFSPlusAttributeKey& k = key.attribute;
    k.fileID = fileId;
    k.startBlock = 0;
    const size_t length = std::min<size_t>(std::strlen(name), 127);
    k.nameLength = static_cast<uint16_t>(length);
    for (size_t i = 0; i < length; ++i) k.name[i] = static_cast<uint16_t>(static_cast<int8_t>(name[i]));
    // The key length leaves out its own two bytes: 12 bytes of fixed fields and 2 for each name
    // unit, so a name of 17 characters gives 46.
    k.keyLength = static_cast<uint16_t>(12 + 2 * length);
    BTreeSearchResult result;
    HFSPlusBTreeData data;
    const ResultCode searched = Search(kHFSAttributesFileId, key, &result, &data);
    if (IsFailure(searched) || !result.found) {
        if (!FindDeletedAttributeRecord(k, &result, &data)) return 0;
    }
    if (data.attributeType != kHFSAttrInlineData || data.attributeBytes.size() < 16) {
        WriteLog("HFS+ file %u: attribute %s is not inline data, not used\n", fileId, name);
        return 0;
    }
    // The value starts 16 bytes into the record, hence the size test above: a record of 20 bytes
    // yields 4, and one of exactly 16 yields none.
    out->assign(data.attributeBytes.begin() + 16, data.attributeBytes.end());
    return out->size();
}

// Names the special file whose blocks hold a byte offset of the volume, or 0 for none. The files
// are tried in the order listed and the first match wins, which matters only where damaged forks
// overlap. Extents are gathered anew on each call.
uint32_t CHFSPlusVolume::GetNodeBelongToFile(uint64_t offset)
{
    if (!m_hasHeader) {
        m_lastError = HFS_CODE(kReasonNotInitialised);
        return 0;
    }
    const std::pair<uint32_t, const HFSPlusForkData*> files[] = {
        {kHFSCatalogFileId, &m_header.catalogFile},       {kHFSExtentsFileId, &m_header.extentsFile},
        {kHFSAttributesFileId, &m_header.attributesFile}, {kHFSAllocationFileId, &m_header.allocationFile},
        {kHFSStartupFileId, &m_header.startupFile},
    };
    for (const auto& [id, fork] : files) {
        if (IsBelongToFile(id, *fork, offset)) return id;
    }
    return 0;
}

bool CHFSPlusVolume::IsBelongToFile(uint32_t fileId, const HFSPlusForkData& fork, uint64_t offset)
{
    if (fork.totalBlocks == 0 || !m_hasHeader) return false;
    std::vector<HFSPlusExtent> extents;
    // A fork that could be gathered only in part is still matched through the extents it gave. The
    // failure is reported below only when none of them held the offset, as the answer may then lie
    // in the lacking part.
    const ResultCode collected = CollectForkExtents(fileId, kHFSDataFork, fork, &extents, true);
    const uint64_t block = m_header.blockSize;
    for (const HFSPlusExtent& e : extents) {
        const uint64_t first = uint64_t{e.startBlock} * block;
        const uint64_t end = first + uint64_t{e.blockCount} * block;
        if (offset >= first && offset < end) return true;
    }
    if (IsFailure(collected)) m_lastError = collected;
    return false;
}

// With 512-byte blocks, blocks 0 to 2 are refused and block 3, at byte 1536, is the first allowed;
// with 4096-byte blocks only block 0 is refused. An unknown block size or volume size cannot be
// checked against, so those tests then pass.
bool CHFSPlusVolume::ExtentOnVolume(uint32_t startBlock, uint32_t count) const
{
    if (!m_hasHeader || m_header.blockSize == 0) return true;
    if (uint64_t{startBlock} * m_header.blockSize < kHFSReservedStartBytes) return false;
    // The sum is taken in 64 bits; in 32 bits a start near the top of the range would wrap to a
    // small number and pass.
    return m_header.totalBlocks == 0 || uint64_t{startBlock} + count <= m_header.totalBlocks;
}

// Lists the extents of a fork in fork order until they cover totalBlocks, first from the eight in
// the fork itself, then from overflow records. Strict callers get a failure when blocks are
// lacking and never see deleted overflow records, so a live fork is not pieced together from old
// ones. Other callers get 0 with a shorter list and must compare the blocks themselves. In both
// cases out keeps what was gathered.
ResultCode CHFSPlusVolume::CollectForkExtents(uint32_t fileId, uint8_t forkType, const HFSPlusForkData& fork,
                                              std::vector<HFSPlusExtent>* out, bool strict)
{
    out->clear();
    uint32_t remaining = fork.totalBlocks;
    uint32_t done = 0;
    HFSPlusExtentArray record;
    std::copy(std::begin(fork.extents), std::end(fork.extents), record.begin());
    for (uint32_t round = 0; remaining > 0; ++round) {
        for (const HFSPlusExtent& e : record) {
            if (remaining == 0) break;
            if (e.blockCount == 0) break;
            // The last extent is clipped to what the fork still needs: with 5 blocks remaining, an
            // extent of 8 adds 5.
            const uint32_t count = std::min(e.blockCount, remaining);
            // No fork holds the volume's first 1 536 bytes (boot blocks and volume header), nor a
            // block past the volume's end: an extent that names them is damaged, and the fork is
            // cut before it (its copy then ends short of its size) rather than read from there.
            if (!ExtentOnVolume(e.startBlock, count)) {
                WriteLog(
                    "HFS+ file %u: an extent names blocks %u-%u, outside the volume's files; the fork "
                    "is cut there\n",
                    fileId, e.startBlock, e.startBlock + (count - 1));
                return strict ? HFS_FAIL(kReasonBadSignature) : 0;
            }
            out->push_back({e.startBlock, count});
            done += count;
            remaining -= count;
        }
        if (remaining == 0) break;
        // More blocks than the record holds: the next record of the extents overflow tree.
        if (round + 1 >= kHFSMaxOverflowRecords) return strict ? HFS_FAIL(kReasonBadSignature) : 0;
        // The extents file cannot look for its own overflow in the tree that is read through it,
        // so its eight extents must cover it.
        if (fileId == kHFSExtentsFileId) return strict ? HFS_FAIL(kReasonBadSignature) : 0;
        HFSPlusBTreeKey key;
        // Overflow records are keyed by the fork block they start at. If the first eight extents
        // cover 60 of 100 blocks, done is 60 and the record for block 60 is sought; if that one
        // adds 25, the next search is for 85. The 10 is the key's length without its own two
        // bytes.
        key.extent = HFSPlusExtentKey{10, forkType, 0, fileId, done};
        BTreeSearchResult result;
        HFSPlusBTreeData data;
        bool found = false;
        if (m_extentsTree && m_extentsTree->GetHeaderRecord()) {
            const ResultCode searched = Search(kHFSExtentsFileId, key, &result, &data);
            found = IsSuccess(searched) && result.found;
            if (found) std::copy(std::begin(data.extents), std::end(data.extents), record.begin());
        }
        if (!found && !strict) found = FindDeletedExtentRecord(key.extent, &result, &record);
        if (!found) return strict ? HFS_FAIL(kReasonBadSignature) : 0;
        // A record that adds no block would be found again and again.
        if (record[0].blockCount == 0) return strict ? HFS_FAIL(kReasonBadSignature) : 0;
    }
    return 0;
}

// Marks a deleted file whose blocks live files hold now. The index of live blocks is built on the
// first deleted file and kept, because building it walks the whole live catalog.
void CHFSPlusVolume::MarkDeletedFileOnLiveBlocks(CHFSPlusFileNode* node, const HFSPlusCatalogRecord& record)
{
    if (!node || !node->IsDeleted() || node->IsDirectory()) return;
    if (!m_liveBlocks) {
        m_liveBlocks.reset(new (std::nothrow) CHFSPlusLiveBlocks(this));
        if (!m_liveBlocks) return;
        WriteLog("HFS+ volume: the live files hold %zu block ranges%s\n", m_liveBlocks->RangeCount(),
                 m_liveBlocks->IsComplete() ? ""
                                            : " (the catalog could not be read whole: every deleted file's "
                                              "blocks may hold a live file's bytes)");
    }
    // Asked before completeness: an old record of a renamed or moved file names that file's own
    // bytes, which holds even if other live records could not be read.
    if (m_liveBlocks->IsLiveFileWithSameFork(record)) return;
    // Which blocks live files hold is not known: any block of the deleted file may be one of them.
    struct EveryBlockTaken final : IClusterAllocation {
        bool IsInUse(uint64_t) const override { return true; }
    };
    if (!m_liveBlocks->IsComplete()) {
        MarkDeletedFileOnClustersInUse(node, EveryBlockTaken());
        return;
    }
    if (MarkDeletedFileOnClustersInUse(node, *m_liveBlocks))
        WriteLog("HFS+ file %u: deleted, and a live file holds some of its blocks now\n", record.Id());
}

// Finds a record only after SearchFiles has filled the list from the journal. SearchFiles empties
// the catalog list at its end but not this one, so forks resolved later still find their extents
// here.
bool CHFSPlusVolume::FindDeletedExtentRecord(const HFSPlusExtentKey& key, BTreeSearchResult* result,
                                             HFSPlusExtentArray* out)
{
    for (const auto& [k, extents] : m_deletedExtents) {
        if (CompareExtentKeys(k, key) == 0) {
            if (out) *out = extents;
            if (result) result->found = 1;
            return true;
        }
    }
    if (result) result->found = 0;
    return false;
}

bool CHFSPlusVolume::FindDeletedAttributeRecord(const HFSPlusAttributeKey& key, BTreeSearchResult* result,
                                                HFSPlusBTreeData* out)
{
    for (const auto& [k, data] : m_deletedAttributes) {
        if (CompareAttributeKeys(k, key) == 0) {
            if (out) *out = data;
            if (result) result->found = 1;
            return true;
        }
    }
    if (result) result->found = 0;
    return false;
}

// Tells whether a "._" name has its data file or folder live in the same parent: "._photo.jpg" is
// looked up as "photo.jpg". A bare "._" leaves no name to look for, and a length above the maximum
// would run past the name array.
bool CHFSPlusVolume::IsCompanionOfLiveEntry(const HFSPlusCatalogKey& key)
{
    constexpr uint16_t kDot = '.', kUnderscore = '_';
    if (key.nameLength <= 2 || key.nameLength > kHFSMaxNameUnits || key.name[0] != kDot ||
        key.name[1] != kUnderscore)
        return false;
    if (!m_catalogTree || !m_catalogTree->GetHeaderRecord()) return false;
    HFSPlusBTreeKey dataFile;
    dataFile.catalog.parentID = key.parentID;
    dataFile.catalog.nameLength = static_cast<uint16_t>(key.nameLength - 2);
    std::copy(key.name + 2, key.name + key.nameLength, dataFile.catalog.name);
    dataFile.catalog.keyLength = static_cast<uint16_t>(6 + 2 * dataFile.catalog.nameLength);
    BTreeSearchResult result;
    HFSPlusBTreeData found;
    // A failed search is no fault of the volume's: its own last error stays.
    const ResultCode kept = m_lastError;
    const ResultCode searched = Search(kHFSCatalogFileId, dataFile, &result, &found);
    m_lastError = kept;
    // The type is checked because a catalog also holds thread records, which are not entries of a
    // folder.
    return IsSuccess(searched) && result.found &&
           (found.catalog.recordType == kHFSFileRecord || found.catalog.recordType == kHFSFolderRecord);
}

bool CHFSPlusVolume::CatalogHasUnanswered()
{
    return m_catalogFile && m_catalogFile->HasUnanswered();
}

// Adds the deleted records left in the catalog file's free space to those of the journal, and
// scans again when nodes that had stalled can be read.
void CHFSPlusVolume::CollectCatalogSlack(CHFSPlusProgress* progress)
{
    // The journal's records are kept apart so that each new scan starts from them. Results of an
    // earlier scan, judged while nodes were hidden, are thrown away.
    DeletedCatalogList fromJournal = m_deletedCatalog;
    CHFSPlusCatalogSlackScan(this).Collect(&m_deletedCatalog, progress);
    // Catalog nodes whose reads went unanswered hide their deleted records, and make those of other
    // nodes whose keys they would cover unsure: the scan is made again once the device answers (a
    // few times at most), from the journal's records alone (and those of its records whose live
    // state such nodes hid, told then).
    UnansweredHold hold;
    hold.Note();
    for (int round = 0; round < kAskAgainRounds && m_catalogFile && m_catalogFile->HasUnanswered(); ++round) {
        if (progress && !progress->IsContinue()) break;
        if (AwaitDeviceAnswer(m_device, progress ? progress->Sink() : nullptr, hold) !=
            DeviceAnswer::kAnswers)
            break;
        // Comes before the new scan, which would otherwise meet the same held nodes and hide the
        // same records.
        m_catalogFile->AskUnansweredAgain();
        WriteLog("HFS+ catalog: the device answers: its free space is read again\n");
        hold.Note();
        // The journal's records whose live state the held nodes hid are told now.
        if (m_journal) m_journal->DecideUnsureRecords(&fromJournal, progress, true);
        // Copied after the unsure records were told, so the new scan starts with them in the list.
        m_deletedCatalog = fromJournal;
        CHFSPlusCatalogSlackScan(this).Collect(&m_deletedCatalog, progress);
    }
    // The last call no longer holds anything back: what the catalog still cannot tell is taken as
    // deleted.
    if (m_journal) m_journal->DecideUnsureRecords(&m_deletedCatalog, progress, false);
    // Nodes still held once the device stayed silent are not waited for again from the start.
    if (m_catalogTree) m_catalogTree->SetLastHold(hold);
}

// Reports deleted files first and the live tree last. The journal is scanned before the free space
// because the latter scan builds on the journal's list, and both come before any node is made, so
// a deleted file's fork can draw on every overflow record found.
ResultCode CHFSPlusVolume::SearchFiles(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress)
{
    if (!m_journal) return HFS_CODE(kReasonNotInitialised);
    auto setTotal = [&]() {
        if (progress) {
            // The total is set again once the deleted records are known: 1000 files, 200 folders
            // and 50 deleted records change it from 1201 to 1251.
            progress->SetTotal(uint64_t{m_header.fileCount} + m_header.folderCount + m_deletedCatalog.size() +
                               1);
        }
    };
    setTotal();
    m_journal->GetDeleteRecord(progress, &m_deletedCatalog, &m_deletedExtents, &m_deletedAttributes);
    // Records the catalog file still holds outside its live records (not journaled volumes keep
    // their deleted entries only there).
    if (m_catalogTree) CollectCatalogSlack(progress);
    bool go = true;
    if (progress) {
        setTotal();
        go = progress->IsContinue();
    }
    if (go) {
        for (auto& [key, data] : m_deletedCatalog) {
            if (progress && !progress->IsContinue()) break;
            auto* node = new (std::nothrow) CHFSPlusFileNode(this, &key, &data, true);
            if (!node) continue;
            MarkDeletedFileOnLiveBlocks(node, data);
            // A deleted companion of a file the volume still holds is left out like a live one.
            if (node->GetId() == CFileNode::kNoId || !builder || IsCompanionOfLiveEntry(key)) {
                node->Release();
                continue;
            }
            if (builder->AddNode(node, kSearcherHFSPlus)) {
                if (progress) progress->Step();
            } else {
                node->Release();
            }
        }
    }
    // A stop ends only the loop above; the list is still emptied and the live walk still called,
    // with the same progress object to ask.
    m_deletedCatalog.clear();
    if (!m_catalogTree) return m_lastError;
    return Traverse(kHFSCatalogFileId, builder, progress);
}
