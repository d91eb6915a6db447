#include "HFSPlusSearch/CHFSPlusCompleteFileSystemSearchController.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "HFSPlusLib/CHFSPlusBTNode.h"
#include "HFSPlusLib/CHFSPlusCatalog.h"
#include "HFSPlusLib/CHFSPlusFileNode.h"
#include "HFSPlusLib/CHFSPlusProgress.h"
#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/EngineLog.h"
#include "base/SectorPrefetch.h"
#include "devices/CBadSectorMap.h"
#include "devices/CPartitionVirtualVolumeDevice.h"
#include "devices/CStorageDeviceWithCache.h"
#include "devices/IStorageDevice.h"
#include "nodes/CSearchedPartitionInfo.h"
#include "nodes/EngineTypes.h"
#include "nodes/IDirectoryTreeBuilder.h"

namespace {

constexpr uint32_t kMaxNodeSize = 32768;
// Blocks larger than this are examined in pieces of this many bytes.
constexpr uint64_t kMaxBlockBytes = uint64_t{64} << 20;
// Records kept for the end of the scan at most.
constexpr size_t kMaxPendingRecords = 200000;
// Volume headers held for the device's answer at most; further ones are placed at once.
constexpr size_t kMaxHeldHeaders = 64;
// Leaves held for the device's answer at most; further ones are lost as after a failed read.
constexpr size_t kMaxHeldLeaves = 4096;

bool AllZero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

HFSPlusVolumeCandidate::HFSPlusVolumeCandidate() = default;
HFSPlusVolumeCandidate::~HFSPlusVolumeCandidate()
{
    volume.reset();  // before the device it reads
    device.reset();
}

ICompleteFileSystemSearchController* CreateHFSPlusCompleteSearch()
{
    return new (std::nothrow) CHFSPlusCompleteFileSystemSearchController();
}

CHFSPlusCompleteFileSystemSearchController::CHFSPlusCompleteFileSystemSearchController()
    : m_lastError(HFS_CODE(kReasonNotInitialised))
{
}

CHFSPlusCompleteFileSystemSearchController::~CHFSPlusCompleteFileSystemSearchController() = default;

void CHFSPlusCompleteFileSystemSearchController::SetDevice(IStorageDevice* device)
{
    m_device = device;
    m_cache = dynamic_cast<CStorageDeviceWithCache*>(device);
    m_sectorSize = device ? device->GetSectorSize() : 0;
    m_sectorCount = device ? device->GetSectorCount() : 0;
    m_nodeBuffer.assign(kMaxNodeSize + std::max<uint32_t>(m_sectorSize, 512), 0);
}

HFSPlusVolumeCandidate* CHFSPlusCompleteFileSystemSearchController::AddVolumeCandidate(int64_t start,
                                                                                       uint64_t count)
{
    auto candidate = std::make_unique<HFSPlusVolumeCandidate>();
    candidate->startSector = start;
    const uint64_t left =
        static_cast<uint64_t>(start) < m_sectorCount ? m_sectorCount - static_cast<uint64_t>(start) : 0;
    candidate->sectorCount = std::min(count, left);
    candidate->index = static_cast<uint32_t>(m_candidates.size());
    m_candidates.push_back(std::move(candidate));
    return m_candidates.back().get();
}

void CHFSPlusCompleteFileSystemSearchController::BeginSearch()
{
    m_candidates.clear();
    m_pending.clear();
    m_heldHeaders.clear();
    m_heldLeaves.clear();
    m_firstHeld = false;
    m_askCatalog = true;
    m_damagedLeaves = 0;
    m_deviceSilent = false;
    m_passEnded = false;
    if (m_builder) m_builder->AddRootNode(kSearcherHFSPlus, kHFSRootFolderId);
    if (!m_device || m_sectorSize < 512) return;
    int64_t start = 0;
    std::vector<uint8_t> sector(m_sectorSize);
    // A protective MBR: the first volume lies behind the GPT (sector 40 of 512 bytes, 6 of 4096).
    if (m_device->ReadSectors(sector.data(), 0, 1) && sector[450] == 0xEE && sector[510] == 0x55 &&
        sector[511] == 0xAA) {
        start = static_cast<int64_t>(((uint64_t{2} * m_sectorSize + 20479) & ~uint64_t{4095}) / m_sectorSize);
    }
    AddVolumeCandidate(start, m_sectorCount);
}

void CHFSPlusCompleteFileSystemSearchController::AnalyzeBlock(int64_t firstSector, int64_t sectorCount)
{
    if (!m_device || m_sectorSize < 512) {
        m_lastError = HFS_FAIL(kReasonNotInitialised);
        return;
    }
    if (m_candidates.empty()) AddVolumeCandidate(0, m_sectorCount);
    if (firstSector < 0 || sectorCount <= 0 || sectorCount > INT64_MAX - firstSector) return;
    const uint64_t s = m_sectorSize;
    const int64_t end = firstSector + sectorCount;
    for (int64_t piece = firstSector; piece < end;) {
        const int64_t count = std::min<int64_t>(end - piece, static_cast<int64_t>(kMaxBlockBytes / s));
        // Sectors the deep scan's cache holds (zeros in any it could not read) are looked at in place.
        const uint8_t* held = m_device->PeekSectorsAsRead(piece, static_cast<uint64_t>(count));
        if (!held) m_block.resize(static_cast<size_t>(count) * s);
        // A block that cannot be read whole is examined with zeros in its unreadable sectors.
        if (!held)
            ReadSectorsAroundBad(m_device, m_block.data(), static_cast<uint64_t>(piece),
                                 static_cast<uint64_t>(count));
        const int64_t pieceEnd = piece + count;
        const uint8_t* base = held ? held : m_block.data();
        for (int64_t sector = piece; sector < pieceEnd;) {
            const uint8_t* bytes = base + (sector - piece) * s;
            // Every sector's first and last bytes are looked at: ask for those of a later
            // sector now, so the tests below rarely wait for memory.
            PrefetchSectorAhead(bytes, sector, pieceEnd, s, 0, s - 1);
            if (TestVolumeHeaderSector(sector, bytes)) {
                ++sector;
            } else if (TestJournalInfoBlockSector(sector, bytes)) {
                WriteLog("HFS+ deep scan: journal info block at sector %" PRIu64 "\n",
                         static_cast<uint64_t>(sector));
                ++sector;
            } else if (TestJournalHeaderSector(sector, bytes)) {
                WriteLog("HFS+ deep scan: journal header at sector %" PRIu64 "\n",
                         static_cast<uint64_t>(sector));
                ++sector;
            } else {
                const uint32_t used =
                    TestBTreeNodeSector(sector, bytes, static_cast<uint64_t>(end - sector), pieceEnd);
                sector += used == 0 ? 1 : used;
            }
        }
        piece = pieceEnd;
    }
}

bool CHFSPlusCompleteFileSystemSearchController::TestVolumeHeaderSector(int64_t sector, const uint8_t* bytes)
{
    // The signatures first, before any header is made: every sector comes here, and nearly
    // none starts so.
    bool signed_ = false;
    for (uint32_t slice = 0; slice + 512 <= m_sectorSize && !signed_; slice += 512) {
        const uint16_t signature = LoadBE16(bytes + slice);
        signed_ = signature == kHFSPlusSignature || signature == kHFSXSignature;
    }
    return signed_ && TestVolumeHeaderSlices(sector, bytes);
}

bool CHFSPlusCompleteFileSystemSearchController::TestVolumeHeaderSlices(int64_t sector, const uint8_t* bytes)
{
    uint32_t found = 0, at = 0;
    HFSPlusVolumeHeader header;
    // Each 512-byte slice on its own: boot blocks or other data in a slice hide nothing.
    for (uint32_t slice = 0; slice + 512 <= m_sectorSize; slice += 512) {
        const std::span<const uint8_t> bytesOfSlice(bytes + slice, 512);
        // The signature first: every sector comes here, and nearly none starts so.
        const uint16_t signature = LoadBE16(bytes + slice);
        if (signature != kHFSPlusSignature && signature != kHFSXSignature) continue;
        if (AllZero(bytes + slice, 512) || !IsValidHFSPlusVolumeHeader(bytesOfSlice)) continue;
        if (found++ == 0) {
            at = slice;
            ParseVolumeHeader(bytesOfSlice, &header);
        }
    }
    if (found == 0) return false;
    WriteLog("HFS+ deep scan: volume header at sector %" PRIu64 ", volume id %" PRIx64 "\n",
             static_cast<uint64_t>(sector), header.VolumeIdentifier());
    if (found == 1) RecordVolumeHeader(sector, at, header);
    return true;
}

bool CHFSPlusCompleteFileSystemSearchController::ReadSectorsNotingSilence(uint8_t* out, int64_t sector,
                                                                          uint64_t count, bool* unanswered)
{
    const uint64_t stallsBefore = ThisThreadStalls();
    const bool read = m_device->ReadSectors(out, sector, count);
    *unanswered =
        !read && (StalledSince(stallsBefore) || (m_cache && m_cache->TouchesUnanswered(sector, count)));
    return read;
}

bool CHFSPlusCompleteFileSystemSearchController::HasCatalogHeaderAt(int64_t start,
                                                                    const HFSPlusVolumeHeader& header)
{
    const uint64_t s = m_sectorSize;
    const uint64_t at = static_cast<uint64_t>(start) * s +
                        uint64_t{header.catalogFile.extents[0].startBlock} * header.blockSize;
    if (!m_askCatalog || start < 0 || at % s != 0 || at / s >= m_sectorCount) return false;
    std::vector<uint8_t> node(std::max<uint64_t>(s, 512));
    bool unanswered = false;
    if (!ReadSectorsNotingSilence(node.data(), static_cast<int64_t>(at / s), node.size() / s, &unanswered)) {
        // Sectors that gave no answer (now, or when the pass met them) are not sectors without a catalog.
        m_catalogUnanswered = m_catalogUnanswered || unanswered;
        return false;
    }
    BTNodeDescriptor d;
    return ParseNodeDescriptor(node, &d) == ParseResult::kValid && d.kind == kBTHeaderNode && d.height == 0 &&
           LoadBE16(node.data() + kBTNodeDescriptorSize + 18) >= 512;
}

int64_t CHFSPlusCompleteFileSystemSearchController::VolumeStartOf(uint64_t byte,
                                                                  const HFSPlusVolumeHeader& header)
{
    const uint64_t s = m_sectorSize;
    // A primary header lies 1024 bytes into its volume, whatever the sector size.
    const int64_t primary = byte >= kHFSVolumeHeaderOffset && (byte - kHFSVolumeHeaderOffset) % s == 0
                                ? static_cast<int64_t>((byte - kHFSVolumeHeaderOffset) / s)
                                : -1;
    // An alternate header lies 1024 bytes before its volume's end: when the catalog is where the
    // alternate reading puts it and not where the primary one does, the volume lost its primary.
    const uint64_t volumeBytes = uint64_t{header.totalBlocks} * header.blockSize;
    const uint64_t end = byte + kHFSVolumeHeaderOffset;
    if (volumeBytes >= 2 * kHFSVolumeHeaderOffset && end >= volumeBytes && (end - volumeBytes) % s == 0) {
        const int64_t alternate = static_cast<int64_t>((end - volumeBytes) / s);
        if (alternate != primary && !HasCatalogHeaderAt(primary, header) &&
            HasCatalogHeaderAt(alternate, header)) {
            return alternate;
        }
    }
    return primary;
}

void CHFSPlusCompleteFileSystemSearchController::RecordVolumeHeader(int64_t sector, uint32_t sliceOffset,
                                                                    const HFSPlusVolumeHeader& header)
{
    if (m_candidates.empty()) {
        WriteLog("HFS+ deep scan: volume header at sector %" PRId64 " before any catalog node, not used\n",
                 sector);
        return;
    }
    m_catalogUnanswered = false;
    const uint64_t byte = static_cast<uint64_t>(sector) * m_sectorSize + sliceOffset;
    const int64_t start = VolumeStartOf(byte, header);
    if (HoldVolumeHeader(sector, sliceOffset, header)) return;
    const uint64_t s = m_sectorSize;
    const bool fromAlternate =
        start >= 0 && static_cast<uint64_t>(start) * s + kHFSVolumeHeaderOffset != byte;
    const int64_t here = sector;
    for (const auto& c : m_candidates) {
        if (!c->hasHeader || (c->header.createDate != header.createDate &&
                              c->header.VolumeIdentifier() != header.VolumeIdentifier()))
            continue;
        // The same volume again (its alternate header, an older copy inside it, or another header
        // placing it at the same start): the larger volume's header is kept.
        const bool inside =
            c->startSector <= here && here <= c->startSector + static_cast<int64_t>(c->sectorCount);
        const bool same = start == c->startSector || (inside && start != c->startSector && start < 0) ||
                          (inside && start != c->startSector && !HasCatalogHeaderAt(start, header));
        if (HoldVolumeHeader(sector, sliceOffset, header)) return;
        if (same) {
            if (start == c->startSector && header.totalBlocks > c->header.totalBlocks) {
                c->header = header;
                c->fromAlternate = c->fromAlternate || fromAlternate;
                const uint64_t n = uint64_t{header.totalBlocks} * header.blockSize / s;
                c->sectorCount =
                    std::min<uint64_t>(n, m_sectorCount - std::min<uint64_t>(m_sectorCount, start));
            }
            return;
        }
        if (inside) return;
    }
    const uint64_t sectors = uint64_t{header.totalBlocks} * header.blockSize / s;
    // The first candidate, still waiting for its header, takes it wherever it starts (its start was
    // only a guess); not while it waits for a header held for the device's answer.
    HFSPlusVolumeCandidate* first = m_candidates.front().get();
    if (!first->hasHeader && !m_firstHeld && start >= 0) {
        first->hasHeader = true;
        first->header = header;
        first->headerSector = sector;
        first->fromAlternate = fromAlternate;
        first->startSector = start;
        first->blockSize = header.blockSize;
        first->sectorCount =
            std::min<uint64_t>(sectors, m_sectorCount - std::min<uint64_t>(m_sectorCount, start));
        return;
    }
    if (start < 0 || sectors >= m_sectorCount) return;
    HFSPlusVolumeCandidate* added = AddVolumeCandidate(start, sectors);
    added->hasHeader = true;
    added->header = header;
    added->headerSector = sector;
    added->fromAlternate = fromAlternate;
    added->blockSize = header.blockSize;
}

bool CHFSPlusCompleteFileSystemSearchController::HoldVolumeHeader(int64_t sector, uint32_t sliceOffset,
                                                                  const HFSPlusVolumeHeader& header)
{
    // A catalog that did not answer is not a catalog that is not there: where the volume starts, and
    // whether it is one already found, is told once the device answers.
    if (!m_askCatalog || m_deviceSilent || !m_catalogUnanswered || m_heldHeaders.size() >= kMaxHeldHeaders)
        return false;
    // The first candidate without a header would have taken this one: it waits for it.
    const bool first = !m_firstHeld && !m_candidates.front()->hasHeader;
    m_firstHeld = m_firstHeld || first;
    m_heldHeaders.push_back({sector, sliceOffset, header, first});
    m_lastHold.Note();
    WriteLog("HFS+ deep scan: volume header at sector %" PRId64
             ": its catalog gave no answer; placed once the device answers\n",
             sector);
    return true;
}

void CHFSPlusCompleteFileSystemSearchController::PlaceHeldVolumeHeaders()
{
    for (int round = 0; !m_heldHeaders.empty(); ++round) {
        // The last look, without a wait or a read: what still gives no answer is placed as a read
        // that failed places it.
        bool last = round == kAskAgainRounds || m_deviceSilent;
        if (!last) {
            const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
            if (answer == DeviceAnswer::kSilent) m_deviceSilent = true;
            last = answer != DeviceAnswer::kAnswers;
        }
        WriteLog("HFS+ deep scan: %zu held volume headers placed%s\n", m_heldHeaders.size(),
                 last ? " without their catalogs" : " again: the device answers");
        m_askCatalog = !last;
        std::vector<HeldHeader> held;
        held.swap(m_heldHeaders);
        for (const HeldHeader& h : held) {
            if (h.first) m_firstHeld = false;
            RecordVolumeHeader(h.sector, h.sliceOffset, h.header);
        }
        m_askCatalog = true;
    }
}

bool CHFSPlusCompleteFileSystemSearchController::TestJournalInfoBlockSector(int64_t sector,
                                                                            const uint8_t* bytes)
{
    // The journal's offset and size are multiples of 512 (their low bytes lie in the first
    // bytes, already read), then the filler after the block: every sector comes here, and
    // nearly none passes either.
    if (bytes[43] != 0 || (bytes[42] & 1) != 0 || bytes[51] != 0 || (bytes[50] & 1) != 0) return false;
    if (m_sectorSize > kJournalInfoBlockSize && bytes[m_sectorSize - 1] != 0xDB) return false;
    JournalInfoBlock block;
    if (ParseJournalInfoBlock({bytes, m_sectorSize}, &block) != ParseResult::kValid) return false;
    if (block.offset % 512 != 0 || block.size % 512 != 0 || !block.reservedZero) return false;
    for (uint32_t i = kJournalInfoBlockSize; i < m_sectorSize; ++i) {
        if (bytes[i] != 0xDB) return false;
    }
    if (m_candidates.empty()) {
        WriteLog("HFS+ deep scan: journal info block at sector %" PRId64
                 " before any catalog node, not used\n",
                 sector);
        return true;
    }
    HFSPlusVolumeCandidate* last = m_candidates.back().get();
    if (!last->hasInfoBlock) {
        last->hasInfoBlock = true;
        last->infoBlock = block;
        last->infoBlockSector = sector;
    }
    return true;
}

bool CHFSPlusCompleteFileSystemSearchController::TestJournalHeaderSector(int64_t sector, const uint8_t* bytes)
{
    // The magic first, without a call: every sector comes here, and nearly none starts so.
    if (LoadLE32(bytes) != kJournalMagic) return false;
    JournalHeader header;
    if (ParseJournalHeader({bytes, m_sectorSize}, &header) != ParseResult::kValid) return false;
    if (m_candidates.empty()) {
        WriteLog("HFS+ deep scan: journal header at sector %" PRId64 " before any catalog node, not used\n",
                 sector);
        return true;
    }
    HFSPlusVolumeCandidate* last = m_candidates.back().get();
    if (!last->hasJournalHeader) {
        last->hasJournalHeader = true;
        last->journalHeader = header;
        last->journalHeaderSector = sector;
    }
    return true;
}

uint32_t CHFSPlusCompleteFileSystemSearchController::TestBTreeNodeSector(int64_t sector, const uint8_t* bytes,
                                                                         uint64_t remaining, int64_t blockEnd)
{
    // Kind, height and the reserved field first, without a call: only a leaf (-1, height 1) or a
    // header node (1, height 0) goes on, and nearly no sector starts as one.
    const bool leafOrHeader = (bytes[8] == 0xFF && bytes[9] == 1) || (bytes[8] == 1 && bytes[9] == 0);
    if (!leafOrHeader || bytes[12] != 0 || bytes[13] != 0) return 0;
    BTNodeDescriptor d;
    if (ParseNodeDescriptor({bytes, m_sectorSize}, &d) != ParseResult::kValid || d.reserved != 0) return 0;
    const bool leaf = d.kind == kBTLeafNode && d.height == 1;
    const bool header = d.kind == kBTHeaderNode && d.height == 0;
    if (!leaf && !header) return 0;
    // Up to 32 KiB from this sector: from the block held, the rest from the device.
    const uint64_t s = m_sectorSize;
    const uint64_t want = std::max<uint64_t>(kMaxNodeSize / s, 1);
    const uint64_t inBlock = std::min<uint64_t>(want, static_cast<uint64_t>(blockEnd - sector));
    std::memset(m_nodeBuffer.data(), 0, m_nodeBuffer.size());
    std::memcpy(m_nodeBuffer.data(), bytes, inBlock * s);
    bool restUnanswered = false;
    if (inBlock < want && static_cast<uint64_t>(blockEnd) < m_sectorCount) {
        const uint64_t more =
            std::min<uint64_t>(want - inBlock, m_sectorCount - static_cast<uint64_t>(blockEnd));
        ReadSectorsNotingSilence(m_nodeBuffer.data() + inBlock * s, blockEnd, more, &restUnanswered);
    }
    const uint32_t size = NodeSizeInBuffer(leaf);
    if (size == 0) {
        // A leaf whose rest lies in sectors that gave no answer is read again once the device answers.
        if (leaf && restUnanswered && !m_deviceSilent && m_heldLeaves.size() < kMaxHeldLeaves) {
            m_heldLeaves.push_back(sector);
            m_lastHold.Note();
        }
        return 0;
    }
    AnalyzeNode(sector, m_nodeBuffer.data(), size);
    return static_cast<uint32_t>(std::min<uint64_t>(size / s, remaining));
}

uint32_t CHFSPlusCompleteFileSystemSearchController::NodeSizeInBuffer(bool leaf) const
{
    const uint64_t s = m_sectorSize;
    for (uint64_t n = s; n <= kMaxNodeSize; n *= 2) {
        if (IsValidBTreeNode({m_nodeBuffer.data(), static_cast<size_t>(n)})) return static_cast<uint32_t>(n);
    }
    // A leaf whose offset table is damaged (an offset or its count out of range) still holds the
    // records whose offsets are in place.
    for (uint64_t n = s; leaf && n <= kMaxNodeSize; n *= 2) {
        if (IsUsableBTreeNode({m_nodeBuffer.data(), static_cast<size_t>(n)})) return static_cast<uint32_t>(n);
    }
    return 0;
}

void CHFSPlusCompleteFileSystemSearchController::ReadHeldLeavesAgain()
{
    if (m_heldLeaves.empty()) return;
    WriteLog(
        "HFS+ deep scan: %zu catalog leaves whose rest gave no answer are read again once the device "
        "answers\n",
        m_heldLeaves.size());
    std::vector<int64_t> held;
    held.swap(m_heldLeaves);
    const uint64_t s = m_sectorSize;
    for (int round = 0; !held.empty() && round < kAskAgainRounds && !m_deviceSilent; ++round) {
        const DeviceAnswer answer = AwaitDeviceAnswer(m_device, m_progress, m_lastHold);
        if (answer == DeviceAnswer::kSilent) m_deviceSilent = true;
        if (answer != DeviceAnswer::kAnswers) break;
        std::vector<int64_t> again;
        for (const int64_t sector : held) {
            // Read whole from the device: as many sectors as the largest node, or as the device has.
            const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(kMaxNodeSize / s, 1),
                                                      m_sectorCount - static_cast<uint64_t>(sector));
            std::memset(m_nodeBuffer.data(), 0, m_nodeBuffer.size());
            bool unanswered = false;
            ReadSectorsNotingSilence(m_nodeBuffer.data(), sector, count, &unanswered);
            const uint32_t size = NodeSizeInBuffer(true);
            if (size != 0) {
                AnalyzeNode(sector, m_nodeBuffer.data(), size);
            } else if (unanswered) {
                again.push_back(sector);
            }
        }
        if (!again.empty()) m_lastHold.Note();
        held.swap(again);
    }
    if (!held.empty()) WriteLog("HFS+ deep scan: %zu catalog leaves did not answer\n", held.size());
}

