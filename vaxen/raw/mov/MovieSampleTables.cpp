#include "raw/mov/MovieSampleTables.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "raw/CRawFileInfo.h"
#include "raw/CSectorWindowReader.h"
#include "raw/ProofBudget.h"

namespace {

// Boxes looked at in all, top-level ones included: a moov of many tracks has a few hundred.
constexpr int kMostBoxes = 4096;
// Table entries are read this many bytes at a time.
constexpr size_t kPiece = 4096;
// Samples of a track's furthest chunk whose first bytes are looked at.
constexpr size_t kLookedAt = 64;

struct Box {
    uint64_t body = 0;  // past its header
    uint64_t end = 0;
    char type[4] = {};

    bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

class BoxReader {
public:
    explicit BoxReader(CSectorWindowReader& reader) : m_reader(reader) {}

    // The box at `at` that lies whole before `limit`; false at its end, for a box that does not fit or
    // when the boxes looked at reach the cap.
    bool Read(uint64_t at, uint64_t limit, Box* box)
    {
        if (++m_boxes > kMostBoxes || at >= limit || limit - at < 8) return false;
        uint8_t h[16];
        if (!m_reader.Copy(at, h, 8)) return false;
        uint64_t size = LoadBE32(h);
        uint64_t header = 8;
        if (size == 1) {
            if (limit - at < 16 || !m_reader.Copy(at + 8, h + 8, 8)) return false;
            size = LoadBE64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = limit - at;  // runs to the end of what holds it
        }
        if (size < header || size > limit - at) return false;
        box->body = at + header;
        box->end = at + size;
        std::memcpy(box->type, h + 4, 4);
        return true;
    }

    // The first child of that name among the children of [from, end).
    bool Find(uint64_t from, uint64_t end, const char* name, Box* found)
    {
        for (uint64_t at = from; Read(at, end, found); at = found->end)
            if (found->Is(name)) return true;
        return false;
    }

