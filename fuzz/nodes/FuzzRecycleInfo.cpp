// Arbitrary bytes as a recycle-bin info file: the header parser and the name extraction must stay
// inside the bytes and give a name only of the promised shape.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "nodes/RecycleBinNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string path;
    const ParseResult result = ParseRecycleInfo(std::span<const uint8_t>(data, size), &path);
    if (result != ParseResult::kValid) {
        if (!path.empty()) abort();
        return 0;
    }
    if (path.find(u'\0') != std::u16string::npos) abort();
    std::string name;
    if (FormerNameFromRecyclePath(path, &name)) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) abort();
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F) abort();
    }
    return 0;
}
