#pragma once
// The journal of an HFS+ volume: a circular buffer inside the volume into which every changed B-tree
// node is written before the change. Node copies outlive the change, so a catalog leaf copied before
// a file was deleted still holds the file's record. GetDeleteRecord scans the whole buffer for leaf
// nodes and keeps every record the live trees no longer hold.
//
// Positions are byte offsets from the journal's start. The buffer proper starts after the journal
// header: a read that passes the journal's end continues right after the header.

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "HFSPlusLib/CHFSPlusVolume.h"

class CHFSPlusBTNode;
class CHFSPlusProgress;

// Journaled blocks larger than this are passed over by size rather than read.
constexpr uint32_t kHFSMaxJournalBlock = 65536;

class CHFSPlusJournal {
public:
    explicit CHFSPlusJournal(CHFSPlusVolume* volume);

    // length bytes from position (taken into the buffer first); returns the bytes read.
    uint64_t Read(uint64_t position, void* buffer, uint64_t length);
    // Fills the three lists; one progress step per catalog record added.
    ResultCode GetDeleteRecord(CHFSPlusProgress* progress, DeletedCatalogList* catalog,
                               DeletedExtentList* extents, DeletedAttributeList* attributes);

    // The catalog records of the journal whose live state could not be told while catalog reads went
    // unanswered (GetDeleteRecord holds them), told again: those not live join catalog. holdAgain:
    // those the catalog still cannot tell are held once more; otherwise they are taken as deleted, as
    // where catalog reads fail (but for an ID catalog holds already).
    void DecideUnsureRecords(DeletedCatalogList* catalog, CHFSPlusProgress* progress, bool holdAgain);

    ResultCode GetLastError() const { return m_lastError; }
    bool HasInfoBlock() const { return m_hasInfoBlock; }
    bool HasHeader() const { return m_hasHeader; }
    const JournalInfoBlock& InfoBlock() const { return m_infoBlock; }
    const JournalHeader& Header() const { return m_header; }

private:
    uint64_t Wrap(uint64_t position) const;
    // Read, but a read that went unanswered (the device stalled, it did not fail) is made again once
    // the device answers (a few times in all for the journal, none once the device stayed silent).
    uint64_t ReadHeld(uint64_t position, void* buffer, uint64_t length, CHFSPlusProgress* progress);
    void TakeLeafRecords(CHFSPlusBTNode* node, uint32_t fileId, CHFSPlusProgress* progress,
                         DeletedCatalogList* catalog, DeletedExtentList* extents,
                         DeletedAttributeList* attributes);
    // Whether the live catalog holds the record (its key with its ID, or its ID along the leaf chain
    // when the index cannot be searched).
    bool IsLiveCatalogRecord(const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& record);
    // Into catalog, taking the place of an entry of the same key and ID.
    void AddDeletedCatalogRecord(const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& record,
                                 CHFSPlusProgress* progress, DeletedCatalogList* catalog);
    // Whether a live catalog record has the ID, by the leaf chain: asked when the catalog's index
    // cannot be searched (a damaged root), so that a record is not called deleted for that alone.
    bool LiveAlongLeafChain(uint32_t id);

    CHFSPlusVolume* m_volume;
    ResultCode m_lastError;
    JournalInfoBlock m_infoBlock;
    JournalHeader m_header;
    bool m_hasInfoBlock = false;
    bool m_hasHeader = false;
    int m_waits = 0;  // for answers to reads that went unanswered (ReadHeld)
    DeletedCatalogList m_unsure;
    std::optional<std::unordered_set<uint32_t>> m_chainIds;  // read once, when first needed
};
