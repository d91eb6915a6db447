/*
 * Recognises stream containers by their first sector and finds their end by hopping from one
 * packet, tag or object to the next. MPEG program streams and Flash video are walked in two ways
 * over shared step functions: FindFileEnd reads the device, while a tracker's FeedSector takes
 * sectors in scan order. Transport streams and ASF are followed by trackers, and Flash movies and
 * Matroska take their size from the header. FeedSector returns 2 to ask for the next sector and 1
 * when done, with a size set if a file was found. Transport stream matching and tracking share two
 * globals, so their order matters.
 */
#include "raw/stream/StreamAnalysers.h"

#include <array>
#include <cstring>

#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"
#include "raw/audio/AudioAnalysers.h"
#include "raw/media/TrackerSpan.h"

uint8_t M2tsStreamActive = 0;
int32_t M2tsPacketSize = 188;

namespace {

bool StartCode(const uint8_t* b)
{
    return b[0] == 0 && b[1] == 0 && b[2] == 1;
}

}  // namespace

// ---- MPEG program stream ----------------------------------------------------------------------

uint64_t MpgPackHeaderLength(const uint8_t* s)
{
    static const uint8_t kMpeg2[][4] = {
        {0x44, 0, 4, 0}, {0x44, 0, 4, 4}, {0x44, 0, 0x14, 0x80}, {0x44, 0, 0x2C, 0x48}};
    for (const auto& c : kMpeg2)
        if (std::memcmp(s + 4, c, 4) == 0) return 14;
    return 12;
}

// Classifies the bytes at p and keeps no state, so a walk that gets kNeedBytes can repeat the step
// at the same offset once more data is there.
MpgStep MpgPacketStep(const MpgBytes& bytes, uint64_t p, uint64_t packHeaderLength)
{
    MpgStep step;
    const uint8_t* b = bytes(p, 6);
    if (!b) {
        step.kind = MpgStep::kNeedBytes;
        return step;
    }
    // Pack headers (BA) and sequence headers (B3) have no length field, so the length worked out
    // from the stream's first sector is stepped over instead.
    if (StartCode(b) && (b[3] == 0xB3 || b[3] == 0xBA)) {
        const uint64_t q = p + packHeaderLength;
        const uint8_t* h = bytes(q, 6);
        if (!h) {
            step.kind = MpgStep::kNeedBytes;
            return step;
        }
        if (StartCode(h) && h[3] == 0xBB) {
            // The length field leaves out the six bytes of start code and length: with a pack
            // header of 14 at p = 0 and a field of 18, r is 14 + 18 + 6 = 38.
            const uint64_t r = q + RawReadU16(h + 4, false) + 6;
            const uint8_t* k = bytes(r, 6);
            if (!k) {
                step.kind = MpgStep::kNeedBytes;
                return step;
            }
            // Set before the start code test because the callers judge a failure by how far into
            // the stream it lies.
            step.next = r;
            if (!StartCode(k)) {
                step.kind = MpgStep::kNoStartAfterSystemHeader;
                return step;
            }
            step.length = RawReadU16(k + 4, false);
            // A zero length gives no distance to jump, so the step passes just the start code and
            // the next one looks at what follows.
            step.next = r + (step.length ? step.length + 6u : 4u);
        } else {
            step.length = RawReadU16(h + 4, false);
            step.next = step.length ? q + step.length + 6 : p + 4;
        }
        step.kind = MpgStep::kPacket;
        return step;
    }
    // Moves a single byte, so that a start code behind padding is not jumped over: 00 00 00 01 BA
    // is a zero step at p and a pack header at p + 1.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && (b[3] == 0 || b[3] == 1)) {
        step.kind = MpgStep::kZero;
        step.next = p + 1;
        return step;
    }
    // Has to come before the general start code case, which would read the two bytes after the end
    // code as a packet length.
    if (StartCode(b) && b[3] == 0xB9) {
        step.kind = MpgStep::kEnd;
        step.next = p + 4;
        return step;
    }
    if (StartCode(b)) {
        step.length = RawReadU16(b + 4, false);
        step.next = p + (step.length ? step.length + 6u : 4u);
        step.kind = MpgStep::kPacket;
        return step;
    }
    step.kind = MpgStep::kNoPacket;
    return step;
}

