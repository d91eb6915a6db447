/*
 * Turns a carving result into a tree node: Init fills the properties, cleans the stem, picks the
 * name and passes the sector run to the node. Size and times are not stored in the node but read
 * from those properties, so they are 0 until Init has succeeded. GetTimeFromText parses the time
 * text anew on each call. Naming a file advances a counter shared through RawCarvedCounters, so
 * the numbers in the names depend on the order of the Init calls.
 */
#include "carver/CRAWFileNode.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/UnicodeConvert.h"
#include "carver/RawCarvedCounters.h"
#include "raw/CRawFileInfo.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawFileTypeCatalogue.h"

bool CRAWFileNode::Init(CRawFileInfo* info, uint16_t flags, uint64_t parentId, uint64_t nodeId,
                        uint32_t sectorSize)
{
    if (!info) return false;
    auto properties = std::make_unique<CRAWFileProperties>();
    properties->SetFromInfo(*info, sectorSize);
    properties->SetKind(flags);
    const std::string stem = SanitizeNameStem(info);
    if (flags & kFolder) {
        m_name = CutUtf8(stem, kMaxNameBytes);
        if (m_name.empty()) m_name.assign(1, '_');
    } else {
        m_name = FormatFileName(info->typeId, stem);
    }
    // A file whose end was not found is recovered, but never reported as whole.
    if (!(flags & kFolder)) SetContentGuessed(info->endGuessed);
    // The run has to be taken before the move below empties the local pointer; afterwards the
    // properties hold no run list.
    SetDataRunList(properties->TakeDataRunList());
    m_properties = std::move(properties);
    m_id = nodeId;
    m_parentId = parentId;
    return true;
}

std::string CRAWFileNode::SanitizeNameStem(CRawFileInfo* info)
{
    info->nameStem = SanitizeTagText(info->nameStem);
    return info->nameStem;
}

std::string CRAWFileNode::FormatFileName(uint32_t typeId, const std::string& stem)
{
    const uint32_t index = typeId & 0xFFFF;
    const char* type = GetRawFileTypeName(index);
    if (!type) type = GetRawFileTypeName(kRawTypeGeneric);
    RawCarvedCounters& counters = RawCarvedCounters::Instance();
    // Indexes outside the counter table share slot 0, which keeps the access in bounds.
    uint32_t& counter = counters.nameCounters[index < RawCarvedCounters::kTypeSlots ? index : 0];
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%03u.%s", counter, type);
    ++counter;
    const std::string safe = stem.empty() ? stem : SanitizeTagText(stem);
    if (!safe.empty() && IsUtf8String(safe.c_str())) {
        const std::string suffixText = suffix;
        // Only the stem is cut, so number and type survive: with "007.jpg", 7 bytes, the stem gets
        // at most 248. The suffix has at most 31 bytes, so the subtraction cannot wrap.
        return CutUtf8(safe, kMaxNameBytes - suffixText.size()) + suffixText;
    }
    return std::string("FILE") + suffix;
}

FILETIME CRAWFileNode::GetTimeFromText() const
{
    if (!m_properties) return 0;
    // GetExtension returns the time text here, not a file extension.
    const std::string text = m_properties->GetExtension();
    if (text.size() < 2) return 0;
    // Each separator opens a new field, so a leading blank would put an empty field, read as 0,
    // where the year belongs.
    size_t begin = 0;
    while (begin < text.size() && text[begin] == ' ') ++begin;
    if (begin == text.size()) return 0;
    std::vector<std::string> fields(1);
    for (size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '-' || c == ':')
            fields.emplace_back();
        else
            fields.back().push_back(c);
    }
    if (fields.size() < 6) return 0;
    int v[6];
    for (int i = 0; i < 6; ++i) v[i] = std::atoi(fields[static_cast<size_t>(i)].c_str());
    if (v[0] < 1601 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] < 0 ||
        v[3] > 23 || v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 60)
        return 0;
    // The date itself, as local time with the zone's daylight rule.
    std::tm calendar{};
    calendar.tm_year = v[0] - 1900;
    calendar.tm_mon = v[1] - 1;
    calendar.tm_mday = v[2];
    calendar.tm_hour = v[3];
    calendar.tm_min = v[4];
    calendar.tm_sec = v[5];
    calendar.tm_isdst = -1;
    const time_t seconds = std::mktime(&calendar);
    // -1 is also the second before 1970: an error only when it does not give the date back.
    if (seconds == static_cast<time_t>(-1)) {
        std::tm back{};
        if (!localtime_r(&seconds, &back) || back.tm_year != v[0] - 1900 || back.tm_mon != v[1] - 1 ||
            back.tm_mday != v[2] || back.tm_hour != v[3] || back.tm_min != v[4] || back.tm_sec != v[5])
            return 0;
    }
    // Moves the origin from 1970 to 1601, then counts in units of 100 ns: 0 seconds gives
    // 116444736000000000.
    const int64_t since1601 = static_cast<int64_t>(seconds) + 11644473600LL;
    return since1601 <= 0 ? 0 : static_cast<FILETIME>(since1601) * 10000000ULL;
}
