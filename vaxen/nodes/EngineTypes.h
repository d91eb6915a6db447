#pragma once
// Kinds shared by the searchers, the tree builder, the scan control and the bridge.

#include <cstdint>

#include "devices/FileSystemType.h"  // FileSystemType

// File time: 100-nanosecond units since 1601-01-01; 0 means unknown.
using FILETIME = uint64_t;

// Kind of a searcher and of the result-tree root it fills.
enum SearcherType : uint32_t {
    kSearcherHFSPlus = 31,
    kSearcherFAT = 32,
    kSearcherExFat = 33,
    kSearcherRAW = 34,
    kSearcherNTFS = 35,
    kSearcherLabelRAW = 36,
    kSearcherAPFS = 37,
    kSearcherNone = 38,
};

// The user's check mark on a node.
enum CheckState : uint32_t {
    kCheckStateUnchecked = 0,
    kCheckStatePartly = 1,
    kCheckStateChecked = 2,
};

// Attribute bit of a folder in IFileNode::GetAttributes (FAT/NTFS attribute bits).
constexpr uint16_t kFileAttributeDirectory = 0x10;
