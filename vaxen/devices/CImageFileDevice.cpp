/*
 * Reads sectors of an image file through a read-only descriptor, shifted by the image's data
 * offset. The constructor stores the path, Open makes the descriptor, and SetDeviceData then asks
 * the derived class for the sector size, count and offset. The device owns both the descriptor and
 * the holder.
 */
#include "devices/CImageFileDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/EngineLog.h"
#include "devices/DeviceIo.h"

CImageFileDevice::CImageFileDevice(const char* path)
{
    if (path) {
        // m_path starts zeroed and its last byte is not written here, so the text stays
        // terminated.
        std::strncpy(m_path, path, sizeof m_path - 1);
    }
}

CImageFileDevice::~CImageFileDevice()
{
    if (m_fd >= 0) ::close(m_fd);
    delete m_data;
}

bool CImageFileDevice::Open(const char*)
{
    m_lastError = 0;
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_fd = ::open(m_path, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        const int error = errno;
        // A missing file is not logged, but the caller still gets false and a last error.
        if (error != ENOENT)
            WriteLog("Device: the image %s could not be opened: %s\n", m_path, std::strerror(error));
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    // Only the sector size goes back to its default; the count and data offset keep their values,
    // so a holder has to be attached after Open for its sector size to hold.
    m_sectorSize = 512;
    return true;
}

bool CImageFileDevice::Close()
{
    m_lastError = 0;
    if (m_fd < 0) return false;
    ::close(m_fd);
    m_fd = -1;
    return true;
}

bool CImageFileDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    m_lastError = 0;
    if (!buffer || firstSector < 0 || sectorCount == 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    // The image's data offset is added in checked arithmetic, so a huge sector number can never wrap
    // around onto a valid place in the file.
    if (!SectorByteRange(firstSector, sectorCount, m_sectorSize, m_dataOffset, &offset, &length)) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    // Sector 10 of 512 bytes with a data offset of 4096 is read at 5120 + 4096 = 9216.
    if (ReadDeviceAligned(buffer, m_fd, offset, length) == 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    return true;
}

void CImageFileDevice::FlushWrites() const
{
    if (m_fd >= 0) FlushWritesTo(m_fd);
}

bool CImageFileDevice::AdviseRead(int64_t firstSector, uint64_t sectorCount)
{
    uint64_t offset = 0, length = 0;
    return SectorByteRange(firstSector, sectorCount, m_sectorSize, m_dataOffset, &offset, &length) &&
           AdviseDeviceRead(m_fd, offset, length);
}

bool CImageFileDevice::WriteSectors(const void*, int64_t, uint64_t)
{
    m_lastError = KV_RESULT(kModuleDevice, kReasonNotSupported);
    return false;
}

void CImageFileDevice::SetDeviceData(IStorageDeviceData* data)
{
    m_lastError = 0;
    // Attaching the same holder again must not delete it, as its record is read below.
    if (data != m_data) {
        delete m_data;
        m_data = data;
    }
    Geometry geometry;
    if (!data || !GeometryFromHolder(data, &geometry)) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonMissingData);
        return;
    }
    m_sectorSize = geometry.sectorSize;
    m_sectorCount = geometry.sectorCount;
    m_dataOffset = geometry.dataOffset;
}
