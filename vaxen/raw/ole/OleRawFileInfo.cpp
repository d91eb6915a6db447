#include "raw/ole/OleRawFileInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/ByteOrder.h"
#include "raw/RawScanContext.h"

using OleRawFileInfo = FileOLEAnalyser::OleRawFileInfo;

OleRawFileInfo::Place OleRawFileInfo::Locate(uint64_t index, uint32_t sectorSize) const
{
    const uint64_t offset = (index + 1) * m_sectorBytes;
    return Place{startSector + static_cast<int64_t>(offset / sectorSize),
                 static_cast<uint32_t>(offset % sectorSize), false};
}

void OleRawFileInfo::AddFatSector(uint32_t index, uint32_t sectorSize)
{
    if (m_fat.size() < kMaxFatSectors) m_fat.push_back(Locate(index, sectorSize));
}

void OleRawFileInfo::ParseHeader(std::span<const uint8_t> h)
{
    const uint32_t sectorSize = static_cast<uint32_t>(h.size());
    m_sectorBytes = FileOLEAnalyser::CompoundSectorBytes(h);
    for (uint32_t i = 0; i < 109; ++i) {
        const uint32_t entry = LoadLE32(h.data() + 76 + 4 * i);
        if (entry < FileOLEAnalyser::kFatSect) AddFatSector(entry, sectorSize);
    }
    const uint32_t difat = LoadLE32(h.data() + 68);
    if (difat >= FileOLEAnalyser::kFatSect) {
        m_noDifat = true;
    } else {
        m_difatIndex = difat;
        m_nextDifat = Locate(difat, sectorSize);
    }
    const uint32_t firstFat = LoadLE32(h.data() + 76);
    const uint32_t entries = m_sectorBytes / 4;
    if (entries != 0 && firstFat < FileOLEAnalyser::kFatSect && firstFat / entries < 109) {
        const uint32_t holder = LoadLE32(h.data() + 76 + 4 * (firstFat / entries));
        if (holder < FileOLEAnalyser::kFatSect) {
            m_firstFatHolder = Locate(holder, sectorSize);
            m_firstFatSlot = firstFat % entries;
        }
    }
    const uint32_t directory = LoadLE32(h.data() + 48);
    if (directory < FileOLEAnalyser::kFatSect) m_directory = Locate(directory, sectorSize);
}

std::span<const uint8_t> OleRawFileInfo::Bytes(const RawScanContext* context, uint32_t offset,
                                               uint64_t length) const
{
    const uint64_t at = context->sectorOffset + offset;
    if (at >= context->window.size()) return {};
    return context->window.subspan(at, std::min<uint64_t>(length, context->window.size() - at));
}

int OleRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context)
{
    const uint32_t sectorSize = static_cast<uint32_t>(sector.size());
    if (!context || sectorSize < 512) return 2;
    // A summary stream of 4096 bytes or more starts a compound sector; a smaller one lies in the
    // mini stream, at any 64-byte mini sector of a sector, and may run on into the next sector.
    for (uint32_t at = 0; !m_summaryRead && at + 4 <= sectorSize; at += kMiniSectorBytes) {
        if (sector[at] != 0xFE || sector[at + 1] != 0xFF || sector[at + 2] != 0 || sector[at + 3] != 0)
            continue;
        std::span<const uint8_t> stream = Bytes(context, at, kMaxMiniStream);
        if (stream.size() < sectorSize - at) stream = sector.subspan(at);
        if (m_reader.Read(stream, &m_tags)) m_summaryRead = true;
    }
    if (sectorNumber == startSector) ParseHeader(sector);

    const uint32_t entries = m_sectorBytes / 4;
    if (m_nextDifat.sector == sectorNumber && !m_difatComplete) {
        const std::span<const uint8_t> d = Bytes(context, m_nextDifat.offset, m_sectorBytes);
        bool more = false;
        if (d.size() == m_sectorBytes) {
            for (uint32_t i = 0; i + 1 < entries; ++i) {
                const uint32_t entry = LoadLE32(d.data() + 4 * i);
                if (entry < FileOLEAnalyser::kFatSect) AddFatSector(entry, sectorSize);
            }
            const uint32_t next = LoadLE32(d.data() + 4 * (entries - 1));
            // Only forward: a chain that loops or steps back is complete here.
            if (next < FileOLEAnalyser::kFatSect && next > m_difatIndex &&
                ++m_difatCount < FileOLEAnalyser::kMaxDifatSectors) {
                m_difatIndex = next;
                m_nextDifat = Locate(next, sectorSize);
                more = true;
            }
        }
        if (!more) {
            m_nextDifat.sector = -1;
            m_difatComplete = true;
        }
    }

    bool finishing = false;
    if (m_difatComplete || m_noDifat) {
        // The FAT sectors in the order they lie, and a cursor over them: each fed sector looks at
        // the ones it holds only (a header over other headers lists a hundred, a DIFAT chain up to
        // 262 144, and a tracker is fed every sector).
        if (!m_fatSorted) {
            std::stable_sort(m_fat.begin(), m_fat.end(),
                             [](const Place& a, const Place& b) { return a.sector < b.sector; });
            m_fatSorted = true;
        }
        while (m_fatCursor < m_fat.size() && m_fat[m_fatCursor].sector < sectorNumber) {
            if (!m_fat[m_fatCursor].seen) m_fatMissed = true;
            ++m_fatCursor;
        }
        for (size_t k = m_fatCursor; k < m_fat.size() && m_fat[k].sector == sectorNumber; ++k) {
            Place& fat = m_fat[k];
            if (fat.seen) continue;
            const std::span<const uint8_t> f = Bytes(context, fat.offset, m_sectorBytes);
            if (f.size() != m_sectorBytes) continue;
            for (uint32_t j = entries; j > 0; --j) {
                if (LoadLE32(f.data() + 4 * (j - 1)) != FileOLEAnalyser::kFreeSect) {
                    m_used += j;
                    break;
                }
            }
            if (fat.sector == m_firstFatHolder.sector && fat.offset == m_firstFatHolder.offset &&
                LoadLE32(f.data() + 4 * m_firstFatSlot) == FileOLEAnalyser::kFatSect)
                m_fatMarksItself = true;
            fat.seen = true;
        }
        while (m_fatCursor < m_fat.size() && m_fat[m_fatCursor].sector <= sectorNumber &&
               m_fat[m_fatCursor].seen)
            ++m_fatCursor;
        const bool all = !m_fat.empty() && !m_fatMissed && m_fatCursor == m_fat.size();
        if (all && m_provenSize == 0) m_provenSize = static_cast<int64_t>((m_used + 1) * m_sectorBytes);
        finishing = all && m_directoryRead;
    }
    if (m_directory.sector == sectorNumber && !m_directoryRead) {
        std::span<const uint8_t> d = Bytes(context, m_directory.offset, 1024);
        if (d.size() < 1024 && d.size() >= 512) d = d.first(512);
        if (d.size() >= 512) {
            FileOLEAnalyser::ClassifyDirectory(d, this);
            m_rootFirst = d[66] == 5;
            // A first directory sector full of entries is followed by more (a workbook with macros
            // lists a dozen streams): the summary may be named there, so the tracker waits for it.
            const size_t lastEntry = std::min<size_t>(m_sectorBytes, d.size()) / 128 - 1;
            m_summaryNamed = FileOLEAnalyser::NamesSummary(d) || d[lastEntry * 128 + 66] != 0;
            m_directoryRead = true;
            finishing = m_provenSize != 0;
        }
    }
    auto rangeStem = [&] {
        char stem[64];
        std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 " ", startSector,
                      startSector + (m_provenSize - 1) / sectorSize);
        SetName(stem);
    };
    if (finishing && !m_summaryRead && m_summaryNamed && !m_waiting) {
        // The FAT and the directory often come first and the summary stream later in the file:
        // the tracker is fed on to the file's last sector at most, so the name and date come from
        // the summary. The size is set only when it finishes, so a tracker pushed out meanwhile
        // still gets the walk; its name stem is already the range.
        m_waiting = true;
        m_lastSector = startSector + (m_provenSize - 1) / sectorSize;
        rangeStem();
    }
    if (m_waiting) finishing = m_summaryRead || sectorNumber >= m_lastSector;
    if (finishing) {
        size = m_provenSize;
        endGuessed = !m_fatMarksItself || !m_rootFirst;
        rangeStem();
        m_named = true;
    } else if (!m_named) {
        return 2;
    }
    if (m_summaryRead) NameFromSummary(m_tags);
    return 1;
}

void OleRawFileInfo::TakeSummary(std::span<const uint8_t> stream)
{
    if (m_summaryRead || !m_reader.Read(stream, &m_tags)) return;
    m_summaryRead = true;
    NameFromSummary(m_tags);
}

void OleRawFileInfo::NameFromSummary(const DocumentTags& tags)
{
    const std::string date = !tags.modified.empty() ? tags.modified : tags.created;
    if (!date.empty()) {
        if (!tags.title.empty())
            nameStem = tags.title + "_" + date + " ";
        else if (!tags.lastAuthor.empty())
            nameStem = tags.lastAuthor + "_" + date + " ";
        else if (!tags.author.empty())
            nameStem = tags.author + "_" + date + " ";
        else
            nameStem = date + " ";
    } else {
        if (!tags.title.empty()) nameStem = tags.title + " ";
        if (!tags.lastAuthor.empty()) nameStem = tags.lastAuthor + " ";
        if (!tags.author.empty()) nameStem = tags.author + " ";
    }
    if (!tags.created.empty()) timeText = tags.created;
    if (!tags.lastAuthor.empty())
        SetOfficeGroup(this, tags.lastAuthor);
    else if (!tags.author.empty())
        SetOfficeGroup(this, tags.author);
    else if (!tags.created.empty() || !tags.title.empty() || !tags.modified.empty())
        SetOfficeGroup(this, "unKnown");
}
