// The structure walk of a recovered copy: the input (after its first byte) is the copy, held in a
// memory file and read back through its descriptor in blocks of 1 to 64 sectors (the first byte
// chooses), so the header checks at each block's start and end, the fed walks across blocks and the
// walks that read on through the copy as a device all meet short, cut and hostile files.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "raw/RawStructureWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (2u << 20)) return 0;
    static const int fd = memfd_create("walk", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    const size_t length = size - 1;
    if (pwrite(fd, data + 1, length, 0) != static_cast<ssize_t>(length)) return 0;
    WalkFileStructure(fd, length, {}, 1 + data[0] % 64);
    return 0;
}
