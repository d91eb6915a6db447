#include "exfat/CExFatVolumeAnalyzer.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "base/Utf8Text.h"
#include "devices/IStorageDevice.h"
#include "exfat/CExFatBootSector.h"

namespace {

constexpr size_t kEntrySize = 32;
constexpr uint8_t kEndOfFolder = 0x00;
constexpr uint8_t kVolumeLabelEntry = 0x83;
constexpr uint8_t kMaxLabelUnits = 11;
// Formatters put the label entry first; the bitmap and up-case entries follow it. One 4 KiB read
// covers 128 entries, far more than come before the label.
constexpr uint32_t kLabelSearchBytes = 4096;

// The label from the root folder's first cluster; empty when it cannot be read.
std::string ReadExFatLabel(IStorageDevice* device, uint64_t startSector, const CExFatBootSector& boot)
{
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t clusterSectors = boot.GetSectorsPerCluster();
    if (sectorSize == 0 || clusterSectors == 0 || boot.rootCluster < 2 ||
        boot.rootCluster - 2 >= uint64_t{boot.clusterCount})
        return {};
    // The boot-sector check bounds the heap offset and cluster size, so this cannot overflow.
    const uint64_t first =
        startSector + boot.clusterHeapOffset + (uint64_t{boot.rootCluster} - 2) * clusterSectors;
    const uint64_t sectors =
        std::min<uint64_t>(clusterSectors, std::max<uint32_t>(1, kLabelSearchBytes / sectorSize));
    if (first > static_cast<uint64_t>(INT64_MAX) || first + sectors > device->GetSectorCount()) return {};
    std::vector<uint8_t> bytes(sectors * sectorSize);
    if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(first), sectors)) return {};
    return ExFatLabelFromEntries(bytes);
}

}  // namespace

std::string ExFatLabelFromEntries(std::span<const uint8_t> bytes)
{
    for (size_t offset = 0; offset + kEntrySize <= bytes.size(); offset += kEntrySize) {
        const uint8_t type = bytes[offset];
        if (type == kEndOfFolder) break;
        if (type != kVolumeLabelEntry) continue;
        const uint8_t count = std::min(bytes[offset + 1], kMaxLabelUnits);
        uint16_t units[kMaxLabelUnits];
        for (uint8_t i = 0; i < count; ++i) units[i] = LoadLE16(&bytes[offset + 2 + 2 * size_t{i}]);
        return Utf16ToUtf8(units, count);
    }
    return {};
}

void CExFatVolumeAnalyzer::GetVolumeName(char* buffer, int32_t size)
{
    // A buffer without room for a character and its terminator is left alone.
    if (size < 2) return;
    CopyVolumeLabel(buffer, size, m_label);
}

IVolumeAnalyze* CreateExFatVolumeAnalyzer(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return nullptr;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return nullptr;
    // The main boot region, or the backup where the main one fails its checksum.
    ExFatBootRegionRead region;
    if (ReadExFatBootRegion(device, startSector, &region) != ParseResult::kValid) return nullptr;
    const CExFatBootSector& boot = region.boot;
    const uint64_t onDevice =
        device->GetSectorCount() > startSector ? device->GetSectorCount() - startSector : 0;
    return new (std::nothrow)
        CExFatVolumeAnalyzer(boot.TrustedVolumeLength(onDevice), ReadExFatLabel(device, startSector, boot));
}
