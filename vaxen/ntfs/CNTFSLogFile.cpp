/*
 * Reads the NTFS $LogFile, splits it into log records and uses them to give a damaged or deleted
 * file its data runs and size back. Open or OpenAt finds the log through $MFT record 2, and Parse
 * reads and walks it; ParseLog does the same for a log already in memory. The walk keeps two
 * things: whole FILE record images found in redo data, and the raw log records, both indexed at
 * the end for lookup. RebuildRecord comes last, since it searches those indexes, patches a copy of
 * the FILE record with undo data and falls back on an image's runs.
 */
#include "ntfs/CNTFSLogFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "nodes/IDataRunList.h"
#include "ntfs/CNTFSFileProperties.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSAttributes.h"
#include "ntfs/NTFSFileNodeBuilder.h"

namespace {

constexpr size_t kPage = kNTFSLogPageSize;
// The update-sequence array starts at 40 and has nine 2-byte entries, so it ends at 58; the next
// 8-byte boundary is 64.
constexpr size_t kFirstRecordOffset = 64;
// At most this many extension records are patched with a base record.
constexpr size_t kMaxExtensionRecords = 7;
// Unnamed $DATA extents looked at per record.
constexpr uint32_t kMaxDataAttributes = 5;

// Compares the last two bytes of every 512-byte sector with usn. The page must hold kPage bytes,
// which both callers check first.
bool SectorEndsHold(std::span<const uint8_t> page, uint16_t usn)
{
    for (size_t end = 510; end < kPage; end += 512) {
        if (LoadLE16(page.data() + end) != usn) return false;
    }
    return true;
}

// Log records start on 8-byte boundaries: 61 becomes 64, while 64 stays 64.
size_t Align8(uint64_t n)
{
    return static_cast<size_t>((n + 7) & ~uint64_t{7});
}

// The 8-byte aligned offset of the record whose LSN is lsn, 0 when none holds it.
size_t FindRecordOfLsn(std::span<const uint8_t> page, uint64_t lsn)
{
    // Every aligned position is tried instead of stepping by record lengths, so damage earlier in
    // the page does not hide the record. The search starts at 64, which leaves 0 free to mean not
    // found.
    for (size_t o = kFirstRecordOffset; o + 8 <= kPage; o += 8) {
        if (LoadLE64(page.data() + o) == lsn) return o;
    }
    return 0;
}

// The unnamed non-resident $DATA extents of a fixed-up record, appended at their starting VCNs; the
// data size of the extent at VCN 0 goes to *size (untouched without one).
void CollectDataExtents(std::span<const uint8_t> record, NTFSRunEntryList* runs, int64_t* size)
{
    for (uint32_t i = 0; i < kMaxDataAttributes; ++i) {
        const std::span<const uint8_t> a = CNTFSFileRecord::FindAttribute(record, kNTFSAttrData, i);
        if (a.empty()) break;
        NTFSAttributeHeader h;
        // A named or resident $DATA is passed over, not taken as the end, but it still uses up one
        // of the kMaxDataAttributes tries.
        if (ParseAttributeHeader(a, &h) != ParseResult::kValid || h.IsNamed() || h.IsResident()) continue;
        AppendNTFSDataRunsAt(runs, MappingPairs(a), h.startVcn);
        if (h.startVcn == 0 && h.dataSize <= INT64_MAX) *size = static_cast<int64_t>(h.dataSize);
    }
}

}  // namespace

bool IsLogRecordPage(std::span<const uint8_t> page)
{
    if (page.size() < kPage || std::memcmp(page.data(), "RCRD", 4) != 0) return false;
    // Only this one layout is accepted, because ApplyLogPageFixups reads the array at offset 40
    // with nine entries without looking at these fields again.
    if (LoadLE16(page.data() + 4) != 40 || LoadLE16(page.data() + 6) != 9) return false;
    return SectorEndsHold(page, LoadLE16(page.data() + 40));
}

