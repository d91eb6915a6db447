#include "HFSPlusLib/CHFSPlusCatalogSlackScan.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusProgress.h"

namespace {

// Nodes read at most, whatever the header claims (a 256 MiB catalog of 4 KiB nodes).
constexpr uint32_t kMaxSlackNodes = 65536;

}  // namespace

bool CHFSPlusCatalogSlackScan::IsBetterCopy(const HFSPlusCatalogRecord& candidate,
                                            const HFSPlusCatalogRecord& held)
{
    auto hasExtents = [](const HFSPlusCatalogRecord& r) {
        return r.recordType == kHFSFileRecord &&
               (r.file.dataFork.extents[0].blockCount != 0 || r.file.resourceFork.extents[0].blockCount != 0);
    };
    // Content modification date, then attribute modification date.
    auto modified = [](const HFSPlusCatalogRecord& r) {
        return r.recordType == kHFSFileRecord ? std::pair(r.file.contentModDate, r.file.attributeModDate)
                                              : std::pair(r.folder.contentModDate, r.folder.attributeModDate);
    };
    if (hasExtents(candidate) != hasExtents(held)) return hasExtents(candidate);
    return modified(candidate) > modified(held);
}

bool CHFSPlusCatalogSlackScan::CollectLiveIds(std::vector<uint32_t>* live,
                                              std::unordered_set<uint32_t>* liveLeaves,
                                              std::vector<UnreadRange>* unread,
                                              std::unordered_set<uint32_t>* liveThreads)
{
    CHFSPlusCatalog* tree = m_volume->GetCatalogTree();
    const BTHeaderRec* header = tree ? tree->GetHeaderRecord() : nullptr;
    if (!header) return false;
    auto collect = [&](CHFSPlusBTNode* node) {
        for (uint16_t i = 0; i < node->Descriptor().numRecords; ++i) {
            HFSPlusBTreeData data;
            bool hasData = false;
            if (!tree->ReadData(node, i, &data, &hasData) || !hasData) continue;
            if (data.catalog.Id() != 0) live->push_back(data.catalog.Id());
            HFSPlusBTreeKey key;
            if (data.catalog.recordType == kHFSFolderThreadRecord && liveThreads &&
                tree->ReadKey(node, i, &key))
                liveThreads->insert(key.catalog.parentID);
        }
    };
    // The leaf chain from the first leaf; a link met twice ends it. A tree with records whose header
    // names no first leaf has its chain broken at its start.
    bool chainWhole = false;
    for (uint32_t n = header->firstLeafNode; liveLeaves->size() < kMaxSlackNodes;) {
        if (n == 0) {
            chainWhole = !liveLeaves->empty() || header->leafRecords == 0;
            break;
        }
        if (!liveLeaves->insert(n).second) break;
        std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
        if (!node || node->Descriptor().kind != kBTLeafNode) break;
        collect(node.get());
        n = node->Descriptor().fLink;
    }
    if (chainWhole) return true;
    // A chain broken by a leaf that cannot be read would make the live leaves after it look like
    // leaves dropped from the tree (their files listed twice, once as deleted): the leaves the index
    // reaches are live too.
    // The keys a child of an index node covers: from its own index key to the next one's (none for
    // the last child). A child that cannot be read leaves that range unknown.
    std::unordered_map<uint32_t, UnreadRange> ranges;
    std::vector<uint32_t> pending{header->rootNode};
    std::unordered_set<uint32_t> seen;
    while (!pending.empty() && seen.size() < kMaxSlackNodes) {
        const uint32_t n = pending.back();
        pending.pop_back();
        if (n == 0 || !seen.insert(n).second) continue;
        std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
        if (!node) {
            const auto range = ranges.find(n);
            if (range != ranges.end() && unread) unread->push_back(range->second);
            continue;
        }
        if (node->Descriptor().kind == kBTIndexNode) {
            const uint16_t count = node->Descriptor().numRecords;
            for (uint16_t i = 0; i < count; ++i) {
                const uint32_t child = tree->GetChild(node.get(), i);
                pending.push_back(child);
                HFSPlusBTreeKey low, high;
                if (!tree->ReadKey(node.get(), i, &low)) continue;
                UnreadRange range{low.catalog, {}, false};
                if (i + 1 < count && tree->ReadKey(node.get(), static_cast<uint16_t>(i + 1), &high)) {
                    range.high = high.catalog;
                    range.bounded = true;
                }
                ranges.emplace(child, range);
            }
        } else if (node->Descriptor().kind == kBTLeafNode && liveLeaves->insert(n).second) {
            collect(node.get());
        }
    }
    return true;
}

