#pragma once
// What a volume's own record of its clusters (a FAT, the exFAT allocation bitmap, the NTFS $Bitmap, the
// HFS+ allocation file) says of them now, and the verdict on a deleted file's copy built on it: the
// clusters a file holds now hold that file's bytes, so a deleted file whose runs reach one of them is
// never passed as whole.

#include <cstdint>

class CFileNode;

class IClusterAllocation {
public:
    virtual ~IClusterAllocation() = default;
    // Whether the record gives the cluster (numbered as DataRun starts count them) to a file now. False
    // when it is free or the record does not say (not read, or the cluster lies past it).
    virtual bool IsInUse(uint64_t runCluster) const = 0;
};

// Clusters of one file checked at most: a run list from a damaged record may claim any length, and
// the check must stay cheap. Clusters past this many are not looked at.
constexpr uint64_t kMaxAllocationChecks = uint64_t{1} << 24;

// The one rule: a deleted file (not a folder, not resident) whose runs reach a cluster the volume gives
// to a file now is marked as content guessed (its copy is said to be not whole). True when it was
// marked so by this check. A live file, a folder, a file without runs and a null node are left as they
// are.
bool MarkDeletedFileOnClustersInUse(CFileNode* node, const IClusterAllocation& allocation);