void CHFSPlusCompleteFileSystemSearchController::AnalyzeNode(int64_t sector, uint8_t* bytes, uint32_t size)
{
    CHFSPlusBTNode node(bytes, size, false);
    if (!node.HasDescriptor()) {
        m_lastError = HFSPlusReportError(node.GetLastError(), __FILE__, __LINE__, __func__);
        return;
    }
    if (node.Descriptor().kind != kBTLeafNode) return;
    // Attribute leaves (tree 8) make no candidate here: a candidate of eight sectors at such a
    // node would take the next real volume's header and send its records to the wrong place.
    if (node.TestNodeBelongToFile() != kHFSCatalogFileId || !m_builder) return;
    bool whole = !node.IsDamaged();
    for (uint16_t i = 0; i < node.Descriptor().numRecords; ++i) {
        const std::span<const uint8_t> record = node.GetRecord(i);
        HFSPlusCatalogKey key;
        HFSPlusCatalogRecord data;
        const bool parsed =
            ParseCatalogKey(record, &key) == ParseResult::kValid &&
            size_t{key.keyLength} + 2 <= record.size() &&
            ParseCatalogRecord(record.subspan(size_t{key.keyLength} + 2), &data) == ParseResult::kValid;
        if (!parsed) {
            whole = false;
            continue;
        }
        if (data.recordType != kHFSFolderRecord && data.recordType != kHFSFileRecord) continue;
        CHFSPlusVolume* volume = nullptr;
        HFSPlusVolumeCandidate* candidate = FindCandidateForRecord(data, sector, &volume);
        // A volume whose open waits for the device: the record waits with it for the end of the pass
        // (with no room left to keep it, the device is waited for now).
        while (candidate && candidate->openHeld && m_pending.size() >= kMaxPendingRecords) {
            SettleHeldOpen(candidate);
            candidate = FindCandidateForRecord(data, sector, &volume);
        }
        if (!candidate) continue;
        if (candidate->openHeld ||
            (candidate == m_candidates.front().get() && !volume && !Qualifies(*candidate, data, sector))) {
            // No volume known yet covers this record: a volume whose primary header is lost is only
            // met at its end (the alternate header). The record waits for the end of the scan.
            if (m_pending.size() < kMaxPendingRecords)
                m_pending.push_back({sector, std::vector<uint8_t>(record.begin(), record.end())});
            continue;
        }
        AddRecordNode(candidate, volume, sector, key, data);
    }
    // A leaf with records that could not be read (or an offset table that could not) is said once.
    if (!whole && m_damagedLeaves++ == 0) m_firstDamagedSector = sector;
}