uint32_t CHFSPlusCatalogSlackScan::Collect(DeletedCatalogList* list, CHFSPlusProgress* progress)
{
    if (!m_volume || !list) return 0;
    std::unordered_set<uint32_t> liveLeaves, liveThreads;
    std::vector<uint32_t> live;
    std::vector<UnreadRange> unread;
    if (!CollectLiveIds(&live, &liveLeaves, &unread, &liveThreads)) return 0;
    std::sort(live.begin(), live.end());
    live.erase(std::unique(live.begin(), live.end()), live.end());
    CHFSPlusCatalog* tree = m_volume->GetCatalogTree();
    const uint8_t compare = m_volume->GetKeyCompareType();
    // A record whose key falls among those of a live leaf that cannot be read may be that leaf's
    // live record: whether it was deleted cannot be told, so it is not listed as deleted.
    auto unreadable = [&](const HFSPlusCatalogKey& key) {
        return std::any_of(unread.begin(), unread.end(), [&](const UnreadRange& r) {
            return CompareCatalogKeys(key, r.low, compare) >= 0 &&
                   (!r.bounded || CompareCatalogKeys(key, r.high, compare) < 0);
        });
    };
    const BTHeaderRec* header = tree->GetHeaderRecord();
    // One entry per ID. Free space often holds several copies of one record (an early one written
    // before the file had data, later ones with its extents): the copy with extents wins, then the
    // one modified last.
    std::unordered_map<uint32_t, DeletedCatalogList::iterator> listed;
    for (auto it = list->begin(); it != list->end(); ++it) listed.emplace(it->second.Id(), it);
    uint32_t added = 0;
    // Folder threads by folder ID (the first met of each).
    std::unordered_map<uint32_t, HFSPlusCatalogThread> threads;
    auto take = [&](const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& record) {
        if (record.recordType == kHFSFolderThreadRecord) {
            // A folder whose live thread says it is there (its own record may lie in a leaf that
            // cannot be read) is never rebuilt as deleted.
            if (!Contains(live, key.parentID) && !liveThreads.count(key.parentID))
                threads.emplace(key.parentID, record.thread);
            return;
        }
        const uint32_t id = record.Id();
        if (Contains(live, id) || unreadable(key)) return;
        const auto found = listed.find(id);
        if (found != listed.end()) {
            if (found->second->second.recordType == record.recordType &&
                IsBetterCopy(record, found->second->second))
                *found->second = {key, record};
            return;
        }
        listed.emplace(id, list->insert(list->end(), {key, record}));
        ++added;
        if (progress) progress->Step();
    };
    const uint32_t nodes = std::min(header->totalNodes, kMaxSlackNodes);
    for (uint32_t n = 1; n < nodes; ++n) {
        if (progress && !progress->IsContinue()) break;
        std::unique_ptr<CHFSPlusBTNode> node(tree->CreateNode(n));
        if (!node || node->Descriptor().kind != kBTLeafNode) continue;
        const uint32_t size = node->Size();
        const uint32_t count = node->Descriptor().numRecords;
        const uint32_t tableStart = size - 2 * (count + 1);
        if (liveLeaves.count(n)) {
            ScanBytes(node->Bytes(), node->FreeSpaceOffset(), tableStart, take);
        } else {
            // A leaf outside the tree: its records, and its own free space.
            ScanBytes(node->Bytes(), kBTNodeDescriptorSize, tableStart, take);
        }
    }
    added += RebuildFolders(threads, live, list, &listed, progress);
    return added;
}

uint32_t CHFSPlusCatalogSlackScan::RebuildFolders(
    const std::unordered_map<uint32_t, HFSPlusCatalogThread>& threads, const std::vector<uint32_t>& live,
    DeletedCatalogList* list, std::unordered_map<uint32_t, DeletedCatalogList::iterator>* listed,
    CHFSPlusProgress* progress)
{
    uint32_t added = 0;
    // Entries appended here are visited too, so a rebuilt folder gets its own parent rebuilt.
    for (auto it = list->begin(); it != list->end(); ++it) {
        const uint32_t parent = it->first.parentID;
        if (parent <= kHFSRootFolderId || Contains(live, parent) || listed->count(parent)) continue;
        const auto thread = threads.find(parent);
        if (thread == threads.end() || thread->second.parentID == parent) continue;
        HFSPlusCatalogKey key;
        key.parentID = thread->second.parentID;
        key.nameLength = thread->second.nameLength;
        std::copy(thread->second.name, thread->second.name + key.nameLength, key.name);
        key.keyLength = static_cast<uint16_t>(6 + 2 * key.nameLength);
        HFSPlusCatalogRecord record;
        record.recordType = kHFSFolderRecord;
        record.folder.recordType = kHFSFolderRecord;
        record.folder.folderID = parent;
        // The thread holds no dates: the folder takes those of the first entry found inside it.
        const bool file = it->second.recordType == kHFSFileRecord;
        record.folder.createDate = file ? it->second.file.createDate : it->second.folder.createDate;
        record.folder.contentModDate =
            file ? it->second.file.contentModDate : it->second.folder.contentModDate;
        record.folder.accessDate = file ? it->second.file.accessDate : it->second.folder.accessDate;
        listed->emplace(parent, list->insert(list->end(), {key, record}));
        ++added;
        if (progress) progress->Step();
    }
    return added;
}
