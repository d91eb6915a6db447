#pragma once
// The FAT of one exFAT volume, read through 1 MiB windows of 32-bit entries (at most nine held; the
// one of the lowest start goes first), so a chain walk costs one read per window it enters.

#include <cstdint>
#include <map>
#include <memory>

class IStorageDevice;

class CExFatClusterMap {
public:
    static constexpr uint32_t kWindowBytes = 0x100000;
    static constexpr uint32_t kEntriesPerWindow = kWindowBytes / 4;
    static constexpr size_t kMaxWindows = 9;
    static constexpr uint32_t kNoEntry = 0xFFFFFFFF;

    CExFatClusterMap() = default;
    CExFatClusterMap(CExFatClusterMap&&) = default;
    CExFatClusterMap& operator=(CExFatClusterMap&&) = default;

    // Keeps the FAT's place when it lies inside the device (start at least 0, a non-zero length,
    // start + length below the device's sector count, a sector size dividing 1 MiB) and reads its
    // first window now. Any failed condition or read leaves the map without windows.
    void Open(IStorageDevice* device, int64_t fatStart, uint32_t fatLength, uint32_t clusterCount);
    // The FAT entry of a cluster; kNoEntry when the map holds no window, the cluster lies past the
    // FAT or its window cannot be read. Sectors of a window past the FAT's end read as 0 (free), so
    // entries beyond the FAT never come from another structure.
    uint32_t GetFatEntry(uint32_t cluster);
    void Clear();
    bool IsLoaded() const { return !m_windows.empty(); }
    size_t GetWindowCount() const { return m_windows.size(); }

private:
    bool LoadWindow(int64_t windowStart, std::unique_ptr<uint32_t[]>& buffer);

    IStorageDevice* m_device = nullptr;
    int64_t m_fatStart = 0;
    uint32_t m_fatLength = 0;
    uint32_t m_sectorsPerWindow = 0;
    uint32_t m_sectorSize = 0;
    std::map<int64_t, std::unique_ptr<uint32_t[]>> m_windows;
};
