/*
 * Finds which partition scheme a disk uses from sector 0 and lists its partitions as entries with
 * absolute sectors. Analyze checks the device, asks DetectScheme, and hands the work to one reader
 * per scheme; MBR and GPT disks must first pass the dynamic-disk check. The readers go through
 * ReadTableSectors and cut or drop ranges that do not fit the disk, so a listed entry starts
 * before the disk's end and does not run past it.
 */
#include "partitions/CPartitionTableAnalyze.h"

#include <cstring>
#include <new>
#include <unordered_set>

#include "base/ByteOrder.h"
#include "devices/IStorageDevice.h"
#include "devices/IStorageDeviceData.h"
#include "partitions/CApplePartitionMapReader.h"

namespace {

// The sector size of the disk is below the 512 bytes every scheme needs.
constexpr uint32_t kReasonSectorTooSmall = 8;
// GPT entries are read from the 32 sectors after the protective MBR and the GPT header.
constexpr uint64_t kGptEntriesFirstSector = 2;
constexpr uint32_t kGptEntriesSectors = 32;

// Appends an MBR primary or logical entry placed relative to base. An entry that starts at or past the
// end of the disk is left out; a length of 0 or one running past the end is cut at the end.
void AddMbrEntry(const MbrSlot& slot, uint64_t base, uint32_t index, uint64_t diskSectors,
                 std::vector<PartitionTableEntry>& entries)
{
    uint64_t first = 0;
    if (!CheckedAdd(uint64_t{slot.startLba}, base, &first) || first >= diskSectors) return;
    uint64_t count = slot.sectorCount;
    // On a disk of 1000 sectors, an entry at 900 with count 200 becomes 100 sectors. The check
    // above guarantees first < diskSectors, so the subtraction cannot wrap.
    if (count == 0 || count > diskSectors - first) count = diskSectors - first;
    PartitionTableEntry entry;
    entry.index = index;
    entry.firstSector = first;
    entry.sectorCount = count;
    entries.push_back(entry);
}

// Compares start sectors only; length and index play no part.
bool IsListed(const std::vector<PartitionTableEntry>& entries, uint64_t firstSector)
{
    for (const PartitionTableEntry& entry : entries) {
        if (entry.firstSector == firstSector) return true;
    }
    return false;
}

}  // namespace

IPartitionTableAnalyze* CreatePartitionTableAnalyze()
{
    return new (std::nothrow) CPartitionTableAnalyze;
}

// Reads count sectors into buffer, which is resized and zeroed first, so nothing of its earlier
// contents survives even when the read fails. The device must not be null.
ResultCode ReadTableSectors(IStorageDevice* device, uint64_t firstSector, uint32_t count,
                            std::vector<uint8_t>& buffer)
{
    const uint32_t sectorSize = device->GetSectorSize();
    buffer.assign(static_cast<size_t>(sectorSize) * count, 0);
    // ReadSectors takes a signed sector number, and a larger value would turn negative in the
    // cast.
    if (firstSector > static_cast<uint64_t>(INT64_MAX))
        return KV_RESULT(kModulePartition, kReasonBadArgument);
    if (device->ReadSectors(buffer.data(), static_cast<int64_t>(firstSector), count)) return kResultOk;
    const ResultCode error = device->GetLastError();
    // A failed read must not come back as success, even if the device reports no error code; the
    // caller would go on to parse the zeroed buffer.
    return IsFailure(error) ? error : KV_RESULT(kModulePartition, kReasonFailed);
}