void CHFSPlusCompleteFileSystemSearchController::AddRecordNode(HFSPlusVolumeCandidate* candidate,
                                                               CHFSPlusVolume* volume, int64_t sector,
                                                               const HFSPlusCatalogKey& key,
                                                               const HFSPlusCatalogRecord& data)
{
    {
        // An AppleDouble companion ("._name") whose data file the volume still holds is left out.
        if (volume && volume->IsCompanionOfLiveEntry(key)) return;
        auto* fileNode = new (std::nothrow)
            CHFSPlusFileNode(volume, sector, static_cast<uint16_t>(candidate->index), &key, &data);
        if (!fileNode) return;
        if (fileNode->GetId() == CFileNode::kNoId || fileNode->GetCreateDate() == 0) {
            fileNode->Release();
            return;
        }
        fileNode->SetVolumeTag(static_cast<uint16_t>(candidate->index));
        // A record the volume's live catalog no longer holds (a journal copy, a stray node) is a
        // deleted entry.
        if (volume && volume->GetCatalogTree() && volume->GetCatalogTree()->GetHeaderRecord()) {
            HFSPlusBTreeKey live;
            live.catalog = key;
            BTreeSearchResult result;
            HFSPlusBTreeData found;
            const ResultCode searched = volume->Search(kHFSCatalogFileId, live, &result, &found);
            if (IsSuccess(searched) && !(result.found && found.catalog.Id() == data.Id())) {
                fileNode->SetDeleted();
                volume->MarkDeletedFileOnLiveBlocks(fileNode, data);
            }
        }
        const bool folder = fileNode->IsDirectory() != 0;
        if (!m_builder->AddNode(fileNode, kSearcherHFSPlus)) {
            fileNode->Release();
            return;
        }
        ++(folder ? candidate->folderCount : candidate->fileCount);
    }
}

