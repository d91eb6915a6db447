#pragma once
// One HFS+ (or HFSX) volume opened on a sector device: its volume header, journal, the extents
// overflow, attributes and catalog trees with their tree files, and the deleted records the journal
// scan collects. Everything in the HFS+ reader reaches the disk through Read. Volume byte 0 is byte
// 0 of the device's sector 0.
//
// Construction never throws: the last error tells the outcome. A volume opened without catalog (for
// reading forks and attributes) ends with a reason-6 error but keeps its header, journal, extents
// and attributes objects.

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "HFSPlusLib/IHFSPlusBTreeOption.h"

class IStorageDevice;
class IDirectoryTreeBuilder;
class CHFSPlusAttribute;
class CHFSPlusCatalog;
class CHFSPlusExtents;
class CHFSPlusFileCache;
class CHFSPlusFileNode;
class CHFSPlusJournal;
class CHFSPlusLiveBlocks;
class CHFSPlusProgress;
class CHFSPlusRawfile;
struct UnansweredHold;

using HFSPlusExtentArray = std::array<HFSPlusExtent, 8>;
using DeletedCatalogList = std::list<std::pair<HFSPlusCatalogKey, HFSPlusCatalogRecord>>;
using DeletedExtentList = std::list<std::pair<HFSPlusExtentKey, HFSPlusExtentArray>>;
using DeletedAttributeList = std::list<std::pair<HFSPlusAttributeKey, HFSPlusBTreeData>>;

// Overflow records followed for one fork at most; each must add blocks, so a record met again ends
// the walk as well.
constexpr uint32_t kHFSMaxOverflowRecords = 65536;

class CHFSPlusVolume {
public:
    // knownHeader: the header to use when the one at byte 1024 is not a valid volume header (the deep
    // scan found the volume through its alternate header).
    CHFSPlusVolume(IStorageDevice* device, bool withoutCatalog,
                   const HFSPlusVolumeHeader* knownHeader = nullptr);
    ~CHFSPlusVolume();
    CHFSPlusVolume(const CHFSPlusVolume&) = delete;
    CHFSPlusVolume& operator=(const CHFSPlusVolume&) = delete;

    ResultCode ReadVolumeHeader(const HFSPlusVolumeHeader* knownHeader = nullptr);
    // Whether reads at the open went unanswered (the device stalled, it did not fail) and cost it a
    // tree's header, the journal's or the open itself; still so after OpenAgainOnceAnswered when the
    // device never answered.
    bool OpenUnanswered() const { return m_openUnanswered; }
    // After such an open: once the device answers (AwaitDeviceAnswer, a few times at most) the trees
    // and the journal are opened again. heldAt is when the open's reads were given up on (now when
    // null): a device that has answered since is not waited for. Returns the volume's last error,
    // kHFSReasonStopped when the progress object stops the wait; a device that stays silent leaves the
    // open as it was.
    ResultCode OpenAgainOnceAnswered(CHFSPlusProgress* progress, const UnansweredHold* heldAt = nullptr);
    // Bytes of the volume from offset; returns the bytes copied (fewer when a device read fails,
    // which prints one "Location" line and sets reason 0x501).
    uint64_t Read(uint64_t offset, void* buffer, uint64_t length);
    // Keyed search of tree 3, 4 or 8.
    ResultCode Search(uint32_t fileId, const HFSPlusBTreeKey& key, BTreeSearchResult* result,
                      HFSPlusBTreeData* data);
    // Walk of the catalog (file ID 4 only).
    ResultCode Traverse(uint32_t fileId, IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress);
    // The inline data of the file's attribute (live tree, then the deleted list); its size, 0 when none.
    uint64_t FindAttribute(uint32_t fileId, const char* name, std::vector<uint8_t>* out);
    // Which special file holds the byte: 4, 3, 8, 6, 7 or 0.
    uint32_t GetNodeBelongToFile(uint64_t offset);
    bool IsBelongToFile(uint32_t fileId, const HFSPlusForkData& fork, uint64_t offset);
    bool FindDeletedExtentRecord(const HFSPlusExtentKey& key, BTreeSearchResult* result,
                                 HFSPlusExtentArray* out);
    bool FindDeletedAttributeRecord(const HFSPlusAttributeKey& key, BTreeSearchResult* result,
                                    HFSPlusBTreeData* out);
    // Whether key names an AppleDouble companion ("._name", the metadata and resource fork a foreign
    // system wrote beside a file) whose data file or folder "name" the live catalog holds in the same
    // folder, matched by the volume's own name order (case-insensitive on HFS+, exact on HFSX). False
    // when the catalog cannot be searched: a companion is then kept, as when its data file is gone.
    bool IsCompanionOfLiveEntry(const HFSPlusCatalogKey& key);
    // Whether blocks of the catalog are held for the device's answer (their reads went unanswered).
    bool CatalogHasUnanswered();
    // The quick-search body: the journal's deleted catalog records, then every live record.
    ResultCode SearchFiles(IDirectoryTreeBuilder* builder, CHFSPlusProgress* progress);

