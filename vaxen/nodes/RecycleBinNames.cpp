/*
 * Recognises recycle-bin folders and entries by name, and recovers an entry's former file name
 * from the bytes of its info file. ParseRecycleInfo turns those bytes into a UTF-16 path, which
 * FormerNameFromRecyclePath can then cut down to a UTF-8 name. No state is kept between calls.
 */
#include "nodes/RecycleBinNames.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/UnicodeConvert.h"
#include "nodes/CFileNode.h"
#include "nodes/EngineTypes.h"

namespace {

// Explicit ranges keep the answer independent of the locale; bytes of a multi-byte UTF-8 character
// fail all three.
bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsRecycleBinName(IFileNode* node)
{
    if (!node || !(node->GetAttributes() & kFileAttributeDirectory)) return false;
    const char* name = node->GetName();
    if (!name) return false;
    static const char* const kNames[] = {"Recycler", "Recycled", "$Recycle.Bin", "$RECYCLE.BI0"};
    for (const char* candidate : kNames)
        if (strcasecmp(name, candidate) == 0) return true;
    return false;
}

bool IsInRecycleBinFolder(IFileNode* node)
{
    for (CFileNode* cur = CFileNode::FromNode(node); cur; cur = cur->GetParentNode())
        if (IsRecycleBinName(cur)) return true;
    return false;
}

bool IsRecycledEntryName(const char* name, char kind)
{
    if (!name || (name[0] != '$' && name[0] != '#' && name[0] != '_') || name[1] != kind) return false;
    // A terminator is not alphanumeric, so a short name fails here before anything past its end is
    // read; name[8] is reached only after six good characters.
    for (int i = 2; i < 8; ++i)
        if (!IsAsciiAlnum(name[i])) return false;
    if (name[8] != '\0' && name[8] != '.') return false;
    // NTFS keeps metadata files whose names begin with "$R"; they are never recycled entries.
    static const char kNtfsNames[] = "$RmMetadata$Reparse$Repair";
    // The name is the needle, not the haystack: "$Reparse" has the full eight-character shape and
    // is caught here, while "$RmMetadata" already failed at its ninth character and "$Repair" at
    // its eighth.
    return strstr(kNtfsNames, name) == nullptr;
}

ParseResult ParseRecycleInfo(std::span<const uint8_t> bytes, std::u16string* path)
{
    constexpr size_t kPathV1 = 24;
    constexpr size_t kPathUnitsV1 = 260;
    constexpr size_t kLengthV2 = 24;
    constexpr size_t kPathV2 = 28;

    if (path) path->clear();
    ByteReader reader(bytes);
    const uint64_t version = reader.LE64(0);
    if (!reader.ok()) return ParseResult::kError;

    size_t first = 0;
    size_t units = 0;
    if (version == 1) {
        // The size test keeps the unsigned subtraction from wrapping. A 100-byte file gives (100 -
        // 24) / 2 = 38 units; a 25-byte one gives 0 and is an error.
        first = kPathV1;
        // The path field is fixed; a file cut short still names its path when the zero unit is there.
        units = bytes.size() > first ? std::min(kPathUnitsV1, (bytes.size() - first) / 2) : 0;
        if (units == 0) return ParseResult::kError;
    } else if (version == 2) {
        const uint32_t length = reader.LE32(kLengthV2);
        if (!reader.ok()) return ParseResult::kError;
        if (length == 0 || length > kRecycleInfoMaxPathUnits) return ParseResult::kNotThisStructure;
        first = kPathV2;
        units = length;
        // The loop below indexes bytes without further checks, so the whole announced path must be
        // present.
        if (!reader.Has(first, units * 2)) return ParseResult::kError;
    } else {
        return ParseResult::kNotThisStructure;
    }

    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = static_cast<char16_t>(LoadLE16(&bytes[first + 2 * i]));
        if (unit == 0) break;
        text.push_back(unit);
    }
    if (path) *path = std::move(text);
    return ParseResult::kValid;
}

bool FormerNameFromRecyclePath(const std::u16string& path, std::string* name)
{
    const size_t lastBackslash = path.rfind(u'\\');
    if (lastBackslash == std::u16string::npos) return false;
    // A drive path: "X:\" somewhere at or before the last backslash.
    bool drive = false;
    // For "C:\a.txt" the last backslash is at 2 and k = 1 matches. Writing k + 1 avoids wrapping
    // when the last backslash is at 0.
    for (size_t k = 0; k + 1 <= lastBackslash && !drive; ++k) drive = path[k] == u':' && path[k + 1] == u'\\';
    if (!drive) return false;

    const std::u16string tail = path.substr(lastBackslash + 1);
    std::string out = Utf16ToUtf8(reinterpret_cast<const uint16_t*>(tail.data()), tail.size());
    // Control characters and '/' are single bytes in UTF-8, never part of a longer sequence.
    for (unsigned char c : out)
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    if (out.empty() || out == "." || out == "..") return false;
    if (name) *name = std::move(out);
    return true;
}

IFileProperties* GetNodeProperties(IFileNode* node, uint32_t searcherType)
{
    if (!node || (searcherType != kSearcherFAT && searcherType != kSearcherNTFS)) return nullptr;
    CFileNode* fileNode = CFileNode::FromNode(node);
    return fileNode ? fileNode->GetFileProperties() : nullptr;
}
