// Writes the HFS+ volume of the quick-scan benchmark: 50 000 files in 500 folders, so its catalog
// holds 100 000 file and thread records (and the folders' own). Given FILES, that many files in
// FILES / 100 folders (the scale benchmark makes 1 000 000), on a volume grown to hold them.
//
//   bench-make-hfs IMAGE [FILES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"

int main(int argc, char** argv)
{
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 50000;
    if (argc < 2 || argc > 3 || count < 100 || count > 5000000) {
        std::fprintf(stderr, "usage: bench-make-hfs IMAGE [FILES (100 to 5000000)]\n");
        return 1;
    }
    const int fileCount = static_cast<int>(count);
    const int folders = fileCount / 100;
    hfstest::HfsImageOptions options;
    // 256 MiB for the default; about 1600 bytes of catalog and data per file beyond that.
    options.totalBlocks = std::max<uint32_t>(65536, static_cast<uint32_t>(uint64_t(fileCount) * 1600 / 4096));
    options.volumeName = "Bench";
    // Past about 100 000 files the catalog needs larger nodes: the maker keeps the node map in
    // the header node only.
    if (fileCount > 100000) options.nodeSize = 8192;
    std::vector<hfstest::HfsFile> files;
    files.reserve(fileCount);
    for (int i = 0; i < fileCount; ++i) {
        hfstest::HfsFile f;
        f.path = "Folder_" + std::to_string(i % folders) + "/File_" + std::to_string(i) + ".dat";
        if (i % 10 == 0) f.data.assign(100 + i % 3000, static_cast<uint8_t>(i));
        files.push_back(std::move(f));
    }
    const std::vector<uint8_t> image = hfstest::MakeHfsImage(options, files);
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
