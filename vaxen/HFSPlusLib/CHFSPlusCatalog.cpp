/*
 * Supplies the catalog's side of the B-tree engine: comparing keys, decoding a leaf record's key
 * and data, and logging both. Key and data are read by separate calls on the same node and index,
 * so a record can have a usable key while its data is refused. Keys with a damaged name length are
 * repaired in a copy, and the node itself stays as read.
 */
#include "HFSPlusLib/CHFSPlusCatalog.h"

#include <cstddef>
#include <cstdio>
#include <vector>

#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "base/UnicodeConvert.h"

CHFSPlusCatalog::CHFSPlusCatalog(CHFSPlusVolume* volume, CHFSPlusRawfile* treeFile)
    : CHFSPlusBTreeOptionBase(volume, treeFile)
{
    CreateTree();
}

int CHFSPlusCatalog::CompareKey(const HFSPlusBTreeKey& recordKey, const HFSPlusBTreeKey& searchKey)
{
    // Without a header record the type is 0, which selects binary order rather than folding.
    const uint8_t type = m_hasHeaderRecord ? m_headerRecord.keyCompareType : 0;
    return CompareCatalogKeys(recordKey.catalog, searchKey.catalog, type);
}

bool CHFSPlusCatalog::ReadKey(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeKey* key)
{
    const std::span<const uint8_t> record = node ? node->GetRecord(index) : std::span<const uint8_t>{};
    if (record.empty()) {
        m_lastError = node ? node->GetLastError() : HFS_CODE(kReasonBadArgument);
        return false;
    }
    if (ParseCatalogKey(record, &key->catalog) != ParseResult::kValid) {
        // A name length that claims more units than its key holds (a damaged length field) keeps the
        // units the key does hold: the record is still the file's, and its neighbours stay readable.
        const size_t keyLength = record.size() >= 2 ? LoadBE16(record.data()) : 0;
        // The fixed part of a key is 6 bytes, a 4-byte parent ID and the 2-byte name length, so a
        // shorter key has nothing to repair.
        if (keyLength < 6 || keyLength + 2 > record.size()) {
            m_lastError = HFS_CODE(kReasonBadSignature);
            return false;
        }
        std::vector<uint8_t> repaired(record.begin(),
                                      record.begin() + static_cast<std::ptrdiff_t>(keyLength + 2));
        // A key length of 16 leaves 10 bytes, or 5 name units; an odd last byte is dropped by the
        // division. The count goes to bytes 6 and 7, high byte first, behind the key length and
        // parent ID.
        const size_t units = (keyLength - 6) / 2;
        repaired[6] = static_cast<uint8_t>(units >> 8);
        repaired[7] = static_cast<uint8_t>(units);
        if (ParseCatalogKey(repaired, &key->catalog) != ParseResult::kValid) {
            m_lastError = HFS_CODE(kReasonBadSignature);
            return false;
        }
    }
    m_lastError = 0;
    return true;
}

void CHFSPlusCatalog::DumpKey(const HFSPlusBTreeKey& key)
{
    const std::string name = Utf16ToUtf8(key.catalog.name, key.catalog.nameLength);
    WriteLog("HFS+ catalog key: ParentID:%u\tName:%s\n", key.catalog.parentID, name.c_str());
}

// hasData is cleared first, so it is true only when the method succeeds; data should not be used
// after a failure.
bool CHFSPlusCatalog::ReadData(CHFSPlusBTNode* node, uint16_t index, HFSPlusBTreeData* data, bool* hasData)
{
    *hasData = false;
    if (!node || !node->HasDescriptor() || node->Descriptor().kind != kBTLeafNode) {
        m_lastError = HFS_FAIL(kReasonBadSignature);
        return false;
    }
    std::span<const uint8_t> record, bytes;
    if (!SplitRecord(node, index, &record, &bytes)) return false;
    // A record whose data would run past its end is refused rather than read beyond the node.
    if (ParseCatalogRecord(bytes, &data->catalog) != ParseResult::kValid) {
        m_lastError = HFS_CODE(kReasonBadSignature);
        return false;
    }
    *hasData = true;
    m_lastError = 0;
    return true;
}

void CHFSPlusCatalog::DumpData(const HFSPlusBTreeData& data)
{
    const HFSPlusCatalogRecord& r = data.catalog;
    // recordType decides which member of the record is read; both thread kinds share one layout,
    // and a type not listed here logs nothing.
    if (r.recordType == kHFSFolderThreadRecord || r.recordType == kHFSFileThreadRecord) {
        WriteLog("HFS+ catalog record: ParentID:%u\tName:%s\n", r.thread.parentID,
                 Utf16ToUtf8(r.thread.name, r.thread.nameLength).c_str());
    } else if (r.recordType == kHFSFileRecord) {
        WriteLog("HFS+ catalog record: Type:File\tFileID:%u\tFileSize:%llu\n", r.file.fileID,
                 static_cast<unsigned long long>(r.file.dataFork.logicalSize));
    } else if (r.recordType == kHFSFolderRecord) {
        WriteLog("HFS+ catalog record: Type:Folder\tFolderID:%u\n", r.folder.folderID);
    }
}
