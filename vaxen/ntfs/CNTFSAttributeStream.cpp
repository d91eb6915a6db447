/*
 * Reduces a metafile record to the runs of its unnamed $DATA, and finds the reduced record that
 * belongs to a candidate volume. The lookup trusts the caller's ascending order.
 */
#include "ntfs/CNTFSAttributeStream.h"

#include <algorithm>

#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"
#include "ntfs/NTFSAttributes.h"

bool CNTFSAttributeStream::Load(std::span<const uint8_t> record, uint64_t sector, uint32_t sectorSize)
{
    runs.clear();
    sectorsPerCluster = 0;
    for (uint32_t i = 0;; ++i) {
        const std::span<const uint8_t> a = CNTFSFileRecord::FindAttribute(record, kNTFSAttrData, i);
        if (a.empty()) break;
        NTFSAttributeHeader h;
        // A heavily fragmented stream is split over several $DATA attributes, so the loop gathers
        // them all.
        if (ParseAttributeHeader(a, &h) != ParseResult::kValid || h.IsNamed() || h.IsResident()) continue;
        AppendNTFSDataRunsAt(&runs, MappingPairs(a), h.startVcn);
        // NTFS keeps the stream sizes only in the attribute that starts at VCN 0.
        if (h.startVcn == 0) sectorsPerCluster = EstimateSectorsPerCluster(a, sectorSize);
    }
    if (runs.empty()) return false;
    SortNTFSRunEntriesByVcn(&runs);
    recordSector = sector;
    lsn = CNTFSFileRecord::GetLogSequenceNumber(record);
    return true;
}

const CNTFSAttributeStream* FindNTFSMetafileStream(const std::vector<CNTFSAttributeStream>& streams,
                                                   const CSearchedNTFSPartitionInfo& c, uint32_t n,
                                                   uint32_t recordSectors)
{
    auto firstAtOrAfter = [&](uint64_t sector) {
        return std::lower_bound(streams.begin(), streams.end(), sector,
                                [](const CNTFSAttributeStream& s, uint64_t v) { return s.recordSector < v; });
    };
    if (c.mftRecordSector != UINT64_MAX) {
        // With the MFT record at sector 1000, n 4 and 2 sectors per record, this looks for exactly
        // sector 1008.
        const uint64_t at = c.mftRecordSector + uint64_t{n} * recordSectors;
        auto it = firstAtOrAfter(at);
        if (it != streams.end() && it->recordSector == at) return &*it;
    }
    auto it = firstAtOrAfter(c.startSector);
    // The search gives no sector below startSector, so the subtraction cannot wrap.
    if (it != streams.end() && it->recordSector - c.startSector < c.sectorCount) return &*it;
    return nullptr;
}
