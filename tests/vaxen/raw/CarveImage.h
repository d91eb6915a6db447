#pragma once
// A whole carving scan through the real searcher, block by block as the deep scan reads the disk,
// and the files it carved from a raw image: name, size and whether the end was guessed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "carver/CRAWSearchController.h"
#include "nodes/CFileNode.h"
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
        files.push_back(
            {node->GetName() ? node->GetName() : "", node->GetSize(), file && file->IsContentGuessed()});
    }
    return files;
}

}  // namespace carving
