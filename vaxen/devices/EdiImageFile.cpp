/*
 * Turns an image file that starts with a small header into a storage device, and lets a previously
 * known image be opened again only if it is still the same one. Bytes go from the file into a
 * bounded buffer, the parser checks them into a record, and that record becomes the device's data.
 * Reopening runs the whole open again and then compares the fresh record with the known one.
 * Failures on the way give a null device or a result other than kValid.
 */
#include "devices/EdiImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/ByteOrder.h"
#include "devices/CEdiDevice.h"

namespace {

constexpr uint8_t kEdiMagic[4] = {'e', 'd', 'i', 0};
constexpr size_t kNameOffset = 32;
// Follows the name and the path: 32 + 128 + 1024 = 1184.
constexpr size_t kStampOffset = 1184;

// Reads exactly length bytes at offset, going on after short reads and interruptions.
bool ReadExactly(int fd, uint8_t* buffer, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, offset);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before length bytes came; without this exit the loop would
        // never finish.
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace

ParseResult ParseEdiImageHeader(std::span<const uint8_t> fileStart, uint64_t fileSize, EdiImageHeader& header)
{
    // With 4 to 7 bytes the magic can already rule the file out; with fewer the answer is kError.
    if (fileStart.size() < kEdiFilePrefixSize) {
        return fileStart.size() >= 4 && std::memcmp(fileStart.data(), kEdiMagic, 4) != 0
                   ? ParseResult::kNotThisStructure
                   : ParseResult::kError;
    }
    if (std::memcmp(fileStart.data(), kEdiMagic, sizeof kEdiMagic) != 0)
        return ParseResult::kNotThisStructure;
    const uint32_t headerLength = LoadLE32(fileStart.data() + 4);
    if (headerLength > kEdiImageHeaderSize) return ParseResult::kError;
    // The subtraction cannot wrap, since the prefix size was checked first.
    if (fileStart.size() - kEdiFilePrefixSize < headerLength) return ParseResult::kError;

    // The header as a zero-filled record of the full size, of which the file gives the first bytes.
    uint8_t raw[kEdiImageHeaderSize] = {};
    // A header length of 32, for example, fills just the four numbers and leaves name and stamp
    // zero.
    std::memcpy(raw, fileStart.data() + kEdiFilePrefixSize, headerLength);

    EdiImageHeader parsed;
    parsed.sectorSize = LoadLE64(raw + 0);
    parsed.sectorCount = LoadLE64(raw + 8);
    parsed.dataOffset = LoadLE64(raw + 16);
    parsed.fileSize = LoadLE64(raw + 24);
    std::memcpy(parsed.imageName, raw + kNameOffset, sizeof parsed.imageName);
    // A name filling all 128 bytes loses its last one to the terminator.
    parsed.imageName[sizeof parsed.imageName - 1] = 0;
    parsed.matchStamp = LoadLE64(raw + kStampOffset);

    if (parsed.fileSize != fileSize) return ParseResult::kError;
    if (parsed.sectorSize == 0 || parsed.sectorSize > UINT32_MAX) return ParseResult::kError;
    uint64_t dataBytes = 0;
    uint64_t dataEnd = 0;
    // The checked arithmetic keeps a huge sector count from wrapping to a small end. With 2048
    // sectors of 512 bytes at offset 2048, the end is 1050624, so a smaller file is refused.
    if (!CheckedMul(parsed.sectorCount, parsed.sectorSize, &dataBytes) ||
        !CheckedAdd(parsed.dataOffset, dataBytes, &dataEnd) || dataEnd > fileSize) {
        return ParseResult::kError;
    }
    // Assigned only after every check, so a refused header leaves the caller's record untouched.
    header = parsed;
    return ParseResult::kValid;
}

ParseResult ReadEdiImageHeader(EdiImageHeader* header, const char* path)
{
    // A path as long as the field is refused too, as its terminating zero would not fit.
    if (!header || !path || std::strlen(path) >= sizeof header->imagePath) return ParseResult::kError;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ParseResult::kError;

    std::vector<uint8_t> start(kEdiFilePrefixSize);
    bool ok = ReadExactly(fd, start.data(), start.size(), 0);
    if (ok) {
        // Only as many header bytes as the record holds are ever read; a longer header is refused below.
        const uint32_t headerLength = LoadLE32(start.data() + 4);
        if (headerLength <= kEdiImageHeaderSize) {
            start.resize(kEdiFilePrefixSize + headerLength);
            ok = ReadExactly(fd, start.data() + kEdiFilePrefixSize, headerLength, kEdiFilePrefixSize);
        }
    }
    // A failed read and a failed seek both end as -1, so the descriptor is closed once before
    // either is reported.
    const off_t end = ok ? ::lseek(fd, 0, SEEK_END) : -1;
    ::close(fd);
    if (end < 0) return ParseResult::kError;

    EdiImageHeader parsed;
    const ParseResult result = ParseEdiImageHeader(start, static_cast<uint64_t>(end), parsed);
    if (result != ParseResult::kValid) return result;
    CopyRecordText(parsed.imagePath, path);
    *header = parsed;
    return ParseResult::kValid;
}

IStorageDevice* OpenEdiImage(const char* path)
{
    if (!path) return nullptr;
    std::unique_ptr<IStorageDevice> device(CreateEdiDevice(path));
    if (!device || !device->Open(nullptr)) return nullptr;
    std::unique_ptr<EdiImageHeader> header(new (std::nothrow) EdiImageHeader);
    if (!header || ReadEdiImageHeader(header.get(), path) != ParseResult::kValid) return nullptr;
    IEDIDeviceData* holder = CreateEdiDeviceData(header.get());
    if (!holder) return nullptr;
    // Given up only once the holder exists; until then an early return frees the record.
    header.release();
    device->SetDeviceData(holder);
    // SetDeviceData returns nothing, so a refused geometry shows only here.
    if (IsFailure(device->GetLastError())) return nullptr;
    return device.release();
}

IStorageDevice* ReopenEdiImage(const EdiImageHeader* known, size_t size, const char* path)
{
    if (!known || size != kEdiImageHeaderSize) return nullptr;
    const std::string_view storedPath = RecordText(known->imagePath);
    // A stored path that fills its field has no terminating zero and is not used.
    if (!path && storedPath.size() >= sizeof known->imagePath) return nullptr;
    const std::string pathText = path ? std::string(path) : std::string(storedPath);
    std::unique_ptr<IStorageDevice> device(OpenEdiImage(pathText.c_str()));
    if (!device) return nullptr;
    auto* holder = dynamic_cast<IEDIDeviceData*>(device->GetDeviceData());
    const EdiImageHeader* found = holder ? holder->GetRecord() : nullptr;
    if (!found) return nullptr;
    // The path is left out of the comparison, so an image that was moved still matches.
    const bool same = found->sectorSize == known->sectorSize && found->sectorCount == known->sectorCount &&
                      found->dataOffset == known->dataOffset && found->fileSize == known->fileSize &&
                      found->matchStamp == known->matchStamp &&
                      RecordText(found->imageName) == RecordText(known->imageName);
    return same ? device.release() : nullptr;
}
