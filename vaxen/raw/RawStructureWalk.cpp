#include "raw/RawStructureWalk.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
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
// The first bytes read to see whether an analyser claims the file.
constexpr uint64_t kHeadBytes = 64 * 1024;

// The file's bytes, held in memory, as a device of 512-byte sectors followed by zero sectors.
class CFileBytesDevice final : public IStorageDevice {
public:
    explicit CFileBytesDevice(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    bool Open(const char*) override { return true; }
    bool Close() override { return true; }
    bool ReadSectors(void* buffer, int64_t firstSector, uint64_t sectorCount) override
    {
        if (!buffer || firstSector < 0 || static_cast<uint64_t>(firstSector) >= GetSectorCount() ||
            sectorCount > GetSectorCount() - static_cast<uint64_t>(firstSector))
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        const uint64_t from = static_cast<uint64_t>(firstSector) * kSectorSize;
        const uint64_t length = sectorCount * kSectorSize;
        const uint64_t held = from < m_bytes.size() ? std::min<uint64_t>(length, m_bytes.size() - from) : 0;
        if (held) std::memcpy(out, m_bytes.data() + from, held);
        std::memset(out + held, 0, length - held);
        return true;
    }
    uint32_t GetSectorSize() const override { return kSectorSize; }
    uint64_t GetSectorCount() const override
    {
        return (m_bytes.size() + kSectorSize - 1) / kSectorSize + kPaddingSectors;
    }
    bool WriteSectors(const void*, int64_t, uint64_t) override { return false; }
    IStorageDeviceData* GetDeviceData() const override { return nullptr; }
    void SetDeviceData(IStorageDeviceData*) override {}
    StorageDeviceType GetDeviceType() const override { return kStorageDeviceMemory; }
    ResultCode GetLastError() const override { return 0; }
    bool IsAccessible() const override { return true; }
    void SetDeviceIdentifier(const char*) override {}

private:
    const std::vector<uint8_t>& m_bytes;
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

// The analyser the carver would take for a header at sector `at` (keyed lookups first, in the
// catalogue's order, then, when keyless is set, the keyless ones); null when none claims it.
std::unique_ptr<Match> MatchHeaderAt(const std::vector<uint8_t>& bytes, uint64_t at, bool keyless)
{
    const uint64_t offset = at * kSectorSize;
    if (offset + kSectorSize > bytes.size()) return nullptr;
    const std::span<const uint8_t> sector(bytes.data() + offset, kSectorSize);
    const std::span<const uint8_t> toEnd(bytes.data() + offset, bytes.size() - offset);
    const uint32_t word = LoadLE32(sector.data());
    if (!keyless && !MayHoldKeyedHeader(word)) return nullptr;
    const int64_t endSector = static_cast<int64_t>(bytes.size() / kSectorSize);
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

RawWalkVerdict WalkFileStructure(int fd, uint64_t size)
{
    if (fd < 0 || size < kSectorSize || size > kMaxWalkedFileBytes) return RawWalkVerdict::kNoWalk;
    // Reads bytes [from, to) of the file into bytes; false when a read fails or ends early.
    std::vector<uint8_t> bytes;
    auto readRange = [&](uint64_t from, uint64_t to) {
        for (uint64_t done = from; done < to;) {
            const ssize_t got = pread(fd, bytes.data() + done, to - done, static_cast<off_t>(done));
            if (got <= 0) return false;
            done += static_cast<uint64_t>(got);
        }
        return true;
    };
    // Most files are of no type the carver walks: their first sectors tell, and the rest is not read.
    const uint64_t head = std::min<uint64_t>(size, kHeadBytes) / kSectorSize * kSectorSize;
    try {
        bytes.assign(head, 0);
    } catch (const std::bad_alloc&) {
        return RawWalkVerdict::kNoWalk;
    }
    if (!readRange(0, head) || !MatchHeaderAt(bytes, 0, true)) return RawWalkVerdict::kNoWalk;
    try {
        // The file's bytes and zero sectors after them, so the walks see the file end as zero fill.
        bytes.resize((size + kSectorSize - 1) / kSectorSize * kSectorSize + kPaddingSectors * kSectorSize, 0);
    } catch (const std::bad_alloc&) {
        return RawWalkVerdict::kNoWalk;
    }
    if (!readRange(head, size)) return RawWalkVerdict::kNoWalk;
    // Matched again over the whole bytes: a header check may look as far as the block it is given.
    std::unique_ptr<Match> match = MatchHeaderAt(bytes, 0, true);
    if (!match) return RawWalkVerdict::kNoWalk;
    std::unique_ptr<CRawFileInfo> info(match->analyser->CreateRawFileInfo());
    if (!info) return RawWalkVerdict::kNoWalk;
    info->typeId = match->scratch.typeId;
    info->size = match->scratch.size;
    info->endGuessed = match->scratch.endGuessed;
    info->startSector = 0;
    info->analyser = match->analyser.get();
    info->analyserTypeId = match->analyser->GetOwnTypeId();
    CFileBytesDevice device(bytes);
    const uint64_t sectors = bytes.size() / kSectorSize;
    try {
        if (info->IsIncremental() && info->size == 0) {
            RawScanContext context;
            context.windowFirstSector = 0;
            context.blockEndSector = static_cast<int64_t>(sectors);
            context.window = std::span<const uint8_t>(bytes);
            bool ended = false;
            for (uint64_t s = 0; s < sectors && !ended; ++s) {
                const std::span<const uint8_t> sector(bytes.data() + s * kSectorSize, kSectorSize);
                context.sectorOffset = s * kSectorSize;
                context.zeroHead = LoadLE32(sector.data()) == 0 ? 4 : 0;
                context.zeroTail = RawZeroTailBytes(sector.data(), sector.size());
                context.newTracker = nullptr;
                if (info->FeedSector(sector, static_cast<int64_t>(s), &context) != 1) continue;
                ended = true;
                if (info->size == 0 && info->analyser) info->EndTracking(sector, static_cast<int64_t>(s));
            }
            if (!ended) info->EndTracking({}, -1);
        }
        if (info->size == 0 && info->analyser) info->analyser->FindFileEnd(info.get(), &device);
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
    for (uint64_t s = 1; s * kSectorSize < walked; ++s) {
        const std::unique_ptr<Match> inner = MatchHeaderAt(bytes, s, false);
        if (inner && (walked < size || (inner->scratch.typeId & 0xFFFF) == ownType))
            return RawWalkVerdict::kDisagrees;
    }
    return RawWalkVerdict::kAgrees;
}
