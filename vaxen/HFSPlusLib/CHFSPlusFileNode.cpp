/*
 * Turns one catalog record into a result-tree node with its name, parent, dates, size and the runs
 * of the fork that holds its bytes. Both constructors share one initialiser, which sets the ID and
 * the size before it builds the runs, because the run builder reads both. A compressed file takes
 * its runs from the resource fork and its size from an attribute looked up through the volume.
 */
#include "HFSPlusLib/CHFSPlusFileNode.h"

#include <cinttypes>
#include <new>
#include <vector>

#include "HFSPlusLib/CHFSPlusCompressFileReader.h"
#include "HFSPlusLib/CHFSPlusPrivateData.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "base/UnicodeConvert.h"
#include "nodes/IDataRunList.h"

CHFSPlusFileNode::CHFSPlusFileNode(CHFSPlusVolume* volume, const HFSPlusCatalogKey* key,
                                   const HFSPlusCatalogRecord* data, bool deleted)
{
    InitFromCatalogRecord(volume, 0, 0, key, data, deleted);
}

CHFSPlusFileNode::CHFSPlusFileNode(CHFSPlusVolume* volume, int64_t position, uint16_t partitionIndex,
                                   const HFSPlusCatalogKey* key, const HFSPlusCatalogRecord* data)
{
    InitFromCatalogRecord(volume, position, partitionIndex, key, data, false);
}

void CHFSPlusFileNode::SetFlagWord(int64_t position, uint16_t partitionIndex)
{
    SetPartitionIndex(partitionIndex);
    SetPosition(position);
}

void CHFSPlusFileNode::InitFromCatalogRecord(CHFSPlusVolume* volume, int64_t position,
                                             uint16_t partitionIndex, const HFSPlusCatalogKey* key,
                                             const HFSPlusCatalogRecord* data, bool deleted)
{
    m_volume = volume;
    // Without a key or a record the node keeps its volume pointer and defaults for all the rest,
    // so GetName gives null.
    if (!key || !data) return;
    if (deleted) m_flags |= kDeleted;
    m_parentId = key->parentID;
    // Leading NULs are skipped, since the names of HFS+'s own metadata folders can begin with
    // them; later ones are left to ShowNulsInName.
    uint16_t first = 0;
    while (first < key->nameLength && key->name[first] == 0) ++first;
    m_name = ShowNulsInName(Utf16ToUtf8(key->name + first, key->nameLength - first));
    m_hasName = true;
    if (data->recordType == kHFSFileRecord) {
        const HFSPlusCatalogFile& f = data->file;
        m_id = f.fileID;
        const uint32_t block = volume && volume->HasHeader() ? volume->GetBlockSize() : 4096;
        if (f.permissions.ownerFlags & kHFSOwnerCompressed) {
            m_flags |= kCompressed;
            m_compressed = 1;
            if (f.resourceFork.logicalSize != 0) {
                m_size = f.resourceFork.logicalSize;
                m_forkSize = f.resourceFork.logicalSize;
                SetDataRunList(BuildForkDataRunList(f.resourceFork, kHFSResourceFork));
            }
            // The uncompressed size, whenever the volume can tell it (a recovered file is copied
            // GetSize bytes long).
            ResolveCompressedSize();
        } else {
            // A logical size of 0 with blocks allocated falls back on the allocation: 3 blocks of
            // 4096 bytes give 12288. With no blocks either, the size is 0.
            m_size = f.dataFork.logicalSize != 0 ? f.dataFork.logicalSize
                                                 : uint64_t{f.dataFork.totalBlocks} * block;
            m_forkSize = m_size;
            SetDataRunList(BuildForkDataRunList(f.dataFork, kHFSDataFork));
        }
        m_createDate = f.createDate;
        m_modifyDate = f.contentModDate;
        m_accessDate = f.accessDate;
        SetFlagWord(position, partitionIndex);
        if (f.fileType == kHFSFileTypeFolderAlias) m_flags |= kDirectory;
        return;
    }
    if (data->recordType == kHFSFolderRecord) {
        const HFSPlusCatalogFolder& f = data->folder;
        m_flags |= kDirectory;
        // Leaves before the ID is set, so the node keeps the value that marks it as having none.
        if (f.folderID == kHFSRootParentId) return;
        m_id = f.folderID;
        m_size = 0;
        m_createDate = f.createDate;
        m_modifyDate = f.contentModDate;
        m_accessDate = f.accessDate;
        SetFlagWord(position, partitionIndex);
    }
}

