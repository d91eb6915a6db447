/*
 * Scans a disk for exFAT volumes and turns the finds into partition records and file nodes.
 * AnalyzeBlock cuts a block into pieces, AnalyzePiece hands AnalyzeSector each sector together
 * with the two that follow it, and the sector is then sorted by its first bytes. Boot sectors, FAT
 * starts and up-case tables go to m_partitionBuilder directly, folder entries by way of m_scanner.
 * Blocks must arrive in ascending order without gaps, since the last two sectors of one are
 * carried over and examined with the next. EndSearch, told to build results, selects the volumes
 * and builds their trees; GetPartitions reports that selection.
 */
#include "exfat/CExFatCompleteSearch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "base/EngineLog.h"
#include "devices/CBadSectorMap.h"
#include "devices/IStorageDevice.h"
#include "exfat/CExFatBootSector.h"
#include "exfat/CExFatFileNode.h"
#include "nodes/IDirectoryTreeBuilder.h"

namespace {

constexpr uint8_t kFatStart[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kLookBehindSectors = 2;
constexpr int64_t kPieceBytes = 128 * 1024;

// An up-case table maps the lowest characters to themselves, so it opens with the 16-bit values 0,
// 1, 2 and so on. Its first byte is therefore 0, which is why AnalyzeSector asks only when d[0] is
// 0. An empty sector fails at the second value.
bool IsUpcaseStart(const uint8_t* d)
{
    for (uint16_t i = 0; i < 8; ++i)
        if (LoadLE16(d + 2 * i) != i) return false;
    return true;
}

}  // namespace

// Returns null when memory runs out.
ICompleteFileSystemSearchController* CreateExFatCompleteSearch()
{
    return new (std::nothrow) CExFatCompleteSearch();
}

// A null or too small array gets nothing written, and the count is returned all the same, so a
// caller can ask for the size first. Each record is a new object of which no pointer is kept here,
// so it passes to the caller. When an allocation fails, the return value is the number of slots
// already filled.
uint64_t CExFatCompleteSearch::GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity)
{
    const uint64_t count = m_selected.size();
    if (!partitions || capacity < 0 || count > static_cast<uint64_t>(capacity)) return count;
    for (uint64_t i = 0; i < count; ++i) {
        const ExFatVolumeGeometry& g = m_selected[i]->geometry;
        auto* record = new (std::nothrow) CSearchedPartitionInfo(g.sectorSize);
        if (!record) return i;
        record->startSector = g.heapStart;
        record->volumeStartSector = g.volumeStart;
        record->sectorCount = g.volumeLength;
        record->fileSystemType = kFileSystemEXFAT;
        record->sectorsPerCluster = g.sectorsPerCluster;
        record->partitionIndex = static_cast<uint16_t>(i);
        partitions[i] = record;
    }
    return count;
}

bool CExFatCompleteSearch::PrepareBlock(int64_t firstSector, int64_t sectorCount)
{
    if (!m_device || !m_builder || m_blockSectors == 0 || firstSector < 0 || sectorCount <= 0) return false;
    // The device's geometry is taken on the first block, and a non-zero m_sectorSize marks that as
    // done. A refused sector size leaves it 0, so the next block tries again.
    if (m_sectorSize == 0) {
        const uint32_t size = m_device->GetSectorSize();
        if (size < 512 || !std::has_single_bit(size)) return false;
        m_sectorSize = size;
        m_sectorShift = static_cast<uint32_t>(std::countr_zero(size));
        m_deviceSectors = m_device->GetSectorCount();
        m_scanner.Init(m_sectorShift, m_deviceSectors);
        m_partitionBuilder.Init(m_sectorSize, m_deviceSectors);
        m_carried = 0;
    }
    // The buffer holds the two carried sectors, then the block, then two spare ones: 256 sectors
    // of 512 bytes need 260 * 512 = 133120 bytes.
    const uint64_t need = (static_cast<uint64_t>(sectorCount) + kLookBehindSectors + 2) * m_sectorSize;
    if (need > (64u << 20)) return false;
    if (m_buffer.size() < need) m_buffer.resize(need, 0);
    const uint64_t behind = uint64_t{kLookBehindSectors} * m_sectorSize;
    if (m_carried == 0) std::memset(m_buffer.data(), 0, behind);
    const uint64_t blockBytes = static_cast<uint64_t>(sectorCount) * m_sectorSize;
    // The buffer only grows, so after a shorter block everything behind it is cleared; otherwise
    // sectors of an earlier, longer block would remain there.
    std::memset(m_buffer.data() + behind + blockBytes, 0, m_buffer.size() - behind - blockBytes);
    // Sectors that cannot be read are zeros; those around them are looked at.
    ReadSectorsAroundBad(m_device, m_buffer.data() + behind, static_cast<uint64_t>(firstSector),
                         static_cast<uint64_t>(sectorCount));
    return true;
}

