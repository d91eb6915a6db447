#pragma once
// The $LogFile of one NTFS volume (MFT record 2), read whole into memory. When NTFS deletes or
// truncates a file it may clear the sizes and mapping pairs of its $DATA attribute, but the log keeps
// undo data (the attribute bytes as they were) and, for records initialised whole, redo images of the
// complete FILE record. RebuildRecord gives a file whose data size reads 0 its runs and size back from
// them.
//
// Layout: 4096-byte pages. Pages 0 and 1 are restart pages ("RSTR", update-sequence array at 30);
// from page 4 on, record pages ("RCRD") used as a circular buffer:
//   0 "RCRD"  4 u16 update-sequence offset (40)  6 u16 update-sequence count (9)  8 u64 last LSN
//   (of the last record that starts in the page)  32 u64 last end LSN (of the last that ends in it)
//   40 update-sequence array; log records from offset 64, 8-byte aligned.
// Log record: 0 u64 LSN  8 u64 previous LSN  16 u64 undo-next LSN  24 u32 client data length
//   28 client id  32 record type  36 transaction id  40 u16 flags; client data from 48:
//   48 u16 redo operation  50 undo operation  52 redo offset  54 redo length  56 undo offset
//   58 undo length (offsets from 48)  60 target attribute  62 LCNs to follow  64 record offset
//   66 attribute offset  68 cluster-block offset (512-byte units)  72 u64 target VCN  80 first LCN.
// A record longer than what is left of its page goes on at offset 64 of the next record page.
//
// Everything read from the log is bounded: the log is at most 128 MiB (Windows makes 64 MiB at most
// unless told otherwise), a record at most 64 KiB and
// every copy stays inside its page, its record and the FILE record image it patches.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntfs/CNTFSRecordReader.h"
#include "ntfs/NTFSDataRuns.h"

class IStorageDevice;
class CNTFSFileProperties;

constexpr size_t kNTFSLogPageSize = 4096;
constexpr size_t kNTFSLogRecordHeaderSize = 48;
constexpr size_t kNTFSLogClientHeaderSize = 40;

// "RCRD", update sequence at 40 with 9 entries, each sector end holding the sequence number.
bool IsLogRecordPage(std::span<const uint8_t> page);
// "RSTR", client name "NTFS" (UTF-16LE) at 144, and the sequence number at 30 at every sector end.
bool IsLogFileRestartPage(std::span<const uint8_t> page);
// IsLogRecordPage, then every sector end takes back its saved value. False, nothing changed, when a
// check fails.
bool ApplyLogPageFixups(std::span<uint8_t> page);

class CNTFSLogFile {
public:
    static constexpr uint64_t kMaxLogBytes = uint64_t{128} << 20;
    static constexpr uint32_t kMaxRecordBytes = 64 * 1024;
    // Records of this length or more are not kept for undo data.
    static constexpr uint32_t kMaxStoredRecordBytes = 4032;

    // A FILE record the log holds whole (a redo image), turned into properties.
    struct Image {
        std::unique_ptr<CNTFSFileProperties> properties;
        int64_t parentRecord = -1;
        int64_t recordNumber = -1;  // from the image's header, -1 without the field
    };
    // One log record kept for undo data: its bytes (header and client data).
    struct Entry {
        size_t offset = 0;  // into the record store
        uint32_t length = 0;
    };

    CNTFSLogFile();
    ~CNTFSLogFile();
    CNTFSLogFile(const CNTFSLogFile&) = delete;
    CNTFSLogFile& operator=(const CNTFSLogFile&) = delete;

    // Finds MFT record 2 of the volume at baseSector (its first $MFT cluster from mftRuns) and keeps
    // its runs when it is "$LogFile". False without a device or runs, or when the read fails; true
    // otherwise, also when record 2 is not the $LogFile (IsOpened tells).
    bool Open(IStorageDevice* device, uint64_t baseSector, const NTFSRunEntryList& mftRuns,
              uint32_t sectorsPerCluster, uint32_t recordSize = 1024);
    // The same with record 2 read after the copy of record 0 at recordZeroSector (a device sector: the
    // $MFT's first record or its $MFTMirr copy, which holds records 0 to 3 too).
    bool OpenAt(IStorageDevice* device, uint64_t baseSector, uint64_t recordZeroSector,
                uint32_t sectorsPerCluster, uint32_t recordSize = 1024);
    // Reads the log and collects the FILE images and the records; the page buffer is freed after.
    // Without an opened log nothing is found. True.
    bool Parse();
    // The same over a log already in memory (tests, fuzzing); the geometry is what Open would keep.
    void ParseLog(std::span<const uint8_t> log, uint32_t sectorsPerCluster, uint32_t sectorSize,
                  uint32_t recordSize = 1024);
    // record: the raw base FILE record (as on disk, recordSize bytes); properties: built from it, with
    // size 0; parentRecord: its folder (-1 unknown); extensions: its extension records (may be null).
    // True when the properties got runs and a size from the log.
    bool RebuildRecord(std::span<const uint8_t> record, CNTFSFileProperties* properties, int64_t parentRecord,
                       const NTFSExtensionRecordRefs* extensions);
    void Reset();

    // The bytes Parse reads: up to the end of what the log's runs hold on the device, no more than the
    // log's data size (rounded up to a page) and kMaxLogBytes.
    uint64_t LogBytes() const;
    bool IsOpened() const { return m_opened; }
    bool IsParsed() const { return m_parsed; }
    const std::vector<Image>& GetImages() const { return m_images; }
    const std::vector<Entry>& GetEntries() const { return m_entries; }
    std::span<const uint8_t> EntryBytes(const Entry& e) const
    {
        return std::span<const uint8_t>(m_store).subspan(e.offset, e.length);
    }
    const NTFSRunEntryList& GetRuns() const { return m_runs; }

    // The MFT record a log record's target names: (target VCN x cluster bytes + cluster-block offset x
    // 512) / record size.
    uint64_t TargetRecordNumber(uint64_t targetVcn, uint16_t clusterBlockOffset) const;
    // Patches the $DATA attributes of one fixed-up FILE record image with the undo data kept for it;
    // writes an end marker after the last patch. Public for tests.
    void ApplyLogRecords(std::span<uint8_t> image) const;

private:
    bool ReadLog(std::vector<uint8_t>* log) const;
    void Walk(std::span<uint8_t> log);
    // The lookups RebuildRecord uses: entries by the record they target, images by name.
    void BuildIndexes();
    void HandleRecord(std::span<const uint8_t> record);
    void CollectImage(std::span<const uint8_t> record);
    void ApplyUndoToAttribute(uint64_t recordNumber, uint32_t attributeOffset, std::span<uint8_t> image,
                              size_t* length) const;

    bool m_opened = false;
    bool m_parsed = false;
    bool m_compressed = false;
    IStorageDevice* m_device = nullptr;
    uint64_t m_baseSector = 0;
    uint32_t m_sectorsPerCluster = 8;
    uint32_t m_sectorSize = 512;
    uint32_t m_recordSize = 1024;
    uint64_t m_dataSize = 0;  // of the $LogFile's $DATA, 0 unknown
    NTFSRunEntryList m_runs;
    std::vector<uint8_t> m_store;
    std::vector<Image> m_images;
    std::vector<Entry> m_entries;
    std::unordered_multimap<uint64_t, size_t> m_entriesByRecord;
    std::unordered_multimap<std::string, size_t> m_imagesByName;
};
