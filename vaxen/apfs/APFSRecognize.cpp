#include "apfs/APFSRecognize.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Utf8Text.h"
#include "devices/IStorageDevice.h"

namespace {

// Object header (every block).
constexpr size_t kObjectIdOffset = 8;        // o_oid
constexpr size_t kObjectTypeOffset = 24;     // o_type (low 16 bits: the type)
constexpr size_t kObjectSubtypeOffset = 28;  // o_subtype
constexpr size_t kObjectHeaderSize = 32;
constexpr uint32_t kMaxObjectType = 31;
// Container superblock.
constexpr size_t kContainerMagicOffset = 32;  // nx_magic
constexpr size_t kBlockSizeOffset = 36;       // nx_block_size
constexpr size_t kNextBlockOffset = 136;      // nx_xp_desc_index, followed as the next block
constexpr size_t kObjectMapOffset = 160;      // nx_omap_oid
// Object map and its B-tree root node.
constexpr size_t kTreeRootOffset = 48;  // om_tree_oid
constexpr uint16_t kSubtypeObjectMap = 0x0b;
constexpr size_t kFirstValueOffsetField = 58;  // v of the first table-of-contents entry
// In a root node the value area ends 40 bytes before the block's end (the
// tree info); the first entry's value (ov_flags, ov_size, ov_paddr) starts v
// bytes before that, so ov_paddr lies at 4064 - v. v must leave the 16-byte
// value wholly behind the 56-byte node header.
constexpr size_t kPhysicalAddressBase = 4064;
constexpr uint16_t kMinValueOffset = 16;
constexpr uint16_t kMaxValueOffset = kPhysicalAddressBase - 56;
// Volume superblock.
constexpr size_t kVolumeMagicOffset = 32;  // apfs_magic
constexpr size_t kVolumeNameOffset = 704;  // apfs_volname
constexpr int kMaxCheckpointPasses = 32;

bool HasMagic(std::span<const uint8_t> block, size_t offset, const char* magic)
{
    return block.size() >= offset + 4 && std::memcmp(&block[offset], magic, 4) == 0;
}

}  // namespace

size_t CopyAPFSVolumeName(const uint8_t* raw, size_t rawSize, char* out, size_t outSize)
{
    Utf8FieldRules rules;
    rules.replacement = '_';
    rules.replaceControls = true;
    rules.keepTerminator = false;
    rules.stopAtCutCharacter = true;  // the name field ended inside this character
    return CopyUtf8IntoField(out, outSize, std::string_view(reinterpret_cast<const char*>(raw), rawSize),
                             rules);
}

bool IsValidAPFSObjectHeader(std::span<const uint8_t> header)
{
    if (header.size() < kObjectHeaderSize) return false;
    return LoadLE16(&header[kObjectSubtypeOffset]) <= kMaxObjectType &&
           LoadLE16(&header[kObjectTypeOffset]) <= kMaxObjectType && LoadLE64(&header[kObjectIdOffset]) != 0;
}

APFSRecognize::APFSRecognize(IStorageDevice* device, uint64_t startSector, uint64_t sectorCount)
    : m_device(device), m_startSector(startSector), m_sectorCount(sectorCount)
{
}

bool APFSRecognize::ReadContainerBlock(uint64_t block, std::span<uint8_t> buffer)
{
    if (!m_device || buffer.size() < kAPFSBlockSize) return false;
    const uint32_t sectorSize = m_device->GetSectorSize();
    // Blocks must start on sector boundaries: 512, 1024, 2048 or 4096 bytes.
    if (sectorSize == 0 || kAPFSBlockSize % sectorSize != 0) return false;
    const uint64_t sectorsPerBlock = kAPFSBlockSize / sectorSize;
    uint64_t first = 0, end = 0;
    if (!CheckedMul(block, sectorsPerBlock, &first) || !CheckedAdd(first, m_startSector, &first))
        return false;
    if (!CheckedAdd(first, sectorsPerBlock, &end) || end > m_device->GetSectorCount()) return false;
    if (first > static_cast<uint64_t>(INT64_MAX)) return false;

    // Read aside so that a failed read leaves the caller's buffer as it was.
    std::array<uint8_t, kAPFSBlockSize> blockBytes{};
    if (!m_device->ReadSectors(blockBytes.data(), static_cast<int64_t>(first), sectorsPerBlock)) return false;
    std::copy(blockBytes.begin(), blockBytes.end(), buffer.begin());
    return true;
}