bool IsLogFileRestartPage(std::span<const uint8_t> page)
{
    static constexpr uint8_t kClient[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
    if (page.size() < kPage || std::memcmp(page.data(), "RSTR", 4) != 0) return false;
    if (std::memcmp(page.data() + 144, kClient, sizeof(kClient)) != 0) return false;
    // A restart page is checked against the number at offset 30, not at 40 as in a record page.
    return SectorEndsHold(page, LoadLE16(page.data() + 30));
}

bool ApplyLogPageFixups(std::span<uint8_t> page)
{
    // The check comes before any write, so a page that fails it is left unchanged.
    if (!IsLogRecordPage(page)) return false;
    // Entry 0 is the sequence number; entries 1..8 the saved sector ends.
    for (size_t i = 1; i < 9; ++i) {
        // Entry 1, at offset 42, goes back to bytes 510 and 511; entry 8, at offset 56, goes to
        // 4094 and 4095.
        uint8_t* end = page.data() + i * 512 - 2;
        std::memcpy(end, page.data() + 40 + 2 * i, 2);
    }
    return true;
}

CNTFSLogFile::CNTFSLogFile() = default;
CNTFSLogFile::~CNTFSLogFile() = default;

void CNTFSLogFile::Reset()
{
    m_opened = false;
    m_parsed = false;
    m_compressed = false;
    m_device = nullptr;
    m_baseSector = 0;
    m_sectorsPerCluster = 8;
    m_sectorSize = 512;
    m_recordSize = 1024;
    m_dataSize = 0;
    m_runs.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not do; the store
    // can grow up to kMaxLogBytes.
    std::vector<uint8_t>().swap(m_store);
    m_images.clear();
    m_entries.clear();
    m_entriesByRecord.clear();
    m_imagesByName.clear();
}

bool CNTFSLogFile::Open(IStorageDevice* device, uint64_t baseSector, const NTFSRunEntryList& mftRuns,
                        uint32_t sectorsPerCluster, uint32_t recordSize)
{
    if (!device || mftRuns.empty()) return false;
    int64_t mftLcn = -1;
    // The list is searched for the run at VCN 0 because nothing here relies on its order. A
    // missing run or a negative LCN ends in false.
    for (const NTFSRunEntry& e : mftRuns) {
        if (e.vcn == 0) mftLcn = e.lcn;
    }
    if (mftLcn < 0) return false;
    // Records 0..2 from the first $MFT cluster on (the MFT's first run is never shorter than that).
    uint64_t sector = 0;
    const uint32_t spc = sectorsPerCluster ? sectorsPerCluster : 8;
    if (!CheckedMul<uint64_t>(static_cast<uint64_t>(mftLcn), spc, &sector) ||
        !CheckedAdd(sector, baseSector, &sector))
        return false;
    return OpenAt(device, baseSector, sector, sectorsPerCluster, recordSize);
}

// True means that the records could be read, not that a log was found: m_opened tells that, and
// Parse reads the device only when it is set. Everything from an earlier log is dropped as soon as
// the device is known not to be null.
bool CNTFSLogFile::OpenAt(IStorageDevice* device, uint64_t baseSector, uint64_t sector,
                          uint32_t sectorsPerCluster, uint32_t recordSize)
{
    if (!device) return false;
    Reset();
    m_device = device;
    m_baseSector = baseSector;
    m_sectorsPerCluster = sectorsPerCluster ? sectorsPerCluster : 8;
    const uint32_t sectorSize = device->GetSectorSize();
    m_sectorSize = (sectorSize >= 512 && sectorSize <= 65536 && sectorSize % 512 == 0) ? sectorSize : 512;
    m_recordSize =
        (recordSize >= 1024 && recordSize <= kNTFSMaxRecordSize && recordSize % 512 == 0) ? recordSize : 1024;
    const uint64_t bytes = uint64_t{3} * m_recordSize;
    // Whole sectors are read, rounded up: three 1024-byte records are 3072 bytes, which takes six
    // 512-byte sectors or one of 4096.
    const uint64_t sectors = (bytes + m_sectorSize - 1) / m_sectorSize;
    if (sector > INT64_MAX || sector >= device->GetSectorCount() ||
        device->GetSectorCount() - sector < sectors)
        return false;
    std::vector<uint8_t> buffer(sectors * m_sectorSize);
    if (!device->ReadSectors(buffer.data(), static_cast<int64_t>(sector), sectors)) return false;
    const std::span<const uint8_t> record =
        std::span<const uint8_t>(buffer).subspan(2 * m_recordSize, m_recordSize);
    // Record 2 starts 2048 bytes in: four sectors on when sectors have 512 bytes, but still in the
    // first sector when they have 4096.
    const uint64_t recordSector = sector + (2 * m_recordSize) / m_sectorSize;
    CNTFSRecordReader reader(record, recordSector, device, nullptr);
    int64_t parent = -1;
    std::unique_ptr<CNTFSFileProperties> properties(
        BuildNTFSFileNode(recordSector, &reader, m_sectorsPerCluster * m_sectorSize, &parent));
    // Record 2 must carry the name $LogFile, or its runs would be walked as a log. Without it the
    // method ends with m_opened false and Parse finds no entries.
    if (!properties || std::strstr(properties->GetName(), "$LogFile") == nullptr) return true;
    const std::span<const uint8_t> data = FindFirstUnnamedData(&reader);
    NTFSAttributeHeader h;
    if (data.empty() || ParseAttributeHeader(data, &h) != ParseResult::kValid || h.IsResident()) return true;
    AppendNTFSDataRunsAt(&m_runs, MappingPairs(data), h.startVcn);
    SortNTFSRunEntriesByVcn(&m_runs);
    // The attribute's data size counts only in the extent that starts at VCN 0. Otherwise
    // m_dataSize stays 0, and LogBytes goes by the runs alone.
    if (h.startVcn == 0) m_dataSize = h.dataSize;
    m_opened = !m_runs.empty();
    return true;
}

// Gives the number of bytes ReadLog should hold: the furthest end of a placed run, limited by the
// data size and kMaxLogBytes and cut to whole pages. It is 0 without a device or when a run's VCN
// range overflows.
uint64_t CNTFSLogFile::LogBytes() const
{
    if (!m_device) return 0;
    const uint64_t clusterBytes = uint64_t{m_sectorsPerCluster} * m_sectorSize;
    const uint64_t deviceSectors = m_device->GetSectorCount();
    // The end of what the runs hold on the device: a run past the device's end is read up to it, a
    // hole at the log's end adds nothing (both would only be zeros).
    uint64_t bytes = 0;
    for (const NTFSRunEntry& e : m_runs) {
        uint64_t end = 0, offset = 0, first = 0;
        if (!CheckedAdd(e.vcn, e.length, &end)) return 0;
        if (e.lcn < 0 || !CheckedMul(e.vcn, clusterBytes, &offset) ||
            !CheckedMul<uint64_t>(static_cast<uint64_t>(e.lcn), m_sectorsPerCluster, &first) ||
            !CheckedAdd(first, m_baseSector, &first) || first >= deviceSectors)
            continue;
        uint64_t length = 0;
        // An overflowing length becomes the largest value, and the next line cuts it to what the
        // device has left after first.
        if (!CheckedMul(e.length, clusterBytes, &length)) length = UINT64_MAX;
        length = std::min(length, (deviceSectors - first) * m_sectorSize);
        if (!CheckedAdd(offset, length, &end)) end = UINT64_MAX;
        // The largest end is kept, not a sum, so a hole between two runs still counts and later
        // runs keep their place in the buffer.
        bytes = std::max(bytes, end);
    }
    // No more than the $LogFile's own data size says, when it says one (a damaged size of 0 leaves
    // the runs to tell).
    if (m_dataSize > 0)
        bytes = std::min(bytes, m_dataSize > UINT64_MAX - kPage ? m_dataSize : m_dataSize + kPage - 1);
    // The data size had a page less one byte added, so this division rounds it up. With 4096-byte
    // pages, a size of 10000 gives 14095 and then 12288, three pages, if the runs reach that far.
    return std::min(bytes, kMaxLogBytes) / kPage * kPage;
}

// Lays the log out in one buffer where a byte's position is its offset in $LogFile. False only
// when memory for it cannot be had; a read that fails does not stop the others.
bool CNTFSLogFile::ReadLog(std::vector<uint8_t>* log) const
{
    const uint64_t clusterBytes = uint64_t{m_sectorsPerCluster} * m_sectorSize;
    const uint64_t bytes = LogBytes();
    try {
        log->assign(static_cast<size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Each run at its VCN's place, clipped to the buffer and the device; holes and failed reads stay
    // zero.
    const uint64_t deviceSectors = m_device->GetSectorCount();
    // Runs are read in pieces of 1 MiB, so one failing read costs at most that piece and not the
    // rest of the run.
    constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
    for (const NTFSRunEntry& e : m_runs) {
        if (e.lcn < 0) continue;
        uint64_t offset = 0, first = 0;
        if (!CheckedMul(e.vcn, clusterBytes, &offset) || offset >= bytes) continue;
        if (!CheckedMul<uint64_t>(static_cast<uint64_t>(e.lcn), m_sectorsPerCluster, &first) ||
            !CheckedAdd(first, m_baseSector, &first))
            continue;
        uint64_t length = 0;
        if (!CheckedMul(e.length, clusterBytes, &length)) length = bytes;
        // The run is cut to the buffer, which LogBytes may have made shorter than the runs. The
        // subtraction cannot wrap, since offset is below bytes here.
        length = std::min(length, bytes - offset);
        for (uint64_t done = 0; done < length; done += kPieceBytes) {
            const uint64_t sector = first + done / m_sectorSize;
            if (sector >= deviceSectors || sector > INT64_MAX) break;
            // The division rounds down to whole sectors, so a read never goes past the buffer's
            // end. A remainder shorter than a sector gives 0 and ends the run.
            const uint64_t count =
                std::min(std::min(kPieceBytes, length - done) / m_sectorSize, deviceSectors - sector);
            if (count == 0) break;
            m_device->ReadSectors(log->data() + offset + done, static_cast<int64_t>(sector), count);
        }
    }
    return true;
}

// Returns true even when no log was opened or read. The indexes are built in every case, so later
// lookups run on empty maps instead of stale ones.
bool CNTFSLogFile::Parse()
{
    if (m_opened && m_device) {
        std::vector<uint8_t> log;
        if (ReadLog(&log)) Walk(log);
    }
    BuildIndexes();
    m_parsed = true;
    return true;
}

// The counterpart of OpenAt and Parse for bytes in memory, with the same defaults for sizes out of
// range. It leaves m_device alone, and RebuildRecord reads extension records only when that is
// set.
void CNTFSLogFile::ParseLog(std::span<const uint8_t> log, uint32_t sectorsPerCluster, uint32_t sectorSize,
                            uint32_t recordSize)
{
    m_images.clear();
    m_entries.clear();
    m_store.clear();
    m_entriesByRecord.clear();
    m_imagesByName.clear();
    m_sectorsPerCluster = sectorsPerCluster ? sectorsPerCluster : 8;
    m_sectorSize = (sectorSize >= 512 && sectorSize <= 65536 && sectorSize % 512 == 0) ? sectorSize : 512;
    m_recordSize =
        (recordSize >= 1024 && recordSize <= kNTFSMaxRecordSize && recordSize % 512 == 0) ? recordSize : 1024;
    // Walk writes the saved sector ends back into its buffer, so it gets a copy and the caller's
    // log stays unchanged.
    std::vector<uint8_t> copy(
        log.begin(), log.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(log.size(), kMaxLogBytes)));
    Walk(copy);
    BuildIndexes();
    m_parsed = true;
}

void CNTFSLogFile::BuildIndexes()
{
    // Both maps hold positions in m_entries and m_images, so they have to be rebuilt whenever
    // those change. A record number or name may occur many times, and the lookups go through all
    // the matches.
    m_entriesByRecord.clear();
    m_imagesByName.clear();
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const std::span<const uint8_t> r = EntryBytes(m_entries[i]);
        if (r.size() < kNTFSLogRecordHeaderSize + kNTFSLogClientHeaderSize) continue;
        // The log record names its target by a VCN at offset 72 and a count of 512-byte units at
        // 68. A target that overflows is left out of the map.
        const uint64_t target = TargetRecordNumber(LoadLE64(r.data() + 72), LoadLE16(r.data() + 68));
        if (target != UINT64_MAX) m_entriesByRecord.emplace(target, i);
    }
    for (size_t i = 0; i < m_images.size(); ++i) m_imagesByName.emplace(m_images[i].properties->GetName(), i);
}

// Cuts the pages from 4 on into log records and passes each whole one to HandleRecord. Two values
// cross page borders: carry holds the first part of a record that goes on in the next page, and
// skip counts the bytes left of one too long to keep. At most one of them is in use at a time.
void CNTFSLogFile::Walk(std::span<uint8_t> log)
{
    const size_t pages = log.size() / kPage;
    if (pages < 5) return;
    auto page = [&](size_t i) { return log.subspan(i * kPage, kPage); };
    for (size_t i = 4; i < pages; ++i)
        ApplyLogPageFixups(page(i));  // a page that does not check is used as it is

    // The circular log: a record at the end of the last page goes on at page 4.
    std::vector<uint8_t> carry;
    uint64_t skip = 0;  // bytes still to pass of a record too long to keep
    {
        const std::span<const uint8_t> last = page(pages - 1);
        const uint64_t lastLsn = LoadLE64(last.data() + 8);
        // The two LSNs in the page header differ when the page's last record does not end in it.
        // The start of that record is then put in carry before the loop, to be joined with the
        // data of page 4.
        if (std::memcmp(last.data(), "RCRD", 4) == 0 && lastLsn != LoadLE64(last.data() + 32)) {
            const size_t o = FindRecordOfLsn(last, lastLsn);
            if (o != 0) carry.assign(last.begin() + static_cast<ptrdiff_t>(o), last.end());
        }
    }

    for (size_t p = 4; p < pages; ++p) {
        const std::span<const uint8_t> pg = page(p);
        if (std::memcmp(pg.data(), "RCRD", 4) != 0) {
            // Something else between record pages: nothing continues across it.
            carry.clear();
            skip = 0;
            continue;
        }
        const uint64_t lastLsn = LoadLE64(pg.data() + 8);
        const uint64_t lastEndLsn = LoadLE64(pg.data() + 32);
        size_t pos = kFirstRecordOffset;
        if (skip > 0) {
            // The record covers more than this page's data area, so the whole page is passed over
            // and the count reduced. Data always begins at 64, so the page header is not counted.
            if (skip > kPage - pos) {
                skip -= kPage - pos;
                continue;
            }
            pos = Align8(pos + skip);
            skip = 0;
        } else if (!carry.empty()) {
            // Only the piece taken from the last page can be shorter than a header, because the
            // loop below carries a record only when its whole header fits. The header is completed
            // first, as the length is at offset 24 in it.
            if (carry.size() < kNTFSLogRecordHeaderSize) {
                const size_t n = kNTFSLogRecordHeaderSize - carry.size();
                carry.insert(carry.end(), pg.begin() + static_cast<ptrdiff_t>(pos),
                             pg.begin() + static_cast<ptrdiff_t>(pos + n));
                pos += n;
            }
            const uint64_t total = kNTFSLogRecordHeaderSize + uint64_t{LoadLE32(carry.data() + 24)};
            if (total > kMaxRecordBytes) {
                // Bytes already in carry are part of the record, so they come off the count.
                skip = total - std::min<uint64_t>(total, carry.size());
                carry.clear();
                if (skip > kPage - pos) {
                    skip -= kPage - pos;
                    continue;
                }
                pos = Align8(pos + skip);
                skip = 0;
            } else if (total > carry.size()) {
                // With 4096-byte pages, a record of 5000 bytes that starts at 3000 leaves 1096
                // bytes in carry and 3904 to come. The next page has room for 4032, so the record
                // ends at 3968 and the next one starts there.
                const uint64_t remaining = total - carry.size();
                if (remaining > kPage - pos) {
                    // A record over three or more pages takes all of this page's data; carry is
                    // kept and the next page goes on with it.
                    carry.insert(carry.end(), pg.begin() + static_cast<ptrdiff_t>(pos), pg.end());
                    continue;
                }
                carry.insert(carry.end(), pg.begin() + static_cast<ptrdiff_t>(pos),
                             pg.begin() + static_cast<ptrdiff_t>(pos + remaining));
                HandleRecord(carry);
                pos = Align8(pos + remaining);
                carry.clear();
            } else {
                carry.clear();  // a length below what was already held: not a record
            }
        }
        carry.clear();

        // Steps from record to record by their lengths. A place with less than a full header left
        // before the page's end is not read.
        for (size_t o = pos; o + kNTFSLogRecordHeaderSize <= kPage;) {
            const uint64_t lsn = LoadLE64(pg.data() + o);
            if (lsn == 0) break;  // no record has LSN 0: the rest of the page is unused
            // The length at offset 24 leaves out the record header. The sum is made in 64 bits, so
            // a damaged length near 4 GiB cannot wrap to a small one.
            const uint64_t total = kNTFSLogRecordHeaderSize + uint64_t{LoadLE32(pg.data() + o + 24)};
            if (total > kPage - o) {
                // Only the page's last record may go on into the next page.
                if (lsn == lastLsn && lastLsn != lastEndLsn) {
                    if (total > kMaxRecordBytes) {
                        skip = total - (kPage - o);
                    } else {
                        carry.assign(pg.begin() + static_cast<ptrdiff_t>(o), pg.end());
                    }
                }
                break;
            }
            HandleRecord(pg.subspan(o, static_cast<size_t>(total)));
            // The page header names this as the last record, so what follows it is not read as
            // records.
            if (lsn == lastLsn) break;
            o = Align8(o + total);
        }
    }
}

void CNTFSLogFile::HandleRecord(std::span<const uint8_t> record)
{
    if (record.size() < kNTFSLogRecordHeaderSize) return;
    // Images are taken before the size limits below, so a record too big to store can still give
    // one.
    CollectImage(record);
    if (record.size() < kNTFSLogRecordHeaderSize + kNTFSLogClientHeaderSize ||
        record.size() >= kMaxStoredRecordBytes)
        return;
    if (m_store.size() + record.size() > kMaxLogBytes) return;
    // An entry keeps an offset into m_store, not a pointer, because the store may move as it
    // grows.
    m_entries.push_back(Entry{m_store.size(), static_cast<uint32_t>(record.size())});
    m_store.insert(m_store.end(), record.begin(), record.end());
}

void CNTFSLogFile::CollectImage(std::span<const uint8_t> record)
{
    // A redo image of a whole FILE record: "FILE" right after the client header, its update-sequence
    // array at 0x30.
    constexpr size_t kRedo = kNTFSLogRecordHeaderSize + kNTFSLogClientHeaderSize;
    const uint32_t clientLength = LoadLE32(record.data() + 24);
    if (clientLength < 113 || record.size() < kRedo + 8) return;
    if (std::memcmp(record.data() + kRedo, "FILE", 4) != 0 || record[kRedo + 4] != 0x30) return;
    std::vector<uint8_t> image(m_recordSize, 0);
    // The copy is bounded by the client data, the FILE record size and the bytes held. A shorter
    // image keeps zeros behind it, so IsValid sees a record of full size.
    const size_t n =
        std::min<size_t>({clientLength - kNTFSLogClientHeaderSize, m_recordSize, record.size() - kRedo});
    std::memcpy(image.data(), record.data() + kRedo, n);
    // An image passes with its fixups pending or already applied. Directories are dropped, and so
    // are extension records, which are not a file's base record.
    if (!CNTFSFileRecord::IsValid(image) || CNTFSFileRecord::IsDirectory(image) ||
        CNTFSFileRecord::IsExtensionRecord(image))
        return;
    CNTFSRecordReader reader(image, 0, nullptr, nullptr);
    int64_t parent = -1;
    std::unique_ptr<CNTFSFileProperties> properties(
        BuildNTFSFileNode(0, &reader, m_sectorsPerCluster * m_sectorSize, &parent));
    if (!properties || properties->GetSignedSize() == 0) return;
    // Only runs are taken from an image: resident content would point at sector 0, not at the record.
    IDataRunList* runs = properties->GetRunList();
    if (!runs || runs->IsResident() != 0) return;
    Image out;
    out.properties = std::move(properties);
    out.parentRecord = parent;
    const std::span<const uint8_t> fixed = reader.BaseRecord();
    // Without a number field the image gets -1, and RebuildRecord can match it only by name and
    // parent folder.
    out.recordNumber =
        CNTFSFileRecord::HasRecordNumberField(fixed) ? CNTFSFileRecord::GetRecordNumber(fixed) : -1;
    m_images.push_back(std::move(out));
}

// Turns the target of a log record into a FILE record number, UINT64_MAX on overflow. With
// 4096-byte clusters and 1024-byte records, VCN 10 and block offset 4 give 40960 + 2048 = 43008,
// which is record 42.
uint64_t CNTFSLogFile::TargetRecordNumber(uint64_t targetVcn, uint16_t clusterBlockOffset) const
{
    uint64_t at = 0;
    if (!CheckedMul(targetVcn, uint64_t{m_sectorsPerCluster} * m_sectorSize, &at) ||
        !CheckedAdd(at, uint64_t{clusterBlockOffset} * 512, &at))
        return UINT64_MAX;
    return at / m_recordSize;
}

// Writes the undo data logged for one attribute of the record into image and sets the attribute's
// length to match. *length receives the offset where the patched data ends, and is left alone when
// no entry fits.
void CNTFSLogFile::ApplyUndoToAttribute(uint64_t recordNumber, uint32_t attributeOffset,
                                        std::span<uint8_t> image, size_t* length) const
{
    const uint32_t threshold = m_compressed ? 24 : 10;
    struct Patch {
        uint16_t recordOffset, attributeOffset, undoOffset, undoLength;
        const uint8_t* bytes;
    };
    std::vector<Patch> patches;
    auto [from, to] = m_entriesByRecord.equal_range(recordNumber);
    std::vector<size_t> order;
    for (auto it = from; it != to; ++it) order.push_back(it->second);
    // Positions in m_entries follow the log, so sorting them brings back an order that the map
    // need not keep.
    std::sort(order.begin(), order.end());  // log order, as the entries were kept
    for (size_t index : order) {
        const std::span<const uint8_t> r = EntryBytes(m_entries[index]);
        if (r.size() < kNTFSLogRecordHeaderSize + kNTFSLogClientHeaderSize) continue;
        const Patch p{LoadLE16(r.data() + 64), LoadLE16(r.data() + 66), LoadLE16(r.data() + 56),
                      LoadLE16(r.data() + 58), r.data()};
        if (p.recordOffset != attributeOffset || p.attributeOffset == 0 || p.undoLength <= threshold)
            continue;
        if (TargetRecordNumber(LoadLE64(r.data() + 72), LoadLE16(r.data() + 68)) != recordNumber) continue;
        // The undo data inside its record, the patch inside the image.
        if (kNTFSLogRecordHeaderSize + size_t{p.undoOffset} + p.undoLength > r.size()) continue;
        if (size_t{p.recordOffset} + p.attributeOffset + p.undoLength > image.size()) continue;
        patches.push_back(p);
    }
    if (patches.empty()) return;
    // Every patch here has the same recordOffset, so the order is by place in the attribute. The
    // stable sort keeps log order for equal places, where the later entry is written last and
    // wins.
    std::stable_sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) {
        return a.recordOffset != b.recordOffset ? a.recordOffset < b.recordOffset
                                                : a.attributeOffset < b.attributeOffset;
    });
    for (const Patch& p : patches) {
        std::memcpy(image.data() + p.recordOffset + p.attributeOffset,
                    p.bytes + kNTFSLogRecordHeaderSize + p.undoOffset, p.undoLength);
    }
    const Patch& last = patches.back();
    // The patch furthest into the attribute sets its new end. For an attribute at 256, a patch at
    // 64 of 24 bytes ends at 344, and the length field gets 88.
    const size_t end = size_t{last.recordOffset} + last.attributeOffset + last.undoLength;
    *length = end;
    if (size_t{attributeOffset} + 8 <= image.size())
        StoreLE32(image.data() + attributeOffset + 4, static_cast<uint32_t>(end - attributeOffset));
}

