#pragma once
// The check of a scan-result file's contents. The container's header checksum covers the header only;
// a file written here also carries a check block after the three sections, which readers that do not
// know it skip (blocks are found by their tag):
//
//   ScanCheckSection  u32 version 1; u32 identity length f (0..64); f bytes identifying the saved
//                     volume (VolumeIdentity); u32 segment count S (1..kMaxCheckSegments);
//                     S x {u64 file offset, u64 length, u32 CRC-32}
//
// The segments cover the file from the end of the header to the check block without gaps: the first
// the settings, the device and the node-tree section up to its first root entry, then one per root
// entry. The header's text (covered by the header checksum, read by no restore) names the check
// block: "kv-check 1 <offset> <CRC-32 of its payload>" in lower-case hexadecimal. A file without that
// text is a file of an older writer and is read unchecked.

#include <cstdint>
#include <string>
#include <vector>

#include "rsdata/QVScanFileHeader.h"

class CRSData;
class IStorageDevice;

constexpr RSDataTag kScanCheckSectionTag = {0x3e, 0x1b, 0x6a, 0xd4, 0x52, 0x9c, 0x47, 0x0b,
                                            0x8f, 0x21, 0xc5, 0x7e, 0x90, 0x4d, 0xa3, 0x66};
constexpr uint32_t kScanCheckVersion = 1;
constexpr uint32_t kMaxVolumeIdentity = 64;
constexpr uint32_t kMaxCheckSegments = 1u << 20;

struct ScanCheckSegment {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t crc = 0;
    bool intact = false;  // reading: the bytes in the file have that CRC
};

// What the check of a file found.
struct ScanFileCheck {
    bool present = false;  // the file carries a check (else: an older file, read unchecked)
    bool intact = false;   // present: the header sections and the check block are whole
    std::vector<uint8_t> identity;
    std::vector<ScanCheckSegment> segments;  // [0] the sections before the first root, then one per root
    // The segment of root entry r; null without a check or past the last.
    const ScanCheckSegment* Root(uint64_t r) const
    {
        return present && r + 1 < segments.size() ? &segments[r + 1] : nullptr;
    }
};

// Writing: appends the check block for the file written so far through data (a writing container
// whose every block is ended) and names it in the header. rootStarts: the file offset of every root
// entry, in order, and as its last element the end of the node-tree section. False when a write or
// a read-back failed.
bool AppendScanFileCheck(CRSData* data, const std::vector<uint64_t>& rootStarts,
                         const std::vector<uint8_t>& identity);

// Reading: the check of the file open in data (a reading container). A file whose header names a check
// block that is missing or does not match, or whose sections before the first root do not match, gives
// present and not intact: nothing of it can be trusted.
ScanFileCheck CheckScanFile(CRSData* data);

// The bytes that tell one volume from another of the same size and file system: the serial number its
// boot sector or volume header holds (FAT, exFAT, NTFS, HFS+), or the disk signature of a whole disk's
// MBR. Empty when the device has none or cannot be read.
std::vector<uint8_t> VolumeIdentity(IStorageDevice* device, uint32_t fileSystemType);