bool CHFSPlusCompleteFileSystemSearchController::Qualifies(const HFSPlusVolumeCandidate& c,
                                                           const HFSPlusCatalogRecord& record,
                                                           int64_t sector) const
{
    if (!c.hasHeader) return false;
    // An alternate header is written less often than the primary: its next ID and modify date may
    // be older than the volume's newest records.
    if (!c.fromAlternate) {
        if (!(c.header.attributes & kHFSCatalogIdsReused) && c.header.nextCatalogID < record.Id())
            return false;
        if (c.index != 0 && c.header.modifyDate < record.CreateDate()) return false;
    }
    return c.startSector <= sector && sector <= c.startSector + static_cast<int64_t>(c.sectorCount);
}

void CHFSPlusCompleteFileSystemSearchController::PlacePendingRecords()
{
    std::vector<PendingRecord> pending;
    pending.swap(m_pending);
    for (const PendingRecord& p : pending) {
        const std::span<const uint8_t> record(p.bytes);
        HFSPlusCatalogKey key;
        HFSPlusCatalogRecord data;
        if (ParseCatalogKey(record, &key) != ParseResult::kValid) continue;
        if (ParseCatalogRecord(record.subspan(size_t{key.keyLength} + 2), &data) != ParseResult::kValid)
            continue;
        CHFSPlusVolume* volume = nullptr;
        HFSPlusVolumeCandidate* candidate = FindCandidateForRecord(data, p.sector, &volume);
        if (candidate) AddRecordNode(candidate, volume, p.sector, key, data);
    }
}

