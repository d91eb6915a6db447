#pragma once
// The compound-document tracker: finds in the fed sectors the DIFAT, FAT and directory
// sectors the header names, counts the FAT's used entries for the size and reads the
// summary information for the name. The size is set only when every listed FAT sector
// and the directory have been seen, so a tracker that cannot finish leaves the decision
// to the walk.

#include <vector>

#include "raw/CRawFileInfo.h"
#include "raw/doctags/DocumentTags.h"
#include "raw/ole/FileOLEAnalyser.h"
#include "raw/ole/OlePropertySetReader.h"

class FileOLEAnalyser::OleRawFileInfo final : public CRawFileInfo {
public:
    static constexpr size_t kMaxFatSectors = 262144;
    static constexpr uint32_t kMiniSectorBytes = 64;
    static constexpr uint64_t kMaxMiniStream = 4096;  // streams below this size lie in the mini stream

    OleRawFileInfo() { typeId = FileOLEAnalyser::kMofTypeId; }

    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

    void NameFromSummary(const DocumentTags& tags);
    // The summary-information stream as the walk reads it from the device; names the file from it
    // unless a summary was read already.
    void TakeSummary(std::span<const uint8_t> stream);
    bool SummaryRead() const { return m_summaryRead; }
    const DocumentTags& Tags() const { return m_tags; }

private:
    struct Place {
        int64_t sector;   // device sector
        uint32_t offset;  // byte offset within it
        bool seen;
    };
    Place Locate(uint64_t index, uint32_t sectorSize) const;
    void ParseHeader(std::span<const uint8_t> sector);
    void AddFatSector(uint32_t index, uint32_t sectorSize);
    std::span<const uint8_t> Bytes(const RawScanContext* context, uint32_t offset, uint64_t length) const;

    DocumentTags m_tags;
    OlePropertySetReader m_reader;
    bool m_named = false;
    bool m_summaryRead = false;
    bool m_difatComplete = false;
    bool m_noDifat = false;
    bool m_directoryRead = false;
    bool m_summaryNamed = false;  // the directory names a summary-information stream
    bool m_waiting = false;       // sized, and fed on to the file's last sector for the summary
    int64_t m_lastSector = 0;
    uint32_t m_sectorBytes = 512;
    std::vector<Place> m_fat;
    bool m_fatSorted = false;  // m_fat in the order of its sectors, once the DIFAT is read
    bool m_fatMissed = false;  // a FAT sector went by unread: the tracker cannot size the file
    // What proves the FAT and the directory are this document's: the first FAT sector marks itself
    // as a FAT sector, and the directory starts with the root storage. Without both the size the
    // tables give is a guess (tables read from the bytes after a copy cut short).
    Place m_firstFatHolder{-1, 0, false};  // the FAT sector that holds the first FAT sector's entry
    uint32_t m_firstFatSlot = 0;           // that entry's place in it
    bool m_fatMarksItself = false;
    bool m_rootFirst = false;
    size_t m_fatCursor = 0;  // the first FAT sector not gone by
    Place m_nextDifat{-1, 0, false};
    uint32_t m_difatIndex = 0;
    uint32_t m_difatCount = 0;
    Place m_directory{-1, 0, false};
    uint64_t m_used = 0;
    int64_t m_provenSize = 0;
};