    bool Copy(uint64_t at, uint8_t* out, size_t n) { return m_reader.Copy(at, out, n); }

private:
    CSectorWindowReader& m_reader;
    int m_boxes = 0;
};

// How a track's samples begin, by its sample description's first entry: what a sample cut off by
// other bytes does not show.
struct SampleStart {
    enum Kind { kNone, kMpeg4Visual, kAvc, kHevc, kJpeg } kind = kNone;
    uint32_t lengthBytes = 4;  // the size of the length before each NAL unit (AVC, HEVC)
};

SampleStart ReadSampleStart(BoxReader& boxes, const Box& stbl)
{
    SampleStart start;
    Box stsd;
    uint8_t head[16];
    if (!boxes.Find(stbl.body, stbl.end, "stsd", &stsd) || stsd.end - stsd.body < 16 ||
        !boxes.Copy(stsd.body, head, 16))
        return start;
    Box entry;
    if (!boxes.Read(stsd.body + 8, stsd.end, &entry)) return start;
    const char* configName = nullptr;
    size_t lengthAt = 0;  // where the NAL length size lies in the configuration record
    if (entry.Is("mp4v")) {
        start.kind = SampleStart::kMpeg4Visual;
    } else if (entry.Is("jpeg") || entry.Is("mjpa") || entry.Is("mjpb")) {
        start.kind = SampleStart::kJpeg;
    } else if (entry.Is("avc1") || entry.Is("avc3")) {
        start.kind = SampleStart::kAvc;
        configName = "avcC";
        lengthAt = 4;
    } else if (entry.Is("hvc1") || entry.Is("hev1")) {
        start.kind = SampleStart::kHevc;
        configName = "hvcC";
        lengthAt = 21;
    }
    // A visual sample entry's boxes follow its 78 bytes of fixed fields.
    Box config;
    uint8_t byte = 0;
    if (configName && entry.end - entry.body > 78 &&
        boxes.Find(entry.body + 78, entry.end, configName, &config) && config.end - config.body > lengthAt &&
        boxes.Copy(config.body + lengthAt, &byte, 1))
        start.lengthBytes = (byte & 3u) + 1;
    if (start.lengthBytes == 3) start.kind = SampleStart::kNone;  // no such length size
    return start;
}

// Whether the `size` bytes of a sample at `at` begin as the track's samples do.
bool SampleBeginsRight(BoxReader& boxes, const SampleStart& start, uint64_t at, uint64_t size)
{
    uint8_t b[8] = {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof b));
    if (start.kind == SampleStart::kNone || n < 3) return true;
    if (!boxes.Copy(at, b, n)) return true;  // not read: nothing shown
    switch (start.kind) {
        case SampleStart::kMpeg4Visual:
            return b[0] == 0 && b[1] == 0 && b[2] == 1;
        case SampleStart::kJpeg:
            return b[0] == 0xFF && b[1] == 0xD8;
        case SampleStart::kAvc:
        case SampleStart::kHevc: {
            const uint32_t k = start.lengthBytes;
            if (n < k + 2) return true;
            uint64_t length = 0;
            for (uint32_t i = 0; i < k; ++i) length = length << 8 | b[i];
            if (length == 0 || length > size - k || (b[k] & 0x80) != 0) return false;
            if (start.kind == SampleStart::kAvc) {
                const uint32_t type = b[k] & 0x1F;
                return type >= 1 && type <= 23;
            }
            return ((b[k] >> 1) & 0x3F) <= 40 && (b[k + 1] & 7) != 0;
        }
        case SampleStart::kNone:
            break;
    }
    return true;
}

// One track's sample table: where the chunk furthest into the file ends; false when its tables do not
// hold or were not read; *named false when it names no chunk. *samplesHold false when a sample of that
// chunk does not begin as the track's samples do (bytes of another file where a copy was cut).
bool TrackReach(BoxReader& boxes, const Box& stbl, const std::function<bool(uint64_t)>& take, uint64_t* end,
                bool* named, bool* samplesHold)
{
    *named = false;
    Box chunks, toChunk, sizes;
    bool wide = false;
    if (!boxes.Find(stbl.body, stbl.end, "stco", &chunks)) {
        if (!boxes.Find(stbl.body, stbl.end, "co64", &chunks)) return true;  // no chunks here
        wide = true;
    }
    uint8_t head[12];
    if (chunks.end - chunks.body < 8 || !boxes.Copy(chunks.body, head, 8)) return false;
    const uint64_t chunkCount = LoadBE32(head + 4);
    const uint64_t width = wide ? 8 : 4;
    if (chunkCount == 0) return true;
    if (chunkCount > (chunks.end - chunks.body - 8) / width || !take(chunkCount * width)) return false;
    // The chunk that lies furthest, by its number (from 1).
    uint64_t furthest = 0;
    uint64_t furthestNumber = 0;
    uint8_t piece[kPiece];
    for (uint64_t done = 0; done < chunkCount;) {
        const uint64_t n = std::min<uint64_t>(chunkCount - done, kPiece / width);
        if (!boxes.Copy(chunks.body + 8 + done * width, piece, static_cast<size_t>(n * width))) return false;
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t offset = wide ? LoadBE64(piece + k * 8) : LoadBE32(piece + k * 4);
            if (offset >= furthest) {
                furthest = offset;
                furthestNumber = done + k + 1;
            }
        }
        done += n;
    }
    *named = true;
    // The samples before that chunk and in it, by the runs of chunks of one sample count.
    uint64_t before = 0;
    uint64_t inChunk = 0;
    if (boxes.Find(stbl.body, stbl.end, "stsc", &toChunk)) {
        if (toChunk.end - toChunk.body < 8 || !boxes.Copy(toChunk.body, head, 8)) return false;
        const uint64_t runs = LoadBE32(head + 4);
        if (runs > (toChunk.end - toChunk.body - 8) / 12 || !take(runs * 12)) return false;
        uint64_t first = 0;
        uint64_t perChunk = 0;
        // Each run is known once the next one's first chunk is: one run behind.
        auto close = [&](uint64_t next) {
            if (first == 0) return;
            const uint64_t last = std::min(next, furthestNumber);  // the chunks [first, last) lie before
            if (last > first) before += (last - first) * perChunk;
            if (first <= furthestNumber && furthestNumber < next) inChunk = perChunk;
        };
        for (uint64_t done = 0; done < runs;) {
            const uint64_t n = std::min<uint64_t>(runs - done, kPiece / 12);
            if (!boxes.Copy(toChunk.body + 8 + done * 12, piece, static_cast<size_t>(n * 12))) return false;
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t runFirst = LoadBE32(piece + k * 12);
                if (runFirst <= first || runFirst > chunkCount) return false;
                close(runFirst);
                first = runFirst;
                perChunk = LoadBE32(piece + k * 12 + 4);
                // Past any real movie's count: sums below stay far from wrapping.
                if (perChunk > (1u << 24)) return false;
            }
            done += n;
        }
        close(chunkCount + 1);
    }
    // The furthest chunk's samples, by their sizes; without a size table its first byte at least.
    uint64_t length = 1;
    // Where the chunk's samples lie, for a look at how they begin: the first kLookedAt of them.
    const SampleStart start = ReadSampleStart(boxes, stbl);
    std::vector<std::pair<uint64_t, uint64_t>> looks;  // offset in the chunk, size
    if (inChunk != 0 && boxes.Find(stbl.body, stbl.end, "stsz", &sizes)) {
        if (sizes.end - sizes.body < 12 || !boxes.Copy(sizes.body, head, 12)) return false;
        const uint64_t each = LoadBE32(head + 4);
        const uint64_t count = LoadBE32(head + 8);
        if (before + inChunk > count) return false;
        if (each != 0) {
            length = each * inChunk;
            for (uint64_t k = 0; k < std::min<uint64_t>(inChunk, kLookedAt); ++k)
                looks.emplace_back(k * each, each);
        } else {
            if (count > (sizes.end - sizes.body - 12) / 4 || !take(inChunk * 4)) return false;
            length = 0;
            for (uint64_t done = 0; done < inChunk;) {
                const uint64_t n = std::min<uint64_t>(inChunk - done, kPiece / 4);
                if (!boxes.Copy(sizes.body + 12 + (before + done) * 4, piece, static_cast<size_t>(n * 4)))
                    return false;
                for (uint64_t k = 0; k < n; ++k) {
                    const uint64_t sample = LoadBE32(piece + k * 4);
                    if (looks.size() < kLookedAt) looks.emplace_back(length, sample);
                    length += sample;
                }
                done += n;
            }
        }
    }
    if (furthest > UINT64_MAX - length) return false;
    *end = furthest + length;
    *samplesHold = true;
    if (start.kind != SampleStart::kNone && (looks.empty() || take(looks.size() * 8))) {
        for (const auto& [offset, size] : looks)
            if (!SampleBeginsRight(boxes, start, furthest + offset, size)) *samplesHold = false;
    }
    return true;
}

}  // namespace