bool CHFSPlusCompleteFileSystemSearchController::OpenCandidate(HFSPlusVolumeCandidate* c)
{
    c->opened = true;
    if (c->startSector < 0 || c->sectorCount < 2) return false;
    IStorageDevice* on = m_device;
    if (c->startSector != 0) {
        c->device.reset(new (std::nothrow) CPartitionVirtualVolumeDevice(
            m_device, static_cast<uint64_t>(c->startSector), c->sectorCount));
        if (!c->device) return false;
        on = c->device.get();
    }
    c->volume.reset(new (std::nothrow) CHFSPlusVolume(on, false, c->hasHeader ? &c->header : nullptr));
    if (!c->volume) return false;
    if (c->volume->OpenUnanswered() && !m_deviceSilent) {
        // A tree's header (or the journal's) whose read went unanswered: the pass goes on, and the
        // volume is opened again once the device answers (at once when the pass is over).
        WriteLog(
            "HFS+ deep scan: volume %u: reads of its open gave no answer; opened again once the device "
            "answers\n",
            c->index);
        m_lastHold.Note();
        c->openHeld = !m_passEnded;
        if (c->openHeld) return true;
        OpenAgainOnceAnswered(c);
    }
    return KeepOpenedVolume(c);
}

void CHFSPlusCompleteFileSystemSearchController::OpenAgainOnceAnswered(HFSPlusVolumeCandidate* c)
{
    if (m_deviceSilent) return;
    CHFSPlusProgress silent(m_progress, true);
    c->volume->OpenAgainOnceAnswered(&silent, &m_lastHold);
    // Its reads never answered: no later open waits for the device again.
    if (c->volume->OpenUnanswered()) m_deviceSilent = true;
}

