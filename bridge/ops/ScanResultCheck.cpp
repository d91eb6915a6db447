/*
 * Adds a checksum block to a finished scan file and later judges the file by it. Writing flushes
 * the file, reads its bytes back to compute a CRC per segment, appends the block and last of all
 * rewrites the header so that it names the block. Reading goes the other way, from the header's
 * text to the block, from the block's payload to the segments, and from each segment to the bytes
 * it covers. A separate helper takes a few identifying bytes from a volume, which the writer
 * stores in the same block.
 */
#include "ops/ScanResultCheck.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/ByteOrder.h"
#include "devices/FileSystemType.h"
#include "devices/IStorageDevice.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"

namespace {

// The sscanf pattern in CheckScanFile has to stay in step with this one.
constexpr const char* kCheckTextFormat = "kv-check %u %" PRIx64 " %" PRIx32;
// Two 64-bit values and one 32-bit value: 8 + 8 + 4 bytes.
constexpr size_t kSegmentRecord = 20;

uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t n)
{
    return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(n)));
}

// The CRC-32 of length file bytes at offset; false when the file holds fewer.
bool FileCrc(CPosixFile& file, uint64_t offset, uint64_t length, uint32_t* crc)
{
    // At most 256 KiB are held at a time. For a length of 0 the buffer is empty, the loop does not
    // run and the result is the CRC's start value.
    std::vector<uint8_t> buffer(std::min<uint64_t>(length, 1u << 18));
    uint32_t value = Crc32(0, nullptr, 0);
    if (!file.Seek(offset)) return false;
    while (length > 0) {
        const uint64_t k = std::min<uint64_t>(length, buffer.size());
        if (file.Read(buffer.data(), k) != static_cast<int64_t>(k)) return false;
        value = Crc32(value, buffer.data(), k);
        length -= k;
    }
    *crc = value;
    return true;
}

bool ReadAll(CPosixFile& file, uint64_t offset, void* buffer, uint64_t n)
{
    return file.Seek(offset) && file.Read(buffer, n) == static_cast<int64_t>(n);
}

}  // namespace

bool AppendScanFileCheck(CRSData* data, const std::vector<uint64_t>& rootStarts,
                         const std::vector<uint8_t>& identity)
{
    // The list holds at least the end of the node-tree section, even when there are no roots.
    if (!data || rootStarts.empty() || rootStarts.size() > kMaxCheckSegments) return false;
    // Buffered bytes have to be in the file before they can be read back below.
    if (!data->Flush()) return false;
    std::vector<uint64_t> bounds{QVScanFileHeader::kSize};
    bounds.insert(bounds.end(), rootStarts.begin(), rootStarts.end());
    // Every byte after the header is covered: the last root ends where the check block begins.
    if (bounds.back() != data->GetWriteEnd()) return false;
    std::vector<uint8_t> payload;
    const auto u32 = [&payload](uint32_t v) {
        uint8_t b[4];
        StoreLE32(b, v);
        payload.insert(payload.end(), b, b + 4);
    };
    const auto u64 = [&payload](uint64_t v) {
        uint8_t b[8];
        StoreLE64(b, v);
        payload.insert(payload.end(), b, b + 8);
    };
    u32(kScanCheckVersion);
    const size_t identityLength = std::min<size_t>(identity.size(), kMaxVolumeIdentity);
    u32(static_cast<uint32_t>(identityLength));
    payload.insert(payload.end(), identity.begin(), identity.begin() + identityLength);
    // Neighbouring bounds form a segment, so there is one fewer than there are bounds: root starts
    // {a, b, end} give header to a, a to b, and b to end.
    u32(static_cast<uint32_t>(bounds.size() - 1));
    // Read back from the file: the check covers the bytes that landed, not the ones meant.
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i + 1] < bounds[i]) return false;
        uint32_t crc = 0;
        if (!FileCrc(data->File(), bounds[i], bounds[i + 1] - bounds[i], &crc)) return false;
        u64(bounds[i]);
        u64(bounds[i + 1] - bounds[i]);
        u32(crc);
    }
    // Taken before the block is begun, so it is the offset of the block's own header, where
    // CheckScanFile starts reading.
    const uint64_t blockOffset = data->GetWriteEnd();
    data->BeginBlock(kScanCheckSectionTag);
    if (!data->WriteBlockData(payload.data(), static_cast<uint32_t>(payload.size()))) return false;
    data->EndBlock();
    // The block goes out before the header that names it; a failure up to here leaves the header
    // without the check text.
    if (!data->Flush()) return false;
    QVScanFileHeader header;
    if (!data->ReadHeader(&header)) return false;
    char text[kRSDataMaxText + 1];
    const int n = std::snprintf(text, sizeof text, kCheckTextFormat, kScanCheckVersion, blockOffset,
                                Crc32(Crc32(0, nullptr, 0), payload.data(), payload.size()));
    // snprintf returns the length it needed, so a value above the limit means the text was cut.
    if (n <= 0 || static_cast<size_t>(n) > kRSDataMaxText) return false;
    // Bytes left from an earlier text are cleared, since the new one may be shorter.
    header.text.fill(0);
    std::memcpy(header.text.data(), text, static_cast<size_t>(n));
    header.textLength = static_cast<uint32_t>(n);
    return data->WriteHeader(&header);
}

