#pragma once
// The test device: read-only sectors held in memory or read from an image file, of
// any sector size and any device type. It reads as the engine's descriptor devices
// do: sectors it holds are copied, a sector it does not hold (past the bytes, or
// marked with FailSector) reads as zeros and fails the call, and GetLastError then
// says so. SetSectorCount makes it claim another size than the bytes held; a disk or
// volume record can be attached, and the holder is the device's, as on every device.
// Every read is counted and logged, also reads from other threads; so are read-ahead
// asks, which it takes (as a descriptor device does) once TakeAdvice is set.
// Header-only and free of GoogleTest, so the fuzz targets can use it as well.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/DeviceRecords.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"

namespace kvtest {

class MemoryDevice : public IStorageDevice {
public:
    // Over bytes; a trailing part sector is not held.
    explicit MemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512,
                          StorageDeviceType type = kStorageDeviceVolume)
        : m_bytes(std::move(bytes)), m_size(m_bytes.size()), m_sectorSize(sectorSize), m_type(type)
    {
    }
    // Over an image file, read with pread; HasData() is false when it cannot be opened.
    explicit MemoryDevice(const std::string& imagePath, uint32_t sectorSize = 512,
                          StorageDeviceType type = kStorageDeviceVolume)
        : m_sectorSize(sectorSize), m_type(type)
    {
        m_fd = open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0) {
            const off_t end = lseek(m_fd, 0, SEEK_END);
            m_size = end > 0 ? static_cast<uint64_t>(end) : 0;
        }
    }
    ~MemoryDevice() override
    {
        if (m_fd >= 0) close(m_fd);
        delete m_data;
    }
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;

    // --- Set-up (before the device is handed to the code under test).
    // Reads that touch this sector fail, and it reads as zeros.
    void FailSector(uint64_t sector) { m_failing.insert(sector); }
    // The same for count sectors from first.
    void FailSectors(uint64_t first, uint64_t count)
    {
        for (uint64_t i = 0; i < count; ++i) m_failing.insert(first + i);
    }
    // Claims count sectors whatever the bytes hold; reads still stop where the bytes do.
    void SetSectorCount(uint64_t count)
    {
        m_sectorCount = count;
        m_sectorCountSet = true;
    }
    void SetType(StorageDeviceType type) { m_type = type; }
    // Attaches a disk holder whose record gives the sector size and the current sector count.
    DiskDeviceRecord* AttachDiskRecord()
    {
        auto* record = new DiskDeviceRecord();
        record->sectorSize = m_sectorSize;
        record->sectorCount = GetSectorCount();
        SetDeviceData(CreateDiskDeviceData(record));
        return record;
    }
    // Attaches a volume holder saying fileSystemType, with the sector size and count.
    VolumeDeviceRecord* AttachVolumeRecord(uint32_t fileSystemType)
    {
        auto* record = new VolumeDeviceRecord();
        record->fileSystemType = static_cast<FileSystemType>(fileSystemType);
        record->sectorSize = m_sectorSize;
        record->sectorCount = GetSectorCount();
        SetDeviceData(CreateVolumeDeviceData(record));
        return record;
    }
    // AdviseRead records the ask and returns true, as a descriptor device does.
    void TakeAdvice() { m_takesAdvice = true; }
    // Reads made by this thread are also counted apart (set before other threads start).
    void WatchThread(std::thread::id thread) { m_watchedThread = thread; }

    // --- What the code under test did.
    uint64_t ReadCount() const { return m_readCount; }
    uint64_t WatchedReadCount() const { return m_watchedReads; }
    // {first sector, sector count} of every ReadSectors call, in order.
    std::vector<std::pair<int64_t, uint64_t>> ReadLog() const
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_readLog;
    }
    // {first sector, sector count} of every AdviseRead call, in order.
    std::vector<std::pair<int64_t, uint64_t>> AdviceLog() const
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return m_adviceLog;
    }
    // The bytes held (empty over an image file).
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // Hands the bytes back; the device holds none after it. A fuzz target keeps one buffer for
    // every input this way: a fresh megabyte for each cost more than the run over it.
    std::vector<uint8_t> TakeBytes()
    {
        m_size = 0;
        return std::move(m_bytes);
    }
    // True when there are bytes or the image file opened.
    bool HasData() const { return m_fd >= 0 || !m_bytes.empty(); }

    // --- IStorageDevice
    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        ++m_readCount;
        if (std::this_thread::get_id() == m_watchedThread) ++m_watchedReads;
        {
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_readLog.emplace_back(firstSector, sectorCount);
        }
        uint64_t length = 0;
        if (!buffer || firstSector < 0 || sectorCount == 0 || m_sectorSize == 0 ||
            __builtin_mul_overflow(sectorCount, uint64_t{m_sectorSize}, &length)) {
            m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t first = static_cast<uint64_t>(firstSector);
        const uint64_t held = HeldSectors();
        const uint64_t readable = first < held ? std::min(sectorCount, held - first) : 0;
        bool whole = CopyHeld(out, first * m_sectorSize, readable * m_sectorSize) && readable == sectorCount;
        std::memset(out + readable * m_sectorSize, 0, length - readable * m_sectorSize);
        for (auto it = m_failing.lower_bound(first); it != m_failing.end() && *it - first < sectorCount;
             ++it) {
            std::memset(out + (*it - first) * m_sectorSize, 0, m_sectorSize);
            whole = false;
        }
        m_lastError = whole ? kResultOk : KV_RESULT(kModuleDevice, kReasonFailed);
        return whole;
    }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCountSet ? m_sectorCount : HeldSectors(); }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return m_data; }
    void SetDeviceData(IStorageDeviceData* data) override
    {
        if (data != m_data) delete m_data;
        m_data = data;
    }
    StorageDeviceType GetDeviceType() const override { return m_type; }
    ResultCode GetLastError() const override { return m_lastError; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}
    bool AdviseRead(int64_t firstSector, uint64_t sectorCount) override
    {
        if (!m_takesAdvice) return false;
        std::lock_guard<std::mutex> lock(m_logMutex);
        m_adviceLog.emplace_back(firstSector, sectorCount);
        return true;
    }

