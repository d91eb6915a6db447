/*
 * Recovers deleted catalog, extent and attribute records from old B-tree nodes left in the
 * volume's journal. The constructor checks the info block and the journal header, and the scan
 * runs only when both hold. GetDeleteRecord then goes once round the circular buffer, takes each
 * leaf node it finds and passes it to TakeLeafRecords, which keeps the records that the present
 * trees do not hold. Catalog records that cannot be judged while the device is silent wait in
 * m_unsure until DecideUnsureRecords is called.
 */
#include "HFSPlusLib/CHFSPlusJournal.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "HFSPlusLib/CHFSPlusAttribute.h"
#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusExtents.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "base/EngineLog.h"
#include "nodes/UnansweredReads.h"

// Each check that fails leaves its own error and returns with m_hasHeader false, which is what
// Read and GetDeleteRecord test. m_lastError becomes 0 only after the last check.
CHFSPlusJournal::CHFSPlusJournal(CHFSPlusVolume* volume)
    : m_volume(volume), m_lastError(HFS_CODE(kReasonNotInitialised))
{
    if (!volume) {
        m_lastError = HFS_FAIL(kReasonBadArgument);
        return;
    }
    if (!volume->HasHeader()) {
        m_lastError = volume->GetLastError();
        return;
    }
    const HFSPlusVolumeHeader& vh = volume->Header();
    if (!(vh.attributes & kHFSVolumeJournaled)) {
        m_lastError = HFS_CODE(kHFSReasonDevice);
        return;
    }
    // Both structures are read as one whole sector, and the buffer is never smaller than 512 bytes
    // even if the volume reports less.
    const uint32_t sector = std::max<uint32_t>(volume->GetSectorSize(), 512);
    std::vector<uint8_t> bytes(sector);
    const uint64_t infoAt = uint64_t{vh.journalInfoBlock} * vh.blockSize;
    if (volume->Read(infoAt, bytes.data(), sector) != sector) {
        m_lastError = HFS_FAIL(kHFSReasonShortRead);
        return;
    }
    ParseJournalInfoBlock(bytes, &m_infoBlock);
    m_hasInfoBlock = true;
    // Bit 0 says that the journal lies on this volume; without it the offset below would not point
    // into it.
    if (!(m_infoBlock.flags & 1)) {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return;
    }
    if (volume->Read(m_infoBlock.offset, bytes.data(), sector) != sector) {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return;
    }
    // The size is kept twice, in the info block and in the header, and the two must agree: Wrap
    // and Read go by the first, the checks below by the second.
    const ParseResult parsed = ParseJournalHeader(bytes, &m_header);
    // A header that fails its checks is not used: its sizes are what the scan of the buffer steps by
    // (a unit of 0 would read a block list from no bytes and never move on).
    if (parsed != ParseResult::kValid || m_header.size != m_infoBlock.size) {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return;
    }
    m_hasHeader = true;
    // Sizes the scan steps by: a header unit of 512 bytes to 64 KiB inside the journal, a block-list
    // header of at least two entries and at most 1 MiB, start and end inside the buffer.
    const JournalHeader& h = m_header;
    if (h.journalHeaderSize < 512 || h.journalHeaderSize > 65536 || h.journalHeaderSize >= h.size ||
        h.blockListHeaderSize < 32 || h.blockListHeaderSize > (1u << 20) || h.end >= h.size ||
        h.start >= h.size || h.end < h.journalHeaderSize) {
        m_hasHeader = false;
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return;
    }
    m_lastError = 0;
}

// Maps a position past the end back into the buffer, stepping over the journal header at its
// front. With a size of 8192 and a header of 512, position 8292 becomes 512 + 100 = 612. A
// position already below the size comes back unchanged, so the walk can compare it with
// m_header.end directly.
uint64_t CHFSPlusJournal::Wrap(uint64_t position) const
{
    const uint64_t size = m_infoBlock.size;
    const uint64_t first = m_hasHeader ? m_header.journalHeaderSize : 0;
    if (position < size) return position;
    if (size <= first) return first;
    return first + (position - size) % (size - first);
}

// Splits a read that crosses the end of the buffer. With a size of 8192 and a header of 512, 500
// bytes at 8000 are read as 192 bytes up to the end and 308 from byte 512. Each chunk is at least
// one byte, because Wrap returns less than the size, so the loop moves on. On failure the count
// covers the chunks read whole before it.
uint64_t CHFSPlusJournal::Read(uint64_t position, void* buffer, uint64_t length)
{
    if (!m_hasInfoBlock || m_infoBlock.size == 0 || !m_hasHeader) {
        m_lastError = HFS_CODE(kHFSReasonDevice);
        return 0;
    }
    const uint64_t size = m_infoBlock.size;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    position = Wrap(position);
    while (done < length) {
        const uint64_t chunk = std::min(length - done, size - position);
        if (m_volume->Read(m_infoBlock.offset + position, out + done, chunk) != chunk) {
            m_lastError = HFS_FAIL(kHFSReasonDevice);
            return done;
        }
        done += chunk;
        position = Wrap(position + chunk);
    }
    return done;
}

