/*
 * Keeps a sliding window of a device's newest units in a ring and answers reads from it, falling
 * back to the backing device. Init has to succeed first: without it appends are ignored and reads
 * fail. Both append methods fill the slot at m_ringPosition and then call Advance, which moves the
 * position, the held count and the window start. ReadSectors works out from these three where a
 * device sector lies in the ring.
 */
#include "devices/CBufferStorageDevice.h"

#include <algorithm>
#include <cstring>
#include <new>

bool CBufferStorageDevice::Init(IStorageDevice* backing, uint64_t windowStart, uint32_t sectorSize,
                                uint32_t sectorsPerUnit, uint32_t unitCount)
{
    m_initialised = 0;
    m_units.clear();
    m_copies.clear();
    uint64_t capacity = uint64_t{sectorsPerUnit} * unitCount;
    uint64_t bytes = capacity * sectorSize;  // both factors below 2^32: no overflow in 64 bits
    // A capacity too large for 32 bits is refused on its own, so a byte product that wrapped
    // because of it is never relied on.
    if (sectorSize == 0 || capacity == 0 || capacity > UINT32_MAX || bytes > UINT32_MAX) return false;
    m_units.resize(unitCount);
    m_copies.resize(unitCount);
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

void CBufferStorageDevice::Advance()
{
    // With 4 units of 2 sectors, four appends bring the position back to 0 with 8 sectors held;
    // the fifth fills slot 0, sets the position to 2 and moves the window start on by 2.
    m_ringPosition = (m_ringPosition + m_sectorsPerUnit) % m_capacity;
    if (m_sectorsHeld >= m_capacity)
        m_windowStart += m_sectorsPerUnit;  // the oldest unit was dropped
    else
        m_sectorsHeld += m_sectorsPerUnit;
}

void CBufferStorageDevice::AppendSectors(const void* unit)
{
    if (!m_initialised || !unit) return;
    const size_t slot = m_ringPosition / m_sectorsPerUnit;
    const size_t bytes = size_t{m_sectorsPerUnit} * m_sectorSize;
    m_units[slot].reset();  // a shared block held here is let go before the copy is made
    std::shared_ptr<uint8_t[]>& copy = m_copies[slot];
    // The slot's own memory stays in m_copies and is used again on later rounds; a new allocation
    // is tried only while the slot has none.
    if (!copy) copy = std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
    if (copy) {
        std::memcpy(copy.get(), unit, bytes);
        m_units[slot] = copy;
    }
    // Runs even when the copy failed: leaving the unit out would give each later one the wrong
    // sector number.
    Advance();
}

void CBufferStorageDevice::AppendShared(std::shared_ptr<const uint8_t[]> unit)
{
    if (!m_initialised || !unit) return;
    m_units[m_ringPosition / m_sectorsPerUnit] = std::move(unit);
    Advance();
}

bool CBufferStorageDevice::IsFull() const
{
    return m_initialised && m_sectorsHeld == m_capacity;
}

bool CBufferStorageDevice::Close()
{
    m_units.clear();
    m_copies.clear();
    m_initialised = 0;
    return true;
}

bool CBufferStorageDevice::ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount)
{
    if (!m_initialised || !buffer || firstSector < 0 || sectorCount == 0) return false;
    const uint64_t first = static_cast<uint64_t>(firstSector);
    // Written with subtractions because first + sectorCount could wrap.
    const bool inside = first >= m_windowStart && first - m_windowStart < m_sectorsHeld &&
                        sectorCount <= m_sectorsHeld - (first - m_windowStart);
    if (!inside) return m_backing ? m_backing->ReadSectors(buffer, firstSector, sectorCount) : false;

    // Ring sector of first: the oldest held sector lies at the ring position once the
    // ring is full, at ring sector 0 before.
    const uint64_t oldest = IsFull() ? m_ringPosition : 0;
    // In a ring of 8 sectors filled by five units of 2, the oldest lies at 2, so the sixth held
    // sector is at (5 + 2) % 8 = 7 and the seventh at 0.
    const uint64_t start = (first - m_windowStart + oldest) % m_capacity;
    // Every unit the request touches must be held; else the backing device reads it all.
    for (uint64_t done = 0; done < sectorCount;) {
        const uint64_t r = (start + done) % m_capacity;
        if (!m_units[r / m_sectorsPerUnit])
            return m_backing ? m_backing->ReadSectors(buffer, firstSector, sectorCount) : false;
        done += m_sectorsPerUnit - r % m_sectorsPerUnit;
    }
    const size_t sectorBytes = m_sectorSize;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < sectorCount;) {
        const uint64_t r = (start + done) % m_capacity;
        const uint64_t inUnit = r % m_sectorsPerUnit;
        const uint64_t take = std::min<uint64_t>(sectorCount - done, m_sectorsPerUnit - inUnit);
        std::memcpy(out + done * sectorBytes, m_units[r / m_sectorsPerUnit].get() + inUnit * sectorBytes,
                    take * sectorBytes);
        done += take;
    }
    return true;
}
