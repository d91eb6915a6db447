/*
 * Supplies the extents-tree side of the shared B-tree code: how keys compare and how a node's
 * record is split into key and extents. Both readers report through m_lastError, cleared on
 * success, and return false on a record they cannot use.
 */
#include "HFSPlusLib/CHFSPlusExtents.h"

CHFSPlusExtents::CHFSPlusExtents(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile)
    : CHFSPlusBTreeOptionBase(volume, treeFile)
{
    // Run in this constructor's body, where virtual calls already reach the overrides of this
    // class.
    CreateTree();
}

int CHFSPlusExtents::CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey)
{
    return CompareExtentKeys(recordKey.extent, searchKey.extent);
}

bool CHFSPlusExtents::ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key)
{
    const std::span<const uint8_t> record = node ? node->GetRecord(index) : std::span<const uint8_t>{};
    if (record.empty()) {
        m_lastError = node ? node->GetLastError() : HFS_CODE(kReasonBadArgument);
        return false;
    }
    if (ParseExtentKey(record, &key->extent) == ParseResult::kError) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    m_lastError = 0;
    return true;
}

bool CHFSPlusExtents::ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData)
{
    *hasData = false;
    // Only leaf records carry extents after the key, so index nodes are refused before their bytes
    // are read.
    if (!node || !node->HasDescriptor() || node->Descriptor().kind != kBTLeafNode) {
        m_lastError = HFS_FAIL(kHFSReasonDevice);
        return false;
    }
    const std::span<const uint8_t> record = node->GetRecord(index);
    if (record.size() < kHFSExtentKeySize + kHFSExtentRecordSize) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    ParseExtentRecord(record.data() + kHFSExtentKeySize, data->extents);
    *hasData = true;
    m_lastError = 0;
    return true;
}
