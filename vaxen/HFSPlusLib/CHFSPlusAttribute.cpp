/*
 * Decodes the records of the attributes tree for the generic B-tree code. A search reads each key,
 * compares it, and asks for the data only on an exact match; a traversal reads key and data of
 * every leaf record it visits. Results go to the caller's structures, and failures leave their
 * reason in m_lastError.
 */
#include "HFSPlusLib/CHFSPlusAttribute.h"

#include "base/EngineLog.h"

#include <cstdio>

CHFSPlusAttribute::CHFSPlusAttribute(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile)
    : CHFSPlusBTreeOptionBase(volume, treeFile)
{
    CreateTree();
}

int CHFSPlusAttribute::CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey)
{
    return CompareAttributeKeys(recordKey.attribute, searchKey.attribute);
}

bool CHFSPlusAttribute::ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key)
{
    const std::span<const uint8_t> record = node ? node->GetRecord(index) : std::span<const uint8_t>{};
    if (record.empty()) {
        // The node's own error is passed on, so a bad index stays distinct from a record out of
        // place.
        m_lastError = node ? node->GetLastError() : HFS_CODE(kReasonBadArgument);
        return false;
    }
    if (ParseAttributeKey(record, &key->attribute) != ParseResult::kValid) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    m_lastError = 0;
    return true;
}

void CHFSPlusAttribute::DumpKey(const HFSPlusBTreeKey& key)
{
    const HFSPlusAttributeKey& k = key.attribute;
    std::string name;
    for (uint16_t i = 0; i < k.nameLength; ++i) {
        // Only the low byte of each 16-bit unit is kept, so names outside Latin-1 are logged
        // inexactly.
        const char c = static_cast<char>(k.name[i] & 0xFF);
        if (c != 13) name += c;
    }
    WriteLog("HFS+ attribute key: keyLength:%u\tfileID:%u\tstartBlock:%u\tName:%s\n", k.keyLength, k.fileID,
             k.startBlock, name.c_str());
}

bool CHFSPlusAttribute::ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData)
{
    *hasData = false;
    data->attributeType = 0;
    data->attributeBytes.clear();
    if (!node || !node->HasDescriptor() || node->Descriptor().kind != kBTLeafNode) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return false;
    }
    std::span<const uint8_t> record, bytes;
    if (!SplitRecord(node, index, &record, &bytes)) return false;
    m_lastError = 0;
    // Too short for a type, or of an unlisted type: the call succeeds with hasData false, so a
    // walk does not count the record as damaged.
    if (bytes.size() < 4) return true;
    const uint32_t type = LoadBE32(bytes.data());
    size_t need = 0;
    if (type == kHFSAttrExtents) {
        need = 72;
    } else if (type == kHFSAttrForkData) {
        need = 88;
    } else if (type == kHFSAttrInlineData) {
        // The inline size is a disk value: it must lie inside the record.
        if (bytes.size() < 16) {
            m_lastError = HFS_CODE(kReasonBadSignature);
            return false;
        }
        // Header of 16 bytes plus the inline size: 5 gives 21. In a 64-bit size_t, 0xFFFFFFFF
        // gives 4,294,967,311 and fails the check below; 32 bits would wrap to 15.
        need = 16 + size_t{LoadBE32(bytes.data() + 12)};
    } else {
        return true;
    }
    if (need > bytes.size()) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    data->attributeType = type;
    data->attributeBytes.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(need));
    *hasData = true;
    return true;
}

void CHFSPlusAttribute::DumpData(const HFSPlusBTreeData&)
{
    // The key's line says all there is.
}
