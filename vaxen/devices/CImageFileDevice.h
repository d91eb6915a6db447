#pragma once
// What the two disk-image devices share: an image file opened read-only whose sector 0 starts at a data
// offset given by the image's record. The record comes with the holder (SetDeviceData); each kind says
// which holder it takes and how its record gives the geometry. No image format is decoded here.

#include <cstdint>

#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"

// Longest path an image device keeps (its field holds 1024 bytes with the terminator).
constexpr size_t kImageDevicePathSize = 1024;

class CImageFileDevice : public IStorageDevice {
public:
    ~CImageFileDevice() override;
    CImageFileDevice(const CImageFileDevice&) = delete;
    CImageFileDevice& operator=(const CImageFileDevice&) = delete;

    // Ignores its argument and opens the stored path read-only. A missing file fails silently; any other
    // failure prints "open failed:%d\n". The sector size is 512 until a holder gives the image's.
    bool Open(const char* path) override;
    bool Close() override;
    // Reads count x sector size bytes at first x sector size + data offset. Nothing checks the range
    // against the sector count: a read past the image's end comes back as zeros where nothing could be
    // read, and fails.
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetSectorCount() const override { return m_sectorCount; }
    bool WriteSectors(const void* buffer, int64_t firstSector, uint64_t sectorCount) override;
    IStorageDeviceData* GetDeviceData() const override { return m_data; }
    // Takes ownership of data in every case; the geometry is copied out of the holder's record when the
    // holder is of this kind and has one, else the last error becomes kReasonMissingData and the
    // geometry stays.
    void SetDeviceData(IStorageDeviceData* data) override;
    ResultCode GetLastError() const override { return m_lastError; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}
    // Hands the byte range (after the data offset) to AdviseDeviceRead; no last error.
    bool AdviseRead(int64_t firstSector, uint64_t sectorCount) override;
    void FlushWrites() const override;

    const char* GetPath() const { return m_path; }
    uint64_t GetDataOffset() const { return m_dataOffset; }

protected:
    // path must hold fewer than kImageDevicePathSize bytes (the factories check it).
    explicit CImageFileDevice(const char* path);

    struct Geometry {
        uint32_t sectorSize = 0;
        uint64_t sectorCount = 0;
        uint64_t dataOffset = 0;
    };
    // The geometry of the holder's record, or false when the holder is not this kind's or has no record.
    virtual bool GeometryFromHolder(IStorageDeviceData* data, Geometry* geometry) const = 0;

private:
    ResultCode m_lastError = 0;
    int m_fd = -1;
    char m_path[kImageDevicePathSize] = {};
    uint32_t m_sectorSize = 512;
    uint64_t m_sectorCount = 0;
    IStorageDeviceData* m_data = nullptr;
    uint64_t m_dataOffset = 0;
};