// Patches every $DATA attribute found in a fixed-up private copy of a FILE record, then closes the
// chain. The record number comes from offset 44, hence the minimum of 48 bytes.
void CNTFSLogFile::ApplyLogRecords(std::span<uint8_t> image) const
{
    if (image.size() < 48 || m_entries.empty()) return;
    const uint64_t recordNumber = LoadLE32(image.data() + 44);
    // All offsets are gathered before the first patch, because a patch changes attribute lengths
    // and with them the chain that FindAttributeOffset walks.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < kMaxDataAttributes; ++i) {
        const int64_t o = CNTFSFileRecord::FindAttributeOffset(image, kNTFSAttrData, i);
        if (o < 0) break;
        offsets.push_back(static_cast<uint32_t>(o));
    }
    size_t length = image.size();
    for (uint32_t offset : offsets) {
        // The length starts afresh for each attribute, so only the last one decides on the end
        // marker. If that one got no patch, length is the image size and no marker is written.
        length = image.size();
        ApplyUndoToAttribute(recordNumber, offset, image, &length);
    }
    if (length + 4 <= image.size()) StoreLE32(image.data() + length, kNTFSAttrEnd);
}

// Gives properties a run list and size from the log. Runs from the patched record and its
// extensions come first, and those of a logged image serve when there are none. On false,
// properties has not been given either.
bool CNTFSLogFile::RebuildRecord(std::span<const uint8_t> record, CNTFSFileProperties* properties,
                                 int64_t parentRecord, const NTFSExtensionRecordRefs* extensions)
{
    if (record.empty() || !properties) return false;
    const char* name = properties->GetName();
    CNTFSFileRecord base;
    // A record that does not load is not the end: an image with the same name and parent can still
    // supply the runs.
    const bool loaded = base.Load(record);
    const int64_t number = loaded && CNTFSFileRecord::HasRecordNumberField(base.Bytes())
                               ? int64_t{CNTFSFileRecord::GetRecordNumber(base.Bytes())}
                               : -1;
    // An image of the same file: the same name in the same folder, or the same name under the same
    // record number. A name alone is not enough: another folder's "desktop.ini" is another file.
    const Image* image = nullptr;
    auto [from, to] = m_imagesByName.equal_range(name);
    size_t best = SIZE_MAX;
    for (auto it = from; it != to; ++it) {
        const Image& im = m_images[it->second];
        if (((parentRecord != -1 && im.parentRecord == parentRecord) ||
             (number != -1 && im.recordNumber == number)) &&
            it->second < best)
            best = it->second;  // the first in log order
    }
    if (best != SIZE_MAX) image = &m_images[best];
    if (!image && (properties->GetAttributes() == kNTFSFileDirectory || !(properties->GetFlags() & 1)))
        return false;
    // This has to be set before ApplyLogRecords, as ApplyUndoToAttribute picks its minimum undo
    // length by it.
    m_compressed = (properties->GetAttributes() & kNTFSFileCompressed) != 0;

    NTFSRunEntryList runs;
    int64_t dataSize = -1;
    if (loaded && !m_entries.empty()) {
        // The patches go into a copy, so the loaded base record stays as it was.
        std::vector<uint8_t> work(base.Bytes().begin(), base.Bytes().end());
        ApplyLogRecords(work);
        CollectDataExtents(work, &runs, &dataSize);
        // The extension records, each read whole through sector-sized reads and patched the same way.
        if (extensions && m_device) {
            // Extension records are taken to be as long as the base record, rounded up to whole
            // sectors.
            const uint64_t sectors = (base.Bytes().size() + m_sectorSize - 1) / m_sectorSize;
            std::vector<uint8_t> buffer(sectors * m_sectorSize);
            size_t used = 0;
            for (const NTFSExtensionRecordRef& ref : *extensions) {
                if (used == kMaxExtensionRecords) break;
                if (ref.sector < 0 || static_cast<uint64_t>(ref.sector) >= m_device->GetSectorCount() ||
                    m_device->GetSectorCount() - static_cast<uint64_t>(ref.sector) < sectors)
                    continue;
                // A reference outside the device does not count toward the limit, but one whose
                // read or check fails does.
                ++used;
                if (!m_device->ReadSectors(buffer.data(), ref.sector, sectors)) continue;
                CNTFSFileRecord extension;
                if (!extension.Load(buffer)) continue;
                std::vector<uint8_t> copy(extension.Bytes().begin(), extension.Bytes().end());
                ApplyLogRecords(copy);
                int64_t ignored = -1;
                // The first data size found is kept; later extents can add runs but not replace
                // it.
                CollectDataExtents(copy, &runs, dataSize == -1 ? &dataSize : &ignored);
            }
        }
        // Extension records may come in any order, and the run list is appended in file order.
        SortNTFSRunEntriesByVcn(&runs);
    }

    const uint64_t clusterBytes = uint64_t{m_sectorsPerCluster} * m_sectorSize;
    RunListCopy list;
    uint64_t clusters = 0;
    if (!runs.empty()) {
        auto* made = new (std::nothrow) CNoneResidentNTFSDataRunList();
        if (!made) return false;
        list.reset(made);
        for (const NTFSRunEntry& e : runs) {
            made->AppendRun(DataRun{e.lcn, e.length});
            // A sum that overflows stays at the maximum, and the byte count below is then limited
            // to INT64_MAX.
            if (!CheckedAdd(clusters, e.length, &clusters)) clusters = UINT64_MAX;
        }
    }
    if (image) {
        if (!list) list.reset(image->properties->GetDataRunList());
        if (!list) return false;
        properties->SetRunList(list.get());
        // The size is the image's even when the runs came from the patched record.
        properties->SetSize(image->properties->GetSignedSize());
        return true;
    }
    if (!list) return false;  // nothing in the log for this record
    uint64_t bytes = 0;
    if (!CheckedMul(clusters, clusterBytes, &bytes) || bytes > INT64_MAX) bytes = INT64_MAX;
    // The restored data size when it fits the restored runs, else the runs' whole length.
    const int64_t size =
        (dataSize > 0 && static_cast<uint64_t>(dataSize) <= bytes) ? dataSize : static_cast<int64_t>(bytes);
    properties->SetRunList(list.get());
    properties->SetSize(size);
    return true;
}
