/*
 * Pairs restart pages with $LogFile records to work out where NTFS volumes start, then scores
 * finished candidates by the log pages found in their runs. Pages and records may arrive in either
 * order: each new one is matched against what the other list already holds, and Hypothesize hands
 * every resulting start to the callback. Restart pages must come in ascending sector order, since
 * neighbours are recognised only as consecutive entries. Evaluate reads what was collected and
 * belongs after the scan.
 */
#include "ntfs/CNTFSLogFileLocator.h"

#include "base/ByteOrder.h"
#include "ntfs/CNTFSLogFile.h"
#include "ntfs/CSearchedNTFSPartitionInfo.h"

// A size that is no multiple of 512 falls back to 512. The page count is at least 1, as 4096 /
// 8192 would give 0. It is computed from m_sectorSize, which must stay declared before it.
CNTFSLogFileLocator::CNTFSLogFileLocator(uint32_t sectorSize, Hypothesis hypothesis)
    : m_sectorSize(sectorSize >= 512 && sectorSize % 512 == 0 ? sectorSize : 512),
      m_pageSectors(std::max<uint32_t>(1, static_cast<uint32_t>(kNTFSLogPageSize) / m_sectorSize)),
      m_hypothesis(std::move(hypothesis))
{
}

bool CNTFSLogFileLocator::StartFor(uint64_t pageSector, const CNTFSAttributeStream& r, int64_t* start) const
{
    // A negative first cluster gives no position to subtract.
    const int64_t lcn = r.FirstCluster();
    if (lcn < 0 || r.sectorsPerCluster == 0 || pageSector > INT64_MAX) return false;
    uint64_t offset = 0;
    if (!CheckedMul<uint64_t>(static_cast<uint64_t>(lcn), r.sectorsPerCluster, &offset) ||
        offset > pageSector)
        return false;
    // Signed: a page in the first sectors of the disk must not wrap round.
    if (static_cast<int64_t>(pageSector) - static_cast<int64_t>(offset) + 8 >
        static_cast<int64_t>(pageSector))
        return false;
    *start = static_cast<int64_t>(pageSector - offset);
    return true;
}

void CNTFSLogFileLocator::Hypothesize(uint64_t pageSector, const CNTFSAttributeStream& r, uint32_t set,
                                      uint32_t clear, bool insert)
{
    int64_t start = 0;
    if (m_hypothesis && StartFor(pageSector, r, &start))
        m_hypothesis(start, r.sectorsPerCluster, set, clear, insert);
}

void CNTFSLogFileLocator::AddRestartPage(uint64_t s)
{
    if (m_restartPages.size() >= kMaxRestartPages) return;
    // With 512-byte sectors, a page at 1008 follows one at 1000.
    const bool follows =
        !m_restartPages.empty() && s >= m_pageSectors && m_restartPages.back() == s - m_pageSectors;
    for (size_t index : m_pairing) {
        const CNTFSAttributeStream& r = m_records[index];
        if (!follows) {
            Hypothesize(s, r, kNTFSEvidenceLogFileRestart1, 0, true);
            if (s >= m_pageSectors) Hypothesize(s - m_pageSectors, r, kNTFSEvidenceLogFileRestart2, 0, true);
        } else {
            // s is the second page of the log whose first page came just before it: it confirms that
            // log, and s read as a first page is false.
            Hypothesize(s - m_pageSectors, r, kNTFSEvidenceLogFileRestart2, 0, false);
            Hypothesize(s, r, 0, kNTFSEvidenceLogFileRestart1, false);
        }
    }
    // Stored even when no record is paired yet, so that a later record can still meet it; stored
    // last, because the test above needs back() to be the previous page.
    m_restartPages.push_back(s);
}

void CNTFSLogFileLocator::AddLogFileRecord(uint64_t s, std::span<const uint8_t> record)
{
    if (m_records.size() >= kMaxRecords) return;
    CNTFSAttributeStream r;
    if (!r.Load(record, s, m_sectorSize)) return;
    // A record that is not paired is still stored below, for Evaluate to find.
    bool pairs = r.sectorsPerCluster != 0 && m_pairing.size() < kMaxPairingKeys;
    for (size_t index : m_pairing) {
        const CNTFSAttributeStream& other = m_records[index];
        // The same key gives the same hypotheses, made when that record came and with every page since.
        if (other.FirstCluster() == r.FirstCluster() && other.sectorsPerCluster == r.sectorsPerCluster) {
            pairs = false;
            break;
        }
    }
    if (pairs) {
        // The index the record gets from the push_back at the end; nothing may return or add to
        // m_records in between.
        m_pairing.push_back(m_records.size());
        for (size_t i = 0; i < m_restartPages.size(); ++i) {
            const uint64_t p = m_restartPages[i];
            // Pages 1000 and 1008 with first cluster 100 and 8 sectors per cluster give start 200
            // once, with both bits, and 1008 is skipped as a first page.
            if (i + 1 < m_restartPages.size() && m_restartPages[i + 1] == p + m_pageSectors) {
                Hypothesize(p, r, kNTFSEvidenceLogFileRestart1 | kNTFSEvidenceLogFileRestart2, 0, true);
                ++i;
            } else {
                Hypothesize(p, r, kNTFSEvidenceLogFileRestart1, 0, true);
                if (p >= m_pageSectors)
                    Hypothesize(p - m_pageSectors, r, kNTFSEvidenceLogFileRestart2, 0, true);
            }
        }
    }
    m_records.push_back(std::move(r));
}

bool CNTFSLogFileLocator::RecordLogFilePage(uint64_t s, std::span<const uint8_t> page)
{
    if (!IsLogRecordPage(page)) return false;
    for (uint32_t i = 0; i < m_pageSectors; ++i) m_pages.Add(s + i);
    return true;
}

void CNTFSLogFileLocator::Evaluate(CSearchedNTFSPartitionInfo* c, uint32_t recordSectors) const
{
    const CNTFSAttributeStream* r = FindNTFSMetafileStream(m_records, *c, 2, recordSectors);
    // Without a matching record the count is zeroed, but logFileRecordSector keeps its earlier
    // value.
    if (!r) {
        c->logFileSectorsFound = 0;
        return;
    }
    c->logFileRecordSector = r->recordSector;
    c->logFileSectorsFound = m_pages.CountInRuns(r->runs, c->startSector, c->sectorsPerCluster);
}
