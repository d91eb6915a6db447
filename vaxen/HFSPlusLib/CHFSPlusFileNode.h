#pragma once
// The result-tree node of one HFS+ catalog record: a live record of the catalog walk, a deleted one
// from the journal or the catalog's free space, or one found on disk by the deep scan. IDs are
// catalog node IDs (root folder 2, its parent 1); a node whose ID stays all ones (thread records,
// the root's parent) is never handed to the tree builder. Runs are allocation blocks from the volume
// start: the data fork's, or for a compressed file (decmpfs) the resource fork's.

#include <cstdint>
#include <string>

#include "HFSPlusLib/HFSPlusUtility.h"
#include "nodes/CFileNode.h"
#include "nodes/CompactName.h"

class CHFSPlusVolume;

class CHFSPlusFileNode : public CFileNode {
public:
    // Catalog walk (not deleted) and deleted records.
    CHFSPlusFileNode(CHFSPlusVolume* volume, const HFSPlusCatalogKey* key, const HFSPlusCatalogRecord* data,
                     bool deleted);
    // Deep scan: the sector the record was found in and the candidate volume's index.
    CHFSPlusFileNode(CHFSPlusVolume* volume, int64_t position, uint16_t partitionIndex,
                     const HFSPlusCatalogKey* key, const HFSPlusCatalogRecord* data);
    ~CHFSPlusFileNode() override = default;

    const char* GetName() override { return m_hasName ? m_name.c_str() : nullptr; }
    uint64_t GetSize() override { return m_size; }
    uint16_t GetAttributes() override { return 0; }
    FILETIME GetCreateTime() override { return HFSDateToFileTime(m_createDate); }
    FILETIME GetModifyTime() override { return HFSDateToFileTime(m_modifyDate); }
    FILETIME GetAccessTime() override { return HFSDateToFileTime(m_accessDate); }
    uint32_t IsDirectory() override { return (m_flags & kDirectory) ? 1 : 0; }
    uint32_t IsDeleted() override { return (m_flags & kDeleted) ? 1 : 0; }
    IFileNode* Clone() override { return this; }
    void SetDeleted() override { m_flags |= kDeleted; }
    // A CHFSPlusCompressFileReader over the node's volume (or the volume held by privateData when the
    // node has none).
    IFileReader* CreateFileReader(IPrivateData* privateData) override;
    uint32_t IsCompressed() override { return (m_flags & kCompressed) ? 1 : 0; }
    void NormalizeName() override;
    void SetSize(uint64_t size) override { m_size = size; }
    // A compressed node takes the uncompressed size from its decmpfs attribute.
    void ResolveCompressedSize() override;

    CHFSPlusVolume* GetVolume() const { return m_volume; }
    // Several volumes of one disk share the tree of searcher type 31: the nodes of every volume but
    // the first carry the volume's index in bits 32-47 of their ID and parent ID, so equal catalog
    // IDs of different volumes never meet. The low 32 bits stay the catalog node ID.
    void SetVolumeTag(uint16_t index);
    // Bytes of the fork the runs describe (the resource fork of a compressed file).
    uint64_t GetForkSize() const { return m_forkSize; }
    uint32_t GetCreateDate() const { return m_createDate; }

private:
    static constexpr uint8_t kDeleted = 1;
    static constexpr uint8_t kDirectory = 2;
    static constexpr uint8_t kCompressed = 4;

    void InitFromCatalogRecord(CHFSPlusVolume* volume, int64_t position, uint16_t partitionIndex,
                               const HFSPlusCatalogKey* key, const HFSPlusCatalogRecord* data, bool deleted);
    // Null for a fork without extents whose node has no size (an empty file holds no list).
    IDataRunList* BuildForkDataRunList(const HFSPlusForkData& fork, uint8_t forkType);
    void SetFlagWord(int64_t position, uint16_t partitionIndex);

    // Laid out without padding: a scan holds one node per file.
    CHFSPlusVolume* m_volume = nullptr;
    CompactName m_name;
    uint64_t m_size = 0;
    uint64_t m_forkSize = 0;
    uint32_t m_createDate = 0;
    uint32_t m_modifyDate = 0;
    uint32_t m_accessDate = 0;
    uint8_t m_flags = 0;
    bool m_hasName = false;
};