private:
    uint64_t HeldSectors() const { return m_sectorSize ? m_size / m_sectorSize : 0; }

    // Copies length bytes at offset (inside what is held) to out; false when the file
    // comes back short, with zeros where nothing was read.
    bool CopyHeld(uint8_t* out, uint64_t offset, uint64_t length) const
    {
        if (m_fd < 0) {
            if (length) std::memcpy(out, m_bytes.data() + offset, length);
            return true;
        }
        uint64_t done = 0;
        while (done < length) {
            const ssize_t got = pread(m_fd, out + done, length - done, static_cast<off_t>(offset + done));
            if (got <= 0) break;
            done += static_cast<uint64_t>(got);
        }
        std::memset(out + done, 0, length - done);
        return done == length;
    }

    std::vector<uint8_t> m_bytes;
    int m_fd = -1;
    uint64_t m_size = 0;  // bytes held, in memory or in the file
    uint32_t m_sectorSize;
    StorageDeviceType m_type;
    uint64_t m_sectorCount = 0;
    bool m_sectorCountSet = false;
    std::set<uint64_t> m_failing;
    IStorageDeviceData* m_data = nullptr;
    std::atomic<ResultCode> m_lastError{kResultOk};

    std::atomic<uint64_t> m_readCount{0};
    std::thread::id m_watchedThread;
    std::atomic<uint64_t> m_watchedReads{0};
    mutable std::mutex m_logMutex;
    std::vector<std::pair<int64_t, uint64_t>> m_readLog;
    bool m_takesAdvice = false;
    std::vector<std::pair<int64_t, uint64_t>> m_adviceLog;
};

}  // namespace kvtest
