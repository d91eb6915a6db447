#pragma once
// The ZIP tracker: steps through the records that start in each sector it is fed,
// types the archive by its member names, inflates "docProps/core.xml" in place for
// the name, and ends the archive after its end record (or, when members hide their
// sizes behind data descriptors, at an end record found in a zero-tailed sector).
// The running position never stands in the size field: a tracker that has not
// proved its end leaves size 0, so the deferred walk decides.

#include "raw/CRawFileInfo.h"
#include "raw/doctags/DocumentTags.h"
#include "raw/doctags/OfficeTagFromXML.h"
#include "raw/zip/FileZIPAnalyser.h"
#include "raw/zip/ZipContentSniffer.h"

class FileZIPAnalyser::ZIPRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kLimit = 200000000;
    static constexpr uint64_t kOfficeLimit = 20000000;

    ZIPRawFileInfo() { typeId = FileZIPAnalyser::kTypeId; }

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    const DocumentTags& Tags() const { return m_tags; }
    bool IsOffice() const { return m_office; }

    // Office hints from the first sector: the first member's name, else "doc"/"ppt" in
    // the sector's text; a CorelDRAW package by its first member.
    void ReadHints(std::span<const uint8_t> sector);
    // The Office kind from a member path anywhere in the sector.
    void OfficeKindFromSector(std::span<const uint8_t> sector);
    void BuildName(int64_t sectorNumber, uint32_t unit, uint32_t tail, bool settleSize);

private:
    enum class Step { kParsed, kNotParsed, kOutOfWindow };
    Step WalkRecord(uint64_t at, const RawScanContext* context, ZipRecordRead* read);
    void ReadCore(int64_t sectorNumber, uint32_t sectorSize, uint64_t offset, const RawScanContext* context);

    bool m_office = false;
    bool m_cdr = false;
    bool m_firstSizesKnown = false;
    bool m_sizesKnown = true;
    uint64_t m_consumed = 0;
    uint64_t m_provisional = 0;  // end of the last record walked
    ZipDirectoryFit m_fit;
    bool m_endCloses = false;  // the end record walked closes an archive starting here
    Tolvik::OfficeTagFromXML::Pending m_retry;
    uint64_t m_limit = kLimit;
    uint8_t m_savedCore[30] = {};
    DocumentTags m_tags;
    bool m_propertiesRead = false;
    uint32_t m_kind = FileZIPAnalyser::kTypeId;
};