namespace {

// Compares bytes 4 to 7 with a fixed list of clock values; the four bytes before them are not
// looked at here.
bool IsMpgClock(std::span<const uint8_t> s)
{
    static const uint8_t kClocks[][4] = {{0x21, 0, 1, 0}, {0x21, 0, 0x71, 0x6F}, {0x44, 0, 0x2C, 0x48},
                                         {0x21, 0, 1, 9}, {0x44, 0, 4, 0},       {0x2F, 0xFF, 0xFF, 0x13},
                                         {0x44, 0, 4, 4}};
    if (s.size() < 8) return false;
    for (const auto& c : kClocks)
        if (std::memcmp(s.data() + 4, c, 4) == 0) return true;
    return false;
}

}  // namespace

int FileMPGAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!IsMpgClock(s)) return 0;
    if (info) info->typeId = kTypeId;
    return 1;
}

// Walks from startSector to the end code, a long zero run, a second lost position, unreadable
// bytes or the walk limit. When it returns false before a size is worked out, info is left as it
// was.
bool FileMPGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    // One step makes up to three reads; taking the buffers in turn keeps all three pointers valid
    // until the step returns.
    std::array<std::array<uint8_t, 8>, 3> buffers{};
    size_t turn = 0;
    const MpgBytes bytes = [&](uint64_t offset, size_t n) -> const uint8_t* {
        uint8_t* out = buffers[turn++ % buffers.size()].data();
        return n <= 8 && reader.Copy(offset, out, n) ? out : nullptr;
    };
    uint8_t head[8];
    if (!reader.Copy(0, head, sizeof head)) return false;
    const uint64_t packLength = MpgPackHeaderLength(head);
    uint64_t offset = 0, zeroRun = 0, lastEnd = 0;
    int resyncs = 0;
    while (offset <= kWalkLimit) {
        const MpgStep step = MpgPacketStep(bytes, offset, packLength);
        if (step.kind == MpgStep::kNeedBytes) break;
        if (step.kind == MpgStep::kEnd) {
            info->typeId = kTypeId;
            info->size = ClampToDevice(static_cast<int64_t>(step.next), device, info->startSector);
            return info->size > 0;
        }
        if (step.kind == MpgStep::kZero) {
            // A zero step is one byte long, so at the hundredth the offset stands on the run's
            // last counted byte. A run that begins at 5000 is noticed at 5099, and 5099 + 1 - 100
            // gives 5000 as the size.
            if (++zeroRun >= 100) {
                info->typeId = kTypeId;
                info->size =
                    ClampToDevice(static_cast<int64_t>(offset + 1 - zeroRun), device, info->startSector);
                return info->size > 0;
            }
            offset = step.next;
            continue;
        }
        if (step.kind == MpgStep::kNoStartAfterSystemHeader) {
            // A system header with no start code behind it rejects the match within the first
            // 102400 bytes; further on, the stream found so far is kept.
            if (step.next < 102400) return false;
            offset = step.next;
            break;
        }
        if (step.kind == MpgStep::kNoPacket) {
            if (++resyncs > 1) {
                // Old data after the last whole packet: the stream ends with that packet.
                info->typeId = kTypeId;
                info->size = ClampToDevice(static_cast<int64_t>(lastEnd), device, info->startSector);
                return info->size > 0;
            }
            // The first miss steps back two bytes and tries again, in case the last length
            // overshot a start code slightly. The count is not reset by later packets, so a second
            // miss anywhere ends the walk.
            offset = offset >= 2 ? offset - 2 : 0;
            zeroRun = 0;
            continue;
        }
        zeroRun = 0;
        offset = step.next;
        // Moves with packets only, so zero steps and the retry after a miss do not lengthen the
        // stream.
        lastEnd = offset;
    }
    // Reached when bytes run out, the limit is passed or a late system header breaks off; the size
    // is taken from the offset reached, not from lastEnd.
    info->typeId = kTypeId;
    info->size = ClampToDevice(static_cast<int64_t>(offset + 18), device, info->startSector);
    return info->size > 0;
}

