#include "exfat/CExFatVolumeAnalyzer.h"

#include <new>
#include <vector>

#include "devices/IStorageDevice.h"
#include "exfat/CExFatBootSector.h"

void CExFatVolumeAnalyzer::GetVolumeName(char* buffer, int32_t size)
{
    if (buffer && size >= 2) buffer[0] = 0;
}

IVolumeAnalyze* CreateExFatVolumeAnalyzer(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return nullptr;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0) return nullptr;
    // Sized from the device, so a sector of any size fits.
    std::vector<uint8_t> sector(sectorSize < 4096 ? 4096 : sectorSize);
    if (!device->ReadSectors(sector.data(), startSector, 1)) return nullptr;
    CExFatBootSector boot;
    if (ParseExFatBootSector(std::span<const uint8_t>(sector.data(), sectorSize), sectorSize, &boot) !=
        ParseResult::kValid)
        return nullptr;
    return new (std::nothrow) CExFatVolumeAnalyzer(boot.volumeLength);
}
