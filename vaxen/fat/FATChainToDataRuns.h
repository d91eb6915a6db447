#pragma once
// Turns a file's cluster chain into the data runs by which it is read back.
// Runs count clusters from cluster 2 (start = cluster - 2), so a reader adds a
// run's start x sectors per cluster to the partition's startSector.

#include <cstdint>

class IDataRunList;
class IFATTable;

class FATChainToDataRuns {
public:
    // table is not owned and may be null (then nothing is built).
    // volumeSectorCount bounds every run: no run may end past it.
    FATChainToDataRuns(IFATTable* table, uint32_t sectorSize, uint32_t sectorsPerCluster,
                       uint64_t volumeSectorCount);

    // The runs of a file whose chain starts at firstCluster and holds sizeBytes bytes; a new list
    // owned by the caller, or null.
    // Live files (deleted false) follow the chain strictly: a chain that leaves the volume gives null;
    // the last run is set to cover exactly the bytes still missing, so a chain that ends early is
    // taken as contiguous (when that would pass the volume's end, the size is impossible and the file
    // keeps only the clusters its chain gave); a chain that comes back to one of its clusters or holds
    // the value 1 is not used, and the file is taken as contiguous from firstCluster.
    // A chain that runs through a cluster another chain also reaches (a join: one of the two is
    // wrong) is used only when its length agrees with the size; otherwise it is not used either.
    // Deleted files (deleted true) follow the chain while it has entries and go on with the free
    // clusters that follow where the table is cleared: clusters the table gives to live files are
    // skipped; null when nothing was gathered.
    // *chainBroken (when given) tells whether a live file's chain was not used, or ended before the
    // size was covered, or a deleted file's clusters were placed past clusters in use, so that (some
    // of) its content is a guess.
    IDataRunList* BuildRunList(uint32_t firstCluster, uint64_t sizeBytes, bool deleted,
                               bool* chainBroken = nullptr) const;

    // Steps through the table that all lists built from here may take together (not owned; null:
    // no limit). A hostile directory can make thousands of entries start one long fragmented
    // chain; once the budget is spent, chains are no longer followed and the rest of each file is
    // taken as consecutive clusters, as for a chain that ends early.
    void SetStepBudget(uint64_t* budget) { m_stepBudget = budget; }

private:
    IDataRunList* BuildStrict(uint32_t firstCluster, uint64_t sizeBytes, bool* chainBroken) const;
    IDataRunList* BuildTolerant(uint32_t firstCluster, uint64_t sizeBytes, bool* guessed) const;
    // Whether the run of length clusters starting at cluster (>= 2) lies inside the volume.
    bool RunInsideVolume(uint64_t cluster, uint64_t length) const;

    IFATTable* m_table;
    uint32_t m_sectorSize;
    uint32_t m_sectorsPerCluster;
    uint64_t m_volumeSectorCount;
    uint64_t* m_stepBudget = nullptr;

    // Takes one step of the budget; false when none is left.
    bool TakeStep() const;
};
