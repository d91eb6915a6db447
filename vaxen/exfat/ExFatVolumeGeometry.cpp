#include "exfat/ExFatVolumeGeometry.h"

#include <algorithm>
#include <unordered_set>

#include "devices/IStorageDevice.h"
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

void LoadExFatAllocationBitmap(IStorageDevice* device, ExFatVolumeGeometry& geometry, uint32_t firstCluster,
                               uint64_t length)
{
    geometry.allocationBitmap.clear();
    const uint64_t heapEnd = uint64_t{geometry.clusterCount} + 2;
    const uint64_t needed = std::min<uint64_t>(length, (uint64_t{geometry.clusterCount} + 7) / 8);
    if (!device || needed == 0 || needed > kExFatMaxBitmapBytes || geometry.clusterSize == 0 ||
        geometry.sectorsPerCluster == 0)
        return;
    std::vector<uint8_t> bitmap;
    std::vector<uint8_t> buffer(geometry.clusterSize);
    uint32_t cluster = firstCluster;
    while (bitmap.size() < needed) {
        if (cluster < 2 || cluster >= heapEnd) return;
        if (!device->ReadSectors(buffer.data(), static_cast<int64_t>(ExFatClusterToSector(geometry, cluster)),
                                 geometry.sectorsPerCluster))
            return;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), needed - bitmap.size()));
        bitmap.insert(bitmap.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
        const uint32_t next = geometry.clusterMap.GetFatEntry(cluster);
        cluster = next >= 2 && next < heapEnd && next != cluster ? next : cluster + 1;
    }
    geometry.allocationBitmap = std::move(bitmap);
    geometry.placementBudget = 4 * uint64_t{geometry.clusterCount} + (uint64_t{1} << 20);
}

bool ExFatClusterInUse(const ExFatVolumeGeometry& geometry, uint32_t cluster)
{
    if (cluster < 2) return false;
    const uint64_t bit = uint64_t{cluster} - 2;
    if (bit / 8 >= geometry.allocationBitmap.size()) return false;
    return (geometry.allocationBitmap[bit / 8] >> (bit % 8)) & 1;
}

bool ExFatClusterKnownFree(const ExFatVolumeGeometry& geometry, uint32_t cluster)
{
    if (cluster < 2 || uint64_t{cluster} >= uint64_t{geometry.clusterCount} + 2) return false;
    const uint64_t bit = uint64_t{cluster} - 2;
    if (bit / 8 >= geometry.allocationBitmap.size()) return false;
    return !((geometry.allocationBitmap[bit / 8] >> (bit % 8)) & 1);
}

namespace {

// A deleted file's runs: its chain while the chain links free clusters, then the free clusters
// that follow. Stops when the length is covered, the heap ends or the budget is spent.
void PlaceDeletedFile(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set, IDataRunList* runs,
                      bool* guessed)
{
    const uint64_t clusterSize = geometry.clusterSize ? geometry.clusterSize : 512;
    // Clusters past the bitmap are not known to be free: the placement ends there.
    const uint64_t heapEnd =
        std::min(uint64_t{geometry.clusterCount}, uint64_t{geometry.allocationBitmap.size()} * 8) + 2;
    uint64_t remaining = set.dataLength;
    uint64_t cluster = set.firstCluster;
    bool following = true;
    std::unordered_set<uint64_t> seen;
    while (cluster < heapEnd) {
        const DataRun run{static_cast<int64_t>(cluster) - 2, 1};
        runs->AddRun(&run);
        if (remaining <= clusterSize) return;
        remaining -= clusterSize;
        if (following) {
            // A link to a cluster in use is stale (the cluster went to another file), and so is
            // one back to a cluster passed: the chain is left there.
            seen.insert(cluster);
            const uint32_t next = geometry.clusterMap.GetFatEntry(static_cast<uint32_t>(cluster));
            if (geometry.placementBudget != 0 && next < heapEnd && ExFatClusterKnownFree(geometry, next) &&
                !seen.count(next)) {
                --geometry.placementBudget;
                cluster = next;
                continue;
            }
            // A file whose clusters the FAT chains was stored so because they do not follow one
            // another (a writer marks a file in one piece as such): with its chain cleared, as a
            // deletion leaves it, the clusters that follow are a guess.
            if (guessed && next != cluster + 1) *guessed = true;
            following = false;
        }
        uint64_t next = cluster + 1;
        for (;; ++next) {
            if (next >= heapEnd || geometry.placementBudget == 0) return;
            --geometry.placementBudget;
            if (!ExFatClusterInUse(geometry, static_cast<uint32_t>(next))) break;
            if (guessed) *guessed = true;
        }
        cluster = next;
    }
}

}  // namespace

