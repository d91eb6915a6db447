#pragma once
// The searchers the recovery controllers make: which quick searcher walks a volume of each
// FileSystemType, and which complete searchers a deep scan runs, in their order. File systems whose
// searchers are not part of this build have no entry; each joins by adding its row in
// RecoverySearchers.cpp.

#include <cstdint>
#include <span>

#include "nodes/EngineTypes.h"

class IQuickFileSystemSearchController;
class ICompleteFileSystemSearchController;

using QuickSearcherFactory = IQuickFileSystemSearchController* (*)();
using CompleteSearcherFactory = ICompleteFileSystemSearchController* (*)();

struct QuickSearcherEntry {
    FileSystemType fileSystemType;  // of the volume record
    QuickSearcherFactory factory;
};

// What the deep controller does with a complete searcher right after making it.
enum CompleteSearcherSetup : uint32_t {
    kSetupNone = 0,
    kSetupProgress = 1,     // SetProgress(the scan's progress sink)
    kSetupRawHitMap = 2,    // SetRawHitMap(the controller's map)
    kSetupKnownVolume = 4,  // SetKnownVolume(1) when the device is a volume of knownFileSystemType
};

struct CompleteSearcherEntry {
    SearcherType searcherType;  // of the tree it fills
    CompleteSearcherFactory factory;
    uint32_t setup;                      // CompleteSearcherSetup bits
    FileSystemType knownFileSystemType;  // for kSetupKnownVolume
};

// Quick searchers by FileSystemType (the FAT kinds; NTFS, exFAT and HFS+ as they join).
std::span<const QuickSearcherEntry> GetQuickSearcherTable();
// Complete searchers in the order a deep scan makes and runs them: kSearcherHFSPlus, kSearcherExFat,
// kSearcherFAT, kSearcherRAW (the carver), kSearcherNTFS, kSearcherAPFS (those present in this build).
std::span<const CompleteSearcherEntry> GetCompleteSearcherTable();

// A new quick searcher for the type from the table, owned by the caller; null when there is none.
IQuickFileSystemSearchController* CreateQuickSearcher(FileSystemType fileSystemType);
