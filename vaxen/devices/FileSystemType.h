#pragma once
// Kind of a partition or volume, as the recognisers report it and the device
// records, partition records and scan-result files store it.

#include <cstdint>

enum FileSystemType : uint32_t {
    kFileSystemFAT12 = 0,
    kFileSystemFAT16 = 1,
    kFileSystemFAT32 = 2,
    kFileSystemNTFS = 3,
    kFileSystemEXT2 = 4,
    kFileSystemEXT3 = 5,
    kFileSystemRAW = 6,
    kFileSystemEXFAT = 7,
    kFileSystemHFSPlus = 8,
    kFileSystemAPFS = 9,
    kFileSystemUnknown = 10,  // not recognised
};
