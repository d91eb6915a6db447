#include "raw/archive/GZAnalyzer.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ByteOrder.h"  // FeedResult
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace {

std::string SectorsStem(int64_t start, int64_t sector)
{
    char stem[64];
    std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", start, sector);
    return stem;
}

// Whether the bytes (as many of the first three as there are) start a gzip member.
bool StartsMember(const uint8_t* p, size_t n)
{
    return n > 0 && p[0] == 0x1F && (n < 2 || p[1] == 0x8B) && (n < 3 || p[2] == 8);
}

// Inflate states kept for the next stream: a disk of gzip headers starts a stream at every sector,
// and a fresh state is a large allocation (its window another when output first comes).
class InflateStates {
public:
    static constexpr size_t kKept = 64;

    static InflateStates& Shared()
    {
        static auto* states = new InflateStates();  // kept to the end: a stream may end after main
        return *states;
    }
    // A state ready for a gzip stream; null when zlib cannot make one.
    std::unique_ptr<z_stream> Take()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_idle.empty()) {
                std::unique_ptr<z_stream> stream = std::move(m_idle.back());
                m_idle.pop_back();
                return stream;
            }
        }
        auto stream = std::make_unique<z_stream>();
        if (inflateInit2(stream.get(), 16 + 15) != Z_OK) return nullptr;
        return stream;
    }
    void Give(std::unique_ptr<z_stream> stream)
    {
        if (!stream) return;
        if (inflateReset(stream.get()) == Z_OK) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_idle.size() < kKept) {
                m_idle.push_back(std::move(stream));
                return;
            }
        }
        inflateEnd(stream.get());
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<z_stream>> m_idle;
};

// Inflates a gzip stream fed in pieces, member after member; the output is thrown away. Output
// beyond the cap (a deflate bomb) stops it. Each member's header is read here, not by zlib, which
// is given a plain header in its place: zlib takes a name or comment a byte at a time, and a disk
// of headers whose names run on would have every stream started on it do that.
class GzipEndFinder {
public:
    static constexpr uint64_t kOutputCap = 4ULL << 30;

    GzipEndFinder() : m_state(InflateStates::Shared().Take()) {}
    ~GzipEndFinder() { InflateStates::Shared().Give(std::move(m_state)); }
    GzipEndFinder(const GzipEndFinder&) = delete;
    GzipEndFinder& operator=(const GzipEndFinder&) = delete;

    // kEnded: End() bytes in; kNotThisStructure: not a valid stream, or one past the cap. A member
    // ends with a trailer zlib checks (CRC-32 and length); members written one after another
    // (concatenated files, a block-compressed file's) are one stream, which ends where the bytes
    // after a member start none.
    FeedResult Feed(const uint8_t* data, size_t length)
    {
        if (!m_state) return FeedResult::kError;
        if (length == 0) return FeedResult::kMoreWanted;
        if (m_between) {
            if (!StartsMember(data, length)) return FeedResult::kEnded;
            m_between = false;
        }
        // The output is thrown away: one buffer serves every stream inflated on the thread (a disk of
        // headers makes a tracker of each).
        thread_local std::vector<uint8_t> scratch(65536);
        while (length > 0) {
            if (m_part != Part::kData) {
                const size_t taken = TakeHeader(data, length);
                if (m_part == Part::kBroken) return FeedResult::kNotThisStructure;
                data += taken;
                length -= taken;
                if (m_part != Part::kData) return FeedResult::kMoreWanted;
                if (!StartData()) return FeedResult::kNotThisStructure;
                if (length == 0) return FeedResult::kMoreWanted;
            }
            m_state->next_in = const_cast<Bytef*>(data);
            m_state->avail_in = static_cast<uInt>(length);
            bool ended = false;
            while (m_state->avail_in > 0) {
                m_state->next_out = scratch.data();
                m_state->avail_out = static_cast<uInt>(scratch.size());
                const int result = inflate(m_state.get(), Z_NO_FLUSH);
                if (result == Z_STREAM_END) {
                    ended = true;
                    break;
                }
                if (result != Z_OK && result != Z_BUF_ERROR) return FeedResult::kNotThisStructure;
                if (m_out + m_state->total_out > kOutputCap) return FeedResult::kNotThisStructure;
                if (result == Z_BUF_ERROR && m_state->avail_out != 0) break;
            }
            if (!ended) return FeedResult::kMoreWanted;
            m_out += m_state->total_out;
            m_end = m_memberStart + m_headerLength + (m_state->total_in - sizeof(kPlainHeader));
            data = m_state->next_in;
            length = m_state->avail_in;
            if (inflateReset(m_state.get()) != Z_OK) return FeedResult::kEnded;
            m_memberStart = m_end;
            m_part = Part::kFixed;
            m_headerLength = 0;
            // Its last bytes ended the piece: the next piece tells whether a member follows.
            if (length == 0) {
                m_between = true;
                return FeedResult::kMoreWanted;
            }
            if (!StartsMember(data, length)) return FeedResult::kEnded;
        }
        return FeedResult::kMoreWanted;
    }
    // The last member's trailer was the last byte fed: the stream may end there.
    bool MayEndHere() const { return m_between; }
    uint64_t End() const { return m_end; }

private:
    // A member header without optional fields, as zlib is given it in place of the member's own.
    static constexpr uint8_t kPlainHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
    static constexpr uint8_t kHasHeaderCrc = 2, kHasExtra = 4, kHasName = 8, kHasComment = 16;