namespace Tolvik {

MPGAnalyser::MPGAnalyser() : IRawFileAnalyser(kRawTypeMPG), m_older(std::make_unique<FileMPGAnalyser>()) {}
MPGAnalyser::~MPGAnalyser() = default;

int MPGAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (!IsMpgClock(s)) return 0;
    if (info) info->typeId = kRawTypeMPG;
    return 1;
}

// The distance is measured from the last accepted start, not from the last refused one: with
// matches at sectors 0, 10, 20 and 30, sectors 10 and 20 are refused and 30 is accepted. A sector
// before the last accepted one is accepted too, and m_matched lets the very first match through
// wherever it lies.
bool MPGAnalyser::AcceptStart(int64_t sector)
{
    const uint64_t s = static_cast<uint64_t>(sector);
    if (m_matched && s >= m_lastMatch && s - m_lastMatch < 21) return false;
    m_matched = true;
    m_lastMatch = s;
    return true;
}

CRawFileInfo* MPGAnalyser::CreateRawFileInfo()
{
    return new MPGRawFileInfo();
}

// Replaces the record's analyser with the one that walks the device, since this class's own
// FindFileEnd returns false. The pointer is borrowed from the owner, which must outlive its use.
// If analyser is null or of another class it becomes null, so a second call would undo the
// handover.
void MPGAnalyser::MPGRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<MPGAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int MPGAnalyser::MPGRawFileInfo::End(int64_t sectorNumber, int64_t rel, int64_t sectorSize, uint64_t add)
{
    // No step has moved on yet, so tracking stops without a size.
    if (m_next == 0) return 1;
    // From a sector 2,097,152,000 bytes into the stream on, the size set is kSizeCap itself and
    // not the distance walked.
    size = rel * sectorSize >= static_cast<int64_t>(10 * kSizeCap) ? static_cast<int64_t>(kSizeCap)
                                                                   : static_cast<int64_t>(m_next + add);
    SetSectorRangeName(this, sectorNumber);
    typeId = kRawTypeMPG;
    return 1;
}

int MPGAnalyser::MPGRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t rel = sectorNumber - startSector;
    const int64_t here = rel * s;
    m_fedEnd = static_cast<uint64_t>(here + s);
    if (rel == 0) {
        // A pack header a few sectors after an accepted one belongs to that stream.
        auto* owner = dynamic_cast<MPGAnalyser*>(analyser);
        if (owner && !owner->AcceptStart(startSector)) {
            // With analyser cleared, EndTracking has nothing to hand over, so the refused start
            // does not reach the device walk either.
            analyser = nullptr;
            return 1;
        }
        m_packHeaderLength = MpgPackHeaderLength(sector.data());
    }
    if (here >= static_cast<int64_t>(10 * kSizeCap)) return End(sectorNumber, rel, s, 0);
    // A span shorter than the bytes asked for becomes null, which the step reports as kNeedBytes.
    const MpgBytes bytes = [&](uint64_t offset, size_t n) -> const uint8_t* {
        const std::span<const uint8_t> span =
            TrackerSpanFrom(sector, context, here, static_cast<int64_t>(offset));
        return span.size() >= n ? span.data() : nullptr;
    };
    // Bounds the work done for one sector; if the steps run out, the stream ends at the offset
    // reached.
    for (int n = 0; n < 1025; ++n) {
        // The next packet may start many sectors ahead; those in between are passed over here
        // without being read.
        if (m_next >= m_fedEnd) return 2;
        const MpgStep step = MpgPacketStep(bytes, m_next, m_packHeaderLength);
        switch (step.kind) {
            case MpgStep::kNeedBytes:
                // m_next is unchanged, so the same step is made again with the next sector.
                return 2;
            case MpgStep::kPacket:
                m_next = step.next;
                m_lastLength = step.length;
                m_lastEnd = m_next;
                m_zeroRun = 0;
                break;
            case MpgStep::kEnd:
                m_next = step.next;
                return End(sectorNumber, rel, s, 0);
            case MpgStep::kZero:
                if (++m_zeroRun >= m_zeroLimit) {
                    // Zero fill after the last packet: the stream ends where the fill begins.
                    m_next = m_next + 1 - m_zeroRun;
                    return End(sectorNumber, rel, s, 0);
                }
                m_next = step.next;
                break;
            case MpgStep::kNoStartAfterSystemHeader:
                // The same limit as in the device walk, as above 0x18FFF means 102400 or more. An
                // earlier break returns 1 with no size set.
                if (step.next > 0x18FFF) {
                    m_next = step.next;
                    return End(sectorNumber, rel, s, 0);
                }
                return 1;
            case MpgStep::kNoPacket:
                if (m_resyncs++ == 0) {
                    m_next = m_next >= 2 ? m_next - 2 : 0;
                    m_zeroRun = 0;
                    break;
                }
                // Old data after the last whole packet: the stream ends with that packet.
                m_next = m_lastEnd;
                return End(sectorNumber, rel, s, 0);
        }
    }
    return End(sectorNumber, rel, s, 0);
}

}  // namespace Tolvik

