#pragma once
// Helpers shared by the bridge's scan-operation tests: a volume device over an image with the record
// the disk list would give it, and the files a scan lists.

#include <map>
#include <memory>
#include <string>

#include "devices/CVolumeDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/IFileNode.h"
#include "ops/QVUIPublic.h"
#include "ops/QVUIScan.h"

namespace scantest {

// A FAT32 volume named name over path, opened, with its device record.
inline std::unique_ptr<CVolumeDevice> OpenVolume(const std::string& path, const char* name = "CARD")
{
    std::unique_ptr<CVolumeDevice> volume(CreateVolumeDevice(path.c_str()));
    if (!volume || !volume->Open(nullptr)) return nullptr;
    auto* record = new VolumeDeviceRecord();
    record->fileSystemType = kFileSystemFAT32;
    CopyRecordText(record->displayName, name);
    CopyRecordText(record->volumeName, name);
    record->sectorSize = volume->GetSectorSize();
    record->sectorCount = volume->GetSectorCount();
    volume->SetDeviceData(CreateVolumeDeviceData(record));
    return volume;
}

// "path size" of every file below the scan's roots, from the scan's own category map.
inline std::map<std::string, uint64_t> FoundFiles()
{
    std::map<std::string, uint64_t> out;
    for (const auto& [bit, nodes] : SharedUIScan().GetTypeNodeMap()) {
        for (IFileNode* node : nodes) out[QVUIPublic::GetPathByFileNode(node)] = node->GetSize();
    }
    return out;
}

}  // namespace scantest