    enum class Part { kFixed, kExtraLength, kExtra, kName, kComment, kHeaderCrc, kData, kBroken };

    // The part after the ones the flags of the member name before `after`.
    Part PartAfter(Part after) const
    {
        if (after < Part::kExtraLength && (m_flags & kHasExtra)) return Part::kExtraLength;
        if (after < Part::kName && (m_flags & kHasName)) return Part::kName;
        if (after < Part::kComment && (m_flags & kHasComment)) return Part::kComment;
        if (after < Part::kHeaderCrc && (m_flags & kHasHeaderCrc)) return Part::kHeaderCrc;
        return Part::kData;
    }

    // Takes what of data belongs to the member's header (as zlib reads one: method 8, no reserved
    // flag, a header CRC when one is flagged); the count taken. m_part is kData once the header
    // ended, kBroken when it is not a member's.
    size_t TakeHeader(const uint8_t* data, size_t length)
    {
        size_t i = 0;
        while (i < length && m_part != Part::kData && m_part != Part::kBroken) {
            const uint8_t* at = data + i;
            const size_t left = length - i;
            size_t n = 0;
            switch (m_part) {
                case Part::kFixed:
                case Part::kExtraLength:
                case Part::kHeaderCrc: {
                    const size_t want = m_part == Part::kFixed ? 10 : 2;
                    if (m_part == Part::kFixed && m_fieldSeen == 0) m_headerCrc = 0;
                    n = std::min(left, want - m_fieldSeen);
                    std::memcpy(m_field + m_fieldSeen, at, n);
                    m_fieldSeen += n;
                    if (m_fieldSeen < want) break;
                    m_fieldSeen = 0;
                    if (m_part == Part::kFixed) {
                        if (m_field[0] != 0x1F || m_field[1] != 0x8B || m_field[2] != 8 ||
                            (m_field[3] & 0xE0)) {
                            m_part = Part::kBroken;
                            return i + n;
                        }
                        m_flags = m_field[3];
                    } else if (m_part == Part::kExtraLength) {
                        m_extraLeft = static_cast<uint32_t>(m_field[0] | (m_field[1] << 8));
                    } else if ((m_headerCrc & 0xFFFF) !=
                               static_cast<uint32_t>(m_field[0] | (m_field[1] << 8))) {
                        m_part = Part::kBroken;
                        return i + n;
                    }
                    break;
                }
                case Part::kExtra:
                    n = std::min<size_t>(left, m_extraLeft);
                    m_extraLeft -= static_cast<uint32_t>(n);
                    break;
                case Part::kName:
                case Part::kComment: {
                    const auto* zero = static_cast<const uint8_t*>(std::memchr(at, 0, left));
                    n = zero ? static_cast<size_t>(zero - at) + 1 : left;
                    break;
                }
                default:
                    break;
            }
            const Part part = m_part;
            if (part != Part::kHeaderCrc && ((m_flags & kHasHeaderCrc) != 0 || part == Part::kFixed)) {
                m_headerCrc = static_cast<uint32_t>(crc32(m_headerCrc, at, static_cast<uInt>(n)));
            }
            i += n;
            m_headerLength += n;
            const bool done = (part == Part::kFixed || part == Part::kExtraLength || part == Part::kHeaderCrc)
                                  ? m_fieldSeen == 0
                              : part == Part::kExtra ? m_extraLeft == 0
                                                     : n > 0 && at[n - 1] == 0;
            if (done) m_part = part == Part::kExtraLength && m_extraLeft > 0 ? Part::kExtra : PartAfter(part);
        }
        return i;
    }

    // Gives zlib the plain header the member's data follows.
    bool StartData()
    {
        m_state->next_in = const_cast<Bytef*>(kPlainHeader);
        m_state->avail_in = sizeof(kPlainHeader);
        uint8_t none = 0;
        m_state->next_out = &none;
        m_state->avail_out = 0;
        const int result = inflate(m_state.get(), Z_NO_FLUSH);
        return (result == Z_OK || result == Z_BUF_ERROR) && m_state->avail_in == 0;
    }

