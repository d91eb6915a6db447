#include "exfat/ExFatVolumeGeometry.h"

#include "nodes/IDataRunList.h"

uint64_t ExFatClusterToSector(const ExFatVolumeGeometry& geometry, uint32_t cluster)
{
    if (cluster < 2) return 0;
    return geometry.heapStart + uint64_t{cluster - 2} * geometry.sectorsPerCluster;
}

uint32_t ExFatNextCluster(ExFatVolumeGeometry& geometry, uint32_t cluster, bool contiguous)
{
    const uint64_t next = contiguous ? uint64_t{cluster} + 1 : geometry.clusterMap.GetFatEntry(cluster);
    if (next < 2 || next >= uint64_t{geometry.clusterCount} + 2) return kExFatNoCluster;
    return static_cast<uint32_t>(next);
}

IDataRunList* BuildExFatDataRuns(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set)
{
    IDataRunList* runs = CreateDataRunList();
    if (!runs) return nullptr;
    if (set.IsDirectory()) return runs;
    if (set.firstCluster < 2 || set.firstCluster > kExFatMaxCluster) return runs;
    if (static_cast<int64_t>(set.dataLength) <= 0) return runs;
    const uint64_t clusterSize = geometry.clusterSize ? geometry.clusterSize : 512;
    if (set.contiguous) {
        const DataRun run{int64_t{set.firstCluster} - 2, (set.dataLength + clusterSize - 1) / clusterSize};
        runs->AddRun(&run);
        return runs;
    }
    // A chain has at most one step per cluster of the heap; Brent's cycle check ends a loop early
    // without memory per cluster, so a looping FAT with a huge length costs little.
    const uint64_t maxSteps = uint64_t{geometry.clusterCount} + 2;
    uint64_t remaining = set.dataLength;
    uint32_t cluster = set.firstCluster;
    uint32_t tortoise = cluster;
    uint64_t power = 1, lambda = 0;
    for (uint64_t step = 0; step < maxSteps; ++step) {
        const DataRun run{int64_t{cluster} - 2, 1};
        runs->AddRun(&run);
        if (remaining <= clusterSize) break;
        remaining -= clusterSize;
        const uint32_t next = geometry.clusterMap.GetFatEntry(cluster);
        if (next < 2 || next > kExFatMaxCluster || uint64_t{next} >= uint64_t{geometry.clusterCount} + 2) break;
        cluster = next;
        if (cluster == tortoise) break;
        if (++lambda == power) {
            tortoise = cluster;
            power *= 2;
            lambda = 0;
        }
    }
    return runs;
}
