#include "raw/markup/TextEndSearch.h"

#include <algorithm>
#include <cstring>

#include "devices/IStorageDevice.h"
#include "raw/CRawFileInfo.h"
#include "raw/CSectorWindowReader.h"

const uint8_t* FindBytesForward(const uint8_t* haystack, int64_t haystackLength, const uint8_t* pattern,
                                int64_t patternLength)
{
    if (!haystack || !pattern || patternLength <= 0 || haystackLength < 1 || haystackLength < patternLength)
        return nullptr;
    for (int64_t i = 0; i + patternLength <= haystackLength; ++i) {
        if (haystack[i] == pattern[0] &&
            std::memcmp(haystack + i, pattern, static_cast<size_t>(patternLength)) == 0)
            return haystack + i;
    }
    return nullptr;
}

bool FindTextEnd(CRawFileInfo* info, IStorageDevice* device, TextEndPattern* record, int /*mode*/)
{
    if (!info || !device || !record || info->startSector < 0) return true;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint64_t limit = record->limit ? record->limit : 218103808;
    // The step is read from the device on every walk: scans of devices with other sector sizes
    // follow one another in one process.
    const uint64_t step = device->GetSectorSize();
    const uint32_t length = std::min<uint32_t>(record->length, sizeof record->pattern - 1);
    auto toCase = [record, length](bool upper) {
        for (uint32_t i = 0; i < length; ++i) {
            char& c = record->pattern[i];
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
    };
    const auto* pattern = reinterpret_cast<const uint8_t*>(record->pattern);
    uint64_t offset = 0;
    bool found = false;
    while (offset <= limit && step >= 2) {
        const uint8_t* p = reader.GetData(offset);
        if (!p) break;
        if (p[step - 2] != 0 || p[step - 1] != 0) {
            offset += step;
            continue;
        }
        toCase(false);
        if (const uint8_t* q = FindBytesForward(p, static_cast<int64_t>(step), pattern, length)) {
            offset += static_cast<uint64_t>(q - p) + length;
            found = true;
            break;
        }
        toCase(true);
        if (const uint8_t* q = FindBytesForward(p, static_cast<int64_t>(step), pattern, length)) {
            offset += static_cast<uint64_t>(q - p) + length;
            found = true;
            break;
        }
        // A tag split across two sectors: the bytes around the boundary are fetched through the
        // reader, never by stepping back from a pointer that may start its buffer.
        if (offset >= length) {
            uint8_t around[128];
            bool readable = true;
            for (uint32_t i = 0; i < 2 * length && readable; ++i) {
                const uint8_t* b = reader.GetData(offset - length + i);
                readable = b != nullptr;
                if (b) around[i] = *b;
            }
            if (readable) {
                if (const uint8_t* q = FindBytesForward(around, 2 * length, pattern, length)) {
                    offset = offset - length + static_cast<uint64_t>(q - around) + length;
                    found = true;
                    break;
                }
            }
        }
        offset += step;
    }
    info->size = static_cast<int64_t>(offset);
    // The limit or the first sector that could not be read came before the closing pattern.
    info->endGuessed = !found;
    return true;
}
