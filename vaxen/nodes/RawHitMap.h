#pragma once
// Start sector -> carved-file type id of every file header the carver accepted during a deep scan.
// Owned by the deep-scan controller; shared by the RAW and FAT complete searchers.

#include <cstdint>
#include <map>

using RawHitMap = std::map<int64_t, uint32_t>;