void MarkExFatOverruns(const std::vector<ExFatSetEntry*>& sets, uint64_t clusterSize)
{
    if (clusterSize == 0) return;
    std::vector<uint32_t> starts;
    // A set that fails its checksum may name a wrong first cluster: it cuts no other file short.
    for (const ExFatSetEntry* set : sets)
        if (set->inUse && !set->checksumFailed && set->firstCluster >= 2 &&
            set->firstCluster <= kExFatMaxCluster)
            starts.push_back(set->firstCluster);
    std::sort(starts.begin(), starts.end());
    for (ExFatSetEntry* set : sets) {
        set->overrunCluster = 0;
        if (!set->inUse || !set->contiguous || set->IsDirectory() || set->firstCluster < 2 ||
            set->firstCluster > kExFatMaxCluster || set->dataLength <= clusterSize)
            continue;
        const uint64_t last = set->firstCluster + (set->dataLength - 1) / clusterSize;
        auto next = std::upper_bound(starts.begin(), starts.end(), set->firstCluster);
        if (next != starts.end() && *next <= last) set->overrunCluster = *next;
    }
}

IDataRunList* BuildExFatDataRuns(ExFatVolumeGeometry& geometry, const ExFatSetEntry& set, bool* guessed)
{
    IDataRunList* runs = CreateDataRunList();
    if (!runs) return nullptr;
    if (set.IsDirectory()) return runs;
    if (set.firstCluster < 2 || set.firstCluster > kExFatMaxCluster) return runs;
    if (static_cast<int64_t>(set.dataLength) <= 0) return runs;
    const uint64_t clusterSize = geometry.clusterSize ? geometry.clusterSize : 512;
    // A length past the device is not the file's: what is read for it is a guess.
    if (set.lengthPastDevice && guessed) *guessed = true;
    if (set.contiguous) {
        // A length past the heap's end gives the clusters up to that end, no more.
        const uint64_t heapEnd = uint64_t{geometry.clusterCount} + 2;
        if (set.firstCluster >= heapEnd && geometry.clusterCount != 0) return runs;
        uint64_t clusters = set.dataLength / clusterSize + (set.dataLength % clusterSize ? 1 : 0);
        if (geometry.clusterCount != 0) clusters = std::min(clusters, heapEnd - set.firstCluster);
        // A length that runs into the next file of the folder stops before that file's clusters:
        // they are its neighbour's, and the copy is marked as not known to be whole. (A set that
        // fails its checksum may have its first cluster wrong instead: it is read as it says,
        // marked as placed by guess.)
        if (set.overrunCluster > set.firstCluster && !set.checksumFailed) {
            clusters = std::min<uint64_t>(clusters, set.overrunCluster - set.firstCluster);
            if (guessed) *guessed = true;
        }
        const DataRun run{int64_t{set.firstCluster} - 2, clusters};
        runs->AddRun(&run);
        return runs;
    }
    if (!set.inUse && !geometry.allocationBitmap.empty()) {
        PlaceDeletedFile(geometry, set, runs, guessed);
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
        if (next < 2 || next > kExFatMaxCluster || uint64_t{next} >= uint64_t{geometry.clusterCount} + 2)
            break;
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
