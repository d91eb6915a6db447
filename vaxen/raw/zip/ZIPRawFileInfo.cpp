#include "raw/zip/ZIPRawFileInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

using ZIPRawFileInfo = FileZIPAnalyser::ZIPRawFileInfo;

namespace {

bool Contains(std::span<const uint8_t> bytes, const char* pattern)
{
    const size_t length = std::strlen(pattern);
    if (bytes.size() < length) return false;
    return std::search(bytes.begin(), bytes.end(), pattern, pattern + length) != bytes.end();
}

std::string SectorsStem(int64_t start, int64_t sector)
{
    char stem[64];
    std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", start, sector);
    return stem;
}

}  // namespace

void ZIPRawFileInfo::ReadHints(std::span<const uint8_t> sector)
{
    m_office = false;
    m_cdr = false;
    if (sector.size() < 30) return;
    const size_t nameLength = std::min<size_t>(LoadLE16(sector.data() + 26), sector.size() - 30);
    const std::string name(reinterpret_cast<const char*>(sector.data() + 30), nameLength);
    for (const char* prefix : {"[Content_Types].xml", "docProps/app.xml", "word/theme/theme1.xml",
                               "_rels/.rels", "Categories.xml"}) {
        if (name.rfind(prefix, 0) == 0) {
            m_office = true;
            return;
        }
    }
    const std::span<const uint8_t> text = sector.first(std::min<size_t>(sector.size(), 4095));
    if ((Contains(text, "doc") && !Contains(text, "mimetype")) || Contains(text, "ppt")) {
        m_office = true;
        return;
    }
    m_cdr = name.rfind("content/riffData.cdr", 0) == 0;
}

void ZIPRawFileInfo::OfficeKindFromSector(std::span<const uint8_t> sector)
{
    for (size_t i = 0; i + 1 < sector.size(); ++i) {
        if (sector[i] != 0) continue;
        const std::span<const uint8_t> rest = sector.subspan(i + 1);
        auto starts = [&](const char* p) {
            const size_t n = std::strlen(p);
            return rest.size() >= n && std::memcmp(rest.data(), p, n) == 0;
        };
        if (starts("word/")) {
            typeId = kRawTypeDOCX;
            return;
        }
        if (starts("ppt/")) {
            typeId = kRawTypePPTX;
            return;
        }
        if (starts("xl/")) {
            typeId = kRawTypeXLSX;
            return;
        }
    }
}

ZIPRawFileInfo::Step ZIPRawFileInfo::WalkRecord(uint64_t at, const RawScanContext* context,
                                                ZipRecordRead* read)
{
    // The record may run on to the end of the block, no further.
    if (at >= context->window.size()) return Step::kOutOfWindow;
    const std::span<const uint8_t> record = context->window.subspan(at);
    if (record.size() < 30 && record.size() < 22) return Step::kOutOfWindow;
    if (!IsZipRecord(record)) {
        // A local header cut by the block end cannot be judged here.
        if (record.size() < 30 && record.size() >= 4 && LoadLE32(record.data()) == 0x04034B50)
            return Step::kOutOfWindow;
        return Step::kNotParsed;
    }
    if (!ZipContentSniffer::ReadTrackedRecord(record, m_office, &m_kind, read)) {
        return read->truncated ? Step::kOutOfWindow : Step::kNotParsed;
    }
    if (read->truncated) return Step::kOutOfWindow;
    if (read->kind == ZipRecordKind::kCentral) m_fit.NoteCentral(record, m_consumed);
    if (read->kind == ZipRecordKind::kEnd) m_endCloses = m_fit.Closes(context->window, at, m_consumed);
    if (read->kind == ZipRecordKind::kLocal) m_sizesKnown = (read->flags & ~0x0800) != 0x0008;
    if (!read->name.empty() && groupName.empty()) {
        groupName = read->name.substr(0, 20);
        m_firstSizesKnown = m_sizesKnown;
        timeText.clear();
    }
    if (m_kind != FileZIPAnalyser::kTypeId) typeId = m_kind;
    m_consumed += read->length;
    return Step::kParsed;
}