// ---- MPEG-2 transport stream ----------------------------------------------------------------

namespace BruteForce {

namespace {

bool AllFF(const uint8_t* p)
{
    for (int i = 0; i < 8; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// In a transport packet this byte holds three flags and the top five bits of the packet
// identifier. 0x41 is thus a unit start (0x40) on an identifier from 0x0100 to 0x01FF.
bool TsFlags(uint8_t b)
{
    return b == 0x10 || b == 0x40 || b == 0x41 || b == 0x50;
}

}  // namespace

int CM2TSAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // While one stream is followed, its own later packets could look like a new start, so nothing
    // matches. The 208 bytes cover the furthest test, which reads bytes 200 to 207.
    if (M2tsStreamActive || s.size() < 208) return 0;
    const uint8_t* d = s.data();
    int32_t packet = 0;
    if (d[4] == 0x47 && TsFlags(d[5])) {
        // A 192-byte packet has four bytes ahead of its sync byte, so the second sync is at 192 +
        // 4 = 196. In both layouts the eight bytes tested for FF start at offset 8 of a packet: 8
        // and 200 here, 8 and 196 for 188-byte packets.
        if (d[196] != 0x47 || AllFF(d + 8) || AllFF(d + 200)) return 0;
        packet = 192;
    } else if (d[0] == 0x47 && TsFlags(d[1])) {
        if (d[188] != 0x47 || AllFF(d + 8) || AllFF(d + 196)) return 0;
        packet = 188;
    } else {
        return 0;
    }
    // CreateRawFileInfo reads the packet size from here, so it has to run before another header
    // matches and overwrites it.
    M2tsPacketSize = packet;
    if (info) info->typeId = kRawTypeM2TS;
    return 1;
}

CRawFileInfo* CM2TSAnalyser::CreateRawFileInfo()
{
    // The stream is taken by its tracker (a header check alone, as the FAT searchers make it,
    // takes nothing).
    M2tsStreamActive = 1;
    return new CM2TSFileInfo(M2tsPacketSize == 192 ? 192 : 188);
}

CM2TSAnalyser::CM2TSFileInfo::~CM2TSFileInfo()
{
    Release();
}

void CM2TSAnalyser::CM2TSFileInfo::Release()
{
    // The flag belongs to the stream being followed; a tracker that ends, is pushed out or is
    // left at the scan's end lets the next stream in.
    if (m_owner) M2tsStreamActive = 0;
    // Giving up ownership once keeps a later call, such as the one from the destructor, from
    // clearing a flag that by then belongs to another tracker.
    m_owner = false;
}

void CM2TSAnalyser::CM2TSFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    Release();
}

// Checks just the sync byte of each packet and counts packets in groups of 32. With 100 packets of
// 188 bytes, three groups give 18,048 and the four left over 752; the total of 18,800 is too
// short, while 109 packets make 20,492 and are kept.
int CM2TSAnalyser::CM2TSFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t, RawScanContext*)
{
    const int32_t s = static_cast<int32_t>(sector.size());
    const int32_t syncAt = m_packetSize == 192 ? 4 : 0;
    while (m_offset + syncAt < s) {
        if (m_offset + syncAt < 0 || sector[static_cast<size_t>(m_offset + syncAt)] != 0x47) {
            m_total += int64_t{m_group} * m_packetSize;
            Release();
            // A stream shorter than 20,480 bytes is no file.
            size = m_total > 20479 ? m_total : 0;
            return 1;
        }
        if (++m_group == 32) {
            m_total += 32 * int64_t{m_packetSize};
            m_group = 0;
        }
        m_offset += m_packetSize;
    }
    // Carries the position into the next sector: in 512-byte sectors, 188-byte packets start at 0,
    // 188 and 376, then at 564, which is 52 in the next one.
    m_offset -= s;
    if (m_total > kCap) {
        size = kCap;
        endGuessed = true;  // packets go on past the cap
        Release();
        return 1;
    }
    return 2;
}