bool CHFSPlusCompleteFileSystemSearchController::KeepOpenedVolume(HFSPlusVolumeCandidate* c)
{
    if (IsFailure(c->volume->GetLastError())) {
        // Nodes of the first candidate keep its volume even when it opened with an error (forks
        // and attributes may still be readable); the others are left without one.
        if (c->index != 0) c->volume.reset();
        return c->index == 0;
    }
    return true;
}

void CHFSPlusCompleteFileSystemSearchController::WalkFirstVolume(HFSPlusVolumeCandidate* c)
{
    if (c->index != 0 || !c->volume || IsFailure(c->volume->GetLastError())) return;
    // Its live records and the deleted ones the journal and the catalog's free space hold.
    CHFSPlusProgress silent(m_progress, true);
    c->volume->SearchFiles(m_builder, &silent);
    c->fileCount += c->header.fileCount;
    c->folderCount += c->header.folderCount;
}

void CHFSPlusCompleteFileSystemSearchController::SettleHeldOpen(HFSPlusVolumeCandidate* c)
{
    if (!c->openHeld) return;
    c->openHeld = false;
    OpenAgainOnceAnswered(c);
    if (KeepOpenedVolume(c)) WalkFirstVolume(c);
}

HFSPlusVolumeCandidate* CHFSPlusCompleteFileSystemSearchController::FindCandidateForRecord(
    const HFSPlusCatalogRecord& record, int64_t sector, CHFSPlusVolume** volume)
{
    *volume = nullptr;
    const uint32_t id = record.Id();
    const uint32_t created = record.CreateDate();
    if (id == 0 && created == 0) return nullptr;
    for (auto it = m_candidates.rbegin(); it != m_candidates.rend(); ++it) {
        HFSPlusVolumeCandidate* c = it->get();
        if (!Qualifies(*c, record, sector)) continue;
        if (c->volume) {
            *volume = c->volume.get();
            return c;
        }
        if (c->opened) {
            // Opened before without success: nodes of the first candidate still go to it.
            if (c->index == 0) return c;
            continue;
        }
        if (!OpenCandidate(c)) continue;
        // A held open is walked once it is made again.
        if (!c->openHeld) WalkFirstVolume(c);
        *volume = c->volume.get();
        return c;
    }
    return m_candidates.empty() ? nullptr : m_candidates.front().get();
}

