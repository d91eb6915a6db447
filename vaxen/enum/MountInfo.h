#pragma once
// Mounted file systems as /proc/self/mountinfo lists them, matched to block
// devices by major:minor.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct MountInfoEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;        // the folder of the file system mounted there ("/" for a whole mount)
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;        // unescaped
    std::string superOptions;  // the file system's own options, as the kernel escapes them
};

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);

// Reads and parses <root>proc/self/mountinfo; empty when it cannot be read.
std::vector<MountInfoEntry> ReadMountInfo(const std::string& root = "/");

// The mount of a device: the first entry with that major:minor that mounts the
// file system's own root, else the first with that major:minor; null when none.
const MountInfoEntry* FindMountOfDevice(const std::vector<MountInfoEntry>& entries, uint32_t major,
                                        uint32_t minor);

// Undoes the kernel's octal escapes ("\040" for a blank, "\011", "\012", "\134").
std::string UnescapeMountField(std::string_view field);
