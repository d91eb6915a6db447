#pragma once
// Disk images for the enumeration tests, made with the real tools, and the
// independent readers used as oracles.

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

struct ImagePartition {
    uint64_t start = 0;  // 512-byte sectors
    uint64_t sectors = 0;
};

// 64 MiB MBR disk: FAT16 "ALPHA" (10 MiB), FAT32 "BETA" (40 MiB), an empty Linux partition (10 MiB).
bool MakeMbrFatDisk(const std::string& path, std::vector<ImagePartition>* partitions);
// A disk formatted FAT32 over its whole length, no partition table.
bool MakeWholeFatDisk(const std::string& path, uint64_t bytes, const std::string& label);
// MBR disk with two 10 MiB partitions of one size, the second FAT16 "TWIN".
bool MakeTwinPartitionDisk(const std::string& path, std::vector<ImagePartition>* partitions);

// Partitions as mmls lists them (start and length in 512-byte sectors), table order.
std::vector<ImagePartition> MmlsPartitions(const std::string& image);
// blkid -p at a byte offset: the LABEL and TYPE values, empty when none.
std::string BlkidValue(const std::string& image, uint64_t offsetBytes, const std::string& tag);

}  // namespace kvtest
