#pragma once
// The quick scan of a FAT16 or FAT32 volume: opens the volume from its boot
// sector (a FAT32 volume also from its backup at sector 6), loads the
// allocation table, registers the tree root "(FAT/FAT32)" and lets the
// partition walk report every live and deleted entry.

#include <cstdint>
#include <string>
#include <vector>

#include "base/ResultCode.h"
#include "devices/FileSystemType.h"
#include "nodes/IQuickFileSystemSearchController.h"

class CFATBootSector;
class CFATSearchedPartitionInfo;
class IDirectoryTreeBuilder;
class IProgress;
class IStorageDevice;

// Results of QuickSearchFiles (module FAT), besides those of the walk.
constexpr ResultCode kFATQuickNoDeviceOrProgress = 0x10A004E00000005ULL;
constexpr ResultCode kFATQuickNoTreeBuilder = 0x10A005300000007ULL;
constexpr ResultCode kFATQuickNotAVolume = 0x10A008100000003ULL;
constexpr ResultCode kFATQuickNoVolumeData = 0x10A008800000007ULL;
constexpr ResultCode kFATQuickNoVolumeRecord = 0x10A008F00000007ULL;
constexpr ResultCode kFATQuickUnsupportedType = 0x10A00610000000CULL;
constexpr ResultCode kFATQuickNoBootSector = 0x10A00CA0000000CULL;
constexpr ResultCode kFATQuickNoRecord = 0x10A010600000002ULL;

class CFATQuickSearcher : public IQuickFileSystemSearchController {
public:
    CFATQuickSearcher() = default;
    ~CFATQuickSearcher() override;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    // 1 once a volume was opened (else 0); a copy of its record goes to
    // partitions[0] when the array is given and capacity is at least 1.
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    // Needs a volume device whose record says FAT16 or FAT32, a progress sink and
    // a tree builder. Always ends with a {kProgressEnd, 100, 100} record.
    ResultCode QuickSearchFiles(IStorageDevice* volume, IProgress* progress) override;

    // Walks the volume of the stored device as type (kFileSystemFAT16 or kFileSystemFAT32),
    // reading from its sector 0; used by QuickSearchFiles once the type is known.
    ResultCode SearchVolume(FileSystemType type, IProgress* progress);
    // Stores the device a later SearchVolume reads (QuickSearchFiles does it).
    void SetDevice(IStorageDevice* device) { m_device = device; }

private:
    // The sectors of one FAT: the boot sector's count, or where the second FAT does not begin there
    // and begins at exactly one place a few sectors off, the count that place gives.
    static uint32_t FATSizeOnDisk(IStorageDevice* device, const CFATBootSector& boot, FileSystemType type);

    IDirectoryTreeBuilder* m_builder = nullptr;
    std::vector<CFATSearchedPartitionInfo*> m_records;
    IStorageDevice* m_device = nullptr;
    IProgress* m_progress = nullptr;
    std::string m_noteText;  // what the walk's note says, for the end record
};

// A new searcher with no builder and no records, owned by the caller (deleted
// through IFileSystemSearchController's virtual destructor).
IQuickFileSystemSearchController* CreateFATQuickSearcher();
