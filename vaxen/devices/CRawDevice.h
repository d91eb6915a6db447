#pragma once
// Common body of the two kinds that read a device node (or an image file standing
// in for one) through ReadDeviceAligned: CDiskDevice and CVolumeDevice.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"

struct DeviceFaults;

class CRawDevice : public IStorageDevice {
public:
    // Longest path the devices keep (paths are "/dev/" + kernel name, or an image file).
    static constexpr size_t kMaxPathLength = 4095;

    explicit CRawDevice(const char* path);
    ~CRawDevice() override;

    // Opens the stored path (or path, which then replaces it) read-only. On a refusal
    // prints "open failed:%d,%s\n", sets kReasonFailed and, for EACCES or EPERM, clears the
    // accessible flag. On success takes sector size and count from the device.
    bool Open(const char* path) override;
    bool Close() override;
    // Releases the descriptor until the device is read again: the next read opens the stored path once
    // more (read-only), provided it still names a device of the size first opened. The lists keep
    // their devices this way, so a disk nobody reads is not held open (it can be detached or ejected).
    void CloseUntilRead();
    // Reads count x sector size bytes at first x sector size. Reason 5 for a null
    // buffer, a negative first sector, a zero count or a range that overflows;
    // kReasonFailed when the read failed (zeros where pieces failed).
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCount; }
    bool WriteSectors(const void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    IStorageDeviceData* GetDeviceData() const override { return m_deviceData; }
    ResultCode GetLastError() const override { return m_lastError; }
    bool IsAccessible() const override { return m_accessible != 0; }
    void SetDeviceIdentifier(const char*) override {}
    // Hands the byte range to AdviseDeviceRead; the last error is left alone, as the
    // read-ahead thread calls it beside the scan's reads.
    bool AdviseRead(int64_t firstSector, uint64_t sectorCount) override;
    // What the device layer learned of this device's sectors (KnownUnreadableSectors).
    void AddKnownUnreadable(CBadSectorMap* into) const override;
    int64_t LongestUnansweredReadMs(int64_t* lastAnswer) const override;
    bool AnsweredSince(std::chrono::steady_clock::time_point since) const override;
    void FlushWrites() const override;

    // ReadSectors into a buffer of capacity bytes that the device may replace (see
    // ReadDeviceAlignedShared): the read-ahead cache reads its blocks this way,
    // without a copy. Checks and errors as ReadSectors; *stalled (when given) says
    // whether a piece timed out.
    virtual bool ReadSectorsShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                                   uint64_t sectorCount, bool* stalled = nullptr);

    // Whether ReadSectorsDirect can read this device: a block device that takes reads past the
    // page cache (see OpenDirectDescriptor). Opens the second descriptor on first use.
    bool CanReadDirect() const;
    // ReadSectorsShared past the page cache, for the read-ahead of a deep scan: large reads from
    // the device straight into buffer, which must be page-aligned. Checks, stall report and
    // errors as ReadSectorsShared; false as well when the device cannot be read so.
    virtual bool ReadSectorsDirect(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                                   uint64_t sectorCount, bool* stalled = nullptr);

    // The sectors mapped in place when the page cache holds all of them (see
    // MapCachedDeviceRange); null otherwise, and for a bad range. Leaves the last error.
    std::shared_ptr<const uint8_t[]> MapCachedSectors(int64_t firstSector, uint64_t sectorCount) const;

    // Closes, then tries to open the stored path up to 3 times, 1 second apart.
    bool Reopen();
    const std::string& GetPath() const { return m_path; }
    bool IsOpen() const { return m_fd >= 0; }

protected:
    // Turns a sector range into bytes, or sets kReasonBadArgument and returns false.
    bool ByteRange(const void* buffer, int64_t firstSector, uint64_t sectorCount, uint64_t* offset,
                   uint64_t* length);
    // Replaces the owned holder and clears the last error; the caller copies the geometry.
    void ReplaceDeviceData(IStorageDeviceData* data);
    void SetLastError(ResultCode code) { m_lastError = code; }

    // Atomic: the read-ahead cache reads blocks through the device on its thread while
    // the scan reads beside it; the last error is whichever read set it last.
    std::atomic<ResultCode> m_lastError{kResultOk};
    mutable std::atomic<int> m_fd{-1};
    std::string m_path;
    uint32_t m_sectorSize = 512;
    uint64_t m_sectorCount = 0;
    IStorageDeviceData* m_deviceData = nullptr;  // owned
    uint32_t m_accessible = 1;

private:
    // The descriptor to read through: opened again here after CloseUntilRead (once, whichever thread
    // reads first); -1 when there is none.
    int ReadDescriptor() const;

    // The descriptor past the page cache: -2 until asked for, -1 when there is none.
    int DirectDescriptor() const;
    void CloseDirect();

    mutable std::mutex m_reopenLock;
    mutable std::atomic<bool> m_openOnRead{false};
    mutable std::mutex m_directLock;
    mutable std::atomic<int> m_directFd{-2};
    uint64_t m_openedBytes = 0;
    // Keeps what the reads learn of the device's sectors for as long as this device lives, for every
    // scan and recovery that reads it.
    std::shared_ptr<DeviceFaults> m_faults;  // the size of the device as the last Open found it
};
