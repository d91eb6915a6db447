#pragma once
// Finds the $LogFile of NTFS volumes during the deep scan. Its first two 4096-byte pages are restart
// pages ("RSTR", client "NTFS"), its others record pages ("RCRD"). A restart page read as the log's
// first page, or as its second (one page later), together with a "$LogFile" FILE record (record 2)
// whose first cluster is where that page lies, places a volume: start = page sector - first cluster x
// sectors per cluster. The record-page sectors found are counted inside each candidate's $LogFile
// runs at the end, like the $AttrDef sectors.
//
// The locator does not own the candidates: it states hypotheses through a callback, which merges them
// into equal candidates (set and clear bits) and inserts them when asked and none exists.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ntfs/CNTFSAttributeStream.h"
#include "ntfs/CSectorExtentList.h"

class CSearchedNTFSPartitionInfo;

class CNTFSLogFileLocator {
public:
    static constexpr size_t kMaxRecords = 500000;
    static constexpr size_t kMaxRestartPages = 500000;
    // Records pair with restart pages by their first cluster and cluster size alone: one record of
    // each such key is paired, and no more than this many keys (a disk has a few; repeated or
    // hostile data would otherwise pair every restart page with every record).
    static constexpr size_t kMaxPairingKeys = 64;
    // start (signed), sectors per cluster, bits to set, bits to clear, whether to insert when no
    // equal candidate exists.
    using Hypothesis =
        std::function<void(int64_t start, uint32_t spc, uint32_t set, uint32_t clear, bool insert)>;

    CNTFSLogFileLocator(uint32_t sectorSize, Hypothesis hypothesis);

    // page: at least 4096 bytes that passed IsLogFileRestartPage.
    void AddRestartPage(uint64_t s);
    // record: a valid, fixed-up "$LogFile" record.
    void AddLogFileRecord(uint64_t s, std::span<const uint8_t> record);
    // Collects the page's sectors when it is a record page (IsLogRecordPage); true then.
    bool RecordLogFilePage(uint64_t s, std::span<const uint8_t> page);
    // Sets the candidate's logFileRecordSector (when found) and logFileSectorsFound.
    void Evaluate(CSearchedNTFSPartitionInfo* c, uint32_t recordSectors) const;
    bool IsFull() const { return m_records.size() >= kMaxRecords; }

    uint32_t PageSectors() const { return m_pageSectors; }
    const std::vector<CNTFSAttributeStream>& Records() const { return m_records; }
    const std::vector<uint64_t>& RestartPages() const { return m_restartPages; }
    const CSectorExtentList& RecordPageSectors() const { return m_pages; }

private:
    // The start that puts the log's first page at pageSector for record r; false when it would lie
    // before the disk or less than 8 sectors before the page.
    bool StartFor(uint64_t pageSector, const CNTFSAttributeStream& r, int64_t* start) const;
    void Hypothesize(uint64_t pageSector, const CNTFSAttributeStream& r, uint32_t set, uint32_t clear,
                     bool insert);

    uint32_t m_sectorSize;
    uint32_t m_pageSectors;
    Hypothesis m_hypothesis;
    std::vector<CNTFSAttributeStream> m_records;
    std::vector<size_t> m_pairing;  // the first record of each pairing key
    std::vector<uint64_t> m_restartPages;
    CSectorExtentList m_pages;
};
