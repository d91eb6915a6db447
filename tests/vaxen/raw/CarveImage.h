#pragma once
// A whole carving scan through the real searcher, block by block as the deep scan reads the disk,
// and the files it carved from a raw image: name, size and whether the end was guessed; old data to
// put around the files an image holds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "carver/CRAWSearchController.h"
#include "nodes/CFileNode.h"
#include "nodes/IDataRunList.h"
#include "support/MemoryDevice.h"
#include "support/RecordingDoubles.h"

namespace carving {

inline void Scan(IStorageDevice& device, kvtest::RecordingTreeBuilder& builder, uint32_t blockSectors)
{
    CRAWSearchController controller;
    controller.SetDevice(&device);
    controller.SetBlockSectors(blockSectors);
    controller.SetTreeBuilder(&builder);
    controller.BeginSearch();
    const int64_t count = static_cast<int64_t>(device.GetSectorCount());
    for (int64_t first = 0; first < count; first += blockSectors)
        controller.AnalyzeBlock(first, std::min<int64_t>(blockSectors, count - first));
    controller.EndSearch(1);
}

struct CarvedFile {
    std::string name;
    uint64_t size;
    bool guessed;  // the walk did not find the file's end
    int64_t firstSector = -1;
};

inline std::vector<CarvedFile> CarveImage(const std::vector<uint8_t>& image, uint32_t sectorSize,
                                          uint32_t blockSectors)
{
    kvtest::MemoryDevice device(image, sectorSize);
    kvtest::RecordingTreeBuilder builder;
    Scan(device, builder, blockSectors);
    std::vector<CarvedFile> files;
    for (IFileNode* node : builder.nodes) {
        if (node->IsDirectory()) continue;
        CFileNode* file = CFileNode::FromNode(node);
        int64_t first = -1;
        if (file && file->GetDataRunList())
            if (const DataRun* run = file->GetDataRunList()->GetFirstRun()) first = run->start;
        files.push_back({node->GetName() ? node->GetName() : "", node->GetSize(),
                         file && file->IsContentGuessed(), first});
    }
    return files;
}

// Bytes as old data on a used disk holds them (never a long run of zeros), the same for the same seed.
inline std::vector<uint8_t> OldData(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x >> 7);
    }
    return v;
}

// Old text as a used disk holds it: a web page's rows of words, cut anywhere, the same for the same
// seed.
inline std::vector<uint8_t> OldText(size_t bytes, uint32_t seed)
{
    static const char* const kWords[] = {"the",  "quick", "brown", "fox", "jumps", "over",    "a",
                                         "lazy", "dog",   "while", "old", "disks", "deleted", "data"};
    std::string text;
    uint32_t x = seed * 2654435761u + 1;
    while (text.size() < bytes + 200) {
        text += "<p>";
        for (int w = 0; w < 40; ++w) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            text += kWords[(x >> 7) % (sizeof kWords / sizeof *kWords)];
            text += w == 39 ? "</p>\n" : " ";
        }
    }
    return std::vector<uint8_t>(text.begin() + 37, text.begin() + 37 + static_cast<long>(bytes));
}

}  // namespace carving