IDataRunList* CHFSPlusFileNode::BuildForkDataRunList(const HFSPlusForkData& fork, uint8_t forkType)
{
    std::vector<HFSPlusExtent> extents;
    if (m_volume) {
        m_volume->CollectForkExtents(static_cast<uint32_t>(m_id), forkType, fork, &extents, false);
    } else {
        uint32_t remaining = fork.totalBlocks;
        for (const HFSPlusExtent& e : fork.extents) {
            // Clips the record's extents to the fork's block total: with 10 blocks in all and
            // extents of 8 and 4, the runs are 8 and 2. An extent of 0 blocks ends the list.
            if (remaining == 0 || e.blockCount == 0) break;
            const uint32_t count = e.blockCount < remaining ? e.blockCount : remaining;
            extents.push_back({e.startBlock, count});
            remaining -= count;
        }
    }
    // Most files of a volume can be empty: they hold no list rather than one without runs. A file
    // with a size keeps its empty list, so its copy still opens and reads as short.
    if (extents.empty() && m_size == 0) return nullptr;
    IDataRunList* runs = CreateDataRunList();
    if (!runs) return nullptr;
    for (const HFSPlusExtent& e : extents) {
        const DataRun run{int64_t{e.startBlock}, uint64_t{e.blockCount}};
        runs->AddRun(&run);
    }
    return runs;
}

IFileReader* CHFSPlusFileNode::CreateFileReader(IPrivateData* privateData)
{
    // The node's own volume comes first; privateData's is borrowed only when the node has none.
    // The reader is still made when neither gives a volume.
    CHFSPlusVolume* volume = m_volume;
    if (!volume) {
        if (auto* data = dynamic_cast<CHFSPlusPrivateData*>(privateData)) volume = data->GetVolume();
    }
    return new (std::nothrow) CHFSPlusCompressFileReader(volume, this);
}

void CHFSPlusFileNode::SetVolumeTag(uint16_t index)
{
    // Index 2 turns ID 20 into 0x200000014. The old upper bits are masked off first, so a second
    // call replaces the tag. An unset ID is all ones and must stay so, hence the two checks
    // against kNoId.
    if (index == 0 || m_id == kNoId) return;
    const uint64_t tag = uint64_t{index} << 32;
    m_id = (m_id & 0xFFFFFFFFULL) | tag;
    if (m_parentId != kNoId) m_parentId = (m_parentId & 0xFFFFFFFFULL) | tag;
}

void CHFSPlusFileNode::NormalizeName()
{
    if (m_hasName) m_name = TrimLeadingDotsAndSpaces(std::string(m_name.View()));
}

void CHFSPlusFileNode::ResolveCompressedSize()
{
    if (!(m_flags & kCompressed) || !m_volume || !m_volume->GetAttributesTree()) return;
    std::vector<uint8_t> attribute;
    // The cast drops any volume tag, as the attributes tree knows the file by its 32-bit catalog
    // ID.
    m_volume->FindAttribute(static_cast<uint32_t>(m_id), "com.apple.decmpfs", &attribute);
    DecmpfsHeader header;
    if (attribute.empty() || ParseDecmpfsHeader(attribute, &header) != ParseResult::kValid) {
        WriteLog("HFS+ file %" PRIu64 ": compressed, but its com.apple.decmpfs attribute is not found\n",
                 m_id);
        // Its size and bytes are not known (an inline-compressed file would pass as an empty one):
        // its copy is not whole.
        SetContentGuessed(true);
        return;
    }
    // Only m_size changes: m_forkSize keeps the stored length of the resource fork, which is what
    // the runs cover.
    m_size = header.uncompressedSize;
}