void CExFatCompleteSearch::AnalyzeBlock(int64_t firstSector, int64_t sectorCount)
{
    // In pieces that stay in the processor's caches between the copy and the look at each sector;
    // the two look-behind sectors carry from piece to piece as from block to block.
    const int64_t piece = std::max<int64_t>(1, kPieceBytes / std::max<uint32_t>(m_sectorSize, 512));
    for (int64_t done = 0; done < sectorCount; done += piece)
        AnalyzePiece(firstSector + done, std::min(piece, sectorCount - done));
}

void CExFatCompleteSearch::AnalyzePiece(int64_t firstSector, int64_t sectorCount)
{
    // Sectors the deep scan's cache holds (zeros in any it could not read) are looked at in place; only the
    // two carried sectors and the two after them are copied, so the first two examined have theirs.
    const uint8_t* held = m_device && m_sectorSize != 0 && m_builder && m_blockSectors != 0 &&
                                  sectorCount >= 2 && m_buffer.size() >= uint64_t{4} * m_sectorSize
                              ? m_device->PeekSectorsAsRead(firstSector, static_cast<uint64_t>(sectorCount))
                              : nullptr;
    // The first piece cannot come this way, because m_sectorSize and the buffer are set up by
    // PrepareBlock.
    if (held) {
        const uint64_t behind = uint64_t{kLookBehindSectors} * m_sectorSize;
        if (m_carried == 0) std::memset(m_buffer.data(), 0, behind);
        // The buffer now holds the two carried sectors and the first two new ones, so each carried
        // sector has its two followers right behind it.
        std::memcpy(m_buffer.data() + behind, held, behind);
        for (int64_t i = 0; i < sectorCount; ++i) {
            const int64_t s = firstSector - kLookBehindSectors + i;
            // At the start of the disk the carried places stand for sectors -2 and -1, which do
            // not exist.
            if (s < 0) continue;
            // From i = 2 on, sectors are read in place. The last pass looks at held sector count -
            // 3, whose two followers are the last ones held, so nothing past them is touched.
            AnalyzeSector(s, i < kLookBehindSectors
                                 ? m_buffer.data() + static_cast<uint64_t>(i) * m_sectorSize
                                 : held + static_cast<uint64_t>(i - kLookBehindSectors) * m_sectorSize);
        }
        // The last two sectors have not been examined yet. They go to the front of the buffer just
        // as the other path leaves them, so the next piece may take either path.
        std::memcpy(m_buffer.data(),
                    held + static_cast<uint64_t>(sectorCount - kLookBehindSectors) * m_sectorSize, behind);
        m_carried = behind;
        return;
    }
    if (!PrepareBlock(firstSector, sectorCount)) return;
    // The buffer holds sectors first - 2 .. first + count - 1; the first count of them are examined
    // now, each with at least the two sectors that follow it in the buffer.
    for (int64_t i = 0; i < sectorCount; ++i) {
        const int64_t s = firstSector - kLookBehindSectors + i;
        if (s < 0) continue;
        AnalyzeSector(s, m_buffer.data() + static_cast<uint64_t>(i) * m_sectorSize);
    }
    const uint64_t behind = uint64_t{kLookBehindSectors} * m_sectorSize;
    // With a piece of one sector the source and target overlap by a sector, so this has to be
    // memmove.
    std::memmove(m_buffer.data(), m_buffer.data() + static_cast<uint64_t>(sectorCount) * m_sectorSize,
                 behind);
    m_carried = behind;
}