// A short read without a stall is a plain failure and is returned at once. After a stall the whole
// range is read again from its start, so the buffer never mixes two attempts.
uint64_t CHFSPlusJournal::ReadHeld(uint64_t position, void* buffer, uint64_t length,
                                   CHFSPlusProgress* progress)
{
    for (;;) {
        const uint64_t stallsBefore = ThisThreadStalls();
        const uint64_t got = Read(position, buffer, length);
        if (got == length || !StalledSince(stallsBefore) || m_waits >= kAskAgainRounds) return got;
        // The read went unanswered (the device stalled, it did not fail): asked again once the device
        // answers, a few times in all, none once it stayed silent.
        ++m_waits;
        UnansweredHold hold;
        hold.Note();
        const DeviceAnswer answer =
            AwaitDeviceAnswer(m_volume->GetDevice(), progress ? progress->Sink() : nullptr, hold);
        if (answer != DeviceAnswer::kAnswers) {
            // Uses up the remaining waits, so later reads that stall return at once and do not
            // wait for a silent device.
            m_waits = kAskAgainRounds;
            WriteLog("HFS+ journal: %" PRIu64 " bytes at byte %" PRIu64 " did not answer\n", length,
                     position);
            return got;
        }
        WriteLog("HFS+ journal: the device answers: byte %" PRIu64 " is read again\n", position);
    }
}

// Walks the buffer from the journal's end mark, where the oldest bytes of a circular log lie, so
// newer copies of a record come later and can replace older ones in the lists. Returns 0 when
// there is no usable header or a list is null. A failed read ends the walk with an error, but what
// was already added to the lists stays.
ResultCode CHFSPlusJournal::GetDeleteRecord(CHFSPlusProgress* progress, DeletedCatalogList* catalog,
                                            DeletedExtentList* extents, DeletedAttributeList* attributes)
{
    if (!m_hasHeader || !catalog || !extents || !attributes) return 0;
    const uint32_t unit = m_header.journalHeaderSize;
    const uint32_t listSize = m_header.blockListHeaderSize;
    std::vector<uint8_t> work;
    // One buffer serves both for the probe of one unit and for the full block list, so it takes
    // the larger of the two sizes.
    work.resize(std::max(unit, listSize));
    uint64_t position = m_header.end;
    WriteLog("HFS+ journal: transactions start at byte %" PRIu64 " of the journal\n", position);
    // One pass round the buffer at most, whatever the sizes in the block lists say.
    const uint64_t circle = m_infoBlock.size - unit;
    uint64_t travelled = 0;
    // A block-list header begins with its entry capacity, and that value serves as the mark of a
    // list: 4096 bytes give 4096 / 16 - 1 = 255. The 1 MiB limit set in the constructor gives
    // 65535, the largest value that 16 bits hold.
    const uint16_t listMarker = static_cast<uint16_t>(listSize / 16 - 1);
    m_lastError = 0;
    do {
        if (progress && !progress->IsContinue()) break;
        if (ReadHeld(position, work.data(), unit, progress) != unit)
            return m_lastError = HFS_FAIL(kHFSReasonDevice);
        // No list begins here, so the walk tries the next unit. The continue still goes through
        // the loop's condition, which ends the walk after a full circle.
        if (LoadLE16(work.data()) != listMarker) {
            position = Wrap(position + unit);
            travelled += unit;
            continue;
        }
        // Read again from the same position, since the list may be longer than the unit just
        // probed.
        if (ReadHeld(position, work.data(), listSize, progress) != listSize)
            return m_lastError = HFS_FAIL(kHFSReasonDevice);
        position = Wrap(position + listSize);
        travelled += listSize;
        // Entry 0 is the header's own; the count may not exceed what the header holds.
        const uint32_t count = std::min<uint32_t>(LoadLE16(work.data() + 2), listSize / 16);
        for (uint32_t e = 1; e < count && travelled < circle; ++e) {
            if (progress && !progress->IsContinue()) return m_lastError;
            const uint8_t* entry = work.data() + 16 * e;
            const uint64_t blockNumber = LoadLE64(entry);
            const uint32_t blockSize = LoadLE32(entry + 8);
            // A block too large to be a node, or an empty one, is passed over without being read.
            // Its size still moves the position, because the data of the next entry follows it.
            if (blockSize > kHFSMaxJournalBlock || blockSize == 0) {
                position = Wrap(position + blockSize);
                travelled += blockSize;
                continue;
            }
            uint8_t* bytes = new (std::nothrow) uint8_t[blockSize];
            if (!bytes) return m_lastError = HFS_FAIL(kReasonOutOfMemory);
            // The position moves on only after the read, and before the node checks, so that a
            // block rejected below does not shift the entries after it.
            if (ReadHeld(position, bytes, blockSize, progress) != blockSize) {
                delete[] bytes;
                return m_lastError = HFS_FAIL(kHFSReasonDevice);
            }
            position = Wrap(position + blockSize);
            travelled += blockSize;
            if (!IsValidBTreeNode({bytes, blockSize})) {
                delete[] bytes;
                continue;
            }
            // The paths above delete the buffer themselves; from here it is handed to the node,
            // and no path below deletes it.
            CHFSPlusBTNode node(bytes, blockSize, true);
            if (node.Descriptor().kind != kBTLeafNode) continue;
            uint64_t at = 0;
            // Block numbers count in journal header units, so block 100 with a unit of 512 is byte
            // 51200 of the volume. That address tells which special file the node belongs to; a
            // product that overflows is skipped.
            if (!CheckedMul<uint64_t>(blockNumber, unit, &at)) continue;
            const uint32_t fileId = m_volume->GetNodeBelongToFile(at);
            TakeLeafRecords(&node, fileId, progress, catalog, extents, attributes);
        }
    } while (position != m_header.end && travelled < circle);
    return m_lastError;
}

