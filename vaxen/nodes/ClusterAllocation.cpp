/*
 * Walks the runs of a deleted file and marks the node at the first cluster that the volume's
 * allocation record gives to a file now.
 */
#include "nodes/ClusterAllocation.h"

#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"

bool MarkDeletedFileOnClustersInUse(CFileNode* node, const IClusterAllocation& allocation)
{
    if (!node || !node->IsDeleted() || node->IsDirectory()) return false;
    IDataRunList* own = node->GetDataRunList();
    if (!own || own->IsResident()) return false;
    // The node's list has one cursor for everyone: a copy is walked.
    RunListCopy runs = CopyOfRunList(own);
    if (!runs) return false;
    // Shared by all runs, not renewed for each: a first run of 2^24 free clusters uses it up, and
    // later runs go unchecked.
    uint64_t budget = kMaxAllocationChecks;
    for (const DataRun* run = runs->GetFirstRun(); run && budget != 0; run = runs->GetNextRun()) {
        if (run->start < 0) continue;  // a hole holds no cluster
        const uint64_t start = static_cast<uint64_t>(run->start);
        for (uint64_t i = 0; i < run->length && budget != 0; ++i, --budget) {
            if (start + i < start) break;
            if (allocation.IsInUse(start + i)) {
                node->SetContentGuessed(true);
                return true;
            }
        }
    }
    return false;
}
