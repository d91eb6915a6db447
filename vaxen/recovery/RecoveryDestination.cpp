/*
 * Decides whether a recovery may write into a folder, by device and by free space. The device
 * check first gathers the kernel names and image paths behind the scanned device, walking through
 * windows and from volumes to their disks, and lets DeviceFamily place the folder against them.
 * Only a folder that passes is then compared by device number, so the second step can refuse but
 * never allow. The space check stands apart and measures the nearest existing part of the path.
 */
#include "recovery/RecoveryDestination.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>

#include "base/EngineLog.h"
#include "devices/CImageFileDevice.h"
#include "devices/CRawDevice.h"
#include "devices/CWindowDevice.h"
#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "enum/DeviceFamily.h"

namespace {

// Windows over windows deeper than this are not followed.
constexpr int kMaxWindowDepth = 16;

// Drops empty names and duplicates, since one device is often reached twice, by its opened path
// and by its record. The order of first finding is kept.
void AddSource(std::vector<std::string>* sources, const std::string& source)
{
    if (source.empty()) return;
    if (std::find(sources->begin(), sources->end(), source) == sources->end()) sources->push_back(source);
}

// The casts are tried one after another, not as alternatives: a window adds its parent's sources
// and then still those of its own record. The depth counts window and volume-to-disk steps
// together, so levels 0 to 16 are visited and a ring of devices ends there.
void CollectSources(IStorageDevice* device, std::vector<std::string>* sources, int depth)
{
    if (!device || depth > kMaxWindowDepth) return;
    if (auto* raw = dynamic_cast<CRawDevice*>(device)) AddSource(sources, raw->GetPath());
    if (auto* image = dynamic_cast<CImageFileDevice*>(device)) AddSource(sources, image->GetPath());
    if (auto* window = dynamic_cast<CWindowDevice*>(device))
        CollectSources(window->GetParent(), sources, depth + 1);
    IStorageDeviceData* data = device->GetDeviceData();
    if (auto* disk = dynamic_cast<IDiskDeviceData*>(data)) {
        if (DiskDeviceRecord* record = disk->GetRecord())
            AddSource(sources, std::string(RecordText(record->bsdName)));
    } else if (auto* volume = dynamic_cast<IVolumeDeviceData*>(data)) {
        if (VolumeDeviceRecord* record = volume->GetRecord()) {
            const std::string own(RecordText(record->bsdName));
            // A volume the kernel shows no node for (read from the table by the engine): its whole disk.
            if (!own.empty()) {
                AddSource(sources, own);
            } else if (record->diskDevice && record->diskDevice != device) {
                CollectSources(record->diskDevice, sources, depth + 1);
            }
        }
    } else if (auto* edi = dynamic_cast<IEDIDeviceData*>(data)) {
        if (EdiImageHeader* record = edi->GetRecord())
            AddSource(sources, std::string(RecordText(record->imagePath)));
    } else if (auto* dmg = dynamic_cast<IDmgDeviceData*>(data)) {
        if (DmgDeviceRecord* record = dmg->GetRecord())
            AddSource(sources, std::string(RecordText(record->imagePath)));
    }
}

// The device numbers the records of the device give (major << 24 | minor), for devices the system's
// lists do not show.
void CollectRecordNumbers(IStorageDevice* device, std::vector<uint32_t>* numbers, int depth)
{
    if (!device || depth > kMaxWindowDepth) return;
    if (auto* window = dynamic_cast<CWindowDevice*>(device))
        CollectRecordNumbers(window->GetParent(), numbers, depth + 1);
    IStorageDeviceData* data = device->GetDeviceData();
    if (auto* disk = dynamic_cast<IDiskDeviceData*>(data)) {
        // A deviceNumber of 0 counts as not given and is left out, so it cannot match a folder.
        if (DiskDeviceRecord* record = disk->GetRecord(); record && record->deviceNumber)
            numbers->push_back(record->deviceNumber);
    } else if (auto* volume = dynamic_cast<IVolumeDeviceData*>(data)) {
        // Only the volume's own number is taken; unlike CollectSources, this does not go on to its
        // disk.
        if (VolumeDeviceRecord* record = volume->GetRecord(); record && record->deviceNumber)
            numbers->push_back(record->deviceNumber);
    }
}

}  // namespace

