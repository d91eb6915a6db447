/*
 * Duplicates a FAT volume's partition record field by field into a separate object, so later
 * changes to either one do not reach the other.
 */
#include "fat/CFATSearchedPartitionInfo.h"

#include <new>

CFATSearchedPartitionInfo* CFATSearchedPartitionInfo::CreateCopy() const
{
    auto* copy = new (std::nothrow) CFATSearchedPartitionInfo(sectorSize);
    if (!copy) return nullptr;
    // A field added to the record needs a line here too, or copies silently keep its default.
    copy->partitionIndex = partitionIndex;
    copy->fileSystemType = fileSystemType;
    copy->sectorsPerCluster = sectorsPerCluster;
    copy->startSector = startSector;
    copy->volumeStartSector = volumeStartSector;
    copy->sectorCount = sectorCount;
    copy->reservedSectors = reservedSectors;
    copy->sectorsPerFAT = sectorsPerFAT;
    copy->clusterCount = clusterCount;
    copy->rootLocation = rootLocation;
    copy->evidenceFlags = evidenceFlags;
    return copy;
}
