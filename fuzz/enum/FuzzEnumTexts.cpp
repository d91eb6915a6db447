// The enumeration's readers of outside text: mountinfo lines (mount points come
// from whoever mounted) and names copied into fixed record fields (labels come
// from disks).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/Utf8Text.h"
#include "enum/MountInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<MountInfoEntry> entries = ParseMountInfo(text);
    for (const MountInfoEntry& entry : entries) {
        const MountInfoEntry* found = FindMountOfDevice(entries, entry.major, entry.minor);
        if (found == nullptr || found->major != entry.major || found->minor != entry.minor) __builtin_trap();
    }

    for (size_t fieldSize : {1, 4, 32, 100}) {
        char field[100];
        size_t written = CopyUtf8Text(field, fieldSize, text);
        if (written >= fieldSize || field[written] != 0) __builtin_trap();
        if (BoundedText(field, fieldSize).size() != written) __builtin_trap();
    }
    return 0;
}