std::vector<std::string> SourcesOfScannedDevice(IStorageDevice* device)
{
    std::vector<std::string> sources;
    CollectSources(device, &sources, 0);
    return sources;
}

DestinationCheck CheckDestinationDevice(const std::vector<std::string>& scannedSources,
                                        const std::string& folder)
{
    DestinationCheck check;
    // Tested before the sources, so an empty folder is refused even for a device that has none.
    if (folder.empty()) return {DestinationPlace::kUnknownDevice, "no folder"};
    if (scannedSources.empty()) return check;
    const FamilyVerdict verdict = DeviceFamily::Of(scannedSources).Locate(folder);
    switch (verdict.place) {
        case FamilyPlace::kElsewhere:
            // The untouched check still holds kOtherDevice and no reason, which means allowed.
            return check;
        case FamilyPlace::kInFamily:
            check.place = DestinationPlace::kScannedDevice;
            break;
        case FamilyPlace::kUnknown:
            check.place = DestinationPlace::kUnknownDevice;
            break;
    }
    check.reason = verdict.reason;
    WriteLog("%s: %s refused: %s\r\n", "CheckDestinationDevice", folder.c_str(), check.reason.c_str());
    return check;
}

DestinationCheck CheckDestinationDevice(IStorageDevice* scanned, const std::string& folder)
{
    DestinationCheck check = CheckDestinationDevice(SourcesOfScannedDevice(scanned), folder);
    if (!check.Allowed()) return check;
    std::vector<uint32_t> numbers;
    CollectRecordNumbers(scanned, &numbers, 0);
    struct stat st {};
    if (numbers.empty() || ::stat(folder.c_str(), &st) != 0) return check;
    // Packs the folder's device the way the records do, major above bit 24 and minor below: 8:17
    // becomes 0x08000011.
    const uint32_t number = (major(st.st_dev) << 24) | (minor(st.st_dev) & 0xffffff);
    if (std::find(numbers.begin(), numbers.end(), number) != numbers.end()) {
        check.place = DestinationPlace::kScannedDevice;
        check.reason = "the device number of the scanned device's record";
        WriteLog("%s: %s refused: %s\r\n", "CheckDestinationDevice", folder.c_str(), check.reason.c_str());
    }
    return check;
}

DestinationSpace CheckDestinationSpace(const std::string& folder, uint64_t neededBytes)
{
    DestinationSpace space;
    space.neededBytes = neededBytes;
    // The folder may be made by the recovery: the nearest part of its path that exists tells.
    std::string path = folder.empty() ? std::string(".") : folder;
    struct statvfs fs {};
    for (int depth = 0; depth < 4096; ++depth) {
        if (::statvfs(path.c_str(), &fs) == 0) {
            // statvfs counts f_bavail in units of f_frsize; f_bsize stands in when that is 0.
            const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
            // f_bavail leaves out the blocks reserved for the superuser, so the figure is the
            // smaller one even when running as root.
            const uint64_t blocks = fs.f_bavail;
            // A product past 64 bits is held at UINT64_MAX instead of wrapping to a small number,
            // which would refuse a recovery that fits.
            space.freeBytes = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
            space.known = true;
            break;
        }
        // Each failed pass cuts one component: "/mnt/a/b" goes to "/mnt/a", "/mnt", then "/". A
        // relative "a/b" goes to "a", then ".", where the loop's bound ends the retries.
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            path = ".";
        } else if (slash == 0) {
            if (path == "/") break;
            path = "/";
        } else {
            path.resize(slash);
        }
    }
    // Fits() also holds when the free space stayed unknown, so only a measured shortage is logged
    // as refused.
    if (!space.Fits())
        WriteLog("%s: %s refused: %llu bytes to write, %llu free\r\n", "CheckDestinationSpace",
                 folder.c_str(), static_cast<unsigned long long>(neededBytes),
                 static_cast<unsigned long long>(space.freeBytes));
    return space;
}
