#include "ops/QVUIPublic.h"

#include <algorithm>

#include "nodes/IFileNode.h"
#include "ops/QVCPPPublic.h"

std::vector<std::string> QVUIPublic::GetPathPartsByFileNode(IFileNode* node)
{
    std::vector<std::string> parts;
    int steps = 0;
    for (IFileNode* current = node; current; current = current->GetParent()) {
        IFileNode* parent = current->GetParent();
        const bool topmost = !parent || steps >= QVCPPPublic::kMaxTreeDepth;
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
        default:
            return "";
    }
}

int64_t FileTimeToUnixTime(FILETIME time)
{
    return static_cast<int64_t>(time / 10000000) - 11644473600;
}
