/*
 * Reads a device or image through a read-only descriptor, with a second descriptor for direct
 * reads that is opened when first needed. Open sets the geometry from which sector numbers become
 * byte ranges, and the read methods hand those ranges to the shared device functions.
 * CloseUntilRead gives the descriptor up for a while and ReadDescriptor opens it again on the next
 * read, whereas Close ends that. Closing takes a descriptor out by atomic exchange, so two callers
 * cannot close the same one.
 */
#include "devices/CRawDevice.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/DeviceIo.h"

CRawDevice::CRawDevice(const char* path)
{
    if (path && std::strlen(path) <= kMaxPathLength) m_path = path;
}

CRawDevice::~CRawDevice()
{
    CloseDirect();
    if (m_fd >= 0) close(m_fd);
    delete m_deviceData;
}

bool CRawDevice::Open(const char* path)
{
    m_lastError = kResultOk;
    if (path) {
        // Refused before anything is closed, so a device already open stays open on its old path.
        if (std::strlen(path) > kMaxPathLength) {
            m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
            return false;
        }
        m_path = path;
    }
    CloseDirect();
    if (const int fd = m_fd.exchange(-1); fd >= 0) close(fd);
    DeviceOpenResult opened = OpenDeviceReadOnly(m_path);
    if (opened.fd < 0) {
        WriteLog("Device: %s could not be opened: %s\n", m_path.c_str(), std::strerror(opened.error));
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        // A refusal for lack of permission keeps the device listed as "cannot open".
        if (opened.accessDenied) m_accessible = 0;
        return false;
    }
    m_fd = opened.fd;
    m_openOnRead = false;
    m_faults = HoldDeviceFaults(opened.fd);
    m_sectorSize = opened.sectorSize;
    m_sectorCount = opened.sectorCount;
    // Kept apart from m_sectorSize and m_sectorCount, which a holder's record may change later;
    // ReadDescriptor compares with this figure. It is in bytes, so 512 x 2000 and 4096 x 250
    // match.
    m_openedBytes = uint64_t{opened.sectorSize} * opened.sectorCount;
    return true;
}

void CRawDevice::CloseUntilRead()
{
    std::lock_guard<std::mutex> lock(m_reopenLock);
    CloseDirect();
    const int fd = m_fd.exchange(-1);
    // Without a descriptor there is nothing to give up, and a device that was never opened gets no
    // mark that would make a read open it.
    if (fd < 0) return;
    close(fd);
    m_openOnRead = true;
}

void CRawDevice::CloseDirect()
{
    // -2 means not yet tried, so the next DirectDescriptor call opens anew. m_directLock is not
    // taken: CloseUntilRead calls this holding m_reopenLock, and DirectDescriptor can take that
    // lock while holding m_directLock, so locking here could deadlock.
    if (const int fd = m_directFd.exchange(-2); fd >= 0) close(fd);
}

int CRawDevice::DirectDescriptor() const
{
    const int known = m_directFd.load();
    if (known != -2) return known;
    std::lock_guard<std::mutex> lock(m_directLock);
    if (m_directFd.load() != -2) return m_directFd.load();
    const int fd = ReadDescriptor();
    if (fd < 0) return -1;  // asked again once the device is open
    // A negative result other than -2 is remembered as well, so a refused attempt is not repeated
    // until CloseDirect resets the value.
    m_directFd = OpenDirectDescriptor(fd);
    return m_directFd.load();
}

bool CRawDevice::CanReadDirect() const
{
    return DirectDescriptor() >= 0;
}

int CRawDevice::ReadDescriptor() const
{
    const int fd = m_fd.load();
    if (fd >= 0 || !m_openOnRead.load()) return fd;
    std::lock_guard<std::mutex> lock(m_reopenLock);
    // Checked again under the lock: another thread may have opened the device meanwhile, and a
    // second open would lose its descriptor.
    if (m_fd.load() >= 0 || !m_openOnRead.load()) return m_fd.load();
    DeviceOpenResult opened = OpenDeviceReadOnly(m_path);
    // m_openOnRead stays set, so the next read tries again.
    if (opened.fd < 0) return -1;
    // Another medium under the same name (a loop device set up again) is not read as this one.
    if (uint64_t{opened.sectorSize} * opened.sectorCount != m_openedBytes) {
        close(opened.fd);
        return -1;
    }
    m_fd = opened.fd;
    m_openOnRead = false;
    return opened.fd;
}

bool CRawDevice::Close()
{
    m_lastError = kResultOk;
    // Cleared even when no descriptor is open: Close also cancels a pending reopening, though it
    // then returns false.
    m_openOnRead = false;
    CloseDirect();
    const int fd = m_fd.exchange(-1);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool CRawDevice::ByteRange(const void* buffer, int64_t firstSector, uint64_t sectorCount, uint64_t* offset,
                           uint64_t* length)
{
    if (!buffer || !SectorByteRange(firstSector, sectorCount, m_sectorSize, 0, offset, length)) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBadArgument);
        return false;
    }
    return true;
}

bool CRawDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    m_lastError = kResultOk;
    uint64_t offset = 0, length = 0;
    if (!ByteRange(buffer, firstSector, sectorCount, &offset, &length)) return false;
    if (ReadDeviceAligned(buffer, ReadDescriptor(), offset, length) == 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    return true;
}

