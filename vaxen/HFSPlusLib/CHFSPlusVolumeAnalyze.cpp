#include "HFSPlusLib/CHFSPlusVolumeAnalyze.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "HFSPlusLib/CHFSPlusVolume.h"
#include "devices/IStorageDevice.h"

CHFSPlusVolumeAnalyze::CHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return;
    const uint32_t s = device->GetSectorSize();
    if (s == 0) return;
    // The sector holding byte 1024 of the volume; with sectors under 1 KiB the header may span two.
    const uint64_t first = startSector + kHFSVolumeHeaderOffset / s;
    const uint64_t sectors = (kHFSVolumeHeaderOffset % s + kHFSVolumeHeaderSize + s - 1) / s;
    std::vector<uint8_t> bytes(sectors * s);
    if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(first), sectors)) return;
    const std::span<const uint8_t> header(bytes.data() + kHFSVolumeHeaderOffset % s, kHFSVolumeHeaderSize);
    if (!IsValidHFSPlusVolumeHeader(header)) return;
    HFSPlusVolumeHeader h;
    ParseVolumeHeader(header, &h);
    m_fileSystemType = kFileSystemHFSPlus;
    m_sectorCount = uint64_t{h.totalBlocks} * h.blockSize / s;
}

void CHFSPlusVolumeAnalyze::GetVolumeName(char* buffer, int32_t size)
{
    if (!buffer || size < 1) return;
    std::memcpy(buffer, m_volumeName, std::min<size_t>(static_cast<size_t>(size), sizeof m_volumeName));
}

IVolumeAnalyze* CreateHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    return new (std::nothrow) CHFSPlusVolumeAnalyze(device, startSector);
}
