/*
 * Answers the display and search questions asked about file nodes: whether a name or any file
 * under a folder matches a key, and which path leads to a node. The folder search walks down the
 * child chains under the shared tree lock. The path is collected upwards through parent links,
 * which do not change after hand-over, so it takes no lock.
 */
#include "ops/QVUIPublic.h"

#include <algorithm>
#include <cstring>

#include "base/UnicodeConvert.h"
#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"
#include "ops/QVResultTreeLock.h"

int QVUIPublic::IsStringInString(const char* key, const char* name)
{
    if (!key || !*key) return 1;
    if (!name) return 0;
    const size_t keyLength = std::strlen(key);
    const size_t nameLength = std::strlen(name);
    if (!::IsUtf8String(key) || !::IsUtf8String(name)) return 1;
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto found = std::search(name, name + nameLength, key, key + keyLength,
                                   [&](char a, char b) { return lower(a) == lower(b); });
    return found != name + nameLength ? 1 : 0;
}

int QVUIPublic::IsStringInFileNode(const char* key, IFileNode* node)
{
    if (!key || !*key) return 1;
    if (!node) return 0;
    if (!node->IsDirectory()) return IsStringInString(key, node->GetName());
    // The child chains may grow while the scan runs.
    QVResultTreeLock::ReadGuard trees;
    // Depth-first over the folders below, each level remembered by the next sibling to visit.
    std::vector<IFileNode*> stack{node->GetFirstChild()};
    while (!stack.empty()) {
        IFileNode* current = stack.back();
        if (!current) {
            stack.pop_back();
            continue;
        }
        // The level's next sibling is saved before going down, so the walk resumes there. With
        // folder A holding file f and followed by B, the stack goes from [A] to [B, f], [B, null]
        // and then [B].
        stack.back() = current->GetNextSibling();
        if (!current->IsDirectory()) {
            if (IsStringInString(key, current->GetName())) return 1;
        } else if (stack.size() < static_cast<size_t>(QVCPPPublic::kMaxTreeDepth)) {
            stack.push_back(current->GetFirstChild());
        }
    }
    return 0;
}

std::vector<std::string> QVUIPublic::GetPathPartsByFileNode(IFileNode* node)
{
    std::vector<std::string> parts;
    int steps = 0;
    for (IFileNode* current = node; current; current = current->GetParent()) {
        IFileNode* parent = current->GetParent();
        const bool topmost = !parent || steps >= QVCPPPublic::kMaxTreeDepth;
        // Only a node without a parent gives its device name; a walk cut off by the depth limit
        // ends with an ordinary name.
        const char* text = topmost && !parent ? current->GetDeviceName() : current->GetName();
        parts.emplace_back(text ? text : "");
        if (topmost) break;
        ++steps;
    }
    std::reverse(parts.begin(), parts.end());
    return parts;
}

std::string QVUIPublic::GetPathByFileNode(IFileNode* node)
{
    std::string path;
    // Parts "Disk", "a" and "b.txt" become "/Disk/a/b.txt"; no parts leave the path empty.
    for (const std::string& part : GetPathPartsByFileNode(node)) path += "/" + part;
    return path;
}

const char* QVUIPublic::GetFileSystemStrByType(uint32_t searcherType)
{
    switch (searcherType) {
        case kSearcherHFSPlus:
            return "HFS+_";
        case kSearcherFAT:
            return "Fat_";
        case kSearcherExFat:
            return "ExFat_";
        case kSearcherRAW:
            return "RAW_";
        // Every file system's folder follows one pattern: its name, then the number of the recovery.
        case kSearcherNTFS:
            return "NTFS_";
        case kSearcherAPFS:
            return "APFS_";
        default:
            return "";
    }
}

int64_t FileTimeToUnixTime(FILETIME time)
{
    // FILETIME counts 100-nanosecond steps from 1601, and 11644473600 seconds lie between 1601 and
    // 1970. 116444736010000000 gives 1; fractions of a second are dropped.
    return static_cast<int64_t>(time / 10000000) - 11644473600;
}