void CHFSPlusCompleteFileSystemSearchController::EndSearch(uint32_t buildResults)
{
    if (!buildResults) return;
    // The volumes whose open waited for the device are opened again before their records are placed.
    m_passEnded = true;
    PlaceHeldVolumeHeaders();
    ReadHeldLeavesAgain();
    for (const auto& c : m_candidates) SettleHeldOpen(c.get());
    PlacePendingRecords();
    if (m_builder) m_builder->FlashBuild(kSearcherHFSPlus);
    const uint64_t s = m_sectorSize;
    if (s == 0) return;
    for (const auto& c : m_candidates) {
        if (c->fileCount == 0) continue;
        uint64_t sectors = c->sectorCount;
        uint32_t block = c->blockSize;
        if (c->hasHeader) {
            block = c->header.blockSize;
            sectors = uint64_t{c->header.totalBlocks} * block / s;
            const uint64_t infoAt = uint64_t{c->header.journalInfoBlock} * block / s;
            if (c->hasInfoBlock && c->header.journalInfoBlock != 0 &&
                static_cast<uint64_t>(c->infoBlockSector) >= infoAt) {
                c->startSector = c->infoBlockSector - static_cast<int64_t>(infoAt);
            } else if (c->headerSector < 0) {
                WriteLog("HFS+ deep scan: volume %u: its start sector is not known\n", c->index);
            }
        } else {
            WriteLog("HFS+ deep scan: volume %u: no volume header found\n", c->index);
        }
        const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(c->startSector, 0));
        c->sectorCount = std::min<uint64_t>(sectors, m_sectorCount > start ? m_sectorCount - start : 0);
        c->blockSize = block;
    }
    for (const auto& c : m_candidates) {
        WriteLog("HFS+ deep scan: volume %u: start %" PRId64 " sectors %" PRIu64
                 " block %u files %u folders %u\n",
                 c->index, c->startSector, c->sectorCount, c->blockSize, c->fileCount, c->folderCount);
    }
}

