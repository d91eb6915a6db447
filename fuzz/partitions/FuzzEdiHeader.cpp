// The EDI header reader over arbitrary file bytes: the parser on the bytes with their own length as the
// file size, and the file reader on the same bytes in a memory file. A header taken must describe
// sectors that lie inside the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "devices/EdiImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EdiImageHeader header;
    if (ParseEdiImageHeader(std::span<const uint8_t>(data, size), size, header) == ParseResult::kValid) {
        const unsigned __int128 end =
            static_cast<unsigned __int128>(header.sectorCount) * header.sectorSize + header.dataOffset;
        if (header.sectorSize == 0 || end > size || header.imageName[sizeof header.imageName - 1] != 0)
            abort();
    }

    const int fd = memfd_create("edi", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        EdiImageHeader fromFile;
        if (ReadEdiImageHeader(&fromFile, path.c_str()) == ParseResult::kValid && fromFile.fileSize != size)
            abort();
    }
    close(fd);
    return 0;
}
