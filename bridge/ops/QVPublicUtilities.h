#pragma once
// Texts the pages show for sizes and file systems.

#include <cstdint>
#include <string>

class QVPublicUtilities {
public:
    // "%.0f byte" below 1000, then "%0.2f KB", "MB", "GB", "TB" in powers of 1000; the quotient is
    // rounded to single precision before formatting (16.775 GB and a hair shows as 16.77 GB). A
    // negative count shows as bytes.
    static std::string longlongConvertVolSpace(int64_t bytes);
    // "FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3", "RAW", "EXFAT", "HFS+" for 0..8, "APFS" for 9
    // and 10, "Disk" for anything else; "Disk Image" for a disk image whatever the type.
    static std::string fileSystemTypeForInt(int32_t type, int32_t isDmg);
};
