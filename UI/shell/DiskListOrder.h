#pragma once
// The order of the disk list across rebuilds: a device coming or going elsewhere must not move the
// rows someone is looking at (and about to click).

#include <vector>

#include "devices/DiskVolumeNodeData.h"

// The new records in the order the list shows: the disks still listed where they were shown (a disk
// is the same by its kernel name or image path and device number, also when its size changed), then
// the new disks in the order given; within a disk, its volumes still listed where they were shown
// (by identity), then its new volumes. Gone disks and volumes are left out.
std::vector<DiskVolumeNodePtr> KeepShownOrder(const std::vector<DiskVolumeNodePtr>& shown,
                                              std::vector<DiskVolumeNodePtr> fresh);
