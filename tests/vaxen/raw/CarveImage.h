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

// Old UTF-16 text as a document's or a program's strings hold it: the references of a macro
// project's type library (a GUID, a version, a path and a name each, between a few bytes of the
// record around it), cut anywhere, the same for the same seed.
inline std::vector<uint8_t> OldWideText(size_t bytes, uint32_t seed)
{
    static const char* const kFolders[] = {"Program Files",    "Common Files", "Microsoft Shared",
                                           "Microsoft Office", "Office",       "WINNT",
                                           "System32",         "VBA"};
    static const char* const kLibraries[][2] = {{"MSO97.DLL", "Microsoft Office 8.0 Object Library"},
                                                {"VBA332.dll", "Visual Basic For Applications"},
                                                {"stdole2.tlb", "OLE Automation"},
                                                {"FM20.DLL", "Microsoft Forms 2.0 Object Library"},
                                                {"EXCEL8.OLB", "Microsoft Excel 8.0 Object Library"}};
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x >> 7;
    };
    std::vector<uint8_t> v;
    while (v.size() < bytes + 64) {
        std::string text = "*\\G{";
        for (const int group : {8, 4, 4, 4, 12}) {
            for (int i = 0; i < group; ++i) text += "0123456789ABCDEF"[next() % 16];
            text += group == 12 ? "}" : "-";
        }
        const auto& library = kLibraries[next() % 5];
        text += "#2.0#0#C:";
        for (uint32_t n = 2 + next() % 2; n > 0; --n) text += std::string("\\") + kFolders[next() % 8];
        text += std::string("\\") + library[0] + "#" + library[1];
        const uint8_t record[] = {0x16, 0x01, static_cast<uint8_t>(text.size() * 2), 0, 0, 0};
        v.insert(v.end(), record, record + sizeof record);
        for (const char c : text) v.insert(v.end(), {static_cast<uint8_t>(c), 0});
        v.insert(v.end(), {0, 0, 0, 0, 0x0C, 0x01});
    }
    return std::vector<uint8_t>(v.begin() + 41, v.begin() + 41 + static_cast<long>(bytes));
}

}  // namespace carving
