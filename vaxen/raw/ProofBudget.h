#pragma once
// The bytes an analyser reads back in one scan to prove the extents of the files it carved (a font's
// tables, a movie's sample tables), held to the bytes the scan has passed: a disk of headers whose
// tables claim much would otherwise read much for each.

#include <cstdint>

class CProofBudget {
public:
    static constexpr uint64_t kFloor = 16u << 20;

    // True when `bytes` more may be read for the file that starts at startSector (counted then); a
    // start below the last one asked about begins a new scan.
    bool Take(int64_t startSector, uint32_t sectorSize, uint64_t bytes)
    {
        if (startSector < m_lastStart) m_used = 0;
        m_lastStart = startSector;
        const uint64_t allowance =
            kFloor + static_cast<uint64_t>(startSector < 0 ? 0 : startSector) * sectorSize;
        if (bytes > allowance || m_used > allowance - bytes) return false;
        m_used += bytes;
        return true;
    }

private:
    uint64_t m_used = 0;
    int64_t m_lastStart = -1;
};
