#pragma once
// A small writer of NTFS $LogFile contents for the tests: restart pages and record pages with their
// update sequences, log records laid end to end from a chosen page and offset (going on at offset 64
// of the next record page, and from the last page back to page 4), undo records and redo images of
// whole FILE records.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "base/ByteOrder.h"

namespace ntfstest {

class LogWriter {
public:
    static constexpr size_t kPage = 4096;

    explicit LogWriter(size_t pages) : m_bytes(pages * kPage, 0xFF), m_header(pages) {}

    // Two restart pages at pages 0 and 1 (signature, client name, update sequence).
    void RestartPages()
    {
        for (size_t p = 0; p < 2; ++p) {
            uint8_t* page = m_bytes.data() + p * kPage;
            std::fill(page, page + kPage, 0);
            std::copy_n("RSTR", 4, page);
            StoreLE16(page + 4, 30);
            StoreLE16(page + 6, 9);
            const uint8_t client[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
            std::copy_n(client, 8, page + 144);
            Seal(page, 30, 0x0203);
        }
    }

    void Begin(size_t page, size_t offset)
    {
        m_page = page;
        m_offset = offset;
    }

    // Appends one log record (48-byte header then client); returns its LSN.
    uint64_t Add(const std::vector<uint8_t>& client)
    {
        const uint64_t lsn = m_nextLsn;
        m_nextLsn += 0x10;
        std::vector<uint8_t> r(48 + client.size(), 0);
        StoreLE64(r.data(), lsn);
        StoreLE32(r.data() + 24, static_cast<uint32_t>(client.size()));
        std::copy(client.begin(), client.end(), r.begin() + 48);
        if (kPage - m_offset < 48) NextPage();
        Touch();
        m_header[m_page].lastLsn = lsn;
        size_t done = 0;
        while (true) {
            const size_t n = std::min(r.size() - done, kPage - m_offset);
            std::copy_n(r.data() + done, n, m_bytes.data() + m_page * kPage + m_offset);
            done += n;
            m_offset += n;
            if (done == r.size()) break;
            NextPage();
            Touch();
        }
        m_header[m_page].lastEndLsn = lsn;
        m_offset = (m_offset + 7) / 8 * 8;
        if (m_offset >= kPage) NextPage();
        return lsn;
    }

    // Header fields and update sequences of every page written to; the log as bytes.
    std::vector<uint8_t> Finish()
    {
        for (size_t p : m_touched) {
            uint8_t* page = m_bytes.data() + p * kPage;
            std::copy_n("RCRD", 4, page);
            StoreLE16(page + 4, 40);
            StoreLE16(page + 6, 9);
            StoreLE64(page + 8, m_header[p].lastLsn);
            StoreLE64(page + 32, m_header[p].lastEndLsn);
            Seal(page, 40, static_cast<uint16_t>(0x0100 + p));
        }
        return m_bytes;
    }

    // The client data of an undo record for MFT record targetVcn/clusterBlockOffset: the bytes undo
    // go to recordOffset + attributeOffset of that record.
    static std::vector<uint8_t> Undo(uint64_t targetVcn, uint16_t clusterBlockOffset, uint16_t recordOffset,
                                     uint16_t attributeOffset, const std::vector<uint8_t>& undo)
    {
        std::vector<uint8_t> c(40 + undo.size(), 0);
        StoreLE16(c.data() + 4, 40);  // redo offset, no redo bytes
        StoreLE16(c.data() + 8, 40);  // undo offset
        StoreLE16(c.data() + 10, static_cast<uint16_t>(undo.size()));
        StoreLE16(c.data() + 16, recordOffset);
        StoreLE16(c.data() + 18, attributeOffset);
        StoreLE16(c.data() + 20, clusterBlockOffset);
        StoreLE64(c.data() + 24, targetVcn);
        std::copy(undo.begin(), undo.end(), c.begin() + 40);
        return c;
    }

    // The client data of a redo image of a whole FILE record (as it is in memory, fixups applied).
    static std::vector<uint8_t> RedoImage(const std::vector<uint8_t>& fixedUpRecord)
    {
        std::vector<uint8_t> c(40 + fixedUpRecord.size(), 0);
        StoreLE16(c.data(), 2);  // InitializeFileRecordSegment
        StoreLE16(c.data() + 4, 40);
        StoreLE16(c.data() + 6, static_cast<uint16_t>(fixedUpRecord.size()));
        std::copy(fixedUpRecord.begin(), fixedUpRecord.end(), c.begin() + 40);
        return c;
    }

private:
    struct Header {
        uint64_t lastLsn = 0;
        uint64_t lastEndLsn = 0;
    };
    void NextPage()
    {
        m_page = m_page + 1 >= m_header.size() ? 4 : m_page + 1;
        m_offset = 64;
    }
    void Touch()
    {
        if (m_touched.insert(m_page).second) {
            uint8_t* page = m_bytes.data() + m_page * kPage;
            std::fill(page, page + kPage, 0);
        }
    }
    // Sequence number at usaOffset, the 8 sector ends saved after it and replaced by the number.
    static void Seal(uint8_t* page, size_t usaOffset, uint16_t usn)
    {
        StoreLE16(page + usaOffset, usn);
        for (size_t i = 1; i <= 8; ++i) {
            std::copy_n(page + i * 512 - 2, 2, page + usaOffset + 2 * i);
            StoreLE16(page + i * 512 - 2, usn);
        }
    }

    std::vector<uint8_t> m_bytes;
    std::vector<Header> m_header;
    std::set<size_t> m_touched;
    size_t m_page = 4;
    size_t m_offset = 64;
    uint64_t m_nextLsn = 0x1000;
};

}  // namespace ntfstest
