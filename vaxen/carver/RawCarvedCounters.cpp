/*
 * Creates the shared counters on first use; BeginScan leaves groupedIdCounter as it stands.
 */
#include "carver/RawCarvedCounters.h"

#include <algorithm>

RawCarvedCounters& RawCarvedCounters::Instance()
{
    static RawCarvedCounters counters;
    return counters;
}

void RawCarvedCounters::BeginScan()
{
    nameCounters.assign(kTypeSlots, 0);
    folderIdCounter = kFirstFolderId;
}
