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
    // Folder prefix of recovered files by SearcherType: "HFS+_", "Fat_", "ExFat_", "RAW_", else "".
    static const char* GetFileSystemStrByType(uint32_t searcherType);
};

// Seconds since 1970 of a FILETIME (negative before 1970).
int64_t FileTimeToUnixTime(FILETIME time);
