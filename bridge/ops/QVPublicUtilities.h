#pragma once
// Texts the pages show for sizes and file systems.

#include <cstdint>
#include <optional>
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
    // The disk page's size text: the same as longlongConvertVolSpace.
    static std::string longlongDiskSize(int64_t bytes);

    // The settings file's "FristTime" value (the stored key keeps its spelling) (a string, or "YES"/"NO" for
    // a boolean), read whole at each call; none when the key or the file is missing.
    static std::optional<std::string> isFirstTime();
    // Sets "FristTime" to "NO" (the settings file's write rules apply).
    static void writeFirstTime();
    // The settings file's "upDataTimeStr", or none.
    static std::optional<std::string> getUpDataTimeStr();
    // 1 when a request to the probe address answers with data within 5 s, else 0. The address is the
    // settings file's "NetworkProbeAddress" ("host" or "host:port", HTTP); without it nothing is sent
    // and the answer is 0. Blocks the calling thread.
    static int32_t isCanBeUseNetWork();
    // Tests: the settings file to use in place of the application's.
    static void SetSettingsPathsForTesting(const std::string& readPath, const std::string& writePath);
};
