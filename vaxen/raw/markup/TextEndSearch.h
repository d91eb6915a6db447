#pragma once
// The end search of 8-bit text files: the first sector ending in zero bytes that
// holds the closing pattern (in lower or upper case) ends the file.

#include <cstddef>
#include <cstdint>

class CRawFileInfo;
class IStorageDevice;

struct TextEndPattern {
    char pattern[64] = {};
    uint32_t length = 0;
    uint64_t limit = 0;  // bytes; 0 means 218,103,808
};

// Sets the info's size to the offset just past the pattern, or to the offset where
// the search stopped (the limit, or the first offset that could not be read), then marked as a
// guessed end. True.
bool FindTextEnd(CRawFileInfo* info, IStorageDevice* device, TextEndPattern* pattern, int mode);
// The first occurrence of the pattern in the haystack, null when none.
const uint8_t* FindBytesForward(const uint8_t* haystack, int64_t haystackLength, const uint8_t* pattern,
                                int64_t patternLength);