    std::unique_ptr<z_stream> m_state;  // null when zlib could not make one
    bool m_between = false;
    Part m_part = Part::kFixed;
    uint8_t m_field[10] = {};
    size_t m_fieldSeen = 0;
    uint8_t m_flags = 0;
    uint32_t m_extraLeft = 0;
    uint32_t m_headerCrc = 0;     // of the header's bytes so far (checked when it carries its own)
    uint64_t m_headerLength = 0;  // of the member being read
    uint64_t m_memberStart = 0;   // where that member began
    uint64_t m_end = 0;           // past the last member that ended
    uint64_t m_out = 0;           // the output of the members before it
};

}  // namespace

namespace RawSpeed {

class GZAnalyzer::GZRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kMinimum = 20;
    static constexpr uint64_t kLimit = 400000000;

    GZRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        m_finder.reset();
        auto* owner = dynamic_cast<GZAnalyzer*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector || sector.empty()) return 2;
        const uint64_t rel = static_cast<uint64_t>(sectorNumber - startSector) * sector.size();
        if (rel > kLimit) {
            nameStem = SectorsStem(startSector, sectorNumber);
            size = static_cast<int64_t>(rel);
            endGuessed = true;
            m_finder.reset();
            return 1;
        }
        if (m_next < 0 && sectorNumber == startSector) m_next = startSector;
        // A member ended with the last sector fed and this one is not the next: the stream ends there.
        if (m_finder && sectorNumber != m_next && m_finder->MayEndHere()) {
            size = static_cast<int64_t>(m_finder->End());
            nameStem =
                SectorsStem(startSector, startSector + (size - 1) / static_cast<int64_t>(sector.size()));
            m_finder.reset();
            return 1;
        }
        // Every sector in order: zlib finds the end exactly.
        if (m_finder && sectorNumber == m_next) {
            const FeedResult state = m_finder->Feed(sector.data(), sector.size());
            m_next = sectorNumber + 1;
            if (state == FeedResult::kEnded) {
                size = static_cast<int64_t>(m_finder->End());
                nameStem =
                    SectorsStem(startSector, startSector + (size - 1) / static_cast<int64_t>(sector.size()));
                m_finder.reset();
                return 1;
            }
            if (state != FeedResult::kMoreWanted) m_finder.reset();
        } else {
            m_finder.reset();
        }
        if (context->zeroTail < 8 || rel < kMinimum) return 2;
        if (m_finder) return 2;  // the stream goes on: zero bytes inside it are data
        nameStem = SectorsStem(startSector, sectorNumber);
        size =
            static_cast<int64_t>(rel + FindZeroTail(sector.data(), static_cast<int32_t>(sector.size())) + 1);
        // The stream did not end with a trailer that matches its data (zlib checks the CRC and the
        // length): the data broke, as where a fragmented file's first piece gives way to another
        // file's bytes, or a sector was missed. The end at the zeros is a guess.
        endGuessed = true;
        return 1;
    }

private:
    std::unique_ptr<GzipEndFinder> m_finder = std::make_unique<GzipEndFinder>();
    int64_t m_next = -1;
};

GZAnalyzer::GZAnalyzer() : IRawFileAnalyser(kTypeId), m_older(new FileGZAnalyser()) {}

GZAnalyzer::~GZAnalyzer() = default;

int GZAnalyzer::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsGzipHeader(sector.data(), sector.size())) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* GZAnalyzer::CreateRawFileInfo()
{
    return new GZRawFileInfo();
}

}  // namespace RawSpeed

int FileGZAnalyser::MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info)
{
    if (!IsGzipHeader(sector.data(), sector.size()) || (sector[8] != 2 && sector[8] != 4)) return 0;
    info->typeId = RawSpeed::GZAnalyzer::kTypeId;
    return 1;
}

