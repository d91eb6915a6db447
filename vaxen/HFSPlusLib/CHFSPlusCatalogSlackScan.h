#pragma once
// Deleted catalog records that the catalog file itself still holds. Removing a record from a leaf
// node moves the records after it down and leaves the old bytes behind the node's free-space offset;
// a node dropped from the tree keeps all of its records. This scan reads every node of the catalog
// file once: the free space of the live leaves and the records of leaves outside the leaf chain.
// A folder or file record found there whose ID no live record has is a deleted entry (unless its key
// lies among those of a live leaf that cannot be read: then whether it is deleted cannot be told,
// and it is left out); it joins the
// volume's DeletedCatalogRecords (one entry per ID) as the journal's records do. Of several copies
// of one ID the best is kept (IsBetterCopy).
//
// A deleted folder often leaves only its thread record behind (the folder's ID as the key, its name
// and parent as the data). When a deleted entry's parent is neither live nor listed, the folder is
// rebuilt from such a thread record, and so on up its parents, so that deleted files come back
// under their own folders' names.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "HFSPlusLib/CHFSPlusVolume.h"

class CHFSPlusBTNode;
class CHFSPlusProgress;

class CHFSPlusCatalogSlackScan {
public:
    // Whether id is among ids (in order).
    static bool Contains(const std::vector<uint32_t>& ids, uint32_t id)
    {
        return std::binary_search(ids.begin(), ids.end(), id);
    }

    explicit CHFSPlusCatalogSlackScan(CHFSPlusVolume* volume) : m_volume(volume) {}

    // Adds what it finds to list, one entry per ID: a copy better than the entry the list already
    // holds for its ID takes that entry's place. One progress step per record added. Returns the
    // number added.
    uint32_t Collect(DeletedCatalogList* list, CHFSPlusProgress* progress);

    // Of two copies of one record: true when candidate describes the file better than held - it has
    // extents (data or resource fork) and held has none, or both agree on that and candidate's
    // content (then attributes) was modified later.
    static bool IsBetterCopy(const HFSPlusCatalogRecord& candidate, const HFSPlusCatalogRecord& held);

    // The stale records inside bytes [from, to) of a node: candidates at every even offset where a
    // catalog key and a folder, file or folder-thread record fit wholly. Exposed for the tests and
    // the fuzz target.
    template <typename Sink>
    static void ScanBytes(std::span<const uint8_t> node, uint32_t from, uint32_t to, Sink&& sink);

private:
    // Appends a folder record for every parent of a listed entry that is neither live nor listed and
    // that a folder thread names; returns the number appended.
    static uint32_t RebuildFolders(const std::unordered_map<uint32_t, HFSPlusCatalogThread>& threads,
                                   const std::vector<uint32_t>& live, DeletedCatalogList* list,
                                   std::unordered_map<uint32_t, DeletedCatalogList::iterator>* listed,
                                   CHFSPlusProgress* progress);
    // The keys of a live leaf that could not be read: from low on, below high when bounded.
    struct UnreadRange {
        HFSPlusCatalogKey low;
        HFSPlusCatalogKey high;
        bool bounded = false;
    };
    // live: IDs of the live folder and file records, in order, each once (one block of memory rather
    // than a heap node per file, which would stay behind as scattered small free blocks once the scan
    // makes its file nodes); liveThreads: folder IDs live thread records name.
    bool CollectLiveIds(std::vector<uint32_t>* live, std::unordered_set<uint32_t>* liveLeaves,
                        std::vector<UnreadRange>* unread, std::unordered_set<uint32_t>* liveThreads);

    CHFSPlusVolume* m_volume;
};

template <typename Sink>
void CHFSPlusCatalogSlackScan::ScanBytes(std::span<const uint8_t> node, uint32_t from, uint32_t to,
                                         Sink&& sink)
{
    if (to > node.size()) to = static_cast<uint32_t>(node.size());
    uint32_t at = from + (from & 1);
    while (at + kHFSCatalogKeyMinSize + 2 <= to) {
        const uint8_t* p = node.data() + at;
        const uint32_t keyLength = LoadBE16(p);
        const uint32_t nameLength = LoadBE16(p + 6);
        const uint32_t dataAt = at + 2 + keyLength;
        // A folder thread: a key of the folder's ID and no name, then the type, two zero bytes, the
        // parent's ID and a name of 1 to 255 units.
        if (keyLength == 6 && nameLength == 0 && LoadBE32(p + 2) >= 16 &&
            dataAt + kHFSCatalogThreadMinSize <= to &&
            static_cast<int16_t>(LoadBE16(node.data() + dataAt)) == kHFSFolderThreadRecord &&
            LoadBE16(node.data() + dataAt + 2) == 0 && LoadBE32(node.data() + dataAt + 4) != 0) {
            const uint32_t units = LoadBE16(node.data() + dataAt + 8);
            const uint32_t size = kHFSCatalogThreadMinSize + 2 * units;
            HFSPlusCatalogKey key;
            HFSPlusCatalogRecord record;
            if (units >= 1 && units <= kHFSMaxNameUnits && dataAt + size <= to &&
                ParseCatalogKey(node.subspan(at, 8), &key) == ParseResult::kValid &&
                ParseCatalogRecord(node.subspan(dataAt, size), &record, true) == ParseResult::kValid) {
                sink(key, record);
                at = dataAt + size;
                continue;
            }
        }
        // A key whose length matches its name exactly, followed by a whole folder or file record.
        if (keyLength >= 6 && keyLength <= 6 + 2 * kHFSMaxNameUnits && keyLength == 6 + 2 * nameLength &&
            LoadBE32(p + 2) != 0 && dataAt + 2 <= to) {
            const int16_t type = static_cast<int16_t>(LoadBE16(node.data() + dataAt));
            const uint32_t size = type == kHFSFolderRecord ? kHFSCatalogFolderSize
                                  : type == kHFSFileRecord ? kHFSCatalogFileSize
                                                           : 0;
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