// ---- ASF --------------------------------------------------------------------------------------

namespace {

using Guid = std::array<uint8_t, 16>;

// The on-disk bytes of a GUID written "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (first three
// fields little-endian).
Guid MakeGuid(const char* text)
{
    // Does not validate: the text must be hex digits in pairs, with hyphens only between pairs.
    // Setting bit 0x20 turns capitals into small letters, so B gives 11.
    auto hex = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    uint8_t raw[16];
    int n = 0;
    for (const char* p = text; *p && n < 16; ++p) {
        if (*p == '-') continue;
        raw[n++] = static_cast<uint8_t>(hex(p[0]) << 4 | hex(p[1]));
        ++p;
    }
    // Reverses the first three fields and keeps the last eight bytes in order: 75B22630 is stored
    // as 30 26 B2 75.
    return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

struct AsfGuids {
    Guid header = MakeGuid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
    // The walk over the file goes on only while the next object carries one of these; another GUID
    // marks the end.
    Guid top[5] = {
        MakeGuid("75B22636-668E-11CF-A6D9-00AA0062CE6C"), MakeGuid("33000890-E5B1-11CF-89F4-00A0C90349CB"),
        MakeGuid("D6E229D3-35DA-11D1-9034-00A0C90349BE"), MakeGuid("FEB103F8-12AD-4C64-840F-2A1D2F7AD48C"),
        MakeGuid("3CB73FD0-0C4A-4803-953D-EDF7B6228F0C")};
    Guid audio = MakeGuid("F8699E40-5B4D-11CF-A8FD-00805F5C442B");
    Guid video = MakeGuid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B");
    Guid stream = MakeGuid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
};

const AsfGuids& Guids()
{
    static const AsfGuids guids;
    return guids;
}

bool Is(const uint8_t* p, const Guid& g)
{
    return std::memcmp(p, g.data(), 16) == 0;
}

uint64_t LE64(const uint8_t* p)
{
    return uint64_t{RawReadU32(p, true)} | (uint64_t{RawReadU32(p + 4, true)} << 32);
}

}  // namespace

int CAsfAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo*)
{
    // The fixed part of an ASF header object is 30 bytes (GUID 16, size 8, object count 4,
    // reserved 2), which is why m_nextSub starts at 30.
    return s.size() >= 30 && Is(s.data(), Guids().header) ? 1 : 0;
}

CRawFileInfo* CAsfAnalyser::CreateRawFileInfo()
{
    return new CAsfRawFileInfo();
}

int CAsfRawFileInfo::End(uint64_t offset)
{
    size = static_cast<int64_t>(offset < kCap ? offset : kCap);
    if (offset > kCap) endGuessed = true;
    // m_audioOrVideo counts video streams too, so the video case has to be tested first: one video
    // and two audio streams give 1 and 3 and are typed WMV. A stream of another kind makes the
    // file plain ASF.
    typeId = m_other == 0 && m_video == 1          ? kRawTypeWMV
             : m_other == 0 && m_audioOrVideo >= 1 ? kRawTypeWMA
                                                   : kRawTypeASF;
    return 1;
}

