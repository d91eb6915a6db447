#pragma once
// ZIP archives and the documents that are ZIP archives inside (type 72 ZIP, 118 IPA,
// 73-75 DOCX/XLSX/PPTX, 110-112 iWork, 114 EPUB, 120 OLM, 123-125 OpenDocument, 145
// TAX, 13 CDR). The tracker walks the archive's records while they lie in the block
// being scanned and reads an Office package's core properties on the way; when it
// gives up, the analyser's own walk follows the records on the device.

#include <cstdint>
#include <span>
#include <string>

#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

class FileZIPAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeZIP;
    static constexpr uint32_t kIpaTypeId = 118;
    static constexpr uint32_t kCdrTypeId = 13;
    static constexpr uint64_t kWalkLimit = 4362076160ULL;
    static constexpr uint64_t kZeroFillLimit = 209715200;
    static constexpr uint64_t kEndSearchLimit = 218103808;
    // End records met in a search that are looked at as another archive's (InsideWholeArchive).
    static constexpr int kWholeLooks = 4;
    // Bytes read back, inflated and summed to check one archive's members (ProveExtent).
    static constexpr uint64_t kMemberCheckLimit = 128u << 20;

    class ZIPRawFileInfo;

    FileZIPAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    // Marks an archive carved whole whose member's bytes do not hold: a stored one's CRC-32, or a
    // deflated one's stream. What the budget leaves unchecked, or a member of a method or encryption
    // it cannot read, leaves the archive as it is.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;

    // The first member's name begins with an iOS application package's folder or file.
    static bool IsIpaArchive(std::span<const uint8_t> sector);

private:
    // What a walk of an archive's records from a candidate's start found.
    struct Walk {
        uint64_t offset = 0;          // past the end record, or where the walk stopped
        uint64_t endAt = UINT64_MAX;  // where the end record it met stands
        bool exact = false;           // that end record closes an archive starting here
        bool endWalked = false;       // the walk of the records reached it (not a search for it)
        bool insideWhole = false;     // the search for it found this a piece of a whole archive
        uint32_t kind = kTypeId;
        std::string firstName;
    };

    void NoteFirstMember(std::span<const uint8_t> record);
    // The offset past the end record searched from `offset`; *exact when that record points
    // back at its central directory; *endAt where the record stands.
    // *insideWhole when the search met an end record of an archive that lies whole from an earlier
    // sector (InsideWholeArchive) before any that closes this one.
    uint64_t FindZipEnd(IStorageDevice* device, int64_t startSector, uint64_t offset, bool* exact,
                        uint64_t* endAt, bool* insideWhole);
    // Follows the records from startSector to the end record (false: no archive starts there).
    bool WalkRecords(IStorageDevice* device, int64_t startSector, Walk* walk);
    // The end record at endAt of the candidate at startSector names an archive that starts at an
    // earlier sector, and a walk from there reaches that same record and closes on it: the
    // candidate is a piece of that archive, which is carved whole from its own start.
    bool InsideWholeArchive(IStorageDevice* device, int64_t startSector, uint64_t endAt);

    bool m_office = false;
    bool m_cdr = false;
    bool m_lookingInside = false;  // a walk from an earlier start, for InsideWholeArchive, is running
    CProofBudget m_budget;
};
