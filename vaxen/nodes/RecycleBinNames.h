#pragma once
// Names and info files of the Windows recycle bin, as the tree builder meets them on FAT, exFAT and
// NTFS volumes.
//
// A recycled entry is renamed "$R" + six characters (+ the old extension); beside it an info file
// "$I" + the same rest holds the entry's former path. Two header versions exist:
//   version 1:  0 u64 version (1)   8 u64 size   16 u64 deletion time   24 UTF-16LE path, 260 units
//   version 2:  0 u64 version (2)   8 u64 size   16 u64 deletion time   24 u32 path length in units
//               (with its terminating zero)      28 UTF-16LE path

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/ByteOrder.h"  // ParseResult

class IFileNode;
class IFileProperties;

// The node is a folder (attribute bit 0x10) named, in any case, "Recycler", "Recycled",
// "$Recycle.Bin" or "$RECYCLE.BI0".
bool IsRecycleBinName(IFileNode* node);

// The node or one of its linked ancestors has a recycle-bin name. The walk follows parent links only,
// so it ends on any tree the node model allows.
bool IsInRecycleBinFolder(IFileNode* node);

// The name has the exact form the recycle bin gives its entries: '$' (or '_' or '#', which stand
// for it on a deleted FAT entry), then kind ('I' for an info file, 'R' for a recycled entry), then
// six letters or digits, then nothing or an extension beginning with '.'. Names of the NTFS
// metadata files that begin the same way ("$RmMetadata", "$Reparse", "$Repair") never match. Null
// never matches.
bool IsRecycledEntryName(const char* name, char kind);

// Maximum path length accepted in a version-2 info file, in UTF-16 units (the longest path Windows
// writes).
constexpr uint32_t kRecycleInfoMaxPathUnits = 32768;
// Bytes that always hold a whole info file of either version.
constexpr size_t kRecycleInfoMaxBytes = 28 + 2 * size_t{kRecycleInfoMaxPathUnits};

// Parses the first bytes of an info file. path receives the UTF-16 units of the former path, up to
// its first zero unit; it is left empty unless the result is kValid. kNotThisStructure: no info-file
// header (unknown version, zero or oversized length); kError: a header, but fewer bytes than it
// announces.
ParseResult ParseRecycleInfo(std::span<const uint8_t> bytes, std::u16string* path);

// The former file name inside a former path: the units after the last backslash of a drive path
// (a ':' followed by a backslash at or before that last backslash), converted to UTF-8 (unpaired
// surrogates become U+FFFD). False, with name untouched, when the path has no drive part or no
// backslash, or the name is empty, "." or "..", or holds a control character or '/' (no name Windows
// writes).
bool FormerNameFromRecyclePath(const std::u16string& path, std::string* name);

// The per-file metadata object of a node of the given searcher type: the FAT node's for kSearcherFAT,
// the NTFS node's for kSearcherNTFS, null for every other type and for a null node.
IFileProperties* GetNodeProperties(IFileNode* node, uint32_t searcherType);
