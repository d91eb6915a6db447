#pragma once
// Recognition and naming of APFS containers. A container is recognised by its
// superblock at the start sector; its name is the name of the volume with the
// lowest object id in the first object map found along the container's
// checkpoint blocks, read in-process from the device.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ByteOrder.h"  // ParseResult
#include "nodes/IVolumeAnalyze.h"

class IStorageDevice;

// Container block size the recogniser accepts; block numbers count from the
// analysed start sector.
constexpr uint32_t kAPFSBlockSize = 4096;
// Bytes of a volume name the recogniser reports (the first bytes of apfs_volname).
constexpr size_t kAPFSVolumeNameBytes = 32;

class APFSRecognize : public IVolumeAnalyze {
public:
    // The device is not owned and must outlive the recogniser (GetVolumeName reads it).
    APFSRecognize(IStorageDevice* device, uint64_t startSector, uint64_t sectorCount);
    ~APFSRecognize() override = default;

    FileSystemType GetFileSystemType() override { return kFileSystemAPFS; }
    uint64_t GetSectorCount() override { return m_sectorCount; }
    // Writes the volume name, at most min(size, 32) bytes, as UTF-8 cut at a
    // character boundary; a name of 32 bytes is not terminated by this call (the
    // caller's zeroed buffer terminates it). Leaves the buffer untouched when no
    // name is found.
    void GetVolumeName(char* buffer, int32_t size) override;

    // Reads container block `block` (4096 bytes) into buffer. False when the
    // sector size does not divide the block size, the block lies past the
    // device, the buffer is too small or the read fails.
    bool ReadContainerBlock(uint64_t block, std::span<uint8_t> buffer);
    // Follows the object map at omapBlock to its B-tree root, the first mapped
    // object and its volume superblock, and copies the first 32 bytes of the
    // volume's name into output (zero-filled after the name). buffer is scratch
    // of at least one block. False, output untouched, on any failure.
    bool ReadFirstVolumeName(uint64_t omapBlock, std::span<char> output, std::span<uint8_t> buffer);

private:
    IStorageDevice* m_device;
    uint64_t m_startSector;
    uint64_t m_sectorCount;
};

// Whether the bytes begin with an APFS container superblock: object type 1..31,
// subtype at most 31, "NXSB", block size 4096. kError for fewer than 40 bytes.
ParseResult ParseAPFSContainerSuperblock(std::span<const uint8_t> bytes);
// Reads the sector at startSector and parses it as a container superblock. kError
// for a null device, a sector size of 0, a start past the device or a failed read.
ParseResult CheckAPFSContainer(IStorageDevice* device, uint64_t startSector);

// A new recogniser when CheckAPFSContainer is kValid; null otherwise.
IVolumeAnalyze* CreateAPFSRecognize(IStorageDevice* device, uint64_t startSector);

// Turns the raw bytes of a volume name (up to its first zero, at most rawSize)
// into valid UTF-8 of at most outSize bytes: a byte that starts no valid
// sequence and a control character become '_', and a character that does not
// fit whole is dropped. Zero-fills the rest of out; returns the bytes written.
size_t CopyAPFSVolumeName(const uint8_t* raw, size_t rawSize, char* out, size_t outSize);

// The object header plausibility test: low 16 bits of o_subtype and o_type at
// most 31, o_oid not 0 (no checksum is verified). False for fewer than 32 bytes.
bool IsValidAPFSObjectHeader(std::span<const uint8_t> header);
