/*
 * Answers partition queries with zero, leaving the caller's array untouched, and creates the
 * searchers, the quick one as null.
 */
#include "apfs/APFSDeepScan.h"

#include <new>

uint64_t APFSDeepScan::GetPartitions(CSearchedPartitionInfo** /*partitions*/, int32_t /*capacity*/)
{
    return 0;
}

IQuickFileSystemSearchController* CreateAPFSQuickSearch()
{
    return nullptr;
}

ICompleteFileSystemSearchController* CreateAPFSDeepScan()
{
    return new (std::nothrow) APFSDeepScan();
}
