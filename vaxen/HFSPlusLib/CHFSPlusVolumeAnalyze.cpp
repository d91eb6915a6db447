/*
 * Probes whether an HFS+ or HFSX volume starts at a given sector of a device and, if so, records
 * its size in device sectors and its name. All the work happens in the constructor: it reads and
 * tests the volume header, then follows the catalog's header node to its first leaf record for the
 * name. Failures raise no error code; they leave the volume unrecognised or just nameless.
 * Afterwards the name is only copied out of the stored buffer.
 */
#include "HFSPlusLib/CHFSPlusVolumeAnalyze.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "HFSPlusLib/CHFSPlusVolume.h"
#include "base/UnicodeConvert.h"
#include "base/Utf8Text.h"
#include "devices/IStorageDevice.h"

namespace {

constexpr uint32_t kRootParentID = 1;
constexpr size_t kMinNodeSize = 512;
constexpr size_t kMaxNodeSize = 32768;

// Reads bytes [offset, offset + length) of the volume through whole device sectors.
bool ReadVolumeBytes(IStorageDevice* device, uint64_t startSector, uint64_t offset, std::span<uint8_t> out)
{
    const uint32_t s = device->GetSectorSize();
    if (s == 0) return false;
    const uint64_t first = startSector + offset / s;
    const uint64_t skip = offset % s;
    const uint64_t sectors = (skip + out.size() + s - 1) / s;
    // The first test catches a sum that wrapped around, the second keeps the later cast to a
    // signed sector number valid.
    if (first < startSector || first > static_cast<uint64_t>(INT64_MAX) ||
        first + sectors > device->GetSectorCount())
        return false;
    std::vector<uint8_t> bytes(sectors * s);
    if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(first), sectors)) return false;
    // Drops the lead-in bytes: with 4096-byte sectors, offset 8704 gives sector 2 and skip 512, so
    // a 512-byte request costs one sector.
    std::memcpy(out.data(), bytes.data() + skip, out.size());
    return true;
}

// Volume offset of byte `offset` of a fork, through its eight extents; false when they do not reach it.
bool ForkOffset(const HFSPlusForkData& fork, uint32_t blockSize, uint64_t offset, uint64_t* volumeOffset)
{
    // The caller must rule out a zero blockSize. With 4096-byte blocks and a first extent of 10
    // blocks, offset 45056 is block 11, which becomes block 1 of the second extent. Empty extents
    // are passed over, since no index is below 0.
    uint64_t blockIndex = offset / blockSize;
    for (const HFSPlusExtent& extent : fork.extents) {
        if (blockIndex < extent.blockCount) {
            *volumeOffset = (uint64_t{extent.startBlock} + blockIndex) * blockSize + offset % blockSize;
            return true;
        }
        blockIndex -= extent.blockCount;
    }
    return false;
}

// The volume's name is the root folder's name: the key of the catalog's first leaf record, whose
// parent is the root's parent (1). Empty when the catalog cannot be read that far.
std::string ReadHFSPlusVolumeName(IStorageDevice* device, uint64_t startSector, const HFSPlusVolumeHeader& h)
{
    const uint32_t blockSize = h.blockSize;
    if (blockSize == 0) return {};
    uint64_t at = 0;
    // The node size is not known until the header record is read, so the smallest legal node is
    // fetched first; the header record lies within it, right after the node descriptor.
    std::vector<uint8_t> node(kMinNodeSize);
    if (!ForkOffset(h.catalogFile, blockSize, 0, &at) || !ReadVolumeBytes(device, startSector, at, node))
        return {};
    BTHeaderRec header;
    if (ParseBTHeaderRec(std::span<const uint8_t>(node).subspan(kBTNodeDescriptorSize), &header) !=
        ParseResult::kValid)
        return {};
    // These values come from disk and drive an allocation and a read, so they are bounded first.
    // Node 0 is the header node, so a first leaf of 0 means there are no leaves.
    const size_t nodeSize = header.nodeSize;
    if (nodeSize < kMinNodeSize || nodeSize > kMaxNodeSize || (nodeSize & (nodeSize - 1)) != 0 ||
        header.firstLeafNode == 0 || header.firstLeafNode >= header.totalNodes)
        return {};
    node.assign(nodeSize, 0);
    if (!ForkOffset(h.catalogFile, blockSize, uint64_t{header.firstLeafNode} * nodeSize, &at) ||
        !ReadVolumeBytes(device, startSector, at, node))
        return {};
    BTNodeDescriptor descriptor;
    if (ParseNodeDescriptor(node, &descriptor) != ParseResult::kValid || descriptor.kind != kBTLeafNode ||
        descriptor.numRecords == 0)
        return {};
    // Record offsets sit at the node's end, record 0 last.
    const size_t recordOffset = LoadBE16(&node[nodeSize - 2]);
    // The record must start after the descriptor and before its own two-byte offset entry, which
    // also keeps the subspan length below from underflowing.
    if (recordOffset < kBTNodeDescriptorSize || recordOffset >= nodeSize - 2) return {};
    HFSPlusCatalogKey key;
    if (ParseCatalogKey(std::span<const uint8_t>(node).subspan(recordOffset, nodeSize - 2 - recordOffset),
                        &key) != ParseResult::kValid ||
        key.parentID != kRootParentID)
        return {};
    return Utf16ToUtf8(key.name, key.nameLength);
}

}  // namespace

CHFSPlusVolumeAnalyze::CHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return;
    const uint32_t s = device->GetSectorSize();
    if (s == 0) return;
    // The sector holding byte 1024 of the volume; with sectors under 1 KiB the header may span two.
    const uint64_t first = startSector + kHFSVolumeHeaderOffset / s;
    const uint64_t sectors = (kHFSVolumeHeaderOffset % s + kHFSVolumeHeaderSize + s - 1) / s;
    std::vector<uint8_t> bytes(sectors * s);
    if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(first), sectors)) return;
    const std::span<const uint8_t> header(bytes.data() + kHFSVolumeHeaderOffset % s, kHFSVolumeHeaderSize);
    if (!IsValidHFSPlusVolumeHeader(header)) return;
    HFSPlusVolumeHeader h;
    ParseVolumeHeader(header, &h);
    m_fileSystemType = kFileSystemHFSPlus;
    // Widened to 64 bits because the byte count can pass 4 GiB; 1000 blocks of 4096 bytes on
    // 512-byte sectors give 8000.
    m_sectorCount = uint64_t{h.totalBlocks} * h.blockSize / s;
    // Comes after the type and size are set, so an unreadable catalog costs only the name.
    CopyVolumeLabel(m_volumeName, sizeof m_volumeName, ReadHFSPlusVolumeName(device, startSector, h));
}

void CHFSPlusVolumeAnalyze::GetVolumeName(char* buffer, int32_t size)
{
    if (!buffer || size < 1) return;
    std::memcpy(buffer, m_volumeName, std::min<size_t>(static_cast<size_t>(size), sizeof m_volumeName));
}

// The caller owns the result, which is null only when allocation fails; an unrecognised volume
// still yields an object.
IVolumeAnalyze* CreateHFSPlusVolumeAnalyze(IStorageDevice* device, uint64_t startSector)
{
    return new (std::nothrow) CHFSPlusVolumeAnalyze(device, startSector);
}
