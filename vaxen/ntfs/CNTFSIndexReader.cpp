/*
 * Works out from a folder's FILE record where its INDX blocks lie, counted from the start of the
 * volume. Load checks a private copy of the record and fills the public fields with the owner's
 * number, the index block size, the runs and the cluster size; the two VCN lookups read only those
 * fields. Load has to succeed first: until then sectorsPerCluster is 0 and VcnToSector answers -1.
 */
#include "ntfs/CNTFSIndexReader.h"

#include "base/ByteOrder.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSAttributes.h"

bool CNTFSIndexReader::Load(std::span<const uint8_t> record, uint64_t recordSector, uint32_t deviceSectorSize)
{
    CNTFSFileRecord holder;
    if (!holder.Load(record)) return false;
    const std::span<const uint8_t> r = holder.Bytes();
    if (CNTFSFileRecord::IsExtensionRecord(r)) return false;
    sectorSize = deviceSectorSize >= 512 && deviceSectorSize % 512 == 0 ? deviceSectorSize : 512;
    const std::span<const uint8_t> root = CNTFSFileRecord::FindAttribute(r, kNTFSAttrIndexRoot, 0);
    if (!root.empty()) {
        recordNumber = GetIndexRootOwner(root);
        // $INDEX_ROOT value: 8 u32 bytes per index block.
        const std::span<const uint8_t> value = ResidentValue(root);
        if (value.size() >= 16) {
            const uint32_t block = LoadLE32(value.data() + 8);
            // Only a power of two from 512 to 65536 replaces indexBlockSize, so a damaged value
            // does not reach the unit choice in VcnToSector.
            if (block >= 512 && block <= 65536 && (block & (block - 1)) == 0) indexBlockSize = block;
        }
    }
    const std::span<const uint8_t> allocation =
        CNTFSFileRecord::FindAttribute(r, kNTFSAttrIndexAllocation, 0);
    NTFSAttributeHeader h;
    if (allocation.empty() || ParseAttributeHeader(allocation, &h) != ParseResult::kValid || h.IsResident())
        return false;
    runs.clear();
    AppendNTFSDataRunsAt(&runs, MappingPairs(allocation), h.startVcn);
    if (runs.empty()) return false;
    sectorsPerCluster = EstimateSectorsPerCluster(allocation, sectorSize);
    if (sectorsPerCluster == 0) return false;
    sector = recordSector;
    lsn = CNTFSFileRecord::GetLogSequenceNumber(r);
    if (CNTFSFileRecord::HasRecordNumberField(r)) {
        hasHeaderRecordNumber = true;
        headerRecordNumber = CNTFSFileRecord::GetRecordNumber(r);
        // The owner found through $INDEX_ROOT wins; the header's number only fills in for -1.
        if (recordNumber == -1) recordNumber = headerRecordNumber;
    }
    return recordNumber != -1 && recordNumber != 5;
}

int64_t CNTFSIndexReader::VcnToCluster(uint64_t vcn) const
{
    return NTFSRunEntryVcnToLcn(runs, vcn);
}

int64_t CNTFSIndexReader::VcnToSector(uint64_t vcn) const
{
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * sectorSize;
    if (clusterBytes == 0) return -1;
    uint64_t clusterVcn = vcn, byteInCluster = 0;
    if (clusterBytes > indexBlockSize) {
        // The VCN counts 512-byte units.
        uint64_t bytes = 0;
        // With 128 sectors of 512 bytes per cluster and 4096-byte blocks, VCN 136 is byte 69632:
        // cluster 1, byte 4096 in it, so the answer is that cluster's first sector plus 8.
        if (!CheckedMul<uint64_t>(vcn, 512, &bytes)) return -1;
        clusterVcn = bytes / clusterBytes;
        byteInCluster = bytes % clusterBytes;
    }
    const int64_t lcn = NTFSRunEntryVcnToLcn(runs, clusterVcn);
    if (lcn < 0) return -1;
    uint64_t at = 0;
    if (!CheckedMul<uint64_t>(static_cast<uint64_t>(lcn), sectorsPerCluster, &at) ||
        !CheckedAdd<uint64_t>(at, byteInCluster / sectorSize, &at) || at > INT64_MAX)
        return -1;
    return static_cast<int64_t>(at);
}
