#include "raw/RawStructureWalk.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/ISpecialRawFileAnalyser.h"
#include "raw/RawFileTypeCatalogue.h"
#include "raw/RawScanContext.h"

namespace {

constexpr uint32_t kSectorSize = 512;
// Zero sectors after the file's bytes: walks that end at zero fill find it where the file ends.
constexpr uint64_t kPaddingSectors = 64;

// The file's bytes, read through pread, followed by zero sectors. A short or failed read fails.
class CFileReadBack {
public:
    CFileReadBack(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t SectorCount() const { return (m_size + kSectorSize - 1) / kSectorSize + kPaddingSectors; }
    // Sectors [first, first + count) into out (zeros past the file's end).
    bool Read(uint8_t* out, uint64_t first, uint64_t count) const
    {
        if (first > SectorCount() || count > SectorCount() - first) return false;
        const uint64_t from = first * kSectorSize;
        const uint64_t length = count * kSectorSize;
        const uint64_t held = from < m_size ? std::min<uint64_t>(length, m_size - from) : 0;
        for (uint64_t done = 0; done < held;) {
            const ssize_t got = pread(m_fd, out + done, held - done, static_cast<off_t>(from + done));
            if (got <= 0) return false;
            done += static_cast<uint64_t>(got);
        }
        std::memset(out + held, 0, length - held);
        return true;
    }

private:
    int m_fd;
    uint64_t m_size;
};

// The same bytes as a device of 512-byte sectors, for the walks that read on by themselves.
class CFileBytesDevice final : public IStorageDevice {
public:
    explicit CFileBytesDevice(const CFileReadBack& file) : m_file(file) {}
    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        if (!buffer || firstSector < 0) return false;
        return m_file.Read(static_cast<uint8_t*>(buffer), static_cast<uint64_t>(firstSector), sectorCount);
    }
    uint32_t GetSectorSize() const override { return kSectorSize; }
    uint64_t GetSectorCount() const override { return m_file.SectorCount(); }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return 0; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    const CFileReadBack& m_file;
};

// The file read block by block as the carver reads a disk: the block in hand and the one before it,
// never more. Memory stays at two blocks whatever the file's size.
class CBlockWindow {
public:
    CBlockWindow(const CFileReadBack& file, uint64_t blockSectors)
        : m_file(file), m_blockSectors(blockSectors)
    {
    }
    bool Init()
    {
        try {
            m_bytes.assign(2 * m_blockSectors * kSectorSize, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    uint64_t BlockCount() const { return (m_file.SectorCount() + m_blockSectors - 1) / m_blockSectors; }
    // Makes block b the one in hand (the one read before it, when it was b - 1, stays behind it).
    bool Load(uint64_t b)
    {
        const uint64_t half = m_blockSectors * kSectorSize;
        const bool follows = m_loaded && m_block + 1 == b;
        if (m_loaded && m_block == b) return true;
        if (follows) std::memcpy(m_bytes.data(), m_bytes.data() + half, half);
        m_hasPrevious = follows;
        m_first = b * m_blockSectors;
        m_count = std::min(m_blockSectors, m_file.SectorCount() - m_first);
        m_loaded = m_file.Read(m_bytes.data() + half, m_first, m_count);
        m_block = b;
        return m_loaded;
    }
    int64_t FirstSector() const { return static_cast<int64_t>(m_first); }
    int64_t EndSector() const { return static_cast<int64_t>(m_first + m_count); }
    int64_t WindowFirstSector() const
    {
        return static_cast<int64_t>(m_hasPrevious ? m_first - m_blockSectors : m_first);
    }
    // From the window's first sector to the block's end.
    std::span<const uint8_t> Window() const
    {
        const uint64_t half = m_blockSectors * kSectorSize;
        const uint64_t from = m_hasPrevious ? 0 : half;
        return {m_bytes.data() + from, half + m_count * kSectorSize - from};
    }
    // From sector s of the block in hand to the block's end.
    std::span<const uint8_t> FromSector(uint64_t s) const
    {
        const uint64_t half = m_blockSectors * kSectorSize;
        return {m_bytes.data() + half + (s - m_first) * kSectorSize, (m_first + m_count - s) * kSectorSize};
    }

private:
    const CFileReadBack& m_file;
    uint64_t m_blockSectors;
    std::vector<uint8_t> m_bytes;
    uint64_t m_block = 0;
    uint64_t m_first = 0;
    uint64_t m_count = 0;
    bool m_loaded = false;
    bool m_hasPrevious = false;
};

// Whether any keyed analyser of the catalogue may claim a sector starting with word: most sectors
// inside a file start with no key, and are passed over at once.
bool MayHoldKeyedHeader(uint32_t word)
{
    static const std::pair<std::unordered_set<uint32_t>, std::unordered_set<uint32_t>> keys = [] {
        std::pair<std::unordered_set<uint32_t>, std::unordered_set<uint32_t>> made;
        for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue()) {
            for (const RawAnalyserKey& key : row.keys) {
                if (key.lookup == RawLookup::kMagic4) made.first.insert(key.key);
                if (key.lookup == RawLookup::kMagic2) made.second.insert(key.key & 0xFFFF);
            }
        }
        return made;
    }();
    return keys.first.count(word) != 0 || keys.second.count(word & 0xFFFF) != 0;
}

struct Match {
    std::unique_ptr<IRawFileAnalyser> analyser;
    CRawFileInfo scratch;
};

// The analyser the carver would take for a header at sector `at`, given the bytes from it to its
// block's end (keyed lookups first, in the catalogue's order, then, when keyless is set, the keyless
// ones); null when none claims it.
std::unique_ptr<Match> MatchHeaderAt(std::span<const uint8_t> toEnd, uint64_t at, int64_t endSector,
                                     bool keyless)
{
    if (toEnd.size() < kSectorSize) return nullptr;
    const std::span<const uint8_t> sector = toEnd.first(kSectorSize);
    const uint32_t word = LoadLE32(sector.data());
    if (!keyless && !MayHoldKeyedHeader(word)) return nullptr;
    for (const RawLookup lookup : {RawLookup::kMagic4, RawLookup::kMagic2, RawLookup::kKeyless}) {
        if (lookup == RawLookup::kKeyless && !keyless) break;
        for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue()) {
            for (const RawAnalyserKey& key : row.keys) {
                if (key.lookup != lookup) continue;
                if (lookup == RawLookup::kMagic4 && key.key != word) continue;
                if (lookup == RawLookup::kMagic2 && key.key != (word & 0xFFFF)) continue;
                const RawAnalyserFactory create = key.create ? key.create : row.create;
                if (!create) continue;
                auto match = std::make_unique<Match>();
                match->analyser.reset(create());
                if (!match->analyser) continue;
                int found = 0;
                if (ISpecialRawFileAnalyser* special = match->analyser->GetSpecialAnalyser()) {
                    found = special->MatchHeaderInBlock(toEnd, &match->scratch, kSectorSize,
                                                        static_cast<int64_t>(at), static_cast<int64_t>(at),
                                                        endSector);
                } else {
                    found = match->analyser->MatchHeader(sector, &match->scratch);
                    if (lookup != RawLookup::kKeyless && found != 1) found = 0;
                }
                if (found != 0) return match;
            }
        }
    }
    return nullptr;
}

}  // namespace

RawWalkVerdict WalkFileStructure(int fd, uint64_t size, const std::function<bool()>& goOn,
                                 uint64_t blockSectors)
{
    if (fd < 0 || size < kSectorSize || blockSectors == 0 || blockSectors > kWalkBlockSectors)
        return RawWalkVerdict::kNoWalk;
    const CFileReadBack file(fd, size);
    CBlockWindow window(file, blockSectors);
    if (goOn && !goOn()) return RawWalkVerdict::kNoWalk;
    // Most files are of no type the carver walks: their first block tells, and the rest is not read.
    if (!window.Init() || !window.Load(0)) return RawWalkVerdict::kNoWalk;
    std::unique_ptr<Match> match = MatchHeaderAt(window.FromSector(0), 0, window.EndSector(), true);
    if (!match) return RawWalkVerdict::kNoWalk;
    std::unique_ptr<CRawFileInfo> info(match->analyser->CreateRawFileInfo());
    if (!info) return RawWalkVerdict::kNoWalk;
    info->typeId = match->scratch.typeId;
    info->size = match->scratch.size;
    info->endGuessed = match->scratch.endGuessed;
    info->startSector = 0;
    info->analyser = match->analyser.get();
    info->analyserTypeId = match->analyser->GetOwnTypeId();
    CFileBytesDevice device(file);
    try {
        if (info->IsIncremental() && info->size == 0) {
            // Fed sector by sector, each block with the one before it in sight, as the carver feeds it.
            bool ended = false;
            for (uint64_t b = 0; b < window.BlockCount() && !ended; ++b) {
                if (goOn && !goOn()) return RawWalkVerdict::kNoWalk;
                if (!window.Load(b)) return RawWalkVerdict::kNoWalk;
                RawScanContext context;
                context.windowFirstSector = window.WindowFirstSector();
                context.blockEndSector = window.EndSector();
                context.window = window.Window();
                for (int64_t s = window.FirstSector(); s < window.EndSector() && !ended; ++s) {
                    const std::span<const uint8_t> sector =
                        window.FromSector(static_cast<uint64_t>(s)).first(kSectorSize);
                    context.sectorOffset = static_cast<size_t>(s - context.windowFirstSector) * kSectorSize;
                    context.zeroHead = LoadLE32(sector.data()) == 0 ? 4 : 0;
                    context.zeroTail = RawZeroTailBytes(sector.data(), sector.size());
                    context.newTracker = nullptr;
                    context.dataEndOf = context.endMarkerOf = nullptr;
                    if (info->FeedSector(sector, s, &context) != 1) continue;
                    ended = true;
                    if (info->size == 0 && info->analyser) info->EndTracking(sector, s);
                }
            }
            if (!ended) info->EndTracking({}, -1);
        }
        if (info->size == 0 && info->analyser) info->analyser->FindFileEnd(info.get(), &device);
        // The checks the carver makes of an end it found (an archive's members, a picture's rows): bytes
        // written over inside the file break them, though its structure may still end where it should.
        if (info->size > 0 && !info->endGuessed && info->analyser)
            info->analyser->ProveExtent(info.get(), &device);
    } catch (...) {
        return RawWalkVerdict::kNoWalk;
    }
    // The walk found no end, or only a guessed one: the structure broke.
    if (info->size <= 0 || info->endGuessed) return RawWalkVerdict::kDisagrees;
    const uint64_t walked = static_cast<uint64_t>(info->size);
    if (walked > size) return RawWalkVerdict::kDisagrees;
    // Another file's header at a sector inside what the walk took means the walk ran on into that
    // file: a header of the file's own type anywhere (a picture's bytes going on with another
    // picture's start); when the walk ended before the recorded size, a header of any type (else a
    // walk that ended early is a file with bytes after its end: a trailer, a second picture).
    const uint32_t ownType = match->scratch.typeId & 0xFFFF;
    const uint64_t walkedSectors = (walked + kSectorSize - 1) / kSectorSize;
    for (uint64_t s = 1; s < walkedSectors; ++s) {
        const uint64_t b = s / blockSectors;
        if (s % blockSectors == 0 || s == 1) {
            if (s % blockSectors == 0 && goOn && !goOn()) return RawWalkVerdict::kNoWalk;
            if (!window.Load(b)) return RawWalkVerdict::kNoWalk;
        }
        const std::unique_ptr<Match> inner =
            MatchHeaderAt(window.FromSector(s), s, window.EndSector(), false);
        if (inner && (walked < size || (inner->scratch.typeId & 0xFFFF) == ownType))
            return RawWalkVerdict::kDisagrees;
    }
    return RawWalkVerdict::kAgrees;
}
