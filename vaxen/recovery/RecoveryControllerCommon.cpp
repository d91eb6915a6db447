/*
 * Small steps shared by the recovery controllers: labelling a device, telling its file system,
 * sending progress and judging whether a device still answers. The device lookups pick the kind of
 * data object by dynamic_cast, so a missing or different record ends in an empty or unknown
 * answer. ScopedSilencePause is the one piece with a lifetime: its watch lasts as long as the
 * object.
 */
#include "recovery/RecoveryControllerCommon.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "base/EngineLog.h"
#include "base/SystemHelpers.h"
#include "devices/CBadSectorMap.h"
#include "devices/CVolumeDevice.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "nodes/CDirectoryTreeBuilder.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDeviceSilenceSink.h"
#include "nodes/IProgress.h"

namespace recovery_detail {

std::string DeviceNameOf(IStorageDevice* device)
{
    if (!device) return {};
    if (device->GetDeviceType() == kStorageDeviceVolume) {
        auto* data = dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData());
        VolumeDeviceRecord* record = data ? data->GetRecord() : nullptr;
        // A volume gives its label only while stateWord is 0; otherwise the text stays empty.
        if (record && record->stateWord == 0) return std::string(RecordText(record->displayName));
    } else if (device->GetDeviceType() == kStorageDeviceEdi) {
        auto* data = dynamic_cast<IEDIDeviceData*>(device->GetDeviceData());
        EdiImageHeader* record = data ? data->GetRecord() : nullptr;
        if (record) return std::string(RecordText(record->imageName));
    }
    return {};
}

FileSystemType VolumeFileSystemTypeOf(IStorageDevice* device)
{
    auto* data = device ? dynamic_cast<IVolumeDeviceData*>(device->GetDeviceData()) : nullptr;
    VolumeDeviceRecord* record = data ? data->GetRecord() : nullptr;
    return record ? record->fileSystemType : kFileSystemUnknown;
}

void SetDefaultTrashHome()
{
    SetDefaultTrashHomeFolder(HomeFolderOfRealUser());
}

void SendRecord(IProgress* progress, uint32_t kind, uint64_t total, uint64_t done, ResultCode code)
{
    if (!progress) return;
    // The braces zero the fields not set below. The record lives in this stack frame, so a sink
    // that needs it later must copy it.
    ProgressRecord record{};
    record.kind = kind;
    record.total = total;
    record.done = done;
    record.code = code;
    progress->UpdateProgress(&record);
}

std::map<uint32_t, std::vector<SavedPartitionImage>> CopySavedPartitions(IRestoreContext* context)
{
    std::map<uint32_t, std::vector<SavedPartitionImage>> copies;
    if (!context) return copies;
    for (uint32_t type = kSearcherHFSPlus; type < kSearcherNone; ++type) {
        copies[type] = context->GetSavedPartitions(type);
    }
    return copies;
}

bool DeviceCouldNotBeRead(IStorageDevice* device)
{
    if (!device) return false;
    CBadSectorMap known;
    device->AddKnownUnreadable(&known);
    const uint64_t count = device->GetSectorCount();
    const uint32_t size = device->GetSectorSize();
    // Sector 0 is judged from failures already recorded, and the 64 KiB limit bounds the buffer
    // made below.
    if (!known.Contains(0) || count == 0 || size == 0 || size > (1u << 16)) return false;
    // Bounded as a listing's reads are: a device that holds a probe is asked nothing more.
    ScopedListingReads bounded(std::chrono::seconds(5));
    std::vector<uint8_t> sector(size);
    // One successful read settles that the device is readable. With 1000 sectors, 500 and 999 are
    // tried.
    for (const uint64_t at : {count / 2, count - 1})
        if (device->ReadSectors(sector.data(), static_cast<int64_t>(at), 1)) return false;
    return true;
}

// The callback keeps both pointers, so progress and what must outlive this object.
ScopedSilencePause::ScopedSilencePause(IProgress* progress, const char* what)
    : m_watch([progress, what](int64_t since, uint64_t bytes) {
          // The clamp to 0 keeps a clock set back from logging a negative wait.
          WriteLog(
              "%s: the device stopped answering (no answer for %lld s)%s\n", what,
              static_cast<long long>(std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)) - since)),
              dynamic_cast<IDeviceSilenceSink*>(progress) ? "; it pauses" : "");
          if (auto* sink = dynamic_cast<IDeviceSilenceSink*>(progress)) sink->NoteDeviceSilent(since, bytes);
      })
{
}

}  // namespace recovery_detail