ResultCode CPartitionTableAnalyze::Analyze(IStorageDevice* device, std::vector<PartitionTableEntry>& entries)
{
    entries.clear();
    if (!device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    if (device->GetDeviceType() != kStorageDeviceDisk)
        return KV_RESULT(kModulePartition, kReasonNotSupported);
    const DiskDeviceRecord* record = DeviceRecordOf<IDiskDeviceData>(device);
    if (!record) return KV_RESULT(kModulePartition, kReasonMissingData);
    if (record->stateWord != 0) return KV_RESULT(kModulePartition, kReasonNotSupported);

    PartitionTableScheme scheme = PartitionTableScheme::kNone;
    // Detection fails only when sector 0 cannot be used or read. A disk without a known scheme is
    // a success.
    ResultCode result = DetectScheme(device, &scheme);
    if (IsFailure(result)) return result;
    switch (scheme) {
        case PartitionTableScheme::kApple:
            return ReadAppleMap(device, entries);
        case PartitionTableScheme::kGpt:
            result = CheckDynamicDisk(device);
            return IsFailure(result) ? result : ReadGpt(device, entries);
        case PartitionTableScheme::kMbr:
            result = CheckDynamicDisk(device);
            return IsFailure(result) ? result : ReadMbr(device, entries);
        case PartitionTableScheme::kNone:
            break;
    }
    // Reached for a disk with no known table: the result is success with an empty list, which
    // callers can tell from an error.
    return kResultOk;
}

ResultCode CPartitionTableAnalyze::DetectScheme(IStorageDevice* device, PartitionTableScheme* scheme)
{
    *scheme = PartitionTableScheme::kNone;
    if (!device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    const uint32_t sectorSize = device->GetSectorSize();
    // The checks after the read index sector 0 directly, so it must have at least an MBR's length.
    if (sectorSize < kMbrSectorBytes) return KV_RESULT(kModulePartition, kReasonSectorTooSmall);
    if (sectorSize > kMaxSectorSize) return KV_RESULT(kModulePartition, kReasonNotSupported);
    std::vector<uint8_t> sector;
    const ResultCode result = ReadTableSectors(device, 0, 1, sector);
    if (IsFailure(result)) return result;
    // The order decides. A GPT disk's protective MBR carries the ordinary MBR signature too, so it
    // must be recognised by its first slot before the plain MBR test. A sector that starts with
    // "ER" counts as Apple even if it also has that signature.
    if (HasMbrSignature(sector) && MbrSlotType(sector, 0) == kMbrTypeGptProtective) {
        *scheme = PartitionTableScheme::kGpt;
    } else if (sector[0] == 'E' && sector[1] == 'R') {
        *scheme = PartitionTableScheme::kApple;
    } else if (HasMbrSignature(sector)) {
        *scheme = PartitionTableScheme::kMbr;
    }
    return kResultOk;
}

// Refuses the disk if any of the four MBR slots has the dynamic-disk type. It reads sector 0
// itself, so it does not depend on what DetectScheme has read.
ResultCode CPartitionTableAnalyze::CheckDynamicDisk(IStorageDevice* device)
{
    std::vector<uint8_t> sector;
    const ResultCode result = ReadTableSectors(device, 0, 1, sector);
    if (IsFailure(result)) return result;
    for (unsigned k = 0; k < 4; ++k) {
        if (MbrSlotType(sector, k) == kMbrTypeDynamicDisk)
            return KV_RESULT(kModulePartition, kReasonNotSupported);
    }
    return kResultOk;
}

ResultCode CPartitionTableAnalyze::ReadMbr(IStorageDevice* device, std::vector<PartitionTableEntry>& entries)
{
    entries.clear();
    if (!device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    std::vector<uint8_t> sector;
    ResultCode result = ReadTableSectors(device, 0, 1, sector);
    if (IsFailure(result)) return result;
    MbrRecord mbr;
    if (ParseMbrRecord(sector, mbr) != ParseResult::kValid)
        return KV_RESULT(kModulePartition, kReasonBadSignature);

    const uint64_t diskSectors = device->GetSectorCount();
    // Primary partitions are numbered by slot, so empty slots leave gaps: slots 0 and 2 in use
    // give indexes 1 and 3. Logical partitions are appended when their extended slot is met, so
    // they can come before a later primary in the list.
    for (unsigned k = 0; k < 4; ++k) {
        const MbrSlot& slot = mbr.slots[k];
        if (slot.allZero) continue;
        if (IsMbrSlotExtended(slot)) {
            // Each extended partition numbers its logical partitions from 5.
            uint32_t indexCounter = 4;
            result = WalkExtendedChain(device, slot.startLba, &indexCounter, entries);
            // Entries added before the failure stay in the list.
            if (IsFailure(result)) return result;
        } else {
            AddMbrEntry(slot, 0, k + 1, diskSectors, entries);
        }
    }
    return kResultOk;
}

// Logical partitions lie relative to their own extended boot record; the link to the next record is
// relative to the start of the extended partition in the MBR.
ResultCode CPartitionTableAnalyze::WalkExtendedChain(IStorageDevice* device, uint64_t extendedStart,
                                                     uint32_t* indexCounter,
                                                     std::vector<PartitionTableEntry>& entries)
{
    // For an extended partition at 10000, a slot starting at 63 in its first record gives a
    // partition at 10063, and a link of 5000 leads to the record at 15000. A link of 9000 found
    // there leads to 19000, not 24000, because links count from extendedStart.
    const uint64_t diskSectors = device->GetSectorCount();
    std::unordered_set<uint64_t> walked;
    uint64_t recordSector = extendedStart;
    // Bounds the walk even when each link leads to a new sector.
    for (unsigned n = 0; n < kMaxExtendedRecords; ++n) {
        // A link past the disk's end or back to a record already walked ends the chain.
        if (recordSector >= diskSectors || !walked.insert(recordSector).second) return kResultOk;
        std::vector<uint8_t> sector;
        const ResultCode result = ReadTableSectors(device, recordSector, 1, sector);
        if (IsFailure(result)) return result;
        MbrRecord ebr;
        if (ParseMbrRecord(sector, ebr) != ParseResult::kValid) {
            return KV_RESULT(kModulePartition, kReasonBadSignature);
        }
        bool hasNext = false;
        uint64_t next = 0;
        for (const MbrSlot& slot : ebr.slots) {
            if (slot.allZero) continue;
            // A slot whose start is already listed ends the scan of this record. The chain then
            // goes on only if a link was met in an earlier slot.
            if (IsListed(entries, uint64_t{slot.startLba} + recordSector)) break;
            if (IsMbrSlotExtended(slot)) {
                // Two links in one record would make the chain branch, so the record is refused.
                if (hasNext) return KV_RESULT(kModulePartition, kReasonBadSignature);
                hasNext = true;
                next = extendedStart + slot.startLba;
            } else {
                // Counted before the range check in AddMbrEntry, so a logical partition that is
                // left out still uses up its number.
                ++*indexCounter;
                AddMbrEntry(slot, recordSector, *indexCounter, diskSectors, entries);
            }
        }
        // A record without a link is the normal end of the chain.
        if (!hasNext) return kResultOk;
        recordSector = next;
    }
    return kResultOk;
}

ResultCode CPartitionTableAnalyze::ReadGpt(IStorageDevice* device, std::vector<PartitionTableEntry>& entries)
{
    entries.clear();
    if (!device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    // The GPT header is not read: the entry array is taken from where every GPT writer puts it.
    std::vector<uint8_t> buffer;
    const ResultCode result = ReadTableSectors(device, kGptEntriesFirstSector, kGptEntriesSectors, buffer);
    if (IsFailure(result)) return result;

    const uint64_t diskSectors = device->GetSectorCount();
    const std::span<const uint8_t> bytes(buffer);
    // The slot's offset must lie inside the buffer, so the entry count and entry size have to fit
    // the sectors read above.
    for (unsigned i = 0; i < kGptEntryCount; ++i) {
        GptEntry gpt;
        // Unused slots are passed over without renumbering; the index below is the slot's position
        // plus 1.
        if (ParseGptEntry(bytes.subspan(size_t{i} * kGptEntryBytes), gpt) != ParseResult::kValid) continue;
        if (gpt.firstLba >= diskSectors) continue;
        uint64_t count = 0;
        // An end before the start or past the disk is not trusted: the partition is taken to reach
        // the disk's end.
        if (gpt.lastLba < gpt.firstLba || gpt.lastLba >= diskSectors) {
            count = diskSectors - gpt.firstLba;
        } else {
            // The last sector belongs to the partition: 2048 to 4095 is 2048 sectors.
            count = gpt.lastLba - gpt.firstLba + 1;
        }
        // Tested after the cut, so a partition left this small by the disk's end is dropped too.
        if (count <= kGptMinimumListedSectors) continue;
        PartitionTableEntry entry;
        entry.index = i + 1;
        entry.firstSector = gpt.firstLba;
        entry.sectorCount = count;
        std::memcpy(entry.typeGuid, gpt.typeGuid, sizeof entry.typeGuid);
        std::memcpy(entry.uniqueGuid, gpt.uniqueGuid, sizeof entry.uniqueGuid);
        entries.push_back(entry);
    }
    return kResultOk;
}

ResultCode CPartitionTableAnalyze::ReadAppleMap(IStorageDevice* device,
                                                std::vector<PartitionTableEntry>& entries)
{
    entries.clear();
    if (!device) return KV_RESULT(kModulePartition, kReasonBadArgument);
    // The reader lives for this call only, and its sector buffer goes with it on every return
    // path.
    CApplePartitionMapReader reader(device);
    return reader.Read(entries);
}
