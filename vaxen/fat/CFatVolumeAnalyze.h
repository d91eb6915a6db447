#pragma once
// The FAT recogniser: decides whether a device starts with a FAT16 or FAT32 boot
// sector and, when it does, reports the volume's size and its volume label.

#include <cstdint>
#include <span>

#include "fat/CFATBootSector.h"
#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

class CFatVolumeAnalyze : public IVolumeAnalyze {
public:
    static constexpr size_t kLabelSize = 100;

    // Runs the analysis; the device is only read during construction.
    CFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector);
    ~CFatVolumeAnalyze() override = default;

    FileSystemType GetFileSystemType() override { return m_fileSystemType; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    // Copies min(size, 100) bytes of the label field; the label is a
    // zero-terminated UTF-8 text, empty when the volume has none.
    void GetVolumeName(char* buffer, int32_t size) override;
    // What the boot sector was: kValid for FAT16 or FAT32, kNotThisStructure for anything else,
    // kError when it could not be read (no device, no sector size, a failed read). The recogniser
    // reports kFileSystemUnknown for both of the latter; this keeps them apart.
    ParseResult GetBootSectorResult() const { return m_bootSector; }

private:
    FileSystemType m_fileSystemType = kFATBootNotFAT;
    ParseResult m_bootSector = ParseResult::kError;
    char m_label[kLabelSize] = {};
    uint64_t m_sectorCount = 0;
};

// Never null (unless memory runs out): a device that is not FAT yields kFileSystemUnknown.
IVolumeAnalyze* CreateFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector);

// The device and its sector size, as the label search reads it.
struct FATDeviceReader {
    IStorageDevice* device = nullptr;
    uint32_t sectorSize = 0;
};

// Searches the root directory of the volume at volumeStart for its volume-label
// entry and writes the label into output as a zero-terminated UTF-8 text (cut at
// a character boundary when it does not fit). False when no label was found;
// output is then left as it was.
bool ReadFATVolumeLabel(const FATDeviceReader& reader, uint64_t volumeStart, const CFATBootSector& boot,
                        std::span<char> output);

// The label text of one 32-byte directory entry when the entry is a live
// volume label (attribute bits: label set, directory clear, not a long-name
// piece; first byte neither 0x00 nor 0xE5): base and extension joined without a
// dot, trailing blanks cut, bytes that are not printable ASCII replaced so the
// result is valid UTF-8. Returns false for any other entry.
bool FATLabelFromEntry(std::span<const uint8_t> entry, std::span<char> output);
