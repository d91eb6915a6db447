#include "devices/CBufferStorageDevice.h"

#include <cstring>
#include <new>

bool CBufferStorageDevice::Init(IStorageDevice* backing, uint64_t windowStart, uint32_t sectorSize,
                                uint32_t sectorsPerUnit, uint32_t unitCount)
{
    m_initialised = 0;
    m_ring.reset();
    uint64_t capacity = uint64_t{sectorsPerUnit} * unitCount;
    uint64_t bytes = capacity * sectorSize;  // both factors below 2^32: no overflow in 64 bits
    if (sectorSize == 0 || capacity == 0 || capacity > UINT32_MAX || bytes > UINT32_MAX) return false;
    m_ring.reset(new (std::nothrow) uint8_t[bytes]());
    if (!m_ring) return false;
    m_backing = backing;
    m_windowStart = windowStart;
    m_sectorSize = sectorSize;
    m_sectorsPerUnit = sectorsPerUnit;
    m_unitCount = unitCount;
    m_capacity = static_cast<uint32_t>(capacity);
    m_sectorsHeld = 0;
    m_ringPosition = 0;
    m_initialised = 1;
    return true;
}

void CBufferStorageDevice::AppendSectors(const void* unit)
{
    if (!m_initialised || !m_ring || !unit) return;
    std::memcpy(m_ring.get() + size_t{m_ringPosition} * m_sectorSize, unit,
                size_t{m_sectorsPerUnit} * m_sectorSize);
    m_ringPosition = (m_ringPosition + m_sectorsPerUnit) % m_capacity;
    if (m_sectorsHeld >= m_capacity)
        m_windowStart += m_sectorsPerUnit;  // the oldest unit was overwritten
    else
        m_sectorsHeld += m_sectorsPerUnit;
}

bool CBufferStorageDevice::IsFull() const
{
    return m_initialised && m_sectorsHeld == m_capacity;
}

bool CBufferStorageDevice::Close()
{
    m_ring.reset();
    m_initialised = 0;
    return true;
}

bool CBufferStorageDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!m_initialised || !buffer || firstSector < 0 || sectorCount == 0) return false;
    const uint64_t first = static_cast<uint64_t>(firstSector);
    const bool inside = first >= m_windowStart && first - m_windowStart < m_sectorsHeld &&
                        sectorCount <= m_sectorsHeld - (first - m_windowStart);
    if (!inside) return m_backing ? m_backing->ReadSectors(buffer, firstSector, sectorCount) : false;

    // Ring sector of first: the oldest held sector lies at the ring position once the
    // ring is full, at ring sector 0 before.
    const uint64_t oldest = IsFull() ? m_ringPosition : 0;
    const uint64_t r = (first - m_windowStart + oldest) % m_capacity;
    const size_t sectorBytes = m_sectorSize;
    auto* out = static_cast<uint8_t*>(buffer);
    if (r + sectorCount > m_capacity) {
        const uint64_t head = m_capacity - r;
        std::memcpy(out, m_ring.get() + r * sectorBytes, head * sectorBytes);
        std::memcpy(out + head * sectorBytes, m_ring.get(), (sectorCount - head) * sectorBytes);
    } else {
        std::memcpy(out, m_ring.get() + r * sectorBytes, sectorCount * sectorBytes);
    }
    return true;
}
