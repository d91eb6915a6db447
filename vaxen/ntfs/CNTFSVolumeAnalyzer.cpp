/*
 * Recognises an NTFS volume by its boot sector and builds an analyzer from the sector total found
 * there and the volume's label. The factory parses the boot sector first, since its geometry tells
 * where MFT record 3, which carries the label, lies. That record's bytes then go through the same
 * label parser that is open to other callers. A failed boot sector read or parse gives null, while
 * a label that cannot be read is just empty and the analyzer is still made.
 */
#include "ntfs/CNTFSVolumeAnalyzer.h"

#include <climits>
#include <new>
#include <vector>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "base/Utf8Text.h"
#include "devices/IStorageDevice.h"
#include "ntfs/CNTFSBootSector.h"
#include "ntfs/CNTFSFileRecord.h"
#include "ntfs/NTFSAttributes.h"

namespace {

constexpr uint32_t kNTFSAttrVolumeName = 0x60;
constexpr uint64_t kVolumeRecordNumber = 3;
// $VOLUME_NAME holds at most 128 UTF-16 units.
constexpr size_t kMaxLabelUnits = 128;

std::string ReadNTFSLabel(IStorageDevice* device, uint64_t startSector, const CNTFSBootSector& boot)
{
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t clusterBytes = uint64_t{boot.GetBytesPerSector()} * boot.GetSectorsPerCluster();
    const int32_t recordSize = boot.GetFileRecordSize();
    // The size is signed, so this range check must come before the casts to unsigned below.
    if (sectorSize == 0 || clusterBytes == 0 || recordSize < static_cast<int32_t>(kNTFSMinRecordSize) ||
        recordSize > static_cast<int32_t>(kNTFSMaxRecordSize))
        return {};
    uint64_t offset = 0;
    if (__builtin_mul_overflow(boot.GetMftCluster(), clusterBytes, &offset) ||
        __builtin_add_overflow(offset, kVolumeRecordNumber * static_cast<uint64_t>(recordSize), &offset))
        return {};
    // The record as whole device sectors around it.
    const uint64_t first = startSector + offset / sectorSize;
    const uint64_t skip = offset % sectorSize;
    // Rounds up to whole sectors. With 1024-byte records and an $MFT starting on a sector
    // boundary, record 3 is 3072 bytes in: on 4096-byte sectors skip is 3072 and one sector is
    // read, on 512-byte sectors skip is 0 and two are.
    const uint64_t sectors = (skip + static_cast<uint64_t>(recordSize) + sectorSize - 1) / sectorSize;
    // The first test catches a sum that wrapped past 2^64.
    if (first < startSector || first > static_cast<uint64_t>(INT64_MAX) ||
        first + sectors > device->GetSectorCount())
        return {};
    std::vector<uint8_t> bytes(sectors * sectorSize);
    if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(first), sectors)) return {};
    return NTFSLabelFromVolumeRecord(
        std::span<const uint8_t>(bytes).subspan(skip, static_cast<size_t>(recordSize)));
}

}  // namespace

std::string NTFSLabelFromVolumeRecord(std::span<const uint8_t> record)
{
    CNTFSFileRecord holder;
    if (!holder.Load(record)) return {};
    const std::span<const uint8_t> attribute =
        CNTFSFileRecord::FindAttribute(holder.Bytes(), kNTFSAttrVolumeName, 0);
    NTFSAttributeHeader header;
    if (attribute.empty() || ParseAttributeHeader(attribute, &header) != ParseResult::kValid ||
        !header.IsResident())
        return {};
    const std::span<const uint8_t> value = ResidentValue(attribute);
    // An odd last byte is dropped: 5 bytes give 2 units.
    const size_t units = std::min(value.size() / 2, kMaxLabelUnits);
    std::vector<uint16_t> text(units);
    for (size_t i = 0; i < units; ++i) text[i] = LoadLE16(&value[2 * i]);
    return Utf16ToUtf8(text.data(), text.size());
}

void CNTFSVolumeAnalyzer::GetVolumeName(char* buffer, int32_t size)
{
    CopyVolumeLabel(buffer, size, m_label);
}

IVolumeAnalyze* CreateNTFSVolumeAnalyzer(IStorageDevice* device, uint64_t startSector)
{
    // ReadSectors takes a signed sector number, so larger starts are refused before the cast.
    if (!device || startSector > INT64_MAX) return nullptr;
    const uint32_t sectorSize = device->GetSectorSize();
    // Sectors of up to 4096 bytes fit the buffer; a device with larger ones is not read.
    if (sectorSize == 0 || sectorSize > 4096) return nullptr;
    // The parser gets all 4096 bytes; after a smaller sector the rest stays zero.
    std::vector<uint8_t> sector(4096, 0);
    if (!device->ReadSectors(sector.data(), static_cast<int64_t>(startSector), 1)) return nullptr;
    CNTFSBootSector boot;
    if (ParseNTFSBootSector(sector, &boot) != ParseResult::kValid) return nullptr;
    return new (std::nothrow)
        CNTFSVolumeAnalyzer(boot.GetTotalSectors(), ReadNTFSLabel(device, startSector, boot));
}
