#pragma once
// Key stores in the JKS format (type 135) and Password Safe 3 databases (type 136),
// recognised by their magic numbers only: their contents are never read. Each file
// ends at the first later sector whose last 8 bytes are zero, or at its limit.

#include <cstdint>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"

// The zero-tail end both trackers share.
class ZeroTailEndRawFileInfo : public CRawFileInfo {
public:
    static constexpr uint64_t kMinimum = 20;

    ZeroTailEndRawFileInfo(uint32_t type, uint32_t limit) : m_limit(limit) { typeId = type; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    uint64_t m_minimum = kMinimum;
    uint64_t m_second = 0;
    uint32_t m_limit;
};

namespace RawSpeed {

class JKSAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeJKS;
    static constexpr uint32_t kLimit = 10485760;

    class JKSRawFileInfo final : public ZeroTailEndRawFileInfo {
    public:
        JKSRawFileInfo() : ZeroTailEndRawFileInfo(kTypeId, kLimit) {}
    };

    JKSAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override { return new JKSRawFileInfo(); }
};

class PSAFE3Analyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePSAFE3;
    static constexpr uint32_t kLimit = 52428800;

    class PSAFE3RawFileInfo final : public ZeroTailEndRawFileInfo {
    public:
        PSAFE3RawFileInfo() : ZeroTailEndRawFileInfo(kTypeId, kLimit) {}
    };

    PSAFE3Analyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override { return new PSAFE3RawFileInfo(); }
};

}  // namespace RawSpeed