// Tells whether an ID occurs in the catalog's leaves without using the index. The first call
// collects the IDs of all folder and file records it can read along the forward links, and later
// calls only look in that set. A node that cannot be used ends the chain early, so a missing ID
// may also mean that its leaf was not reached.
bool CHFSPlusJournal::LiveAlongLeafChain(uint32_t id)
{
    if (!m_chainIds) {
        m_chainIds.emplace();
        CHFSPlusCatalog* tree = m_volume->GetCatalogTree();
        const BTHeaderRec* header = tree ? tree->GetHeaderRecord() : nullptr;
        std::unordered_set<uint32_t> visited;
        // Every node at most once and none past the tree's last: a chain that loops or leaves the
        // tree ends there.
        for (uint32_t n = header ? header->firstLeafNode : 0;
             n != 0 && n < header->totalNodes && visited.insert(n).second;) {
            std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
            if (!node || node->Descriptor().kind != kBTLeafNode) break;
            for (uint16_t i = 0; i < node->Descriptor().numRecords; ++i) {
                HFSPlusBTreeData data;
                bool hasData = false;
                // A record that cannot be read is skipped, and the rest of its leaf still counts.
                if (!tree->ReadData(node.get(), i, &data, &hasData) || !hasData) continue;
                const int16_t type = data.catalog.recordType;
                if ((type == kHFSFolderRecord || type == kHFSFileRecord) && data.catalog.Id() != 0)
                    m_chainIds->insert(data.catalog.Id());
            }
            n = node->Descriptor().fLink;
        }
    }
    return m_chainIds->count(id) != 0;
}

// A record is live when the catalog holds the same ID under the same key. With a working index, an
// old name or folder of a file that was moved is therefore not live. The catalog tree must exist,
// as its root is read here; TakeLeafRecords makes sure of that before it calls.
bool CHFSPlusJournal::IsLiveCatalogRecord(const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& record)
{
    HFSPlusBTreeKey search;
    search.catalog = key;
    BTreeSearchResult result;
    HFSPlusBTreeData live;
    const ResultCode searched = m_volume->Search(kHFSCatalogFileId, search, &result, &live);
    if (IsSuccess(searched) && result.found && live.catalog.Id() == record.Id()) return true;
    // An index that cannot be searched (a catalog has at least its root folder, so a root node of 0
    // is damage too) says nothing of the record: the leaves do.
    const bool indexUnusable = IsFailure(searched) || m_volume->GetCatalogTree()->GetRoot() == 0;
    return indexUnusable && LiveAlongLeafChain(record.Id());
}

// One entry is kept for each pair of key and ID. A repeat overwrites the record in place and does
// not count as progress, while one ID under two names gives two entries. Names compare by the
// volume's own rule, so keys that differ only in case can be equal.
void CHFSPlusJournal::AddDeletedCatalogRecord(const HFSPlusCatalogKey& key,
                                              const HFSPlusCatalogRecord& record, CHFSPlusProgress* progress,
                                              DeletedCatalogList* catalog)
{
    const uint8_t compare = m_volume->GetKeyCompareType();
    auto same = std::find_if(catalog->begin(), catalog->end(), [&](const auto& entry) {
        return CompareCatalogKeys(entry.first, key, compare) == 0 && entry.second.Id() == record.Id();
    });
    if (same != catalog->end()) {
        same->second = record;
    } else {
        catalog->emplace_front(key, record);
        if (progress) progress->Step();
    }
}

