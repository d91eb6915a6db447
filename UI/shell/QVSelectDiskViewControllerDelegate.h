#pragma once
// The disk list's messages to its owner (the main window). Both have empty defaults: an owner
// answers only those it cares for.

class DiskVolumeNodeData;
class QVSelectDiskViewController;

class QVSelectDiskViewControllerDelegate {
public:
    virtual ~QVSelectDiskViewControllerDelegate() = default;
    // Never sent by the page; kept for owners that want it.
    virtual void diskViewControllerDidSelectedDisk(QVSelectDiskViewController* page,
                                                   DiskVolumeNodeData* volume)
    {
        (void)page;
        (void)volume;
    }
    // The Scan button of a volume row.
    virtual void diskViewControllerBeginScanDisk(QVSelectDiskViewController* page, DiskVolumeNodeData* volume)
    {
        (void)page;
        (void)volume;
    }
};
