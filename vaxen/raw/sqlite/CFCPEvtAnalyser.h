#pragma once
// SQLite 3 databases (type 115 FCPEVENT, or 121 ABCDDB, 128 MUSE, 143 SKETCH by what
// their pages hold). The tracker looks at the first sector of every page as the scan
// passes and ends the database at the first page that is no B-tree, overflow or
// freelist page, or after a run of zero-filled pages. The size is the header's page
// count when the header vouches for it, else the pages walked.

#include <cstdint>
#include <span>

#include "base/ByteOrder.h"  // FeedResult
#include "raw/IRawFileAnalyser.h"

namespace BruteForce {

class CFCPEvtAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeFCPEVENT;

    CFCPEvtAnalyser() = default;

    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class CFCPEvtFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 200000000;

    CFCPEvtFileInfo() { typeId = CFCPEvtAnalyser::kTypeId; }

    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    static bool CheckAddressBook(std::span<const uint8_t> page, uint32_t cellCount);

private:
    bool ReadHeader(std::span<const uint8_t> sector);
    bool CheckSchema(std::span<const uint8_t> sector);
    // kEnded at the first page that ends the database (Finish sizes it), else kMoreWanted.
    FeedResult CheckPage(std::span<const uint8_t> sector);
    int Finish(int64_t sectorNumber);

    uint32_t m_pageSize = 0;
    uint64_t m_offset = 0;
    uint32_t m_databasePages = 0;
    bool m_headerVouches = false;  // the change counter matches version-valid-for
    bool m_runStarted = false;
    int32_t m_zeroPages = 0;
    int32_t m_lastLink = 0;
    uint32_t m_freelistPages = 0;
    uint32_t m_contentStart = 0;
    uint32_t m_firstCell = 0;
    bool m_schemaPending = true;
};

}  // namespace BruteForce
