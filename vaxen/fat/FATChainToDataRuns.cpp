#include "fat/FATChainToDataRuns.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>

#include "fat/IFATTable.h"
#include "nodes/IDataRunList.h"

FATChainToDataRuns::FATChainToDataRuns(IFATTable* table, uint32_t sectorSize, uint32_t sectorsPerCluster,
                                       uint64_t volumeSectorCount)
    : m_table(table),
      m_sectorSize(sectorSize),
      m_sectorsPerCluster(sectorsPerCluster),
      m_volumeSectorCount(volumeSectorCount)
{
}

bool FATChainToDataRuns::RunInsideVolume(uint64_t cluster, uint64_t length) const
{
    // (start + length) x sectors per cluster must not pass the volume's end; all
    // in 64 bits, so no product can wrap below the bound.
    if (cluster < 2) return false;
    const unsigned __int128 end =
        (static_cast<unsigned __int128>(cluster - 2) + length) * m_sectorsPerCluster;
    return end <= m_volumeSectorCount;
}

bool FATChainToDataRuns::TakeStep() const
{
    if (!m_stepBudget) return true;
    if (*m_stepBudget == 0) return false;
    --*m_stepBudget;
    return true;
}

IDataRunList* FATChainToDataRuns::BuildRunList(uint32_t firstCluster, uint64_t sizeBytes, bool deleted,
                                               bool* chainBroken) const
{
    if (chainBroken) *chainBroken = false;
    if (!m_table || m_volumeSectorCount == 0 || m_sectorsPerCluster == 0 || m_sectorSize == 0) return nullptr;
    if (firstCluster < 2) return nullptr;
    bool broken = false;
    IDataRunList* list = deleted ? BuildTolerant(firstCluster, sizeBytes, &broken)
                                 : BuildStrict(firstCluster, sizeBytes, &broken);
    if (chainBroken) *chainBroken = list && broken;
    return list;
}

IDataRunList* FATChainToDataRuns::BuildStrict(uint32_t firstCluster, uint64_t sizeBytes,
                                              bool* chainBroken) const
{
    const uint64_t bytesPerCluster = uint64_t{m_sectorSize} * m_sectorsPerCluster;
    // A sound chain visits each cluster of the volume at most once.
    const uint64_t maxSteps = m_volumeSectorCount / m_sectorsPerCluster + 2;
    IDataRunList* list = CreateDataRunList();
    if (!list) return nullptr;
    uint64_t runStart = firstCluster;  // cluster number, not yet relative to cluster 2
    uint64_t runLength = 1;
    uint64_t gathered = 0;
    uint32_t c = firstCluster;
    // Runs already closed, first cluster -> last cluster. A table checked whole
    // when it was loaded holds no chain that loops or holds the value 1; a table
    // too long for that check (a windowed FAT32 copy) is checked here, chain by
    // chain. A chain that fails is not used: the file is taken as contiguous from
    // its first cluster, as when the table is missing.
    std::map<uint64_t, uint64_t> closed;
    auto visited = [&](uint64_t cluster) {
        if (cluster >= runStart && cluster <= c) return true;  // the current run ends at c
        auto after = closed.upper_bound(cluster);
        return after != closed.begin() && cluster <= std::prev(after)->second;
    };
    // A chain through a joined cluster is kept only when its length agrees with the size.
    const uint64_t needed = sizeBytes / bytesPerCluster + (sizeBytes % bytesPerCluster ? 1 : 0);
    bool joined = m_table->IsJoined(firstCluster);
    bool chainOnly = false;
    uint64_t clusters = 1;
    auto fallBack = [&]() {
        // The chain is not used: the file is taken as contiguous from its first cluster.
        list->Release();
        list = CreateDataRunList();
        runStart = firstCluster;
        gathered = 0;
        *chainBroken = true;
        return list != nullptr;
    };
    for (uint64_t step = 0; step < maxSteps && TakeStep(); ++step) {
        const uint32_t next = m_table->GetNextCluster(c);
        const bool ends = next < 2 || next >= kFATEndOfChain;
        if (next == kFATBrokenEntry || (!ends && visited(next))) {
            if (!fallBack()) return nullptr;
            break;
        }
        if (ends) {
            if (joined && clusters != needed && !fallBack()) return nullptr;
            if (clusters < needed) {
                *chainBroken = true;
                // An end-of-chain mark before the size is covered: the table says where the file
                // ends, and a size past it is wrong. The copy holds the chain, no more (as with a
                // size the volume cannot hold). A chain cut by a free or unreadable entry (a
                // cleared table) goes on as contiguous, which is a guess.
                if (next >= kFATEndOfChain && !joined) chainOnly = true;
            }
            break;
        }
        joined = joined || m_table->IsJoined(next);
        if (next == c + 1) {
            ++runLength;
        } else {
            if (!RunInsideVolume(runStart, runLength)) {
                list->Release();
                return nullptr;
            }
            if (clusters >= needed && joined) {
                // The chain goes on past the size through a cluster another chain reaches.
                if (!fallBack()) return nullptr;
                break;
            }
            const DataRun run{static_cast<int64_t>(runStart - 2), runLength};
            list->AddRun(&run);
            gathered += runLength * bytesPerCluster;
            if (gathered >= sizeBytes) return list;
            closed.emplace(runStart, c);
            runStart = next;
            runLength = 1;
        }
        ++clusters;
        c = next;
    }
    // The last run covers exactly what is still missing, however long the chain was.
    const uint64_t missing = sizeBytes > gathered ? sizeBytes - gathered : 0;
    runLength = missing / bytesPerCluster + (missing % bytesPerCluster ? 1 : 0);
    if (chainOnly && c >= runStart) runLength = std::min<uint64_t>(runLength, uint64_t{c} - runStart + 1);
    if (runLength > 0 && !RunInsideVolume(runStart, runLength) && c >= runStart) {
        // A size the volume cannot hold: the chain is all there is to go by, so the file keeps
        // the clusters its chain gave and no guessed tail; it is marked, and its copy ends there.
        runLength = uint64_t{c} - runStart + 1;
        *chainBroken = true;
    }
    if (runLength > 0) {
        if (!RunInsideVolume(runStart, runLength)) {
            list->Release();
            return nullptr;
        }
        const DataRun run{static_cast<int64_t>(runStart - 2), runLength};
        list->AddRun(&run);
    }
    if (!list->GetFirstRun()) {
        list->Release();
        return nullptr;
    }
    return list;
}

