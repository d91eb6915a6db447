#pragma once
// Pieces both recovery controllers use.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "devices/DeviceIo.h"
#include "devices/FileSystemType.h"
#include "recovery/IRestoreContext.h"

class IProgress;
class IStorageDevice;

namespace recovery_detail {

// The root label of the device's trees: a listed volume's display name, an image's name, else "".
std::string DeviceNameOf(IStorageDevice* device);
// The FileSystemType of a volume device's record; kFileSystemUnknown without one.
FileSystemType VolumeFileSystemTypeOf(IStorageDevice* device);
// Sends a zeroed record of that kind with total, done and code.
void SendRecord(IProgress* progress, uint32_t kind, uint64_t total, uint64_t done, ResultCode code);
// Gives the tree builders the home of the process's real user as the trash home, unless the
// application set one (SetTrashHomeFolder) before the scan.
void SetDefaultTrashHome();
// Copies the saved partition records of every tree type from the context.
std::map<uint32_t, std::vector<SavedPartitionImage>> CopySavedPartitions(IRestoreContext* context);
// Whether nothing of the device can be read: its first sector failed its own read, and reads of its
// middle and last sectors fail too (each waited for a few seconds at most). A disk with a bad area at
// its start answers one of them; a dead one, or one whose every read fails, none. A disk that died
// after its start was read is not such a disk: what was read of it stands.
bool DeviceCouldNotBeRead(IStorageDevice* device);
// While an operation reads a device: once the device stops answering (ScopedDeviceSilenceWatch), the
// operation's progress sink is told, when it can pause the operation (IDeviceSilenceSink), and the
// engine log says so. what names the operation in the log ("quick scan", "recovery").
class ScopedSilencePause {
public:
    ScopedSilencePause(IProgress* progress, const char* what);

private:
    ScopedDeviceSilenceWatch m_watch;
};

}  // namespace recovery_detail
