#include "ops/QVPublicUtilities.h"

#include <cstdio>

std::string QVPublicUtilities::longlongConvertVolSpace(int64_t bytes)
{
    const double n = static_cast<double>(bytes);
    char text[64];
    struct Unit {
        double size;
        const char* format;
    };
    static constexpr Unit kUnits[] = {{1e12, "%0.2f TB"}, {1e9, "%0.2f GB"}, {1e6, "%0.2f MB"}, {1e3, "%0.2f KB"}};
    for (const Unit& unit : kUnits) {
        if (n >= unit.size) {
            std::snprintf(text, sizeof text, unit.format, static_cast<double>(static_cast<float>(n / unit.size)));
            return text;
        }
    }
    std::snprintf(text, sizeof text, "%.0f byte", n);
    return text;
}

std::string QVPublicUtilities::fileSystemTypeForInt(int32_t type, int32_t isDmg)
{
    if (isDmg != 0) return "Disk Image";
    static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3",
                                         "RAW",   "EXFAT", "HFS+",  "APFS", "APFS"};
    return type >= 0 && type <= 10 ? kNames[type] : "Disk";
}