// Judges the held records again. With holdAgain, those still in doubt go back to m_unsure; without
// it, each one is settled now, and none stays held.
void CHFSPlusJournal::DecideUnsureRecords(DeletedCatalogList* catalog, CHFSPlusProgress* progress,
                                          bool holdAgain)
{
    if (m_unsure.empty() || !catalog) return;
    // The list is emptied into a local one first, because the loop may append to m_unsure while it
    // goes through the entries.
    DeletedCatalogList unsure;
    unsure.swap(m_unsure);
    // The leaf chain is read anew: the leaves held before may answer now.
    m_chainIds.reset();
    for (const auto& entry : unsure) {
        const HFSPlusCatalogKey& key = entry.first;
        const HFSPlusCatalogRecord& record = entry.second;
        if (IsLiveCatalogRecord(key, record)) continue;
        if (holdAgain && m_volume->CatalogHasUnanswered()) {
            m_unsure.emplace_back(key, record);
            continue;
        }
        // Taken as deleted, as where catalog reads fail; a record the catalog's free space gave for
        // its ID meanwhile stays.
        if (!holdAgain && std::any_of(catalog->begin(), catalog->end(),
                                      [&](const auto& held) { return held.second.Id() == record.Id(); }))
            continue;
        AddDeletedCatalogRecord(key, record, progress, catalog);
    }
}

// The file ID picks the tree whose reader understands the node's records. A record that does not
// parse is skipped alone, so a partly damaged node still gives the others.
void CHFSPlusJournal::TakeLeafRecords(CHFSPlusBTNode* node, uint32_t fileId, CHFSPlusProgress* progress,
                                      DeletedCatalogList* catalog, DeletedExtentList* extents,
                                      DeletedAttributeList* attributes)
{
    IHFSPlusBTreeOption* option = nullptr;
    switch (fileId) {
        case kHFSCatalogFileId:
            option = m_volume->GetCatalogTree();
            break;
        case kHFSExtentsFileId:
            option = m_volume->GetExtentsTree();
            break;
        case kHFSAttributesFileId:
            option = m_volume->GetAttributesTree();
            break;
        default:
            return;  // the allocation file, the startup file or no special file
    }
    if (!option) return;
    const uint16_t count = node->GetRecordCount();
    for (uint16_t i = 0; i < count; ++i) {
        HFSPlusBTreeKey key;
        HFSPlusBTreeData data;
        bool hasData = false;
        if (!option->ReadKey(node, i, &key) || !option->ReadData(node, i, &data, &hasData) || !hasData)
            continue;
        BTreeSearchResult result;
        if (fileId == kHFSCatalogFileId) {
            const HFSPlusCatalogRecord& record = data.catalog;
            // Thread records only link an ID back to its name and parent, so they yield no node of
            // their own.
            if (record.recordType != kHFSFolderRecord && record.recordType != kHFSFileRecord) continue;
            // This comes before the test for unanswered nodes: a record found live needs no wait.
            if (IsLiveCatalogRecord(key.catalog, record)) continue;
            // Catalog nodes whose reads went unanswered may hold the live record: told once the
            // device answers.
            if (m_volume->CatalogHasUnanswered()) {
                m_unsure.emplace_back(key.catalog, record);
                continue;
            }
            AddDeletedCatalogRecord(key.catalog, record, progress, catalog);
            continue;
        }
        // For extents and attributes a failed search counts like a missing key, so the record is
        // kept when its tree cannot be searched.
        const ResultCode searched = m_volume->Search(fileId, key, &result, nullptr);
        if (IsSuccess(searched) && result.found) continue;
        if (fileId == kHFSExtentsFileId) {
            HFSPlusExtentArray record;
            std::copy(std::begin(data.extents), std::end(data.extents), record.begin());
            auto same = std::find_if(extents->begin(), extents->end(), [&](const auto& entry) {
                // The key alone decides here: a later copy with the same key replaces the extents
                // held for it.
                return CompareExtentKeys(entry.first, key.extent) == 0;
            });
            if (same != extents->end()) {
                same->second = record;
            } else {
                extents->emplace_front(key.extent, record);
            }
        } else {
            auto same = std::find_if(attributes->begin(), attributes->end(), [&](const auto& entry) {
                return CompareAttributeKeys(entry.first, key.attribute) == 0;
            });
            if (same != attributes->end()) {
                // Moving is possible because data is made anew for each record and not used again
                // in this pass.
                same->second = std::move(data);
            } else {
                attributes->emplace_front(key.attribute, std::move(data));
            }
        }
    }
}