    // The extents of a fork: its own eight, then overflow records keyed (forkType, fileId, blocks so
    // far). strict: a missing overflow record (or any overflow of the extents file) is reason 6;
    // otherwise the deleted extent records are tried and the walk ends quietly with what it has.
    ResultCode CollectForkExtents(uint32_t fileId, uint8_t forkType, const HFSPlusForkData& fork,
                                  std::vector<HFSPlusExtent>* out, bool strict);
    // A deleted file node (built from record) whose blocks a live file of this volume holds now is
    // marked as not whole: those blocks hold the live file's bytes. An older record of a live file
    // that was only renamed or moved (same ID, same first block and size) is left as it is. The
    // index of the live files' blocks is built at the first call.
    void MarkDeletedFileOnLiveBlocks(CHFSPlusFileNode* node, const HFSPlusCatalogRecord& record);
    // An extent of count blocks from startBlock lies among the volume's files: past its first 1 536
    // bytes (boot blocks and volume header) and within its blocks. True while no header is read.
    bool ExtentOnVolume(uint32_t startBlock, uint32_t count) const;
    static constexpr uint64_t kHFSReservedStartBytes = 1536;

    ResultCode GetLastError() const { return m_lastError; }
    bool HasHeader() const { return m_hasHeader; }
    const HFSPlusVolumeHeader& Header() const { return m_header; }
    uint32_t GetBlockSize() const { return m_hasHeader ? m_header.blockSize : 0; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    IStorageDevice* GetDevice() const { return m_device; }
    uint8_t GetKeyCompareType() const { return m_keyCompareType; }
    CHFSPlusJournal* GetJournal() const { return m_journal.get(); }
    CHFSPlusCatalog* GetCatalogTree() const { return m_catalogTree.get(); }
    CHFSPlusExtents* GetExtentsTree() const { return m_extentsTree.get(); }
    CHFSPlusAttribute* GetAttributesTree() const { return m_attributesTree.get(); }
    DeletedCatalogList& DeletedCatalogRecords() { return m_deletedCatalog; }
    DeletedExtentList& DeletedExtentRecords() { return m_deletedExtents; }
    DeletedAttributeList& DeletedAttributeRecords() { return m_deletedAttributes; }

private:
    bool HasTree(uint32_t fileId);
    // The journal and the three trees with their files, made anew; the open's error (0 when whole).
    ResultCode OpenTrees();
    // Whether the open failed, or left a tree whose fork has blocks without its header record, or a
    // journaled volume without its journal's header.
    bool OpenLacksAPart() const;
    // The deleted records of the catalog's free space (CHFSPlusCatalogSlackScan) into the deleted list.
    void CollectCatalogSlack(CHFSPlusProgress* progress);

    uint32_t m_sectorSize = 0;
    IStorageDevice* m_device;
    bool m_withoutCatalog = false;
    bool m_openUnanswered = false;
    ResultCode m_lastError;
    HFSPlusVolumeHeader m_header;
    bool m_hasHeader = false;
    std::unique_ptr<CHFSPlusRawfile> m_extentsFile;
    std::unique_ptr<CHFSPlusExtents> m_extentsTree;
    std::unique_ptr<CHFSPlusRawfile> m_attributesFile;
    std::unique_ptr<CHFSPlusAttribute> m_attributesTree;
    std::unique_ptr<CHFSPlusFileCache> m_catalogFile;
    std::unique_ptr<CHFSPlusCatalog> m_catalogTree;
    std::unique_ptr<CHFSPlusJournal> m_journal;
    std::unique_ptr<CHFSPlusLiveBlocks> m_liveBlocks;
    DeletedCatalogList m_deletedCatalog;
    DeletedExtentList m_deletedExtents;
    DeletedAttributeList m_deletedAttributes;
    uint8_t m_keyCompareType = 0;
};

// The volume-header test on the first 512 bytes: signature H+ or HX, block size a power of two from
// 512 to 64 KiB, version below 17, free blocks and journal info block not beyond the total, and the
// catalog's logical size equal to block size x its total blocks.
bool IsValidHFSPlusVolumeHeader(std::span<const uint8_t> bytes);
