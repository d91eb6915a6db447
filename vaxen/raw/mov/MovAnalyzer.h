#pragma once
// QuickTime movies and ISO base-media files (MP4, M4A, M4V, 3GP, TREC): recognised by the "ftyp"
// box at a sector start, typed by its brands and followed box by box while the deep scan goes
// on (MovRawFileInfo); QuickTime movies are grouped by the recording device.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"
#include "raw/RawFileTypeId.h"

class FileMP4Analyser;

namespace BruteForce {

// The type the brands of an ftyp box at the start of the sector give (0: none).
uint32_t ClassifyBrand(std::span<const uint8_t> sector);

class MovAnalyzer : public IRawFileAnalyser {
public:
    // The types the brands tell apart, by their catalogue ids.
    static constexpr uint32_t kTypeMov = kRawTypeMOV;
    static constexpr uint32_t kType3gp = kRawType3GP;
    static constexpr uint32_t kTypeMp4 = kRawTypeMP4;
    static constexpr uint32_t kTypeM4a = kRawTypeM4A;
    static constexpr uint32_t kTypeM4v = kRawTypeM4V;
    static constexpr uint32_t kTypeTrec = kRawTypeTREC;
    static constexpr uint32_t kTypeHeic = kRawTypeHEIC;

    class MovRawFileInfo;

    MovAnalyzer();
    ~MovAnalyzer() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    // A movie whose index points past its boxes' end is marked.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    // The walk a tracker that could not find the end hands its candidate to.
    FileMP4Analyser* GetOlderAnalyser() const { return m_older.get(); }

protected:
    MovAnalyzer(uint32_t ownTypeId, uint32_t trackerType);

private:
    uint32_t m_trackerType;
    CProofBudget m_budget;
    std::unique_ptr<FileMP4Analyser> m_older;
};

// 3GP files by their ftyp brands "3g2a", "3gp" and "mmp4".
class C3GPAnalyser final : public MovAnalyzer {
public:
    C3GPAnalyser() : MovAnalyzer(kTypeMov, kType3gp) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

}  // namespace BruteForce
