#include "exfat/CExFatClusterMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"

void CExFatClusterMap::Open(IStorageDevice* device, int64_t fatStart, uint32_t fatLength,
                            uint32_t /*clusterCount*/)
{
    Clear();
    if (!device || fatStart < 0 || fatLength == 0) return;
    if (static_cast<uint64_t>(fatStart) + fatLength >= device->GetSectorCount()) return;
    const uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize == 0 || sectorSize > kWindowBytes || kWindowBytes % sectorSize != 0) return;
    m_device = device;
    m_fatStart = fatStart;
    m_fatLength = fatLength;
    m_sectorSize = sectorSize;
    m_sectorsPerWindow = kWindowBytes / sectorSize;
    std::unique_ptr<uint32_t[]> buffer;
    if (!LoadWindow(fatStart, buffer)) return;
    m_windows.emplace(fatStart, std::move(buffer));
}

bool CExFatClusterMap::LoadWindow(int64_t windowStart, std::unique_ptr<uint32_t[]>& buffer)
{
    // A FAT smaller than a window (every small volume) has one window of its own size: a megabyte
    // made and cleared for a few sectors of FAT cost more than the walk. A larger FAT's windows
    // are all whole, so an evicted buffer fits any of them.
    const uint64_t entries = std::min<uint64_t>(kEntriesPerWindow, uint64_t{m_fatLength} * m_sectorSize / 4);
    if (!buffer) buffer.reset(new (std::nothrow) uint32_t[entries]);
    if (!buffer) return false;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer.get());
    std::memset(bytes, 0, entries * 4);
    const int64_t fatEnd = m_fatStart + m_fatLength;
    const uint64_t sectors =
        static_cast<uint64_t>(std::min<int64_t>(m_sectorsPerWindow, fatEnd - windowStart));
    if (sectors == 0 || !m_device->ReadSectors(bytes, windowStart, sectors)) return false;
    // Entries are little-endian on disk; convert in place so lookups are plain array reads (what was
    // not read is zero either way).
    const uint64_t read = sectors * m_sectorSize / 4;
    for (uint64_t i = 0; i < read; ++i) buffer[i] = LoadLE32(bytes + 4 * i);
    return true;
}

uint32_t CExFatClusterMap::GetFatEntry(uint32_t cluster)
{
    if (m_windows.empty() || m_sectorsPerWindow == 0) return kNoEntry;
    const uint64_t sectorInFat = uint64_t{cluster} * 4 / m_sectorSize;
    if (sectorInFat >= m_fatLength) return kNoEntry;
    const int64_t windowStart =
        m_fatStart + static_cast<int64_t>(sectorInFat / m_sectorsPerWindow * m_sectorsPerWindow);
    const uint32_t index = cluster & (kEntriesPerWindow - 1);
    auto found = m_windows.find(windowStart);
    if (found != m_windows.end()) return found->second[index];
    std::unique_ptr<uint32_t[]> buffer;
    if (m_windows.size() >= kMaxWindows) {
        buffer = std::move(m_windows.begin()->second);
        m_windows.erase(m_windows.begin());
    }
    if (!LoadWindow(windowStart, buffer)) return kNoEntry;
    const uint32_t entry = buffer[index];
    m_windows.emplace(windowStart, std::move(buffer));
    return entry;
}

void CExFatClusterMap::Clear()
{
    m_windows.clear();
    m_device = nullptr;
    m_fatStart = 0;
    m_fatLength = 0;
    m_sectorsPerWindow = 0;
    m_sectorSize = 0;
}
