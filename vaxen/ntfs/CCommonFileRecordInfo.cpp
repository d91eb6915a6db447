/*
 * Summarises one base FILE record: Load has a temporary CNTFSFileRecord check the raw bytes and
 * passes the result to LoadFixed, which fills the fields but leaves properties alone.
 */
#include "ntfs/CCommonFileRecordInfo.h"

#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSAttributes.h"

CCommonFileRecordInfo::~CCommonFileRecordInfo()
{
    delete properties;
}

bool CCommonFileRecordInfo::Load(std::span<const uint8_t> record, uint64_t sector)
{
    CNTFSFileRecord holder;
    return holder.Load(record) && LoadFixed(holder.Bytes(), sector);
}

bool CCommonFileRecordInfo::LoadFixed(std::span<const uint8_t> bytes, uint64_t sector)
{
    // Refused before a field is written, so earlier values stay.
    if (CNTFSFileRecord::IsExtensionRecord(bytes)) return false;
    isDirectory = CNTFSFileRecord::IsDirectory(bytes) ? 1 : 0;
    recordSector = sector;
    parentRecord = -1;
    const int64_t p1 = CNTFSFileRecordFileNameAttribute::GetParentRecordNumber(
        CNTFSFileRecord::FindAttribute(bytes, kNTFSAttrFileName, 1));
    const int64_t p0 = CNTFSFileRecordFileNameAttribute::GetParentRecordNumber(
        CNTFSFileRecord::FindAttribute(bytes, kNTFSAttrFileName, 0));
    // Record 5 is the NTFS root directory, the lowest parent accepted: with 3 in the second name
    // and 40 in the first, 40 is taken.
    if (p1 >= 5) {
        parentRecord = p1;
    } else if (p0 >= 5) {
        parentRecord = p0;
    }
    recordNumber =
        CNTFSFileRecord::HasRecordNumberField(bytes) ? CNTFSFileRecord::GetRecordNumber(bytes) : -1;
    return true;
}
