#pragma once
// Display helpers of the bridge that need no user interface.

#include <cstdint>
#include <string>
#include <vector>

#include "nodes/EngineTypes.h"

class IFileNode;

class QVUIPublic {
public:
    // "/" + device name + "/" + the folder names + "/" + the name: the tree root contributes its
    // device name, every other node its name, each "" when it has none. "" for null. At most 1024
    // parent steps are followed.
    static std::string GetPathByFileNode(IFileNode* node);
    // The same parts, raw, root first.
    static std::vector<std::string> GetPathPartsByFileNode(IFileNode* node);
    // 1 when key is null or empty; 0 when name is null; else 1 when name contains key ignoring the
    // case of ASCII letters (other bytes compared as they are). A name or key that is not valid UTF-8
    // cannot be searched as text and answers 1 (such files stay visible during a search).
    static int IsStringInString(const char* key, const char* name);
    // 1 when key is null or empty; 0 for null; a file: IsStringInString with its name; a folder: 1
    // when any file below it, at any depth, matches (its own name is not tested). The walk is
    // iterative and goes at most 1024 levels deep.
    static int IsStringInFileNode(const char* key, IFileNode* node);
    // Folder prefix of recovered files by SearcherType: "HFS+_", "Fat_", "ExFat_", "RAW_", "NTFS_",
    // "APFS_", else "".
    static const char* GetFileSystemStrByType(uint32_t searcherType);
};

// Seconds since 1970 of a FILETIME (negative before 1970).
int64_t FileTimeToUnixTime(FILETIME time);