ScanFileCheck CheckScanFile(CRSData* data)
{
    ScanFileCheck check;
    QVScanFileHeader header;
    if (!data || !data->ReadHeader(&header) || header.textLength > kRSDataMaxText) return check;
    const std::string text(reinterpret_cast<const char*>(header.text.data()), header.textLength);
    unsigned version = 0;
    uint64_t blockOffset = 0;
    uint32_t payloadCrc = 0;
    char tail = 0;
    // The extra %c catches anything after the CRC: it would make the count 4, and only exactly 3
    // is accepted.
    if (std::sscanf(text.c_str(), "kv-check %u %" SCNx64 " %" SCNx32 "%c", &version, &blockOffset,
                    &payloadCrc, &tail) != 3 ||
        version != kScanCheckVersion) {
        return check;  // an older writer's file
    }
    // From here each early return means present but not intact.
    check.present = true;
    CPosixFile& file = data->File();
    // The min in the test below keeps the subtraction from wrapping when the file is shorter than
    // a block header.
    const int64_t fileSize = file.Size();
    if (fileSize < 0 || blockOffset < QVScanFileHeader::kSize ||
        blockOffset >
            static_cast<uint64_t>(fileSize) - std::min<uint64_t>(fileSize, QVScanBlockHeader::kSize))
        return check;
    uint8_t blockBytes[QVScanBlockHeader::kSize];
    QVScanBlockHeader block;
    // The payload size is held to the rest of the file and to the largest payload the format
    // allows before memory is taken for it. The 12 stands for version, identity length and segment
    // count.
    if (!ReadAll(file, blockOffset, blockBytes, sizeof blockBytes) ||
        ParseScanBlockHeader(blockBytes, &block) != ParseResult::kValid ||
        block.tag != kScanCheckSectionTag ||
        block.payloadSize > static_cast<uint64_t>(fileSize) - blockOffset - QVScanBlockHeader::kSize ||
        block.payloadSize > 12 + kMaxVolumeIdentity + uint64_t{kSegmentRecord} * kMaxCheckSegments)
        return check;
    std::vector<uint8_t> payload(block.payloadSize);
    if (!ReadAll(file, blockOffset + QVScanBlockHeader::kSize, payload.data(), payload.size()) ||
        Crc32(Crc32(0, nullptr, 0), payload.data(), payload.size()) != payloadCrc || payload.size() < 12)
        return check;
    // The payload matched its CRC: its fields are the writer's own; they are still held to the file.
    const uint32_t identityLength = LoadLE32(&payload[4]);
    // The last test makes sure that the segment count after the identity can be read.
    if (LoadLE32(&payload[0]) != kScanCheckVersion || identityLength > kMaxVolumeIdentity ||
        payload.size() < 12 + uint64_t{identityLength})
        return check;
    check.identity.assign(payload.begin() + 8, payload.begin() + 8 + identityLength);
    const size_t at = 8 + identityLength;
    const uint32_t count = LoadLE32(&payload[at]);
    // The size has to match exactly: a 9-byte identity and 3 segments make 8 + 9 + 4 + 60 = 81
    // bytes.
    if (count == 0 || count > kMaxCheckSegments ||
        payload.size() != at + 4 + uint64_t{count} * kSegmentRecord)
        return check;
    uint64_t expected = QVScanFileHeader::kSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = &payload[at + 4 + size_t{i} * kSegmentRecord];
        ScanCheckSegment segment{LoadLE64(record), LoadLE64(record + 8), LoadLE32(record + 16), false};
        // Each segment has to begin where the one before ended. As expected never passes
        // blockOffset, the subtraction cannot wrap.
        if (segment.offset != expected || segment.length > blockOffset - segment.offset) return check;
        expected += segment.length;
        uint32_t crc = 0;
        // A segment that does not match is recorded and the loop goes on, so damage in one root
        // leaves the verdict on the others usable.
        segment.intact = FileCrc(file, segment.offset, segment.length, &crc) && crc == segment.crc;
        check.segments.push_back(segment);
    }
    // The segments stop short of the check block, so some bytes are uncovered; without segments,
    // Root() gives null for every entry.
    if (expected != blockOffset) {
        check.segments.clear();
        return check;
    }
    // Settings, device and the root count: without them nothing can be placed.
    check.intact = check.segments[0].intact;
    return check;
}

