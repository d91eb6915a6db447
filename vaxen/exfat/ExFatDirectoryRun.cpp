#include "exfat/ExFatDirectoryRun.h"

#include <algorithm>
#include <bit>
#include <utility>

void ExFatDirectoryRun::AddSet(ExFatSetEntry set)
{
    // A set that fails its checksum is listed, but its clusters and size say nothing about the
    // volume's layout.
    const bool trusted = set.checksumFailed == 0;
    if (trusted && set.firstCluster >= 2 && set.firstCluster <= kExFatMaxCluster) {
        lowest = std::min(lowest, set.firstCluster);
        highest = std::max(highest, set.firstCluster);
    }
    if (trusted && !set.lengthPastDevice && set.IsDirectory()) {
        // A folder is a whole number of clusters long.
        const uint32_t low = static_cast<uint32_t>(set.dataLength);
        const uint64_t divisor = low == 0 ? 1 : (uint64_t{1} << std::countr_zero(low));
        largest = std::min(largest, divisor);
    }
    if (!set.inUse) {
        deleted.push_back(std::move(set));
        return;
    }
    // Room for a sector's sets at once while the run is open; Finalize gives back what is not used.
    if (inUse.capacity() == 0) inUse.reserve(kOpenRunSets);
    auto at = std::upper_bound(inUse.begin(), inUse.end(), set.firstCluster,
                               [](uint32_t c, const ExFatSetEntry& e) { return c < e.firstCluster; });
    if (set.IsDirectory()) subFolders.push_back(set.firstCluster);
    inUse.insert(at, std::move(set));
}

void ExFatDirectoryRun::Finalize(uint32_t sectorShift)
{
    // A contiguous file of L bytes at cluster c followed by a file at c + d needs clusters of at
    // least L / d bytes. The cluster size is narrowed only as far as two files ask: one length
    // alone may be wrong (bit rot, a size written wrong with its checksum), and it must not cost
    // the folder its other files.
    uint64_t most = 0, second = 0;
    const ExFatSetEntry* earlier = nullptr;
    for (const ExFatSetEntry& set : inUse) {
        if (set.firstCluster < 2 || set.firstCluster > kExFatMaxCluster || set.checksumFailed) continue;
        if (earlier && earlier->contiguous && !earlier->lengthPastDevice) {
            const uint64_t d = set.firstCluster - earlier->firstCluster;
            if (d != 0) {
                const uint64_t m = (earlier->dataLength + d - 1) / d;
                if (m > most) {
                    second = most;
                    most = m;
                } else if (m > second) {
                    second = m;
                }
            }
        }
        earlier = &set;
    }
    if (second > smallest)
        smallest = second > kExFatMaxClusterBytes ? kExFatMaxClusterBytes * 2 : std::bit_ceil(second);
    if (inUse.capacity() > inUse.size()) inUse.shrink_to_fit();
    smallest = std::max<uint64_t>(1, smallest >> sectorShift);
    largest = largest >> sectorShift;
}
