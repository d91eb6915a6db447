#include "ntfs/CNTFSVolumeAnalyzer.h"

#include <cstring>
#include <new>
#include <vector>

#include "devices/IStorageDevice.h"
#include "ntfs/CNTFSBootSector.h"

void CNTFSVolumeAnalyzer::GetVolumeName(char* buffer, int32_t size)
{
    // One zero wide character.
    if (buffer && size >= 4) std::memset(buffer, 0, 4);
}

IVolumeAnalyze* CreateNTFSVolumeAnalyzer(IStorageDevice* device, uint64_t startSector)
{
    if (!device || startSector > INT64_MAX) return nullptr;
    const uint32_t sectorSize = device->GetSectorSize();
    // Sectors of up to 4096 bytes fit the buffer; a device with larger ones is not read.
    if (sectorSize == 0 || sectorSize > 4096) return nullptr;
    std::vector<uint8_t> sector(4096, 0);
    if (!device->ReadSectors(sector.data(), static_cast<int64_t>(startSector), 1)) return nullptr;
    CNTFSBootSector boot;
    if (ParseNTFSBootSector(sector, &boot) != ParseResult::kValid) return nullptr;
    return new (std::nothrow) CNTFSVolumeAnalyzer(boot.GetTotalSectors());
}