namespace {

// What a walk may look at: the candidate's first window free (its header, and the whole of a small
// file, lie in it), each window past it charged to the scan's budget when first looked at.
class WalkAllowance {
public:
    WalkAllowance(const CSectorWindowReader& reader, CProofBudget* budget, int64_t startSector)
        : m_budget(budget),
          m_startSector(startSector),
          m_sectorSize(reader.GetSectorSize()),
          m_step(reader.GetWindowLength()),
          m_granted(reader.GetWindowLength())
    {
    }
    // Whether the bytes before `end` may be looked at.
    bool Reach(uint64_t end)
    {
        if (end <= m_granted) return true;
        const uint64_t more = (end - m_granted + m_step - 1) / m_step * m_step;
        if (!m_budget->Take(m_startSector, m_sectorSize, more)) return false;
        m_granted += more;
        return true;
    }
    uint64_t Granted() const { return m_granted; }

private:
    CProofBudget* m_budget;
    int64_t m_startSector;
    uint32_t m_sectorSize;
    uint64_t m_step;
    uint64_t m_granted;
};

enum class FieldEnd { kFound, kUnreadable, kNotWithin };

// Skips a header field that ends in a zero byte (the name, the comment) from *p, a window at a
// time: kFound with *p past its zero; kUnreadable when the device ends first; kNotWithin, *p where
// the look stopped, when no zero lies before the limit or within what the walk may look at.
FieldEnd SkipField(CSectorWindowReader& reader, WalkAllowance& allowance, uint64_t* p, uint64_t limit)
{
    while (*p < limit) {
        if (!allowance.Reach(*p + 1)) return FieldEnd::kNotWithin;
        const uint8_t* data = reader.GetData(*p);
        if (!data) return FieldEnd::kUnreadable;
        const uint64_t n = std::min({reader.Available(*p), limit - *p, allowance.Granted() - *p});
        if (n == 0) return FieldEnd::kUnreadable;
        if (const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, static_cast<size_t>(n)))) {
            *p += static_cast<uint64_t>(zero - data) + 1;
            return FieldEnd::kFound;
        }
        *p += n;
    }
    return FieldEnd::kNotWithin;
}

}  // namespace

bool FileGZAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint8_t* head = reader.GetData(0);
    if (!head || !IsGzipHeader(head, reader.Available(0))) return false;
    const uint8_t flags = head[3];
    WalkAllowance allowance(reader, &m_budget, info->startSector);
    uint64_t p = 10;
    auto byteAt = [&](uint64_t at) -> int {
        const uint8_t* b = reader.GetData(at);
        return b ? *b : -1;
    };
    // A name or comment with no end within the limit, or within what the walk may look at: the
    // stream was never reached, and the end is a guess where the look stopped.
    auto fieldRunsOn = [&]() {
        info->size = ClampToDevice(static_cast<int64_t>(p), device, info->startSector);
        info->endGuessed = true;
        return true;
    };
    if (flags & 4) {
        const int lo = byteAt(p), hi = byteAt(p + 1);
        if (lo < 0 || hi < 0) return false;
        p += 2 + static_cast<uint64_t>(lo | (hi << 8));
    }
    if (flags & 8) {
        const uint8_t* name = allowance.Reach(p + 1) ? reader.GetData(p) : nullptr;
        if (name) {
            // No more than a file name can hold is kept (each found file keeps its name).
            const size_t n = static_cast<size_t>(std::min<uint64_t>(reader.Available(p), kNameBytes + 4));
            const auto* zero = static_cast<const uint8_t*>(std::memchr(name, 0, n));
            info->SetName(CutUtf8(std::string(reinterpret_cast<const char*>(name), zero ? zero - name : n),
                                  kNameBytes));
        }
        const FieldEnd end = SkipField(reader, allowance, &p, kFieldLimit);
        if (end == FieldEnd::kUnreadable) return false;
        if (end == FieldEnd::kNotWithin) return fieldRunsOn();
    }
    if (flags & 16) {
        const FieldEnd end = SkipField(reader, allowance, &p, kFieldLimit);
        if (end == FieldEnd::kUnreadable) return false;
        if (end == FieldEnd::kNotWithin) return fieldRunsOn();
    }
    if (flags & 2) p += 2;

    // The stream's end as zlib finds it.
    GzipEndFinder finder;
    for (uint64_t at = 0; at < kWalkLimit;) {
        const uint8_t* data = reader.GetData(at);
        if (!data) break;
        const uint64_t n = std::min<uint64_t>(reader.Available(at), 65536);
        const FeedResult state = finder.Feed(data, n);
        if (state == FeedResult::kEnded) {
            info->size = ClampToDevice(static_cast<int64_t>(finder.End()), device, info->startSector);
            info->endGuessed = false;
            return true;
        }
        if (state != FeedResult::kMoreWanted) break;
        at += n;
    }
    if (finder.MayEndHere()) {
        // The last member ends where the device does.
        info->size = ClampToDevice(static_cast<int64_t>(finder.End()), device, info->startSector);
        info->endGuessed = false;
        return true;
    }
    // Otherwise the first sector that ends in 8 zero bytes, as far as the walk may look.
    const uint32_t s = reader.GetSectorSize();
    uint64_t offset = (p / s + 1) * s;
    while (offset < kWalkLimit && allowance.Reach(offset + s)) {
        const uint8_t* data = reader.GetData(offset);
        if (!data || reader.Available(offset) < s) break;
        bool zero = true;
        for (uint32_t i = s - 8; i < s; ++i) zero = zero && data[i] == 0;
        offset += s;
        if (zero) break;
    }
    info->size = ClampToDevice(static_cast<int64_t>(offset), device, info->startSector);
    // No trailer that matches the data: where the stream stopped is not proven.
    info->endGuessed = true;
    return true;
}