// Runs two walks over the same sectors: m_nextSub goes through the objects inside the header to
// count streams, and m_nextTop through the objects after it to find the end. The header walk comes
// first so that the counts are there when End picks the type.
int CAsfRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                RawScanContext* context)
{
    const AsfGuids& g = Guids();
    const int64_t here = (sectorNumber - startSector) * static_cast<int64_t>(sector.size());
    if (sectorNumber == startSector) {
        // The header object's size is both the end of the inner walk and the place of the first
        // object after it.
        m_headerEnd = m_nextTop = LE64(sector.data() + 16);
        if (m_headerEnd < 30) return 1;
    }
    m_fed += sector.size();
    for (int n = 0; n < 4096 && m_nextSub < m_fed && m_nextSub < m_headerEnd; ++n) {
        const std::span<const uint8_t> o =
            TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_nextSub));
        // The stream type GUID lies at 24 to 39, behind the object's GUID and size. With fewer
        // than 40 bytes m_nextSub stays put and the object is tried again with the next sector.
        if (o.size() < 40) break;
        if (Is(o.data(), g.stream)) {
            if (Is(o.data() + 24, g.video)) {
                ++m_video, ++m_audioOrVideo;
            } else if (Is(o.data() + 24, g.audio)) {
                ++m_audioOrVideo;
            } else {
                ++m_other;
            }
        }
        const uint64_t objectSize = LE64(o.data() + 16);
        // An object shorter than its own header would never move on: the header ends here.
        if (objectSize < 24 || objectSize > m_headerEnd - m_nextSub) {
            m_nextSub = m_headerEnd;
            break;
        }
        m_nextSub += objectSize;
    }
    for (int n = 0; n < 4096 && m_nextTop < m_fed; ++n) {
        const std::span<const uint8_t> o =
            TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_nextTop));
        if (o.size() < 24) return 2;
        bool known = false;
        for (const Guid& t : g.top) known = known || Is(o.data(), t);
        // m_nextTop is just past the last known object: a header of 5,000 bytes and a data object
        // of 1,000,000 put the end at 1,005,000.
        if (!known) return End(m_nextTop);
        const uint64_t objectSize = LE64(o.data() + 16);
        if (objectSize < 24 || objectSize >= kCap - m_nextTop) return End(m_nextTop);
        m_nextTop += objectSize;
    }
    return 2;
}

}  // namespace BruteForce

// ---- Flash video ------------------------------------------------------------------------------

int FlvReadTag(const uint8_t* p, uint64_t lastData, uint64_t* previous, uint32_t* type, uint64_t* data)
{
    *previous = RawReadU32(p, false);
    *type = p[4];
    *data = (uint64_t{p[5]} << 16) | (uint64_t{p[6]} << 8) | p[7];
    // Both walks start with lastData at 1 and a zero is raised to 1, so the zero previous-tag size
    // ahead of the first tag does not count as a repeat.
    const uint64_t expected = lastData < 1 ? 1 : lastData;
    // Types 8, 9 and 18 are audio, video and script data. The outputs are filled in even when the
    // result is 1, since the walks still test the previous-tag size.
    return *previous == expected || (*type != 8 && *type != 9 && *type != 18) ? 1 : 0;
}

// The previous-tag size after a tag must repeat that tag's size (a few writers give its data
// size): when it does not, the "tag" before it was bytes after the file, which ends after the
// previous-tag size before that one.
namespace {

// expected is the tag's data plus its 11-byte header, or 0 before a tag has been read, when there
// is nothing to check. After 1000 data bytes, 1011 and 1000 pass and 1005 does not.
bool FlvTagIsNotTheFiles(uint64_t previous, uint64_t expected, uint64_t lastData)
{
    return expected != 0 && previous != expected && previous != (lastData < 1 ? 1 : lastData);
}

}  // namespace

int FileFLVAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 13 || std::memcmp(s.data(), "FLV", 3) != 0) return 0;
    (void)info;
    return 1;
}