void ZIPRawFileInfo::ReadCore(int64_t sectorNumber, uint32_t sectorSize, uint64_t offset,
                              const RawScanContext* context)
{
    uint32_t pendingFlag = 0;
    if (Tolvik::OfficeTagFromXML::Instance().ReadCoreMember(sectorNumber, sectorSize, offset, context,
                                                            m_savedCore, &m_tags, &m_retry, &pendingFlag)) {
        m_propertiesRead = true;
    }
}

int ZIPRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context)
{
    const uint32_t sectorSize = static_cast<uint32_t>(sector.size());
    if (!context || sectorSize == 0 || sectorNumber < startSector) return 2;
    const uint64_t rel = static_cast<uint64_t>(sectorNumber - startSector);
    if (rel * sectorSize > 20 * m_limit) {
        nameStem = SectorsStem(startSector, sectorNumber);
        size = static_cast<int64_t>(m_limit);
        endGuessed = true;  // no end record within reach
        return 1;
    }
    // Record offsets below are counted from the start of the window.
    const uint64_t sectorAt = context->sectorOffset;
    bool ended = false;
    bool closed = false;  // by its end record
    bool handOver = false;

    auto step = [&](uint64_t inSector, ZipRecordRead* read) {
        const Step result = WalkRecord(sectorAt + inSector, context, read);
        if (result == Step::kParsed) {
            m_provisional = m_consumed;
            if (read->kind == ZipRecordKind::kEnd) {
                // The end record (and its comment) closes the archive: nothing after it is read. One
                // whose directory does not fit this start closes an archive whose start lies elsewhere
                // (this is its tail): the walk on the device looks whether that archive lies whole
                // from its own start.
                ended = true;
                closed = m_endCloses;
                handOver = !closed;
                return false;
            }
            if (read->coreFound) {
                std::memcpy(m_savedCore, read->savedHeader, sizeof(m_savedCore));
                ReadCore(sectorNumber, sectorSize, inSector, context);
            }
            return true;
        }
        if (result == Step::kOutOfWindow) handOver = true;
        ended = true;
        return false;
    };

    ZipRecordRead read;
    if (rel == 0) {
        if (!IsZipRecord(sector)) return 1;  // the deferred walk follows
        ReadHints(sector);
        if (m_office) m_limit = kOfficeLimit;
        if (m_cdr) typeId = FileZIPAnalyser::kCdrTypeId;
        step(0, &read);
    }
    if (!ended && m_consumed != 0 && m_consumed / sectorSize == rel && m_sizesKnown) {
        uint64_t o = m_consumed % sectorSize;
        for (int guard = 0; guard < 100000; ++guard) {
            if (!step(o, &read)) break;
            if (m_consumed / sectorSize != rel || read.length == 0) break;
            o += read.length;
            if (!m_sizesKnown) {
                ended = false;
                break;
            }
        }
    }
    if (handOver) {
        // A record runs past the block, or an end record closes no archive starting here: the walk
        // on the device follows it.
        BuildName(sectorNumber, 512, 0, false);
        size = 0;
        return 1;
    }
    if (m_retry.sector != 0 && m_retry.sector != sectorNumber) {
        ReadCore(sectorNumber, sectorSize, m_retry.offset, context);
    }

    const uint32_t tail = context->zeroTail;
    bool endFound = false;
    if (!ended && (!m_firstSizesKnown || !m_sizesKnown || typeId == FileZIPAnalyser::kIpaTypeId)) {
        // Members whose sizes follow their data: the end record that points back at its central
        // directory ends the archive, whatever follows it (it may start up to 3 bytes before the sector).
        const uint64_t from = sectorAt >= 3 && rel > 0 ? sectorAt - 3 : sectorAt;
        const uint64_t to = std::min<uint64_t>(sectorAt + sectorSize, context->window.size());
        const uint8_t* w = context->window.data();
        for (uint64_t i = from; i < to; ++i) {
            const auto* pk = static_cast<const uint8_t*>(std::memchr(w + i, 'P', to - i));
            if (!pk) break;
            i = static_cast<uint64_t>(pk - w);
            const uint64_t fileOffset = rel * sectorSize + i - sectorAt;
            if (IsZipEndAt(context->window, i, fileOffset)) {
                m_provisional = fileOffset + 22 + LoadLE16(w + i + 20);
                if (m_office) OfficeKindFromSector(sector);
                m_sizesKnown = true;
                ended = true;
                closed = true;
                endFound = true;
                break;
            }
        }
    }
    if (!endFound && (!m_firstSizesKnown || !m_sizesKnown || typeId == FileZIPAnalyser::kIpaTypeId) &&
        tail >= 17) {
        static const uint8_t kPk[2] = {'P', 'K'};
        const uint64_t past = FindSignatureBackward(sector.data(), static_cast<int32_t>(sectorSize),
                                                    static_cast<int32_t>(tail), kPk, 2);
        if (past >= 2) {
            const uint64_t p = past - 2;
            const std::span<const uint8_t> record = context->window.subspan(sectorAt + p);
            if (record.size() >= 22 && record[2] == 5 && record[3] == 6) {
                m_provisional = rel * sectorSize + p + 22 + LoadLE16(record.data() + 20);
                ended = true;
                // Only an end record whose directory lies where it says, counted from this
                // archive's start, is this archive's (not that of an archive after a copy cut short,
                // nor that of one whose tail this is: the walk on the device tells them apart).
                closed = IsZipEndAt(context->window, sectorAt + p, rel * sectorSize + p);
                if (!closed) {
                    BuildName(sectorNumber, 512, 0, false);
                    size = 0;
                    return 1;
                }
            } else if (record.size() >= 4 && record[2] == 1 && record[3] == 2) {
                m_provisional = rel * sectorSize + p + 48;
                ended = tail > 21;
            }
        }
        if (m_office) OfficeKindFromSector(sector);
        m_sizesKnown = true;
    }
    if (!ended) return 2;
    if (!m_sizesKnown) return 2;
    size = static_cast<int64_t>(m_provisional);
    // A record that is no record (the bytes after a copy cut short) or zero fill ended the walk
    // before the end record: the archive's end is not known.
    endGuessed = !closed;
    if (rel >= 2) {
        BuildName(sectorNumber, sectorSize, tail, true);
    } else if (groupKind == kRawGroupNone) {
        groupName.clear();  // the first member's name was only a working value
    }
    return 1;
}

void ZIPRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t sectorNumber)
{
    // The analyser stays: its walk on the device follows. The size stays 0 so the walk decides.
    BuildName(sectorNumber, 512, 0, false);
}

void ZIPRawFileInfo::BuildName(int64_t sectorNumber, uint32_t unit, uint32_t tail, bool settleSize)
{
    if (m_propertiesRead && m_office) {
        const std::string author =
            CutUtf8(!m_tags.lastAuthor.empty() ? m_tags.lastAuthor
                                               : (!m_tags.author.empty() ? m_tags.author : "unKnown"),
                    1023);
        if (!m_tags.modified.empty()) timeText = m_tags.modified;
        const std::string title = CutUtf8(m_tags.title, 24);
        auto withDate = [&](const std::string& text) {
            return m_tags.modified.empty() ? text : text + "_" + m_tags.modified;
        };
        std::string name;
        if (!title.empty())
            name = withDate(title);
        else if (!m_tags.lastAuthor.empty())
            name = withDate(m_tags.lastAuthor);
        else if (!m_tags.author.empty())
            name = withDate(m_tags.author);
        else if (!m_tags.modified.empty())
            name = m_tags.modified;
        else
            name = m_tags.created;
        if (!name.empty()) {
            name = CutUtf8(name, 2047);
            if (typeId == kRawTypeDOCX || typeId == kRawTypeXLSX || typeId == kRawTypePPTX)
                SetGroup(kRawGroupOffice, author);
            nameStem = CutUtf8(groupName.empty() ? name : groupName + "_" + name, 3071);
            if (groupKind == kRawGroupNone) groupName.clear();
            if (settleSize && size == 0) size = int64_t{unit} * (sectorNumber - startSector + 1) - tail;
            return;
        }
    }
    if (groupKind == kRawGroupNone) groupName.clear();
    nameStem = SectorsStem(startSector, sectorNumber);
    if (settleSize && size == 0) size = int64_t{unit} * (sectorNumber - startSector + 1) - tail;
}
