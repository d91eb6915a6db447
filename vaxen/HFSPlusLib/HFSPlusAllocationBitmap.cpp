/*
 * Copies the volume's block bitmap into memory by walking the allocation file's extents in the
 * volume header block by block. Load works on a local buffer and publishes it to m_bits only at
 * the end, so IsInUse answers either from a full bitmap or, after a failure, with false.
 */
#include "HFSPlusLib/HFSPlusAllocationBitmap.h"

#include <algorithm>
#include <new>

#include "HFSPlusLib/HFSPlusUtility.h"
#include "devices/IStorageDevice.h"

bool CHFSPlusAllocationBitmap::Load(IStorageDevice* device, const HFSPlusVolumeHeader& header)
{
    m_bits = {};
    if (!device) return false;
    const uint32_t sectorSize = device->GetSectorSize();
    const uint32_t blockSize = header.blockSize;
    if (sectorSize == 0 || blockSize == 0 || blockSize % sectorSize != 0 || header.totalBlocks == 0)
        return false;
    // Rounded up to whole bytes: 1001 blocks need 1008 / 8 = 126.
    const uint64_t needed = (uint64_t{header.totalBlocks} + 7) / 8;
    if (needed > kMaxBytes || header.allocationFile.logicalSize < needed) return false;
    const uint64_t sectorsPerBlock = blockSize / sectorSize;
    std::vector<uint8_t> bits;
    try {
        // Whole blocks are appended, so the last may overshoot by less than one block; the extra
        // room keeps insert from reallocating outside the try.
        bits.reserve(needed + blockSize);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<uint8_t> block(blockSize);
    for (const HFSPlusExtent& extent : header.allocationFile.extents) {
        if (bits.size() >= needed || extent.blockCount == 0) break;
        // Subtracting instead of adding keeps the 32-bit sum from wrapping.
        if (extent.startBlock >= header.totalBlocks ||
            extent.blockCount > header.totalBlocks - extent.startBlock)
            return false;
        for (uint32_t i = 0; i < extent.blockCount && bits.size() < needed; ++i) {
            const uint64_t sector = (uint64_t{extent.startBlock} + i) * sectorsPerBlock;
            if (sector + sectorsPerBlock > device->GetSectorCount() ||
                !device->ReadSectors(block.data(), static_cast<int64_t>(sector), sectorsPerBlock))
                return false;
            bits.insert(bits.end(), block.begin(), block.end());
        }
    }
    if (bits.size() < needed) return false;
    bits.resize(needed);
    m_bits = std::move(bits);
    return true;
}
