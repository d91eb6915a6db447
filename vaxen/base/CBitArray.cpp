/*
 * Keeps one bit per device unit in a heap byte array, checking each index against the last valid
 * one before touching memory. There is no locking here, so threads sharing an array must
 * coordinate themselves.
 */
#include "base/CBitArray.h"

#include <cstring>
#include <new>

CBitArray::~CBitArray()
{
    Free();
}

bool CBitArray::Create(int64_t count, uint32_t unit)
{
    if (count < 1) return false;
    Free();
    // Rounds up to whole bytes: 9 bits take 2 bytes.
    uint64_t bytes = (static_cast<uint64_t>(count) + 7) / 8;
    if (bytes > SIZE_MAX) return false;
    m_bits = new (std::nothrow) uint8_t[bytes]();
    if (!m_bits) return false;
    m_byteCount = static_cast<size_t>(bytes);
    m_lastIndex = count - 1;
    m_unit = unit ? unit : 1;
    return true;
}

bool CBitArray::SetRange(int64_t first, int32_t value, uint32_t count)
{
    if (!m_bits || first < 0 || first > m_lastIndex) return false;
    if (count == 0) return true;
    int64_t last = first + static_cast<int64_t>(count) - 1;  // cannot overflow: first <= last index
    // With 10 bits, a range of 5 from bit 8 ends at 9 instead of 12.
    if (last > m_lastIndex) last = m_lastIndex;
    for (int64_t i = first; i <= last; ++i) {
        uint8_t mask = static_cast<uint8_t>(1u << (i & 7));
        if (value)
            m_bits[i >> 3] |= mask;
        else
            m_bits[i >> 3] &= static_cast<uint8_t>(~mask);
    }
    return true;
}

uint32_t CBitArray::GetBit(int64_t index) const
{
    if (!m_bits || index < 0 || index > m_lastIndex) return 0;
    return m_bits[index >> 3] & (1u << (index & 7));
}

bool CBitArray::Fill(int32_t clear)
{
    if (!m_bits) return false;
    // Also sets the spare bits after the last index, so readers of the raw bytes must stop at
    // GetLastIndex.
    memset(m_bits, clear ? 0x00 : 0xFF, m_byteCount);
    return true;
}

void CBitArray::Free()
{
    delete[] m_bits;
    m_bits = nullptr;
    m_byteCount = 0;
    m_lastIndex = 0;
}