std::vector<uint8_t> VolumeIdentity(IStorageDevice* device, uint32_t fileSystemType)
{
    if (!device) return {};
    const uint32_t sectorSize = device->GetSectorSize();
    // The lower limit also keeps the fixed offsets below, up to byte 511, inside the first sector.
    if (sectorSize < 512 || sectorSize > 65536) return {};
    // The boot sector, and for HFS+ the volume header at byte 1024.
    const uint64_t sectors =
        std::min<uint64_t>((2048 + sectorSize - 1) / sectorSize, device->GetSectorCount());
    if (sectors == 0) return {};
    // Four sectors of 512 bytes or one of 4096, fewer when the device itself is shorter.
    std::vector<uint8_t> bytes(sectors * sectorSize);
    if (!device->ReadSectors(bytes.data(), 0, sectors)) return {};
    size_t offset = 0;
    size_t length = 0;
    switch (fileSystemType) {
        case kFileSystemFAT12:
        case kFileSystemFAT16:
            // The serial number counts only behind its marker byte 0x29; without it the length
            // stays 0 and the result is empty.
            if (bytes[0x26] == 0x29) offset = 0x27, length = 4;
            break;
        case kFileSystemFAT32:
            if (bytes[0x42] == 0x29) offset = 0x43, length = 4;
            break;
        case kFileSystemEXFAT:
            offset = 0x64, length = 4;
            break;
        case kFileSystemNTFS:
            offset = 0x48, length = 8;
            break;
        case kFileSystemHFSPlus:
            // The volume's creation date (it never changes; the modification date does).
            if (bytes.size() >= 1024 + 20) offset = 1024 + 16, length = 4;
            break;
        default:
            // A whole disk: the MBR's disk signature.
            if (device->GetDeviceType() == kStorageDeviceDisk && bytes[510] == 0x55 && bytes[511] == 0xAA)
                offset = 0x1B8, length = 4;
            break;
    }
    if (length == 0 || offset + length > bytes.size()) return {};
    // The type goes in front, so equal serials under different file systems stay different. An
    // NTFS identity is 1 + 8 = 9 bytes.
    std::vector<uint8_t> identity{static_cast<uint8_t>(fileSystemType)};
    identity.insert(identity.end(), bytes.begin() + offset, bytes.begin() + offset + length);
    // An all-zero serial tells nothing apart.
    if (std::all_of(identity.begin() + 1, identity.end(), [](uint8_t b) { return b == 0; })) return {};
    return identity;
}
