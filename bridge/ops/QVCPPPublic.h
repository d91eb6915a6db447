#pragma once
// Helpers of the engine-facing bridge code: the file system of a found file and the recovered-file
// path builder. No state of its own; safe from every thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "recovery/CRecoveryTarget.h"

class IFileNode;
class IFilesystemNode;
class CRecoveryTarget;

// The recovery run's folder number per SearcherType (0 or absent: not chosen yet in this run).
using RecoveredNameCounters = std::map<uint32_t, uint32_t>;

class QVCPPPublic {
public:
    // Longest parent chain followed from a node to its tree root.
    static constexpr int kMaxTreeDepth = 1024;

    // The topmost node reached from node in at most 1024 parent steps, null for null.
    IFilesystemNode* GetFileSystemNode(IFileNode* node);
    // The SearcherType of that node; 38 for null or when it is not a tree root.
    uint32_t GetFileSystemType(IFileNode* node);

    // Where a checked node is copied: below folder, in the file-system folder of the node's tree
    // ("Fat_0001", "HFS+_0001", "NTFS_0001" ...; the first number free in this run, kept in
    // counters), then the node's path from its tree root (device name, folders, name), every name
    // cleaned. Folders are made on the way. For a file the target holds the new, empty file (a
    // clashing name gets "_0001", "_0002" ...; with suffixes, the numbers a run gave in a folder are
    // not tried again). Null for null arguments, a hidden node, a node
    // outside any tree, a folder node (whose folder is made) or when a folder or the file cannot be
    // made.
    // Local calendar year and month (1..12) of a moment; each output written only when given.
    void GetYearAndMonth(int64_t unixSeconds, uint32_t* year, uint32_t* month);
    void GetYearAndMonthByFileTime(uint64_t fileTime, uint32_t* year, uint32_t* month);
    // Title of a file-type category bit (1, 2, 4, 8, 16, 32); "" for any other value. The titles are
    // the application's localized texts, installed with SetTypeTitles; English until then.
    std::string GetTypeTitle(uint32_t bit);
    void SetTypeTitles(const std::map<uint32_t, std::string>& titles);
    // 1 when text equals the bit's title exactly; 0 for null.
    int IsTypeTitle(const char* text, uint32_t bit);
    // The first bit whose title is text; 32 for null or none.
    int GetTypeByTitle(const char* text);
    // QVUIPublic::IsStringInFileNode.
    int IsStringInFileNode(const char* key, IFileNode* node);
    // 1 when another copy of the application runs: the first call takes an exclusive lock on a file
    // in a folder only root can write (/run as root, $XDG_RUNTIME_DIR otherwise) and keeps it for the
    // process's life; a lock another process holds answers 1. A process name cannot trip it.
    int IsAnotherInstanceRunning();
    // Lets go of the lock taken by IsAnotherInstanceRunning, at once: a process whose reads of a
    // device that stopped answering never return cannot end whole, and a new start must not wait
    // for it. The lock is not taken again.
    void ReleaseInstanceLock();
    // Tests: the lock file to use (before the first call).
    void SetInstanceLockPathForTesting(const std::string& path);
    // 1 when text is not null and is valid UTF-8.
    int IsUtf8String(const char* text);

    // Where a node is recovered: below `folder`, the numbered folder of its file system, then its
    // path. A path deeper than kMaxTreeDepth folders is shortened: the root's folder, a folder named
    // "(N folders left out)", then the innermost kKeptDeepFolders folders and the file.
    // Null, with a log line, why set and errno kept, when no file could be made for it: the node
    // is hidden, a folder or in no result tree, or a folder or the file could not be made (no room,
    // no inodes, a read-only destination).
    static constexpr int kKeptDeepFolders = 256;
    std::unique_ptr<CRecoveryTarget> MakeRecoveredFilePath(IFileNode* node, const std::string& folder,
                                                           RecoveredNameCounters& counters,
                                                           RecoveredSuffixCounters* suffixes = nullptr,
                                                           std::string* why = nullptr);
};

// The process-wide instance.
QVCPPPublic& SharedCPPPublic();