IDataRunList* FATChainToDataRuns::BuildTolerant(uint32_t firstCluster, uint64_t sizeBytes,
                                                bool* guessed) const
{
    const uint64_t bytesPerCluster = uint64_t{m_sectorSize} * m_sectorsPerCluster;
    IDataRunList* list = CreateDataRunList();
    if (!list) return nullptr;
    uint64_t gathered = 0;
    uint64_t c = firstCluster;
    bool following = true;
    // Clusters reached through the table; a chain that comes back to one of
    // them is left and the walk goes on with the free clusters that follow.
    std::unordered_set<uint64_t> seen;
    while (gathered < sizeBytes && RunInsideVolume(c, 1)) {
        if (!following) {
            // The rest lies in the free clusters that follow: a cluster the table gives to
            // a live file (or marks bad) holds that file's bytes, not this one's, and is
            // skipped. Once the step budget is spent, the rest is taken as consecutive
            // clusters, up to what is missing, the volume's end or the cluster numbers that
            // are marks.
            if (c >= kFATBadCluster) break;
            if (!TakeStep()) {
                const uint64_t missing = (sizeBytes - gathered) / bytesPerCluster +
                                         ((sizeBytes - gathered) % bytesPerCluster ? 1 : 0);
                const uint64_t inVolume = m_volumeSectorCount / m_sectorsPerCluster - (c - 2);
                const DataRun run{static_cast<int64_t>(c - 2),
                                  std::min({missing, inVolume, kFATBadCluster - c})};
                list->AddRun(&run);
                *guessed = true;
                break;
            }
            if (m_table->GetNextCluster(static_cast<uint32_t>(c)) != 0) {
                *guessed = true;
            } else {
                const DataRun run{static_cast<int64_t>(c - 2), 1};
                list->AddRun(&run);
                gathered += bytesPerCluster;
            }
            ++c;
            continue;
        }
        if (c != kFATBadCluster) {
            const DataRun run{static_cast<int64_t>(c - 2), 1};
            list->AddRun(&run);
            gathered += bytesPerCluster;
        }
        uint64_t next = c + 1;
        if (!TakeStep()) following = false;
        if (following) {
            seen.insert(c);
            const uint32_t entry = m_table->GetNextCluster(static_cast<uint32_t>(c));
            // A cleared entry, an end or bad mark, or a cluster outside the volume
            // ends the chain: the rest is taken from the free clusters that follow.
            if (entry < 2 || entry >= kFATBadCluster || !RunInsideVolume(entry, 1) || seen.count(entry)) {
                following = false;
            } else {
                next = entry;
            }
        }
        c = next;
        if (c >= 0x0FFFFFFF) break;
    }
    if (!list->GetFirstRun()) {
        list->Release();
        return nullptr;
    }
    return list;
}
