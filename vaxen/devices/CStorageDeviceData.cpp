/*
 * Builds the holder that takes ownership of each kind of record, returned as a raw pointer the
 * caller must free, and seeds a volume record from a partition's.
 */
#include "devices/CStorageDeviceData.h"

#include <cstring>

IDiskDeviceData* CreateDiskDeviceData(DiskDeviceRecord* record)
{
    return new CDiskDeviceData(record);
}
IPartitionDeviceData* CreatePartitionDeviceData(PartitionDeviceRecord* record)
{
    return new CPartitionDeviceData(record);
}
IVolumeDeviceData* CreateVolumeDeviceData(VolumeDeviceRecord* record)
{
    return new CVolumeDeviceData(record);
}
IEDIDeviceData* CreateEdiDeviceData(EdiImageHeader* record)
{
    return new CEdiDeviceData(record);
}
IDmgDeviceData* CreateDmgDeviceData(DmgDeviceRecord* record)
{
    return new CDmgDeviceData(record);
}

ResultCode FillVolumeRecordFromPartition(VolumeDeviceRecord* target, const PartitionDeviceRecord& source)
{
    if (!target) return KV_RESULT(kModuleEnum, kReasonBadArgument);
    // Only a target whose state word is still zero is filled; otherwise it is left untouched. As
    // the source's word is copied next, a second call on the same target is refused if that word
    // was nonzero.
    if (target->stateWord != 0) return KV_RESULT(kModuleEnum, kReasonNotSupported);
    target->stateWord = source.stateWord;
    target->fileSystemType = source.fileSystemType;
    CopyRecordText(target->volumeName, RecordText(source.volumeName));
    // A zero first element is enough to empty each of these two texts; older characters may remain
    // behind it.
    target->displayName[0] = 0;
    target->bsdName[0] = 0;
    target->sectorSize = source.sectorSize;
    target->sectorCount = source.sectorCount;
    target->deviceNumber = source.deviceNumber;
    target->diskDevice = source.diskDevice;
    target->partitionId = source.partitionIndex;
    std::memcpy(target->partitionTypeGuid, source.partitionTypeGuid, kGuidSize);
    std::memcpy(target->uniquePartitionGuid, source.uniquePartitionGuid, kGuidSize);
    CopyRecordText(target->applePartitionType, RecordText(source.applePartitionType));
    target->firstSector = source.firstSector;
    target->mounted = 0;
    return kResultOk;
}