bool FileFLVAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    uint8_t head[13];
    // Needs version 1 and a zero previous-tag size right after the nine-byte header.
    if (!reader.Copy(0, head, sizeof head) || head[3] != 1 || RawReadU32(head + 9, false) != 0) return false;
    // The offset points at a previous-tag size and not at a tag, so each read takes those four
    // bytes together with the start of the tag behind them.
    uint64_t offset = 9, expected = 0, lastData = 1, end = 0, confirmed = 0;
    for (;;) {
        uint8_t tag[8];
        if (offset > kWalkLimit || !reader.Copy(offset, tag, sizeof tag)) {
            end = offset;
            break;
        }
        uint64_t previous = 0, data = 0;
        uint32_t type = 0;
        const int stop = FlvReadTag(tag, lastData, &previous, &type, &data);
        // Has to come before the stop test, which would put the end behind four bytes that are not
        // the file's. If the last real tag closes at 124 and the byte at 128 happens to look like
        // a tag type, confirmed is 128, and the failed check one step later ends the file there.
        if (FlvTagIsNotTheFiles(previous, expected, lastData)) {
            end = confirmed;
            break;
        }
        if (stop) {
            end = offset + 4;
            break;
        }
        confirmed = offset + 4;
        expected = data + 11;
        // Passes the previous-tag size (4), the tag header (11) and the data: at offset 9, a tag
        // with 100 data bytes leads to 124, where 111 is expected. Even an empty tag moves the
        // walk on by 15.
        offset += data + 15;
        lastData = data;
    }
    info->typeId = kTypeId;
    info->size =
        ClampToDevice(static_cast<int64_t>(end < kWalkLimit ? end : kWalkLimit), device, info->startSector);
    return info->size > 0;
}

namespace Tolvik {

FLVAnalyser::FLVAnalyser() : IRawFileAnalyser(kRawTypeFLV), m_older(std::make_unique<FileFLVAnalyser>()) {}
FLVAnalyser::~FLVAnalyser() = default;

int FLVAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo*)
{
    return s.size() >= 13 && std::memcmp(s.data(), "FLV", 3) == 0 ? 1 : 0;
}

CRawFileInfo* FLVAnalyser::CreateRawFileInfo()
{
    return new FLVRawFileInfo();
}

// The same handover as for program streams: the record gets the analyser whose FindFileEnd can
// walk the device.
void FLVAnalyser::FLVRawFileInfo::EndTracking(std::span<const uint8_t>, int64_t)
{
    auto* owner = dynamic_cast<FLVAnalyser*>(analyser);
    analyser = owner ? static_cast<IRawFileAnalyser*>(owner->GetOlderAnalyser()) : nullptr;
}

int FLVAnalyser::FLVRawFileInfo::End(int64_t sectorNumber, int64_t rel, int64_t sectorSize)
{
    if (m_next == 0) return 1;
    size = rel * sectorSize >= static_cast<int64_t>(10 * kSizeCap) ? static_cast<int64_t>(kSizeCap)
                                                                   : static_cast<int64_t>(m_next);
    SetSectorRangeName(this, sectorNumber);
    typeId = kRawTypeFLV;
    return 1;
}

int FLVAnalyser::FLVRawFileInfo::FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber,
                                            RawScanContext* context)
{
    const int64_t s = static_cast<int64_t>(sector.size());
    const int64_t rel = sectorNumber - startSector;
    const int64_t here = rel * s;
    m_fedEnd = static_cast<uint64_t>(here + s);
    // Comes before the cap test, so a sector that lies wholly inside a tag's data is passed over
    // and the cap is applied at a later one.
    if (m_fedEnd < m_next) return 2;
    if (here >= static_cast<int64_t>(10 * kSizeCap)) return End(sectorNumber, rel, s);
    if (rel == 0) {
        if (s < 13 || sector[3] != 1 || RawReadU32(sector.data() + 9, false) != 0) return 1;
        m_next = 9;
    }
    for (int n = 0; n < 1025; ++n) {
        if (m_next >= m_fedEnd) return 2;
        const std::span<const uint8_t> tag =
            TrackerSpanFrom(sector, context, here, static_cast<int64_t>(m_next));
        if (tag.size() < 8) return 2;  // read when the next block is in memory
        uint64_t previous = 0, data = 0;
        uint32_t type = 0;
        const int stop = FlvReadTag(tag.data(), m_lastData, &previous, &type, &data);
        if (FlvTagIsNotTheFiles(previous, m_expected, m_lastData)) {
            // m_expected is non-zero only after a tag has set m_confirmed, so the end is never 0
            // here.
            m_next = m_confirmed;
            return End(sectorNumber, rel, s);
        }
        if (stop) {
            m_next += 4;
            return End(sectorNumber, rel, s);
        }
        // Has to be taken before m_next moves on, as it marks the end of the file if the tag
        // starting here turns out to be foreign.
        m_confirmed = m_next + 4;
        m_expected = data + 11;
        m_next += data + 15;
        m_lastData = data;
    }
    return End(sectorNumber, rel, s);
}

}  // namespace Tolvik

