#pragma once
// One bit per allocation unit of a device (a unit is `unit` sectors). A deep scan hands one array to
// every complete searcher; a searcher may mark the units that belong to files it found through the
// file system, and the carver then skips them. Bit i is bit (i & 7) of byte i >> 3.

#include <cstddef>
#include <cstdint>

class CBitArray {
public:
    CBitArray() = default;
    ~CBitArray();
    CBitArray(const CBitArray&) = delete;
    CBitArray& operator=(const CBitArray&) = delete;

    // Allocates count bits, all clear, each standing for `unit` sectors (0 is taken as 1). False for a
    // count below 1 or when the memory cannot be had (the old bits are gone either way).
    bool Create(int64_t count, uint32_t unit);
    // Sets (value non-zero) or clears count bits from first on, stopping after the last bit. False when
    // first is negative or past the last bit or the array is empty; true at once for count 0.
    bool SetRange(int64_t first, int32_t value, uint32_t count);
    // The bit's mask within its byte (1, 2, 4 ... 128) when set; 0 when clear, out of range or empty.
    uint32_t GetBit(int64_t index) const;
    // clear non-zero: every bit cleared; 0: every bit set. False without bits.
    bool Fill(int32_t clear);
    const uint8_t* GetBits() const { return m_bits; }
    uint8_t* GetBits() { return m_bits; }
    size_t GetByteCount() const { return m_byteCount; }
    int64_t GetLastIndex() const { return m_lastIndex; }
    uint32_t GetUnit() const { return m_unit; }
    void Free();

private:
    uint8_t* m_bits = nullptr;
    size_t m_byteCount = 0;  // size_t: a count of 2^35 bits or more must not wrap
    int64_t m_lastIndex = 0;
    uint32_t m_unit = 1;
};
