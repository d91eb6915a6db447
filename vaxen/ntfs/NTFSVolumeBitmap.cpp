/*
 * Loads the volume's cluster bitmap into memory so that allocation questions need no further
 * reads. LoadFromMft locates the bitmap's own record through the MFT runs and passes it to Load,
 * which takes the bytes from the record or from the clusters its runs name. Both empty m_bits
 * first and fill it only once everything has succeeded, so a failed load leaves no older or
 * partial bitmap behind.
 */
#include "ntfs/NTFSVolumeBitmap.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "devices/IStorageDevice.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSDataRuns.h"

bool CNTFSVolumeBitmap::Load(IStorageDevice* device, uint64_t volumeStart, std::span<const uint8_t> record,
                             uint32_t sectorsPerCluster, uint64_t volumeClusters)
{
    m_bits = {};
    if (!device || sectorsPerCluster == 0 || volumeClusters == 0 || volumeClusters / 8 >= kNTFSMaxBitmapBytes)
        return false;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return false;
    const std::span<const uint8_t> attribute = CNTFSFileRecord::FindAttribute(record, kNTFSAttrData, 0);
    NTFSAttributeHeader header;
    if (attribute.empty() || ParseAttributeHeader(attribute, &header) != ParseResult::kValid ||
        header.IsNamed())
        return false;
    // Rounds up, so 9 clusters need 2 bytes. The quotient test above keeps the addition from
    // wrapping.
    const uint64_t needed = (volumeClusters + 7) / 8;
    if (needed > kNTFSMaxBitmapBytes) return false;
    std::vector<uint8_t> bits;
    if (header.IsResident()) {
        const std::span<const uint8_t> value = ResidentValue(attribute);
        if (value.size() < needed) return false;
        // Bytes past the volume's last cluster are dropped.
        bits.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(needed));
        m_bits = std::move(bits);
        return true;
    }
    // Clusters are read as they lie on the disk, which gives bitmap bytes only for plain data, and
    // the runs must begin at the attribute's first cluster.
    if (header.IsCompressed() || header.IsEncrypted() || header.startVcn != 0 || header.dataSize < needed)
        return false;
    NTFSRunEntryList runs;
    DecodeNTFSDataRuns(MappingPairs(attribute), &runs);
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * sectorSize;
    // Reads go by whole clusters, so the buffer is rounded up: 10000 bytes with 4096-byte clusters
    // take 3 clusters, or 12288 bytes.
    const uint64_t clustersNeeded = (needed + clusterBytes - 1) / clusterBytes;
    try {
        bits.assign(clustersNeeded * clusterBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t done = 0;  // clusters of the bitmap read
    for (const NTFSRunEntry& run : runs) {
        if (done >= clustersNeeded) break;
        // The pairs must give the bitmap in order, on the volume, without holes.
        if (run.lcn < 0 || run.vcn != done || run.length == 0) return false;
        // The last run may be longer than the bitmap needs; the surplus is neither read nor
        // checked against the volume.
        const uint64_t take = std::min(run.length, clustersNeeded - done);
        const uint64_t lcn = static_cast<uint64_t>(run.lcn);
        // Comparing with the clusters left after lcn avoids a sum that could overflow.
        if (lcn >= volumeClusters || take > volumeClusters - lcn) return false;
        const uint64_t sector = volumeStart + lcn * sectorsPerCluster;
        if (sector > static_cast<uint64_t>(INT64_MAX) ||
            !device->ReadSectors(bits.data() + done * clusterBytes, static_cast<int64_t>(sector),
                                 take * sectorsPerCluster))
            return false;
        done += take;
    }
    if (done < clustersNeeded) return false;
    // Cuts the padding of the last cluster, since IsInUse takes the vector's size as the limit of
    // what it can answer.
    bits.resize(needed);
    m_bits = std::move(bits);
    return true;
}

bool CNTFSVolumeBitmap::LoadFromMft(IStorageDevice* device, uint64_t volumeStart,
                                    const NTFSRunEntryList& mftRuns, uint32_t sectorsPerCluster,
                                    uint32_t recordSectors, uint64_t volumeClusters)
{
    m_bits = {};
    if (!device || sectorsPerCluster == 0 || recordSectors == 0 || recordSectors > 64) return false;
    constexpr uint64_t kBitmapRecord = 6;
    const uint64_t recordSector = kBitmapRecord * recordSectors;  // sectors into the MFT
    // A record larger than a cluster goes on in the next cluster of the MFT: read sector by sector.
    std::vector<uint8_t> bytes(size_t{recordSectors} * device->GetSectorSize());
    for (uint32_t i = 0; i < recordSectors; ++i) {
        const uint64_t at = recordSector + i;
        // With 2 sectors per record and 8 per cluster, the record is at MFT sectors 12 and 13: VCN
        // 1, offsets 4 and 5. With 1 sector per cluster these are VCNs 12 and 13, which may lie
        // apart on the disk.
        const int64_t l = NTFSRunEntryVcnToLcn(mftRuns, at / sectorsPerCluster);
        if (l < 0 || static_cast<uint64_t>(l) >= volumeClusters) return false;
        const uint64_t s =
            volumeStart + static_cast<uint64_t>(l) * sectorsPerCluster + at % sectorsPerCluster;
        if (s > static_cast<uint64_t>(INT64_MAX) ||
            !device->ReadSectors(bytes.data() + size_t{i} * device->GetSectorSize(), static_cast<int64_t>(s),
                                 1))
            return false;
    }
    CNTFSFileRecord holder;
    // The name is checked too, so another record found at this place is not taken for the bitmap.
    if (!holder.Load(bytes) || !IsNTFSMetafileRecordNamed(holder.Bytes(), u"$Bitmap")) return false;
    return Load(device, volumeStart, holder.Bytes(), sectorsPerCluster, volumeClusters);
}