// ---- Flash movies and Matroska ----------------------------------------------------------------

int FileSWFAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 8 || s[3] > 32) return 0;
    const bool plain = std::memcmp(s.data(), "FWS", 3) == 0;
    const bool packed = std::memcmp(s.data(), "CWS", 3) == 0;
    if (!plain && !packed) return 0;
    if (packed && s[3] < 6) return 0;
    const int64_t length = RawReadU32(s.data() + 4, true);
    if (length == 0) return 0;
    if (info) {
        info->typeId = kRawTypeSWF;
        // For a packed movie the field gives the unpacked length, so the size is an estimate. The
        // 64-bit type leaves room for the added 8 even at the field's largest value.
        info->size = plain ? length : length + 8;
    }
    return 1;
}

namespace {

// An EBML variable-length number at p (at most `room` bytes): its value and field length; false
// when it is longer than eight bytes or does not fit. All value bits set means "unknown".
bool ReadVint(const uint8_t* p, size_t room, uint64_t* value, size_t* length, bool* unknown)
{
    // A first byte of zero has no marker bit, and the loop that looks for one would not end.
    if (room < 1 || p[0] == 0) return false;
    size_t n = 1;
    while (!(p[0] & (0x80 >> (n - 1)))) ++n;
    if (n > 8 || n > room) return false;
    // Removes the marker bit: for 42 86 the length is 2, the first byte leaves 2, and the value is
    // 0x0286, or 646.
    uint64_t v = p[0] & (0xFFu >> n);
    // In an eight-byte field the first byte has no value bits, so it counts as all ones and the
    // seven bytes after it decide.
    bool ones = v == (0xFFu >> n);
    for (size_t i = 1; i < n; ++i) {
        v = v << 8 | p[i];
        ones = ones && p[i] == 0xFF;
    }
    *value = v;
    *length = n;
    *unknown = ones;
    return true;
}

}  // namespace

int FileMKVAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 16) return 0;
    uint64_t headerSize = 0;
    size_t sizeLength = 0;
    bool unknown = false;
    if (!ReadVint(s.data() + 4, s.size() - 4, &headerSize, &sizeLength, &unknown) || unknown) return 0;
    // The size field follows a four-byte identifier: a single size byte A3 means 35, so the
    // Segment is looked for at 4 + 1 + 35 = 40.
    const uint64_t segment = 4 + sizeLength + headerSize;
    // Twelve bytes hold the Segment's identifier and the longest size field, so both can be read
    // from this sector.
    if (segment > 512 || segment + 12 > s.size()) return 0;
    const uint8_t id[4] = {0x18, 0x53, 0x80, 0x67};
    if (std::memcmp(s.data() + segment, id, 4) != 0) return 0;
    uint64_t segmentSize = 0;
    // A segment of unknown size (a live recording) gives no end: no file rather than 4 GiB.
    if (!ReadVint(s.data() + segment + 4, s.size() - segment - 4, &segmentSize, &sizeLength, &unknown) ||
        unknown)
        return 0;
    if (info) {
        info->typeId = kRawTypeMKV;
        // sizeLength has been overwritten by the second read and is now the length of the
        // Segment's size field, not the header's.
        info->size = static_cast<int64_t>(segment + 4 + sizeLength + segmentSize);
    }
    return 1;
}