bool APFSRecognize::ReadFirstVolumeName(uint64_t omapBlock, std::span<char> output, std::span<uint8_t> buffer)
{
    if (buffer.size() < kAPFSBlockSize) return false;
    if (!ReadContainerBlock(omapBlock, buffer)) return false;
    if (!ReadContainerBlock(LoadLE64(&buffer[kTreeRootOffset]), buffer)) return false;
    if (LoadLE16(&buffer[kObjectSubtypeOffset]) != kSubtypeObjectMap) return false;
    const uint16_t valueOffset = LoadLE16(&buffer[kFirstValueOffsetField]);
    if (valueOffset < kMinValueOffset || valueOffset > kMaxValueOffset) return false;
    const uint64_t volumeBlock = LoadLE64(&buffer[kPhysicalAddressBase - valueOffset]);
    if (!ReadContainerBlock(volumeBlock, buffer)) return false;
    if (!HasMagic(buffer, kVolumeMagicOffset, "APSB")) return false;
    CopyAPFSVolumeName(&buffer[kVolumeNameOffset], kAPFSVolumeNameBytes, output.data(), output.size());
    return true;
}

void APFSRecognize::GetVolumeName(char* out, int32_t size)
{
    if (!out || size <= 0) return;
    std::vector<uint8_t> block(kAPFSBlockSize, 0);
    std::vector<uint8_t> scratch(kAPFSBlockSize, 0);
    if (!ReadContainerBlock(0, block) || !IsValidAPFSObjectHeader(block)) return;

    // Name bytes as they fit the caller's buffer, so a cut falls on a character boundary.
    std::vector<char> name(std::min<size_t>(static_cast<size_t>(size), kAPFSVolumeNameBytes), '\0');
    std::set<uint64_t> followed;
    for (int pass = 0; pass < kMaxCheckpointPasses; ++pass) {
        const uint64_t next = LoadLE32(&block[kNextBlockOffset]);
        if (ReadFirstVolumeName(LoadLE64(&block[kObjectMapOffset]), name, scratch) && name[0] != '\0') {
            std::copy(name.begin(), name.end(), out);
            return;
        }
        if (!followed.insert(next).second) return;
        ReadContainerBlock(next, block);  // a failed read leaves the block as it was
    }
}

ParseResult ParseAPFSContainerSuperblock(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kBlockSizeOffset + 4) return ParseResult::kError;
    const uint16_t type = LoadLE16(&bytes[kObjectTypeOffset]);
    if (type < 1 || type > kMaxObjectType) return ParseResult::kNotThisStructure;
    if (LoadLE16(&bytes[kObjectSubtypeOffset]) > kMaxObjectType) return ParseResult::kNotThisStructure;
    if (!HasMagic(bytes, kContainerMagicOffset, "NXSB")) return ParseResult::kNotThisStructure;
    if (LoadLE32(&bytes[kBlockSizeOffset]) != kAPFSBlockSize) return ParseResult::kNotThisStructure;
    return ParseResult::kValid;
}

ParseResult CheckAPFSContainer(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return ParseResult::kError;
    const uint32_t sectorSize = device->GetSectorSize();
    const uint64_t deviceSectors = device->GetSectorCount();
    if (sectorSize == 0 || startSector >= deviceSectors || startSector > static_cast<uint64_t>(INT64_MAX)) {
        return ParseResult::kError;
    }
    std::vector<uint8_t> sector(std::max<size_t>(sectorSize, kAPFSBlockSize), 0);
    if (!device->ReadSectors(sector.data(), static_cast<int64_t>(startSector), 1)) return ParseResult::kError;
    return ParseAPFSContainerSuperblock(sector);
}

IVolumeAnalyze* CreateAPFSRecognize(IStorageDevice* device, uint64_t startSector)
{
    if (CheckAPFSContainer(device, startSector) != ParseResult::kValid) return nullptr;
    const uint64_t deviceSectors = device->GetSectorCount();
    return new (std::nothrow) APFSRecognize(device, startSector, deviceSectors - startSector);
}