bool CRawDevice::ReadSectorsShared(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                                   uint64_t sectorCount, bool* stalled)
{
    if (stalled) *stalled = false;
    m_lastError = kResultOk;
    uint64_t offset = 0, length = 0;
    if (!ByteRange(buffer.get(), firstSector, sectorCount, &offset, &length)) return false;
    if (length > capacity) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBufferTooSmall);
        return false;
    }
    if (ReadDeviceAlignedShared(buffer, capacity, ReadDescriptor(), offset, length, stalled) == 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    return true;
}

bool CRawDevice::ReadSectorsDirect(std::shared_ptr<uint8_t[]>& buffer, size_t capacity, int64_t firstSector,
                                   uint64_t sectorCount, bool* stalled)
{
    if (stalled) *stalled = false;
    m_lastError = kResultOk;
    uint64_t offset = 0, length = 0;
    if (!ByteRange(buffer.get(), firstSector, sectorCount, &offset, &length)) return false;
    const int fd = DirectDescriptor();
    const long page = sysconf(_SC_PAGESIZE);
    // The ordinary descriptor is not used instead; the caller gets kReasonNotSupported. With
    // 4096-byte pages, a buffer at an address ending in 0x200 is refused.
    if (fd < 0 || page <= 0 ||
        reinterpret_cast<uintptr_t>(buffer.get()) % static_cast<uintptr_t>(page) != 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonNotSupported);
        return false;
    }
    if (length > capacity) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonBufferTooSmall);
        return false;
    }
    if (ReadDeviceAlignedShared(buffer, capacity, fd, offset, length, stalled, true) == 0) {
        m_lastError = KV_RESULT(kModuleDevice, kReasonFailed);
        return false;
    }
    return true;
}

std::shared_ptr<const uint8_t[]> CRawDevice::MapCachedSectors(int64_t firstSector, uint64_t sectorCount) const
{
    uint64_t offset = 0, length = 0;
    // Unlike the reads, this is bounded by the sector count. Of 1000 sectors, 10 from sector 990
    // pass this test and 11 do not; subtracting keeps the sum from wrapping.
    if (firstSector < 0 || static_cast<uint64_t>(firstSector) >= m_sectorCount ||
        sectorCount > m_sectorCount - static_cast<uint64_t>(firstSector) ||
        !SectorByteRange(firstSector, sectorCount, m_sectorSize, 0, &offset, &length))
        return nullptr;
    return MapCachedDeviceRange(ReadDescriptor(), offset, length);
}

bool CRawDevice::AdviseRead(int64_t firstSector, uint64_t sectorCount)
{
    uint64_t offset = 0, length = 0;
    return SectorByteRange(firstSector, sectorCount, m_sectorSize, 0, &offset, &length) &&
           AdviseDeviceRead(ReadDescriptor(), offset, length);
}

bool CRawDevice::WriteSectors(const void*, int64_t, uint64_t)
{
    m_lastError = KV_RESULT(kModuleDevice, kReasonNotSupported);
    return false;
}

bool CRawDevice::Reopen()
{
    Close();
    // The pause comes before the second and third attempts, so a call that fails blocks for at
    // least two seconds. The null path makes Open use the stored one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (Open(nullptr)) return true;
    }
    return false;
}

void CRawDevice::ReplaceDeviceData(IStorageDeviceData* data)
{
    m_lastError = kResultOk;
    // The device owns its holder: a different one frees the old, while setting the same one again
    // must keep it alive.
    if (data != m_deviceData) delete m_deviceData;
    m_deviceData = data;
}

int64_t CRawDevice::LongestUnansweredReadMs(int64_t* lastAnswer) const
{
    // Taken straight from m_fd, so that asking does not reopen a device given up by
    // CloseUntilRead. Without a descriptor lastAnswer is not written.
    const int fd = m_fd.load();
    return fd < 0 ? 0 : LongestUnansweredRead(fd, lastAnswer).count();
}

bool CRawDevice::AnsweredSince(std::chrono::steady_clock::time_point since) const
{
    const int fd = m_fd.load();
    return fd >= 0 && DeviceAnsweredSince(fd, since);
}

void CRawDevice::FlushWrites() const
{
    const int fd = m_fd.load();
    if (fd >= 0) FlushWritesTo(fd);
}

void CRawDevice::AddKnownUnreadable(CBadSectorMap* into) const
{
    CBadSectorMap known;
    uint32_t unit = 0;
    if (!into || m_sectorSize == 0 || !KnownUnreadableSectors(m_faults.get(), &known, &unit) || unit == 0)
        return;
    for (const auto& [first, last] : known.Runs()) {
        // A sector of ours is unreadable when any unit of it is.
        const uint64_t from = first * unit / m_sectorSize;
        // Rounded up where from is rounded down. Units 9 to 16 of 512 bytes cover bytes 4608 to
        // 8703; with 4096-byte sectors from is 1 and to is 3, so sectors 1 and 2 are added.
        const uint64_t to = ((last + 1) * unit + m_sectorSize - 1) / m_sectorSize;
        if (from < m_sectorCount) into->Add(from, std::min(to, m_sectorCount) - from);
    }
}
