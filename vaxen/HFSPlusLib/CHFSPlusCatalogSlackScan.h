#pragma once
// Deleted catalog records that the catalog file itself still holds. Removing a record from a leaf
// node moves the records after it down and leaves the old bytes behind the node's free-space offset;
// a node dropped from the tree keeps all of its records. This scan reads every node of the catalog
// file once: the free space of the live leaves and the records of leaves outside the leaf chain.
// A folder or file record found there whose ID no live record has is a deleted entry; it joins the
// volume's DeletedCatalogRecords (one entry per ID) as the journal's records do.

#include <cstdint>
#include <unordered_set>

#include "HFSPlusLib/CHFSPlusVolume.h"

class CHFSPlusBTNode;
class CHFSPlusProgress;

class CHFSPlusCatalogSlackScan {
public:
    explicit CHFSPlusCatalogSlackScan(CHFSPlusVolume* volume) : m_volume(volume) {}

    // Adds what it finds to list (entries whose ID the list already holds are left out); one
    // progress step per record added. Returns the number added.
    uint32_t Collect(DeletedCatalogList* list, CHFSPlusProgress* progress);

    // The stale records inside bytes [from, to) of a node: candidates at every even offset where a
    // catalog key and a folder or file record fit wholly. Exposed for the tests and the fuzz target.
    template <typename Sink>
    static void ScanBytes(std::span<const uint8_t> node, uint32_t from, uint32_t to, Sink&& sink);

private:
    bool CollectLiveIds(std::unordered_set<uint32_t>* live, std::unordered_set<uint32_t>* liveLeaves);

    CHFSPlusVolume* m_volume;
};

template <typename Sink>
void CHFSPlusCatalogSlackScan::ScanBytes(std::span<const uint8_t> node, uint32_t from, uint32_t to, Sink&& sink)
{
    if (to > node.size()) to = static_cast<uint32_t>(node.size());
    uint32_t at = from + (from & 1);
    while (at + kHFSCatalogKeyMinSize + 2 <= to) {
        const uint8_t* p = node.data() + at;
        const uint32_t keyLength = LoadBE16(p);
        const uint32_t nameLength = LoadBE16(p + 6);
        const uint32_t dataAt = at + 2 + keyLength;
        // A key whose length matches its name exactly, followed by a whole folder or file record.
        if (keyLength >= 6 && keyLength <= 6 + 2 * kHFSMaxNameUnits && keyLength == 6 + 2 * nameLength &&
            LoadBE32(p + 2) != 0 && dataAt + 2 <= to) {
            const int16_t type = static_cast<int16_t>(LoadBE16(node.data() + dataAt));
            const uint32_t size = type == kHFSFolderRecord ? kHFSCatalogFolderSize
                                  : type == kHFSFileRecord ? kHFSCatalogFileSize : 0;
            if (size != 0 && dataAt + size <= to) {
                HFSPlusCatalogKey key;
                HFSPlusCatalogRecord record;
                if (ParseCatalogKey(node.subspan(at, 2 + keyLength), &key) == ParseResult::kValid &&
                    ParseCatalogRecord(node.subspan(dataAt, size), &record) == ParseResult::kValid &&
                    record.Id() >= 16 && record.CreateDate() != 0) {
                    sink(key, record);
                    at = dataAt + size;
                    continue;
                }
            }
        }
        at += 2;
    }
}
