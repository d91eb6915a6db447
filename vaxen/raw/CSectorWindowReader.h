#pragma once
// Serves the bytes of one candidate file from windows of 128 sectors read from a
// device. Every reader shares one process-wide buffer of 129 sectors of at most
// 4096 bytes, so a pointer is valid only until any reader loads another window; a
// reader notices when another one has loaded since and reads its window again.

#include <cstddef>
#include <cstdint>

class IStorageDevice;

class CSectorWindowReader {
public:
    static constexpr uint32_t kWindowSectors = 128;
    static constexpr uint32_t kMaxSectorSize = 4096;
    static constexpr uint32_t kBufferSize = (kWindowSectors + 1) * kMaxSectorSize;

    // No window is loaded yet; a device whose sectors exceed 4096 bytes gives no data. A reader that
    // looks at a few bytes far apart (a row here and there of a large picture) takes smaller
    // windows: each look then loads a few sectors, not 64 KiB.
    void Open(IStorageDevice* device, uint64_t startSector, uint32_t windowSectors = kWindowSectors);
    // Bytes from the given offset of the candidate; at least to the end of its window
    // plus one more sector are readable (Available tells how many). Null on a stop
    // request, for an unreadable first sector or an offset that does not fit.
    const uint8_t* GetData(uint64_t offset);
    // Readable bytes from the pointer GetData(offset) returned.
    uint64_t Available(uint64_t offset) const;
    // Copies n bytes of the candidate from the offset (across windows); false when one
    // of them cannot be read.
    bool Copy(uint64_t offset, uint8_t* out, size_t n);
    uint32_t GetWindowLength() const { return m_windowLength; }
    uint32_t GetSectorSize() const { return m_sectorSize; }
    IStorageDevice* GetDevice() const { return m_device; }

private:
    IStorageDevice* m_device = nullptr;
    uint64_t m_startSector = 0;
    int64_t m_window = -1;
    uint64_t m_generation = 0;
    uint32_t m_windowSectors = kWindowSectors;
    uint32_t m_windowLength = 65536;
    uint32_t m_sectorSize = 512;
};