MovieReach ReadMovieReach(CSectorWindowReader& reader, uint64_t size,
                          const std::function<bool(uint64_t)>& take)
{
    MovieReach reach;
    BoxReader boxes(reader);
    Box moov;
    if (!boxes.Find(0, size, "moov", &moov)) return reach;
    uint64_t furthest = 0;
    bool named = false;
    Box trak;
    for (uint64_t at = moov.body; boxes.Read(at, moov.end, &trak); at = trak.end) {
        if (!trak.Is("trak")) continue;
        Box mdia, minf, stbl;
        if (!boxes.Find(trak.body, trak.end, "mdia", &mdia) ||
            !boxes.Find(mdia.body, mdia.end, "minf", &minf) ||
            !boxes.Find(minf.body, minf.end, "stbl", &stbl))
            continue;
        uint64_t end = 0;
        bool trackNamed = false;
        bool samplesHold = true;
        if (!TrackReach(boxes, stbl, take, &end, &trackNamed, &samplesHold)) return reach;
        if (!trackNamed) continue;
        named = true;
        furthest = std::max(furthest, end);
        if (!samplesHold && end <= size) reach.samplesHold = false;
    }
    reach.known = named;
    reach.end = furthest;
    return reach;
}

void ProveMovieExtent(CRawFileInfo* info, IStorageDevice* device, CProofBudget* budget)
{
    if (!info || !device || !budget || info->size <= 0 || info->endGuessed || info->startSector < 0) return;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint32_t sectorSize = reader.GetSectorSize();
    const MovieReach reach = ReadMovieReach(reader, static_cast<uint64_t>(info->size), [&](uint64_t bytes) {
        return budget->Take(info->startSector, sectorSize, bytes);
    });
    // Its media data lies past what was carved, or its last samples are not there (other bytes stand
    // where they begin): the copy stops before the end of its data.
    if (reach.known && (reach.end > static_cast<uint64_t>(info->size) || !reach.samplesHold))
        info->endGuessed = true;
}