uint64_t CHFSPlusCompleteFileSystemSearchController::GetPartitions(CSearchedPartitionInfo** partitions,
                                                                   int32_t capacity)
{
    if (m_candidates.empty()) return 0;
    if (!partitions || m_candidates.size() > static_cast<uint64_t>(std::max(capacity, 0)))
        return m_candidates.size();
    const uint32_t s = m_sectorSize ? m_sectorSize : 512;
    uint64_t written = 0;
    for (const auto& c : m_candidates) {
        auto* record = new (std::nothrow) CSearchedPartitionInfo(s);
        if (!record) continue;
        record->partitionIndex = static_cast<uint16_t>(c->index);
        record->startSector = static_cast<uint64_t>(std::max<int64_t>(c->startSector, 0));
        record->volumeStartSector = record->startSector;
        record->sectorCount = c->sectorCount;
        record->fileSystemType = kFileSystemHFSPlus;
        if (s > c->blockSize) {
            WriteLog("HFS+ deep scan: volume %u: block size %u below the sector size, 4096 taken\n", c->index,
                     c->blockSize);
            record->sectorsPerCluster = 4096 / s ? 4096 / s : 1;
        } else {
            record->sectorsPerCluster = c->blockSize / s;
        }
        partitions[written++] = record;
    }
    return written;
}

ResultCode CHFSPlusCompleteFileSystemSearchController::GetEndNote(std::string* text)
{
    if (m_damagedLeaves == 0) return kResultOk;
    if (text) {
        char line[200];
        std::snprintf(
            line, sizeof line,
            "%llu HFS+ catalog leaves could not be read whole (files they held may be missing), the "
            "first at sector %lld",
            static_cast<unsigned long long>(m_damagedLeaves), static_cast<long long>(m_firstDamagedSector));
        *text = line;
    }
    return KV_NOTE(kModuleHFSPlus, kHFSReasonDamagedTree);
}
