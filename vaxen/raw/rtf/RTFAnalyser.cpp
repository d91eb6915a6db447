/*
 * Tracks an RTF document through the sectors of a scan and sizes it as they arrive. FeedSector
 * hands each sector to FollowGroups, a small state machine that reports where the outermost group
 * closes; failing that, the file ends at the size limit or at a sector with zero fill. The
 * parser's state lives in the file info, so it is valid only while sectors come without a gap from
 * startSector. EndTracking passes the file to the owned FileRTFAnalyser.
 */
#include "raw/rtf/RTFAnalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/rtf/FileRTFAnalyser.h"

namespace RawSpeed {

class RTFAnalyser::RTFRawFileInfo final : public CRawFileInfo {
public:
    // Keeps a bare pointer, so the analyser has to outlive the file infos it creates.
    explicit RTFRawFileInfo(RTFAnalyser* owner) : m_owner(owner) {}

    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override { analyser = m_owner->GetOlderAnalyser(); }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        const auto sectorSize = static_cast<int64_t>(sector.size());
        if (sectorSize < 32 || sectorNumber < startSector) return 2;
        const int64_t offset = (sectorNumber - startSector) * sectorSize;
        int64_t end = 0;
        if (m_nextSector < 0) m_nextSector = startSector;
        // After a gap the brace depth and any pending binary run are unknown. The flag is not
        // cleared again, so from here on only zero fill or the limit can end the file.
        if (sectorNumber != m_nextSector) m_lost = true;
        m_nextSector = sectorNumber + 1;
        int64_t closed = m_lost ? -1 : FollowGroups(sector);
        if (closed >= 0) {
            // The brace that closes the document's group ends it, with its line end.
            end = offset + closed;
            // The line end is taken only from this sector. With the brace at index 99, closed is
            // 100, and CR LF at 100 and 101 move the end to offset + 102.
            if (closed < sectorSize && sector[static_cast<size_t>(closed)] == '\r') ++end, ++closed;
            if (closed < sectorSize && sector[static_cast<size_t>(closed)] == '\n') ++end;
        } else if (offset > m_limit) {
            end = offset;
        } else {
            // A minimum of 20 rules out just the first sector, since the second starts at 32 or
            // later.
            if (offset < m_minimumOffset || !context || context->zeroTail < 8) return 2;
            // Just past the last non-zero byte.
            end = offset + FindZeroTail(sector.data(), static_cast<int32_t>(sectorSize));
        }
        char stem[64];
        std::snprintf(stem, sizeof stem, "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        SetName(stem);
        size = end;
        return 1;
    }

private:
    // Follows groups, escapes and binary runs over the sector: the offset just past the brace
    // that closes the outermost group, else -1 (also once a sector was left out).
    int64_t FollowGroups(std::span<const uint8_t> sector)
    {
        for (size_t i = 0; i < sector.size(); ++i) {
            const uint8_t c = sector[i];
            if (m_skip > 0) {
                const uint64_t take = std::min<uint64_t>(m_skip, sector.size() - i);
                m_skip -= take;
                // One less than taken, because the loop's ++i adds the last step. With 700 bytes
                // to skip and 12 left in the sector, 12 are taken and 688 carry over to the next
                // sector.
                i += take - 1;
                continue;
            }
            switch (m_state) {
                case State::kText:
                    if (c == '\\') {
                        m_state = State::kEscape;
                    } else if (c == '{') {
                        ++m_depth;
                    } else if (c == '}') {
                        // Keeps the unsigned depth from wrapping below zero.
                        if (m_depth == 0) return -1;
                        if (--m_depth == 0) return static_cast<int64_t>(i + 1);
                    }
                    break;
                case State::kEscape:
                    // "\bin" with its count is followed by that many raw bytes.
                    m_word = (c == 'b') ? 1 : 0;
                    // Whatever follows the backslash is consumed here, so "\{", "\}" and "\\" do
                    // not change the depth.
                    m_state = m_word ? State::kWord : State::kText;
                    break;
                case State::kWord:
                    // m_word counts the letters matched so far: 1 for "b", 2 for "bi", 3 for
                    // "bin".
                    if ((m_word == 1 && c == 'i') || (m_word == 2 && c == 'n')) {
                        ++m_word;
                    } else if (m_word == 3 && c >= '0' && c <= '9') {
                        m_count = 0;
                        m_state = State::kCount;
                        --i;
                    } else {
                        m_state = State::kText;
                        // Steps back so that kText sees this byte too, as in "\b{" where the brace
                        // must count. At index 0 the unsigned i wraps, and the loop's ++i brings
                        // it back to 0.
                        --i;
                    }
                    break;
                case State::kCount:
                    // Checking the bound before multiplying keeps the count far below the 64-bit
                    // limit.
                    if (c >= '0' && c <= '9' && m_count < (uint64_t{1} << 40)) {
                        m_count = m_count * 10 + (c - '0');
                    } else {
                        m_skip = m_count;
                        m_state = State::kText;
                        if (c != ' ') --i;  // a space ends the control word and is not data
                    }
                    break;
            }
        }
        return -1;
    }

    enum class State : uint8_t { kText, kEscape, kWord, kCount };
    // These fields persist between calls, so a control word, count or binary run may straddle a
    // sector boundary.
    State m_state = State::kText;
    uint32_t m_depth = 0;
    uint32_t m_word = 0;
    uint64_t m_count = 0;
    uint64_t m_skip = 0;

    RTFAnalyser* m_owner;
    int64_t m_minimumOffset = 20;
    int64_t m_limit = kTrackLimit;
    int64_t m_nextSector = -1;
    bool m_lost = false;
};

RTFAnalyser::RTFAnalyser() : IRawFileAnalyser(kTypeId), m_older(std::make_unique<FileRTFAnalyser>()) {}

RTFAnalyser::~RTFAnalyser() = default;

int RTFAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    // Bytes 0 to 3 are covered by the registry key "{\rt", so only the fifth is tested.
    if (sector.size() < 5 || sector[4] != 'f') return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* RTFAnalyser::CreateRawFileInfo()
{
    return new RTFRawFileInfo(this);
}

}  // namespace RawSpeed