// Reports a boot sector once the fate of its region is known. If sector 2048 was noted as damaged
// and the region at 2060 checks, 2060 - 12 finds the note, and the builder is told that this one
// is a backup.
void CExFatCompleteSearch::FinishBootRegion(int64_t s, const CExFatBootSector& boot, bool checked)
{
    const bool mainDamaged =
        std::find(m_damagedBoots.begin(), m_damagedBoots.end(), s - 12) != m_damagedBoots.end();
    if (!checked) {
        // Keeps at most 24 notes and drops the oldest. A region that checks is finished eleven
        // sectors after its boot sector and looks twelve before it, so a note is needed for 23
        // sectors at most.
        if (m_damagedBoots.size() >= kExFatBootRegionSectors * 2)
            m_damagedBoots.erase(m_damagedBoots.begin());
        m_damagedBoots.push_back(s);
    }
    m_partitionBuilder.AddBootSector(s, boot, checked, checked && mainDamaged);
}

void CExFatCompleteSearch::FollowBootRegions(int64_t s, std::span<const uint8_t> sector)
{
    // The index advances only where an entry stays; after an erase the next entry has moved into
    // the same place.
    for (size_t i = 0; i < m_openBoots.size();) {
        OpenBootRegion& open = m_openBoots[i];
        const int64_t index = s - open.sector;
        // Places 1 to 10 are added to the sum; place 0 was summed when the region was opened.
        if (index > 0 && index < kExFatBootRegionSectors - 1) {
            open.checksum = ExFatBootChecksumAdd(open.checksum, sector, static_cast<uint32_t>(index));
            ++i;
            continue;
        }
        if (index <= 0) {
            ++i;
            continue;
        }
        // The region's last sector holds its checksum.
        const OpenBootRegion done = open;
        // The entry is copied first, because the erase leaves the reference to it unusable. A
        // place beyond 11 also ends up here and counts as not checked.
        m_openBoots.erase(m_openBoots.begin() + static_cast<std::ptrdiff_t>(i));
        FinishBootRegion(
            done.sector, done.boot,
            index == kExFatBootRegionSectors - 1 && ExFatChecksumSectorHolds(sector, done.checksum));
    }
}

// Expects two more readable sectors behind d, as the scanner is given all three.
void CExFatCompleteSearch::AnalyzeSector(int64_t s, const uint8_t* d)
{
    const std::span<const uint8_t> sector(d, m_sectorSize);
    // Comes before the boot sector test, so a sector is first counted in the region it may belong
    // to, even when it then opens one of its own.
    if (!m_openBoots.empty()) FollowBootRegions(s, sector);
    // Only the scanner can clear this, so a sector of any other kind, an empty one included, ends
    // the current run of folder entries.
    bool close = true;
    if (d[0] != 0) {
        CExFatBootSector boot;
        if (d[510] == 0x55 && d[511] == 0xAA &&
            ParseExFatBootSector(sector, m_sectorSize, &boot) == ParseResult::kValid) {
            // A region holds one boot sector: those open before this one are none (a disk of copies
            // of one boot sector sums each sector once, not eleven times).
            for (const OpenBootRegion& open : std::exchange(m_openBoots, {}))
                FinishBootRegion(open.sector, open.boot, false);
            // Handed on once its region's checksum is known, eleven sectors on.
            m_openBoots.push_back({s, boot, ExFatBootChecksumAdd(0, sector, 0)});
        } else if (std::memcmp(d + 3, "EXFAT   ", 8) == 0) {
            // A damaged boot sector: a boot sector that checks 12 sectors on is its backup.
            if (m_damagedBoots.size() >= kExFatBootRegionSectors * 2)
                m_damagedBoots.erase(m_damagedBoots.begin());
            m_damagedBoots.push_back(s);
        } else if (std::memcmp(d, kFatStart, sizeof kFatStart) == 0) {
            m_partitionBuilder.AddFatStart(s);
        } else if (m_partitionBuilder.GetCutSector() < 0) {
            // Folder entries are read while the builder keeps runs.
            const std::span<const uint8_t> withFollowing(d,
                                                         uint64_t{m_sectorSize} * (1 + kLookBehindSectors));
            close = m_scanner.ParseSector(s, withFollowing);
        }
    } else if (IsUpcaseStart(d)) {
        m_partitionBuilder.AddUpcaseStart(s);
    }
    if (close) CloseAndRegister(s);
    m_partitionBuilder.OnSectorDone(s);
}

void CExFatCompleteSearch::CloseAndRegister(int64_t /*s*/)
{
    std::unique_ptr<ExFatDirectoryRun> run = m_scanner.CloseRun();
    if (!run) return;
    // Sector and flags are read before the run is moved into the builder. A neighbour is looked up
    // only when the flags say the run continues past that edge; -1 stands for none.
    const int64_t first = run->firstSector;
    const int64_t next = (run->flags & kExFatRunCrossesEnd) ? m_scanner.NextKeyOf(first) : -1;
    const int64_t previous = (run->flags & kExFatRunOrphanStart) ? m_scanner.PreviousKeyOf(first) : -1;
    m_partitionBuilder.AddDirectoryRun(std::move(run), previous, next);
}

void CExFatCompleteSearch::EndSearch(uint32_t buildResults)
{
    // Regions the scan did not reach the end of do not check.
    for (const OpenBootRegion& open : std::vector<OpenBootRegion>(std::move(m_openBoots)))
        FinishBootRegion(open.sector, open.boot, false);
    // The vector was moved from above; clearing it puts it in a known state.
    m_openBoots.clear();
    m_damagedBoots.clear();
    if (!buildResults) return;
    m_scanner.Clear();
    if (m_partitionBuilder.GetCutSector() >= 0)
        WriteLog("exFAT deep scan cut at sector %lld: folder entries past the first %llu are not kept\n",
                 static_cast<long long>(m_partitionBuilder.GetCutSector()),
                 static_cast<unsigned long long>(CExFatPartitionBuilder::kMaxHeldEntries));
    // The builder still holds the runs that BuildTrees asks for, so it is reset only after the
    // trees are done.
    m_partitionBuilder.BuildPartitions(&m_selected);
    BuildTrees();
    m_partitionBuilder.Reset();
}

void CExFatCompleteSearch::BuildTrees()
{
    if (!m_builder || m_selected.empty()) return;
    m_builder->AddRootNode(kSearcherExFat, UINT64_MAX);
    for (size_t i = 0; i < m_selected.size(); ++i) {
        ExFatVolumeCandidate& c = *m_selected[i];
        // Only a volume whose first FAT was found gets its map opened. If the FAT cannot be read,
        // lookups answer kNoEntry.
        if (c.flags & kExFatFirstFatFound)
            c.geometry.clusterMap.Open(m_device, static_cast<int64_t>(c.geometry.volumeStart + c.fatOffset),
                                       c.fatLength, c.geometry.clusterCount);
        // With the allocation bitmap the root names, deleted files are placed on free clusters.
        const ExFatDirectoryRun* root = m_partitionBuilder.RootRunOf(c);
        if (root && (root->flags & kExFatRunBitmap) && root->bitmapFirstCluster >= 2)
            LoadExFatAllocationBitmap(m_device, c.geometry, root->bitmapFirstCluster, root->bitmapLength);
        for (CExFatFileNode* node : m_partitionBuilder.BuildTree(c)) {
            // Nodes and the records of GetPartitions both take their index from the order of
            // m_selected, which is how they match.
            node->SetPartitionIndex(static_cast<uint16_t>(i));
            // A node the tree refuses is still held here and has to be released.
            if (!m_builder->AddNode(node, kSearcherExFat)) node->Release();
        }
        // Dropped after each volume, since a map can hold nine windows of 1 MiB and a disk may
        // yield many volumes.
        c.geometry.clusterMap.Clear();
        c.geometry.allocationBitmap = {};
    }
    const ExFatVolumeGeometry& g = m_selected.front()->geometry;
    // Describes the first selected volume only. It is a member because its address goes to
    // SetUserData, and a local would be gone once this method returns.
    m_userRecord = CSearchedPartitionInfo(g.sectorSize);
    m_userRecord.partitionIndex = 0;
    m_userRecord.fileSystemType = kFileSystemEXFAT;
    m_userRecord.sectorsPerCluster = g.sectorsPerCluster;
    m_userRecord.startSector = g.heapStart;
    m_userRecord.volumeStartSector = g.volumeStart;
    m_userRecord.sectorCount = g.volumeLength;
    m_builder->SetUserData(&m_userRecord, m_device);
    m_builder->FlashBuild(kSearcherExFat);
}
